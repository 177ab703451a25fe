/*
 * Lays down a launcher installation on disk: game list, settings, a shell script as the runner
 * and, per game, patches, a disc image and option files. write_installation makes its folder
 * absolute, because settings.ini stores full disc paths, and sends the text files and disc images
 * through write(), which creates the folders above them. After a failure the && chains skip the
 * remaining writes, so the error names the first file that failed, and earlier files stay on disk.
 */
#include "launcher/fixture.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "launcher/picture.hpp"

namespace launcher_test {

namespace {

namespace fs = std::filesystem;

bool write(const fs::path &path, const std::string &data, std::string &error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands before ok so that the file is closed after a short write too; its result
    // counts because buffered bytes may fail to reach the disk there.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    if (!ok) error = "cannot write " + path.string();
    return ok;
}

// The notes land beside the script, since their folder comes from $0. A missing run-how gives an
// empty string and so exit code 0; "3" gives exit code 3. ulimit -c 0 keeps the SIGSEGV case from
// leaving a core file.
constexpr const char *kFakeRunner = R"(#!/bin/sh
# The launcher tests' stand-in for the runner: notes how it was started, then ends as told.
here=$(dirname "$0")
printf '%s\0' "$@" > "$here/run-args"
pwd -P > "$here/run-cwd"
cat /proc/$$/environ > "$here/run-env"
how=$(cat "$here/run-how" 2>/dev/null)
case "$how" in
  segv) ulimit -c 0; kill -SEGV $$ ;;
  '') exit 0 ;;
  *) exit "$how" ;;
esac
)";

// The option files of a game; the lines that matter to the tests are the patch lines (they begin
// with a digit) and the NAME=VALUE lines of menus43.txt.
struct OptionFile {
    const char *name;
    const char *text;
};
// widescreen.txt has CR LF line ends and a last line that begins with a blank, so two of its lines
// are patch lines; widescreen43.txt has three.
constexpr OptionFile kOptionFiles[] = {
    {"widescreen.txt",
     "# Widescreen with 16:9 menus\r\n"
     "1 00426180 4 3F400000\r\n"
     "2 00201000 4 3FE38E39\r\n"
     " 2 00999999 4 00000000 (a comment: it begins with a blank)\r\n"},
    {"widescreen43.txt",
     "# Widescreen with 4:3 menus and movies\n"
     "1 00426180 4 3F400000\n"
     "2 00201000 4 3FE38E39\n"
     "2 00201004 4 00000001\n"},
    {"60fps.txt",
     "# 60 frames a second\n"
     "0 00300000 4 00000001\n"},
    {"menus43.txt",
     "# Runner settings for 4:3 menus\n"
     "PS2_WIDE_ONLY_IF=00301000:0001\n"
     "PS2_WIDE_WORD=00302000\n"
     "PS2_HUD_WIDTH=512\n"},
};

}  // namespace

std::string iso_bytes(bool descriptor) {
    // 32774 is 16 sectors of 2,048 bytes plus the six bytes of the type (1) and "CD001", so the
    // file ends right after them.
    std::string bytes(32774, '\0');
    if (descriptor) bytes.replace(32768, 6, std::string("\1CD001", 6));
    return bytes;
}

bool write_installation(const std::string &where, std::string &error) {
    std::error_code ec;
    const fs::path dir = fs::absolute(where, ec).lexically_normal();
    if (ec) {
        error = "cannot tell the full path of " + where;
        return false;
    }
    const std::string games =
        "# The games of the test installation\n"
        "Game A|The first game|root/build/kestrel|Game A (USA)|gamea|kestrel\n"
        "Game B|The second game|root\\build\\kestrel|Game B (USA)|gameb|kestrel\n";
    const std::string settings = "[gamea]\nwidescreen=1\nmenus43=1\ndisc=" + (dir / "discs/gamea.iso").string() +
                                 "\n\n[gameb]\nwidescreen=1\nmenus43=0\ndisc=" + (dir / "discs/gameb.iso").string() +
                                 "\n";
    bool ok = write(dir / "games.txt", games, error) && write(dir / "settings.ini", settings, error) &&
              write(dir / "root/build/kestrel", kFakeRunner, error);
    for (const char *id : {"gamea", "gameb"}) {
        ok = ok && write(dir / "root/games" / id / "patches.txt", "0 00100000 4 00000000\n", error) &&
             write(dir / "discs" / (std::string(id) + ".iso"), iso_bytes(true), error);
        for (const OptionFile &file : kOptionFiles)
            ok = ok && write(dir / (std::string(id) + "-options") / file.name, file.text, error);
    }
    // The first game's box art, so that pages are drawn over a cover.
    if (ok) {
        fs::create_directories(dir / "covers", ec);
        // The cover does not go through write(), so its folder is made and its error sentence set
        // here.
        ok = write_png((dir / "covers/gamea.png").string(), gradient_cover());
        if (!ok) error = "cannot write the cover";
    }
    // fopen creates files without execute permission, so the script could not be started without
    // this step.
    if (ok && ::chmod((dir / "root/build/kestrel").c_str(), 0755) != 0) {
        error = "cannot make the fake runner executable";
        ok = false;
    }
    return ok;
}

}  // namespace launcher_test
