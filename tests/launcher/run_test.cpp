// Starting the runner (a fake one that notes how it was started) and watching it end, the text of a
// failed start, and telling disc images from other files.
#include "run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "games.hpp"
#include "launcher/util.hpp"
#include "prepare.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = launcher::os;
using launcher::PreparedRun;
using launcher::WatchTick;
using launcher_test::get;
using launcher_test::Installation;
using launcher_test::put;
using launcher_test::Scratch;

// Each entry ends in a NUL, so the last one adds no empty string: "a\0\0b\0" gives "a", "" and
// "b". Data without a closing NUL keeps its rest, because substr stops at the end of the data, and
// empty data gives no entries.
std::vector<std::string> split_nul(const std::string &data) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t nul = data.find('\0', at);
        out.push_back(data.substr(at, nul - at));
        at = nul == std::string::npos ? data.size() : nul + 1;
    }
    return out;
}

// The fixture installation, read as the launcher reads it, with its fake runner.
struct Runner : Installation {
    // The base class has written the files by the time this body runs, so startup finds a complete
    // installation.
    Runner() { launcher::startup(dir()); }
    // Prepares and starts game `index`; the fake runner ends as `how` says.
    PreparedRun start(int index, const std::string &how) {
        // This must be written before the start, since the fake runner takes its way of ending
        // from it.
        put(*this / "root/build/run-how", how);
        PreparedRun run;
        std::string error;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a PreparedRun. A failure here is therefore recorded and the start
        // still goes on.
        EXPECT_TRUE(launcher::prepare(launcher::g_games[index], run, error)) << error;
        EXPECT_TRUE(launcher::start_runner(index, run, error)) << error;
        return run;
    }
    // Watches the run with the real clock until it ends (a minute at most, for a loaded machine).
    WatchTick wait() {
        for (int i = 0; i < 6000; ++i) {
            const WatchTick tick = launcher::runner_watch();
            // Any state but kRunning ends the wait, so a call with nothing started would give back
            // kIdle at once.
            if (tick.state != WatchTick::kRunning) return tick;
            ::usleep(10000);
        }
        ADD_FAILURE() << "the fake runner did not end";
        return {};
    }
    std::string logs() const { return *this / "root/games/gameb/logs"; }
};

TEST(LauncherRun, TheRunnerGetsExactlyThePreparedStart) {
    ::setenv("CORVID_TEST_KEEP", "kept", 1);
    Runner inst;
    const PreparedRun run = inst.start(1, "0");
    EXPECT_NE(launcher::g_child.id, 0);
    EXPECT_EQ(launcher::g_child_game, 1);
    const WatchTick tick = inst.wait();
    EXPECT_EQ(tick.state, WatchTick::kEnded);
    EXPECT_EQ(tick.code, 0u);
    EXPECT_FALSE(tick.failed_start);
    EXPECT_EQ(launcher::g_child.id, 0);
    // An end is reported once; the watch after it finds no child.
    EXPECT_EQ(launcher::runner_watch().state, WatchTick::kIdle);

    // ASSERT stops the test here, as the comparison below steps past the first argument. The fake
    // runner notes only what follows the program name.
    ASSERT_EQ(run.args.at(0), "build/kestrel");
    EXPECT_EQ(split_nul(get(inst / "root/build/run-args")),
              std::vector<std::string>(run.args.begin() + 1, run.args.end()));
    // The / operator joins plain strings and binds tighter than the comma, so the newline lands
    // after the folder's path, where the noted text has it.
    EXPECT_EQ(get(inst / "root/build/run-cwd"), inst / "root\n");
    // The whole list is compared in order, so an entry added, dropped or moved on the way to the
    // runner fails the test.
    EXPECT_EQ(split_nul(get(inst / "root/build/run-env")), run.env);
    EXPECT_EQ(os::env_get(run.env, "CORVID_TEST_KEEP"), "kept");
}

TEST(LauncherRun, Menus43CannotReachTheRunnersLoader) {
    ::unsetenv("LD_PRELOAD");
    Runner inst;
    put(inst / "gamea-options/menus43.txt", "PS2_WIDE_WORD=00302000\nLD_PRELOAD=x\n");
    testing::internal::CaptureStderr();
    const PreparedRun run = inst.start(0, "0");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inst.wait().code, 0u);
    const std::vector<std::string> env = split_nul(get(inst / "root/build/run-env"));
    EXPECT_EQ(env, run.env);
    for (const std::string &entry : env) EXPECT_FALSE(entry.starts_with("LD_PRELOAD=")) << entry;
    EXPECT_NE(std::find(env.begin(), env.end(), "PS2_WIDE_WORD=00302000"), env.end());
    // Equality, not a search: the start may write this one warning to stderr and nothing else.
    EXPECT_EQ(said, "warning: menus43.txt line 2: LD_PRELOAD is not a setting this file may change; it is ignored\n");
}

TEST(LauncherRun, ARunnerThatFailsAtOnceShowsItsLastLogLine) {
    Runner inst;
    put(inst.logs() + "/kestrel_2024-05-01_10-00-00.log", "[ee] old run\n");
    // The text wanted is the last line with something in it: the blank lines after it are passed
    // over and its carriage return is dropped.
    put(inst.logs() + "/kestrel_2024-05-01_09-00-00.log", "[ee] newest run\n[disc] cannot open x.iso\r\n\n\r\n");
    put(inst.logs() + "/other.log", "not a runner log\n");
    const auto now = fs::file_time_type::clock::now();
    // The times are set after the writing, which would renew them. They contradict the names: the
    // 09-00-00 log is an hour newer than the 10-00-00 one and must win. The newest file,
    // other.log, does not count because of its name.
    fs::last_write_time(inst.logs() + "/kestrel_2024-05-01_10-00-00.log", now - std::chrono::hours(2));
    fs::last_write_time(inst.logs() + "/kestrel_2024-05-01_09-00-00.log", now - std::chrono::hours(1));
    fs::last_write_time(inst.logs() + "/other.log", now);

    inst.start(1, "1");
    const WatchTick tick = inst.wait();
    EXPECT_EQ(tick.code, 1u);
    ASSERT_TRUE(tick.failed_start);
    EXPECT_EQ(tick.message, "The game stopped as it started (code 1):\n\n[disc] cannot open x.iso\n\nThe whole log is " +
                                inst.logs() + "/kestrel_2024-05-01_09-00-00.log" +
                                "\n\nThis is usually the disc image: is it Game B (USA)?\n\nChoose a different disc "
                                "image?\n(" +
                                inst / "discs/gameb.iso" + ")");
}

TEST(LauncherRun, ARunnerKilledByASignalShowsItsNumberAbove128) {
    Runner inst;
    inst.start(1, "segv");
    const WatchTick tick = inst.wait();
    // A signal's number is added to 128, and SIGSEGV is 11: 128 + 11 = 139.
    EXPECT_EQ(tick.code, 139u);
    ASSERT_TRUE(tick.failed_start);
    EXPECT_TRUE(tick.message.starts_with("The game stopped as it started (code 139).\n\n")) << tick.message;
}

TEST(LauncherRun, WhenAnEndCountsAsAFailedStart) {
    struct Case {
        std::uint32_t code;
        std::uint32_t start, now;
        bool failed;
    };
    // A failed start needs a code other than 0 and an end less than 15000 ms after the start, so
    // 14999 counts and 15000 does not. 0xFFFFF000 lies 4096 below the wrap, so 14999 ms later the
    // tick reads 10903; unsigned subtraction still gives 14999.
    const Case cases[] = {
        {1, 1000, 1000 + 2000, true},
        {1, 1000, 1000 + 20000, false},
        {0, 1000, 1000, false},
        {1, 1000, 1000 + 14999, true},
        {1, 1000, 1000 + 15000, false},
        {3, 0xFFFFF000u, 0xFFFFF000u + 14999u, true},  // across the wrap of the 32-bit tick
        {3, 0xFFFFF000u, 0xFFFFF000u + 15000u, false},
    };
    Runner inst;
    for (const Case &c : cases) {
        // Set anew for each case, because the watch clears g_child when it reports an end.
        launcher::g_child = os::Process{12345};  // never looked at: the test says when it ends
        launcher::g_child_game = 1;
        launcher::g_child_start = c.start;
        bool running = true;
        // It captures running by reference, so clearing that flag below is what ends the run. The
        // code is filled in even while the answer is no, and the first watch must still say
        // kRunning.
        const auto ended = [&](std::uint32_t &code) {
            code = c.code;
            return !running;
        };
        EXPECT_EQ(launcher::runner_watch(c.now, ended).state, WatchTick::kRunning);
        running = false;
        const WatchTick tick = launcher::runner_watch(c.now, ended);
        EXPECT_EQ(tick.state, WatchTick::kEnded);
        EXPECT_EQ(tick.code, c.code);
        EXPECT_EQ(tick.failed_start, c.failed) << c.code << " after " << c.now - c.start << " ms";
        EXPECT_EQ(tick.message.empty(), !c.failed);
        EXPECT_EQ(launcher::g_child.id, 0);
    }
}

TEST(LauncherRun, FailedStartTexts) {
    Runner inst;
    const launcher::Game &game = launcher::g_games[1];
    const std::string question = "\n\nThis is usually the disc image: is it Game B (USA)?\n\nChoose a different disc image?\n(" +
                                 inst / "discs/gameb.iso" + ")";
    // No logs folder, and a log without a line of text: the short text.
    EXPECT_EQ(launcher::failed_start_text(game, 1), "The game stopped as it started (code 1)." + question);
    // This also creates the logs folder, which the check above needed to be absent.
    put(inst.logs() + "/kestrel_a.log", "\n\r\n");
    EXPECT_EQ(launcher::failed_start_text(game, 1), "The game stopped as it started (code 1)." + question);
    // A long last line is shown as its first 511 characters (two-byte ones here, none split).
    std::string line;
    // Each character is two bytes, so a cut at 511 bytes would fall inside the 256th; the limit
    // has to count characters.
    for (int i = 0; i < 600; ++i) line += "\xC3\xA9";
    put(inst.logs() + "/kestrel_a.log", "first\n" + line + "\n");
    std::string shown;
    for (int i = 0; i < 511; ++i) shown += "\xC3\xA9";
    // The largest 32-bit code must appear unsigned, not as -1.
    EXPECT_EQ(launcher::failed_start_text(game, 4294967295u),
              "The game stopped as it started (code 4294967295):\n\n" + shown + "...\n\nThe whole log is " +
                  inst.logs() + "/kestrel_a.log" + question);
    // The whole text stays within 2047 characters.
    launcher::Game long_disc = game;
    // Only the copy is changed. Its path alone is longer than the limit, so the text must come out
    // at exactly 2047.
    long_disc.disc = "/" + std::string(3000, 'd');
    EXPECT_EQ(launcher::char_count(launcher::failed_start_text(long_disc, 1)), 2047u);
}

TEST(LauncherRun, StartsThatCannotHappen) {
    Runner inst;
    PreparedRun run;
    std::string error;
    ASSERT_TRUE(launcher::prepare(launcher::g_games[1], run, error)) << error;

    // The runner is missing.
    launcher::Game &game = launcher::g_games[1];
    const std::string exe = game.exe;
    // The run was prepared before this change, so the failure shows that the start takes the
    // program from the game's exe.
    game.exe = inst / "root/build/missing";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(launcher::start_runner(1, run, error));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing"), std::string::npos);
    EXPECT_EQ(error, "Could not start the game.");
    // A failed start must leave no child behind, or the next start would be refused as a second
    // run.
    EXPECT_EQ(launcher::g_child.id, 0);

    // One run at a time.
    game.exe = exe;
    put(inst / "root/build/run-how", "0");
    ASSERT_TRUE(launcher::start_runner(1, run, error)) << error;
    // No watch comes between the two starts, so the first run still holds its place even if its
    // process has already ended. The refusal must not disturb it: the wait below still gets its
    // code 0.
    EXPECT_FALSE(launcher::start_runner(1, run, error));
    EXPECT_EQ(inst.wait().code, 0u);
}

TEST(LauncherRun, IsIso) {
    Scratch dir;
    put(dir / "game.iso", launcher_test::iso_bytes(true));
    put(dir / "plain.iso", launcher_test::iso_bytes(false));
    // ISO 9660 puts the mark CD001 at offsets 32769 to 32773, so a file of 32773 bytes lacks its
    // last character.
    put(dir / "short.iso", launcher_test::iso_bytes(true).substr(0, 32773));
    fs::create_directory(dir / "folder.iso");
    EXPECT_TRUE(launcher::is_iso(dir / "game.iso"));
    EXPECT_FALSE(launcher::is_iso(dir / "plain.iso"));
    EXPECT_FALSE(launcher::is_iso(dir / "short.iso"));
    // The name alone does not decide: a folder called .iso is refused, and a missing path gives
    // false too.
    EXPECT_FALSE(launcher::is_iso(dir / "folder.iso"));
    EXPECT_FALSE(launcher::is_iso(dir / "missing.iso"));
}

}  // namespace
