// "Corvid --check": the real program, copied beside the fixture's games.txt, prints how it would
// start a game.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/util.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_test::get;
using launcher_test::Installation;
using launcher_test::put;

struct Output {
    std::string out;
    int code = -1;
};

// Runs the launcher in `dir` with these arguments, after `env` ("NAME=VALUE " entries for the
// shell); standard error is left alone.
Output corvid(const std::string &dir, const std::vector<std::string> &args, const std::string &env = "") {
    const std::string program = dir + "/Corvid";
    if (!fs::exists(program))
        fs::copy_file(KESTREL_BINARY_DIR "/bin/Corvid", program);
    std::string command = env + "'" + program + "'";
    for (const std::string &a : args) command += " '" + a + "'";
    Output result;
    std::FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) result.out.append(chunk, n);
    const int status = ::pclose(p);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What the report says for the fixture's game B, with the warnings that go before boot.txt.
std::string game_b_report(const Installation &inst, const std::string &warnings = "") {
    return "Game B:\n"
           "name= widescreen\n"
           "cwd=" + inst / "root" + "\n"
           "exe=" + inst / "root/build/kestrel" + "\n"
           "cmd=\"build/kestrel\" --disc \"" + inst / "discs/gameb.iso" +
           "\" --window --game-dir \"games/gameb\" --memcard \"games/gameb/gameb.ps2\" --patches "
           "\"games/gameb/patches.txt\" --patches \"" + inst / "gameb-options/boot.txt" + "\" --widescreen\n"
           "PS2_SCALE=1\n"
           "PS2_TRUE_COLOR is not set\n"
           "PS2_PACE is not set\n"
           "PS2_PRESENT_MODE is not set\n"
           "PS2_WINDOW_TITLE=Game B (widescreen)\n"
           "PS2_WIDE_ONLY_IF is not set\n"
           "PS2_WIDE_WORD is not set\n"
           "PS2_WIDE_FLOAT is not set\n"
           "PS2_DITHER=1\n"
           "PS2_LOOK=crisp\n"
           "PS2_TEX_SS is not set\n"
           "PS2_SKIP_TEXTURE is not set\n"
           "PS2_SKIP_SUBTRACT is not set\n"
           "PS2_TEX_FILTER is not set\n"
           "PS2_FSR is not set\n"
           "PS2_WINDOW_ICON is not set\n"
           "PS2_KEYS=" + inst / "root/games/gameb/keys.ini" + "\n"
           "PS2_HUD_WIDTH=640\n" +
           warnings +
           "boot.txt=" + inst / "gameb-options/boot.txt" + "\n"
           "2 000FFF04 2 0\r\n"
           "1 00426180 4 3F400000\r\n"
           "2 00201000 4 3FE38E39\r\n";
}

TEST(LauncherCheck, ReportOfTheFixtureGame) {
    Installation inst;
    const Output r = corvid(inst.dir(), {"--check", "gameb"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, game_b_report(inst));
    // boot.txt is written as for a start, and nothing is started.
    EXPECT_EQ(get(inst / "gameb-options/boot.txt"), "2 000FFF04 2 0\r\n1 00426180 4 3F400000\r\n2 00201000 4 3FE38E39\r\n");
    EXPECT_FALSE(fs::exists(inst / "root/build/run-args"));
}

TEST(LauncherCheck, CaseRules) {
    Installation inst;
    const std::string report = game_b_report(inst);
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"--CHECK", "GAMEB"}, "Game B:"},
        {{"--Check", "GameB"}, "Game B:"},
        {{"--check"}, "Game A:"},  // without an id, the first game
        {{"--check", ""}, "Game A:"},
        {{"--check", "gameA", "more"}, "Game A:"},
    };
    for (const Case &c : cases) {
        const Output r = corvid(inst.dir(), c.args);
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << c.args[0];
        if (c.first_line == "Game B:") EXPECT_EQ(r.out, report);
    }
}

TEST(LauncherCheck, Refusals) {
    Installation inst;
    Output r = corvid(inst.dir(), {"--check", "nosuch"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "no game nosuch in games.txt\n");

    // A preparation that fails prints its message.
    fs::remove(inst / "discs/gameb.iso");
    r = corvid(inst.dir(), {"--check", "gameb"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Game B:\nerror: No disc image chosen (or it has moved): press Play to choose it.\n");

    // Without games.txt there is no game at all.
    fs::remove(inst / "games.txt");
    r = corvid(inst.dir(), {"--check"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "no game  in games.txt\n");

    // "--check" counts only as the first argument: these arguments open the window, which has no
    // video driver to open with here.
    r = corvid(inst.dir(), {"x", "--check"}, "SDL_VIDEODRIVER=none ");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
}

TEST(LauncherCheck, Menus43LinesThatAreRefusedAreReported) {
    Installation inst;
    std::string settings = get(inst / "settings.ini");
    settings.replace(settings.find("[gameb]\nwidescreen=1\nmenus43=0"), 30, "[gameb]\nwidescreen=1\nmenus43=1");
    put(inst / "settings.ini", settings);
    put(inst / "gameb-options/menus43.txt", get(inst / "gameb-options/menus43.txt") + "LD_PRELOAD=x\n");
    const Output r = corvid(inst.dir(), {"--check", "gameb"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("name= widescreen menus43\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PS2_WIDE_WORD=00302000\nPS2_WIDE_FLOAT is not set\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PS2_HUD_WIDTH=512\n"
                         "warning: menus43.txt line 5: LD_PRELOAD is not a setting this file may change; it is "
                         "ignored\n"
                         "boot.txt="),
              std::string::npos)
        << r.out;
}

}  // namespace
