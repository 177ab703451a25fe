// The runner's start-up decisions: refusals and their exit codes, the boot program from a disc, the
// game folder, the log decision, the live-build folders, the layout and the machine line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "disc/iso_writer.hpp"
#include "options.hpp"
#include "ps2/memory.hpp"
#include "runtime/shell_fixtures.hpp"
#include "shell.hpp"
#include "shell_options.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::g_options;
using Args = std::vector<std::string>;

// A scratch folder of its own for each test, removed afterwards.
class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name together make the folder unique among tests running
        // side by side. A folder left by an earlier process with the same id is cleared first.
        dir = fs::temp_directory_path() / ("kestrel-entry-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // These variables steer the log copy, the live builds, the layout and the record folders,
        // so each test starts with them unset and sets only what it needs.
        for (const char *v : {"PS2_LOG_COPY", "PS2_NO_LOG_COPY", "PS2_VU_LIVE", "PS2_EE_LIVE", "PS2_THREADS",
                              "PS2_VU_RECORD", "PS2_VU0_RECORD"}) {
            unsetenv(v);
        }
    }
    void TearDown() override {
        // A run's background writers (the live build's worker, the log copy) can still be finishing
        // their files in the folder: try again for a while rather than fail on a folder that filled.
        std::error_code ec;
        // At most 100 tries with 20 ms between them, about two seconds. The error_code overload
        // reports a failure instead of throwing, so a folder that stays busy is left behind
        // without failing the test.
        for (int i = 0; i < 100; ++i) {
            fs::remove_all(dir, ec);
            if (!fs::exists(dir, ec)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string path(const std::string &name) const { return (dir / name).string(); }

    void write(const std::string &name, const std::string &text) const {
        // Parent folders are made first, so a name such as "bin/x.elf" can be written directly.
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    // Runs the entry and keeps what it printed.
    int run(const Args &args) {
        // The options are global and stay filled after a run. Resetting them here, and not after
        // the call, lets one test run the entry several times and still read the options of the
        // latest run.
        g_options = ps2::Options{};
        testing::internal::CaptureStderr();
        const int code = ps2::shell::run_entry(args, {});
        err = testing::internal::GetCapturedStderr();
        return code;
    }

    fs::path dir;
    std::string err;
};

// Text without a line break comes back whole, since substr accepts npos as a length.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// The last complete line (the disc reader says what it indexed before the entry speaks).
std::string last_line(const std::string &text) {
    const std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    // With "a\nb\n" the final break is dropped first, so the search finds the one before "b" and
    // gives "b". If there is no other break, npos + 1 wraps to 0 and the whole text is returned.
    return body.substr(body.rfind('\n') + 1);
}

// A disc image holding a SYSTEM.CNF with this BOOT2 line and a program file.
disc_test::Bytes disc_with_boot(const std::string &boot2, const std::string &program_name, const std::string &program) {
    // The version ";1" is added to program_name here, so callers pass the bare name, while boot2
    // goes into SYSTEM.CNF exactly as given. The two may therefore disagree, which the refusal
    // tests rely on.
    disc_test::Node root =
        disc_test::dir("", {disc_test::file("SYSTEM.CNF;1", "BOOT2 = " + boot2 + "\r\nVER = 1.00\r\n"),
                            disc_test::file(program_name + ";1", program)});
    disc_test::Image image;
    disc_test::write_volume(image, 0, root);
    return image.bytes;
}

TEST_F(Entry, RefusalsAndTheirExitCodes) {
    const std::string usage = "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]";
    // Code 2 stands for a line that cannot be read as options, and the usage text is then the
    // first thing printed. Code 1 stands for a well-formed line that names something unusable.
    // Options are case-sensitive and take their value as a separate argument, so "--Frames 3" and
    // "--frames=3" are both refused.
    const struct {
        Args args;
        int code;
        std::string first;
    } cases[] = {
        {{"kestrel"}, 2, usage},
        {{"kestrel", "x.elf", "--frames"}, 2, usage},
        {{"kestrel", "x.elf", "--Frames", "3"}, 2, usage},
        {{"kestrel", "x.elf", "--frames=3"}, 2, usage},
        {{"kestrel", "--frames", "3"}, 2, usage},  // no ELF and no disc
        {{"kestrel", "--disc", "/nonexistent.iso"}, 1, "[elf] cannot open disc image /nonexistent.iso"},
        {{"kestrel", "x.elf", "--game-dir", "/nonexistent"}, 1, "[game] not a directory: /nonexistent"},
        {{"kestrel", "x.elf", "--game-dir", ""}, 1, "[game] not a directory: "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.args), c.code) << c.args.size();
        EXPECT_EQ(first_line(err), c.first) << c.args.size();
    }
}

TEST_F(Entry, WindowAloneIsAUsageError) {
    // A window run wants the log copied by default. Forbidding it keeps log messages from coming
    // before the usage line.
    setenv("PS2_NO_LOG_COPY", "1", 1);
    EXPECT_EQ(run({"kestrel", "--window"}), 2);
    EXPECT_EQ(first_line(err), "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]");
}

TEST_F(Entry, AFolderIsNoDiscImage) {
    // The path exists, so a check for existence alone would let it through. It has to be refused
    // as something that is not a readable image.
    fs::create_directories(dir / "image.iso");
    EXPECT_EQ(run({"kestrel", "--disc", path("image.iso")}), 1);
    EXPECT_EQ(err, "[elf] cannot open disc image " + path("image.iso") + "\n");
}

TEST_F(Entry, DiscRefusalsNameTheReason) {
    // This SYSTEM.CNF is present but has only a VER line, so the refusal is about the missing
    // BOOT2 entry and not about a missing file.
    write("noboot.iso", [] {
        disc_test::Node root = disc_test::dir("", {disc_test::file("SYSTEM.CNF;1", "VER = 1.00\r\n")});
        disc_test::Image image;
        disc_test::write_volume(image, 0, root);
        return std::string(image.bytes.begin(), image.bytes.end());
    }());
    EXPECT_EQ(run({"kestrel", "--disc", path("noboot.iso")}), 1);
    EXPECT_EQ(last_line(err), "[elf] SYSTEM.CNF does not name a BOOT2 program") << err;

    // The lookup succeeds here, since the named program is on the disc. Only its contents are
    // wrong, so the refusal comes from the ELF check and carries the boot name.
    const disc_test::Bytes text = disc_with_boot("cdrom0:\\MAIN.ELF;1", "MAIN.ELF", "not an elf at all");
    write("text.iso", std::string(text.begin(), text.end()));
    EXPECT_EQ(run({"kestrel", "--disc", path("text.iso")}), 1);
    EXPECT_EQ(last_line(err), "[elf] cdrom0:\\MAIN.ELF;1: not a little endian ELF32 file") << err;
}

TEST_F(Entry, GameDirIsCheckedAfterTheOptions) {
    // A bad option wins over a bad game folder: the whole line is read before any folder is.
    EXPECT_EQ(run({"kestrel", "x.elf", "--game-dir", "/nonexistent", "--bogus"}), 2);
    // A regular file is not a folder.
    write("file", "x");
    // The path exists this time, so the entry must test for a directory and not merely for
    // something at that path.
    EXPECT_EQ(run({"kestrel", "x.elf", "--game-dir", path("file")}), 1);
    EXPECT_EQ(err, "[game] not a directory: " + path("file") + "\n");
}

TEST_F(Entry, TheLogIsCopiedOnlyWhenAskedAndNotForbidden) {
    // Either a window or PS2_LOG_COPY set to exactly "1" asks for the copy; "yes" does not.
    // PS2_NO_LOG_COPY overrides both when it is set and not empty, so even "0" forbids it, while
    // an empty value counts as unset.
    const struct {
        const char *copy;
        const char *no_copy;
        bool window;
        bool wanted;
    } cases[] = {
        {nullptr, nullptr, false, false}, {"1", nullptr, false, true},    {"yes", nullptr, false, false},
        {"", nullptr, false, false},      {nullptr, nullptr, true, true}, {"1", "1", false, false},
        {nullptr, "1", true, false},      {nullptr, "", true, true},      {"1", "0", true, false},
    };
    for (const auto &c : cases) {
        c.copy ? setenv("PS2_LOG_COPY", c.copy, 1) : unsetenv("PS2_LOG_COPY");
        c.no_copy ? setenv("PS2_NO_LOG_COPY", c.no_copy, 1) : unsetenv("PS2_NO_LOG_COPY");
        EXPECT_EQ(ps2::shell::log_copy_wanted(c.window), c.wanted)
            << (c.copy ? c.copy : "-") << " " << (c.no_copy ? c.no_copy : "-") << " " << c.window;
    }
}

TEST_F(Entry, ForbiddenLogCopyLeavesNoLogHooks) {
    // Both variables are set so that the copy is asked for and forbidden at once, and the
    // prohibition has to win. The missing game folder then ends the run early with code 1.
    setenv("PS2_LOG_COPY", "1", 1);
    setenv("PS2_NO_LOG_COPY", "1", 1);
    EXPECT_EQ(run({"kestrel", "x.elf", "--game-dir", "/nonexistent"}), 1);
    EXPECT_EQ(err.find("[log]"), std::string::npos) << err;
    EXPECT_FALSE(g_options.log_tail);
    EXPECT_FALSE(g_options.log_head);
    EXPECT_FALSE(g_options.log_stop);
}

TEST_F(Entry, PrePassFillsTheFoldersTheLogDependsOn) {
    // The last "--frames" has no value, so the line as a whole is refused with code 2. The folders
    // and the ELF path must be filled all the same, because where the log goes is settled before
    // the refusal is printed.
    EXPECT_EQ(run({"kestrel", "x.elf", "--memcard", "cards/a.ps2", "--quick-dir", "q", "--frames"}), 2);
    EXPECT_EQ(g_options.memcard, "cards/a.ps2");
    EXPECT_EQ(g_options.quick_dir, "q");
    EXPECT_EQ(g_options.elf_path, "x.elf");
}

TEST_F(Entry, CommandLineQuotesOnlyArgumentsWithBlanks) {
    // Only a space or a tab brings quotes. Quotes inside an argument are not escaped, and an empty
    // argument leaves just its separating space, so the text is for reading and cannot be split
    // back into the same arguments.
    EXPECT_EQ(ps2::shell::command_line({"kestrel", "a b", "c\td", "plain", "say \"hi\"", "q\"uote"}),
              "kestrel \"a b\" \"c\td\" plain \"say \"hi\"\" q\"uote");
    EXPECT_EQ(ps2::shell::command_line({"kestrel", ""}), "kestrel ");
}

TEST_F(Entry, BootFileNames) {
    // The name is what follows the last backslash, slash or colon, without the ";" and version.
    // "." and ".." give an empty answer because they name folders, while "..." is an ordinary file
    // name. For "cdrom0:\\DATA\\MAIN.ELF;1" the last backslash leaves "MAIN.ELF;1", and dropping
    // the version gives "MAIN.ELF".
    const struct {
        const char *boot;
        const char *file;
    } cases[] = {
        {"cdrom0:\\ABCD_123.45;1", "ABCD_123.45"},
        {"cdrom0:\\DATA\\MAIN.ELF;1", "MAIN.ELF"},
        {"cdrom0:/data/main.elf", "main.elf"},
        {"cdrom0:MAIN.ELF;1", "MAIN.ELF"},
        {"MAIN.ELF", "MAIN.ELF"},
        {"cdrom0:\\", ""},
        {"cdrom0:\\;1", ""},
        {"cdrom0:\\.;1", ""},
        {"cdrom0:\\..;1", ""},
        {"cdrom0:\\DATA\\..", ""},
        {"cdrom0:\\...;1", "..."},
    };
    for (const auto &c : cases) EXPECT_EQ(ps2::shell::boot_file_name(c.boot), c.file) << c.boot;
}

TEST_F(Entry, ABootNameWithoutAFileNameIsRefused) {
    // The disc's lookup drops everything after the ";", so these lines do name MAIN.ELF on the disc;
    // beside the image, though, they would name the image's folder itself, or its parent.
    for (const char *boot : {"cdrom0:\\MAIN.ELF;1\\..", "cdrom0:\\MAIN.ELF;1\\.", "cdrom0:\\MAIN.ELF;1\\"}) {
        // The program on the disc is one that could run, so the unusable name is the only reason
        // left for the refusal.
        const disc_test::Bytes image = disc_with_boot(boot, "MAIN.ELF", shell_test::tiny_elf());
        write("dots.iso", std::string(image.begin(), image.end()));
        EXPECT_EQ(run({"kestrel", "--disc", path("dots.iso")}), 1) << boot;
        EXPECT_EQ(last_line(err), std::string("[elf] SYSTEM.CNF names ") + boot +
                                      " as the boot program, which gives no file name beside the disc image");
    }
}

TEST_F(Entry, ADiscBootFindsItsProgramBesideTheImage) {
    const disc_test::Bytes image = disc_with_boot("cdrom0:\\ABCD_123.45;1", "ABCD_123.45", shell_test::tiny_elf());
    write("a.iso", std::string(image.begin(), image.end()));
    EXPECT_EQ(run({"kestrel", "--disc", path("a.iso"), "--arg", "-x"}), 0) << err;
    EXPECT_NE(err.find("\n[elf] read cdrom0:\\ABCD_123.45;1 from disc (92 bytes)\n"), std::string::npos) << err;
    // No such file was written beside the image: the path is the image's folder joined with the
    // boot file's name, while the program itself came from the disc. This is why elf_from_disc has
    // to be set as well.
    EXPECT_EQ(g_options.elf_path, path("ABCD_123.45"));
    EXPECT_TRUE(g_options.elf_from_disc);
    // The guest's argv: the boot line's name as read, then the "--arg" values.
    const auto arg = [](int i) {
        return std::string(
            reinterpret_cast<const char *>(ps2::g_ram + ps2::load<ps2::u32>(ps2::g_ram + 0x800 + 4 * i)));
    };
    EXPECT_EQ(arg(0), "cdrom0:\\ABCD_123.45;1");
    EXPECT_EQ(arg(1), "-x");
    // The run went on until the program's missing code stopped it.
    EXPECT_NE(err.find("[ee] stopped after 0 frames"), std::string::npos) << err;
}

TEST_F(Entry, AnElfRunFillsTheRecordAndRuns) {
    write("bin/x.elf", shell_test::tiny_elf());
    // An empty entries.txt is enough to mark the folder above "bin" as the game folder, which is
    // what the game_dir check below expects.
    write("entries.txt", "");
    EXPECT_EQ(run({"kestrel", path("bin/x.elf"), "--frame-at", "20", "--frame-at", "10", "--frame-at", "20", "--arg",
                   "two words"}),
              0)
        << err;
    EXPECT_EQ(g_options.elf_path, path("bin/x.elf"));
    EXPECT_FALSE(g_options.elf_from_disc);
    EXPECT_EQ(g_options.game_dir, dir.string());
    // The frames are sorted and repeats dropped: 20, 10, 20 becomes 10, 20. The recorded command
    // line keeps them as they were typed.
    EXPECT_EQ(g_options.frame_at, (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(g_options.command_line,
              "kestrel " + path("bin/x.elf") + " --frame-at 20 --frame-at 10 --frame-at 20 --arg \"two words\"");
    EXPECT_NE(err.find("[ee] stopped after"), std::string::npos) << err;
}

TEST_F(Entry, AHeadlessRunStartsALiveBuildOnlyWhenAsked) {
    write("x.elf", shell_test::tiny_elf());
    EXPECT_EQ(run({"kestrel", path("x.elf")}), 0);
    EXPECT_EQ(err.find("[vu-live"), std::string::npos) << err;
    EXPECT_EQ(err.find("[ee-live"), std::string::npos) << err;

    // The two variables take different forms on purpose: "on" picks the default folder under the
    // base, and a path is used as it stands. That is why one message ends in "vu1-live" and the
    // other in "ee".
    setenv("PS2_VU_LIVE", "on", 1);
    setenv("PS2_EE_LIVE", path("ee").c_str(), 1);
    EXPECT_EQ(run({"kestrel", path("x.elf")}), 0);
    // No game folder is found, so the base folder is the ELF's.
    EXPECT_NE(err.find("s] compiling vector programs the build does not know with "), std::string::npos) << err;
    EXPECT_NE(err.find(", into " + path("vu1-live") + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("s f0] translating code the build does not have while the game runs (windows that settle are "
                       "translated in the background), with "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(", into " + path("ee") + "\n"), std::string::npos) << err;
}

TEST_F(Entry, AWindowRunEndsWhenNoWindowOpens) {
    // With the copy forbidden, a window run that fails early does not also start the log copying
    // it would otherwise want.
    setenv("PS2_NO_LOG_COPY", "1", 1);
    // A video driver that does not exist: SDL cannot start, so no window opens.
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    write("x.elf", shell_test::tiny_elf());
    EXPECT_EQ(run({"kestrel", path("x.elf"), "--window"}), 1);
    // The failure to open a window must end the process before a run reports its end, so a missing
    // display does not turn into a headless run.
    EXPECT_EQ(err.find("[ee] stopped"), std::string::npos) << err;
}

TEST_F(Entry, AProgramThatCannotBeLoaded) {
    EXPECT_EQ(run({"kestrel", path("missing.elf")}), 1);
    EXPECT_EQ(err, "cannot load " + path("missing.elf") + "\n");
}

TEST_F(Entry, GameFolderCandidates) {
    // layout: dir/game/{entries.txt, bin/x.elf}, dir/vu1game/{vu1/, y.elf}, dir/filevu1/{vu1 (a file), z.elf},
    // dir/discs/{vu1/, a.iso}
    write("game/entries.txt", "");
    write("game/bin/x.elf", "");
    fs::create_directories(dir / "vu1game/vu1");
    write("vu1game/y.elf", "");
    write("filevu1/vu1", "not a folder");
    write("filevu1/z.elf", "");
    fs::create_directories(dir / "discs/vu1");
    write("discs/a.iso", "");
    using ps2::shell::find_game_dir;
    // The folder above the ELF's, found through entries.txt alone.
    EXPECT_EQ(find_game_dir(path("game/bin/x.elf"), "", ""), dir / "game");
    // The "." must be removed before climbing: the parent of "game/bin/." is "game/bin", so going
    // up without tidying the path would stop one folder short of "game".
    EXPECT_EQ(find_game_dir(path("game/bin/./x.elf"), "", ""), dir / "game");
    // A "vu1" folder marks a game folder just as entries.txt does, and the ELF's own folder is
    // looked at as well as the one above it.
    EXPECT_EQ(find_game_dir(path("vu1game/y.elf"), "", ""), dir / "vu1game");
    // A "vu1" file does not count; the disc's folder comes last.
    EXPECT_EQ(find_game_dir(path("filevu1/z.elf"), "", ""), fs::path());
    EXPECT_EQ(find_game_dir(path("filevu1/z.elf"), path("discs/a.iso"), ""), dir / "discs");
    // The ELF's candidates come before the disc's.
    EXPECT_EQ(find_game_dir(path("vu1game/y.elf"), path("discs/a.iso"), ""), dir / "vu1game");
    // A given folder is taken as it is, made absolute, without looking at it.
    EXPECT_EQ(find_game_dir(path("vu1game/y.elf"), "", "/no/such/folder"), fs::path("/no/such/folder"));
    // Without an ELF the current folder and its parent are the first candidates.
    const fs::path here = fs::current_path();
    fs::current_path(dir / "game/bin");
    EXPECT_EQ(find_game_dir("", "", ""), dir / "game");
    // A bare file name has an empty parent path, which must count as the current folder.
    EXPECT_EQ(find_game_dir("x.elf", "", ""), dir / "game");
    // The relative folder is resolved against the current one, and it is accepted although "rel"
    // does not exist.
    EXPECT_EQ(find_game_dir("", "", "rel"), dir / "game/bin/rel");
    fs::current_path(here);
}

TEST_F(Entry, RecordFoldersAreSetOnlyWhenUnsetAndPresent) {
    fs::create_directories(dir / "vu1");
    // The answer is given through the environment, so the test reads the variables back. Only the
    // folder that exists gets its variable set.
    ps2::shell::default_record_folders(dir);
    EXPECT_EQ(ps2::os::env("PS2_VU_RECORD"), (dir / "vu1").string());
    EXPECT_EQ(ps2::os::env("PS2_VU0_RECORD"), "");  // no vu0 folder

    // A value that is already set is kept even though it names nothing, and the existing "vu1"
    // folder must not replace it.
    setenv("PS2_VU_RECORD", "/no/such/place", 1);
    fs::create_directories(dir / "vu0");
    testing::internal::CaptureStderr();
    ps2::shell::default_record_folders(dir);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ps2::os::env("PS2_VU_RECORD"), "/no/such/place");
    EXPECT_EQ(ps2::os::env("PS2_VU0_RECORD"), (dir / "vu0").string());
    // The whole text is compared: the folder chosen by default is announced, and the one that was
    // already set is passed over in silence.
    EXPECT_EQ(said, "[vu0] recording vector programs that are not compiled yet into " + (dir / "vu0").string() + "\n");
}

TEST_F(Entry, LiveBuildFolders) {
    const fs::path base = "/games/g";
    // An empty value follows the window: on with one, off without. "0" and "off" switch the build
    // off, and "on" and "1" switch it on in the default folder, whatever the window says. Other
    // text is taken as a path and matched by case, so "OFF" becomes a folder name.
    const struct {
        const char *value;
        bool window;
        const char *vu;
        const char *ee;
    } cases[] = {
        {"", false, "", ""},
        {"", true, "/games/g/vu1-live", "/games/g/ee-live"},
        {"0", true, "", ""},
        {"off", true, "", ""},
        {"on", false, "/games/g/vu1-live", "/games/g/ee-live"},
        {"1", false, "/games/g/vu1-live", "/games/g/ee-live"},
        {"1", true, "/games/g/vu1-live", "/games/g/ee-live"},
        {"/x", false, "/x", "/x"},
        {"OFF", true, "OFF", "OFF"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ps2::shell::vu_live_folder(c.value, c.window, base), c.vu) << c.value << c.window;
        EXPECT_EQ(ps2::shell::ee_live_folder(c.value, c.window, base), c.ee) << c.value << c.window;
    }
}

TEST_F(Entry, LayoutChoice) {
    using ps2::shell::Layout;
    EXPECT_EQ(ps2::shell::choose_layout(false), Layout::headless);
    EXPECT_EQ(ps2::shell::choose_layout(true), Layout::window);
    // Threads are chosen only by the exact value "1" and only without a window. With a window the
    // layout stays the same whatever the variable says.
    setenv("PS2_THREADS", "1", 1);
    EXPECT_EQ(ps2::shell::choose_layout(false), Layout::headless_threads);
    EXPECT_EQ(ps2::shell::choose_layout(true), Layout::window);
    setenv("PS2_THREADS", "yes", 1);
    EXPECT_EQ(ps2::shell::choose_layout(false), Layout::headless);
}

TEST_F(Entry, MachineLine) {
    // Parts that are unknown or say nothing are left out. In the second row 14 cores with 6 fast
    // ones give 14 - 6 = 8 small ones, while 8 of 8 in the first row needs no split. Zero cores or
    // zero memory drops that part, and 15.5 GB is shown as 16, not cut down to 15.
    const struct {
        ps2::os::MachineInfo info;
        const char *text;
    } cases[] = {
        {{"", 8, 8, 16, 0}, "8 cores, 16 logical processors"},
        {{"", 14, 6, 20, 32ull << 30}, "14 cores (6 fast, 8 small), 20 logical processors, 32 GB RAM"},
        {{"", 0, 0, 4, (15ull << 30) + (1ull << 29)}, "4 logical processors, 16 GB RAM"},
    };
    for (const auto &c : cases) EXPECT_EQ(ps2::shell::machine_text(c.info), c.text);

    testing::internal::CaptureStderr();
    ps2::shell::log_machine();
    const std::string line = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The numbers depend on the machine running the tests, so only the fixed words are checked.
    EXPECT_EQ(line.rfind("[cpu] ", 0), 0u);
    EXPECT_NE(line.find("logical processors"), std::string::npos) << line;
}

}  // namespace
