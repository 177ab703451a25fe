// The runner's command line: the pre-pass, the option pass and the usage text.
#include "shell_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

using ps2::g_options;
using ps2::shell::StartUp;
using Args = std::vector<std::string>;

// The option pass over "kestrel x.elf <options>".
bool parse(const Args &options, StartUp &values) {
    // Slots 0 and 1 hold the program name and the ELF, so the options start at index 2, the start
    // index handed to `parse_options`.
    Args args = {"kestrel", "x.elf"};
    args.insert(args.end(), options.begin(), options.end());
    return ps2::shell::parse_options(args, 2, values);
}

// Writes `text` to a file in the temporary directory and returns its path. The caller removes the
// file. A second call with the same name in one process overwrites the first file.
std::string temp_file(const char *name, const char *text) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    return path.string();
}

TEST(OptionsParse, FirstOptionFollowsTheElfArgument) {
    // A first argument without a leading dash is taken as the ELF, which moves the options to
    // index 2. With a leading dash there is no ELF and they start at index 1; a lone "-" already
    // counts as a dash.
    EXPECT_EQ(ps2::shell::first_option({"kestrel", "game.elf", "--frames", "3"}), 2u);
    EXPECT_EQ(ps2::shell::first_option({"kestrel", "--disc", "a.iso"}), 1u);
    EXPECT_EQ(ps2::shell::first_option({"kestrel", "-"}), 1u);
}

TEST(OptionsParse, EveryOptionLandsWhereItBelongs) {
    StartUp v;
    // Filled beforehand to show that `--arg` appends to the guest's arguments instead of replacing
    // them.
    v.guest_args = {"x.elf"};
    // Two patch lines, one beginning with 0 and one with 1; both have to be counted in `patches`
    // below.
    const std::string patches = temp_file("kestrel-patches", "0 100000 4 1234\n1 100004 2 ffff\n");
    ASSERT_TRUE(parse({"--arg",
                       "one two",
                       "--frames",
                       "30",
                       "--ntsc",
                       "--misses",
                       "miss.txt",
                       "--disc",
                       "a.iso",
                       "--memcard",
                       "card.ps2",
                       "--trace-syscalls",
                       "--trace-io",
                       "--trace-threads",
                       "--trace-iop",
                       "--trace-iop-hle",
                       "--frames-dir",
                       "pics",
                       "--frame-every",
                       "0",
                       "--frame-at",
                       "5",
                       "--press",
                       "10:cross+start:3",
                       "--axis",
                       "20:lx:0x40",
                       "--window",
                       "--save-state",
                       "300:s.state",
                       "--load-state",
                       "newest",
                       "--quick-dir",
                       "q",
                       "--widescreen",
                       "--patches",
                       patches,
                       "--record",
                       "rec.txt",
                       "--no-record",
                       "--replay",
                       "rep.txt",
                       "--replay-continue",
                       "--rtc",
                       "1700000000",
                       "--game-dir",
                       "gamedir",
                       "--arg",
                       "-x"},
                      v));
    // The patches are read during the parse, so the file can go before the results are checked.
    std::remove(patches.c_str());
    // A value is taken as it stands: "one two" stays one argument, and "-x" after `--arg` is a
    // value although it starts with a dash.
    EXPECT_EQ(v.guest_args, (Args{"x.elf", "one two", "-x"}));
    EXPECT_EQ(g_options.frames, 30u);
    // `--ntsc` does two things: it selects the mode and marks it as chosen on the command line.
    EXPECT_FALSE(g_options.pal);
    EXPECT_TRUE(g_options.video_forced);
    EXPECT_EQ(g_options.misses, "miss.txt");
    EXPECT_EQ(g_options.disc, "a.iso");
    EXPECT_EQ(g_options.memcard, "card.ps2");
    EXPECT_TRUE(g_options.trace_syscalls && g_options.trace_io && g_options.trace_threads);
    EXPECT_TRUE(g_options.trace_iop && g_options.trace_iop_hle);
    EXPECT_EQ(g_options.frames_dir, "pics");
    // Zero is kept as given, not refused or raised to one.
    EXPECT_EQ(g_options.frame_every, 0u);
    EXPECT_EQ(g_options.frame_at, (std::vector<std::uint64_t>{5}));
    // Buttons joined by a plus make one press, not two: "10:cross+start:3" is frame 10 with a
    // duration of 3.
    ASSERT_EQ(g_options.presses.size(), 1u);
    EXPECT_EQ(g_options.presses[0].frame, 10u);
    EXPECT_EQ(g_options.presses[0].duration, 3u);
    ASSERT_EQ(g_options.axes.size(), 1u);
    // The axis value may be written in hexadecimal: 0x40 is 64.
    EXPECT_EQ(g_options.axes[0].value, 0x40);
    EXPECT_TRUE(v.window);
    EXPECT_FALSE(v.fullscreen);
    EXPECT_EQ(g_options.save_state_frame, 300u);
    EXPECT_EQ(g_options.save_state_file, "s.state");
    // "newest" is stored as plain text here; the parse does not turn it into a file name.
    EXPECT_EQ(v.load_state, "newest");
    EXPECT_EQ(g_options.quick_dir, "q");
    EXPECT_TRUE(g_options.widescreen);
    EXPECT_EQ(g_options.patches.size(), 2u);
    EXPECT_EQ(g_options.record_file, "rec.txt");
    // `--no-record` does not erase the file given by `--record`; both values leave the parse side
    // by side.
    EXPECT_TRUE(v.no_record);
    EXPECT_EQ(g_options.replay_file, "rep.txt");
    EXPECT_TRUE(g_options.replay_continue);
    EXPECT_EQ(g_options.rtc, 1700000000u);
    EXPECT_TRUE(v.game_dir_given);
    EXPECT_EQ(v.game_dir_text, "gamedir");
}

// `--fullscreen` alone sets both flags, while the long command line above shows that `--window`
// leaves `fullscreen` false.
TEST(OptionsParse, FullscreenIsAWindowRun) {
    StartUp v;
    ASSERT_TRUE(parse({"--fullscreen"}, v));
    EXPECT_TRUE(v.window);
    EXPECT_TRUE(v.fullscreen);
}

TEST(OptionsParse, RefusedCommandLines) {
    const std::string missing = (std::filesystem::temp_directory_path() / "kestrel-no-such-patches").string();
    // Option names must match exactly and in lower case, values must be separate words, and a
    // refused value refuses the whole command line. In the last entry two good options come first
    // and still do not save it.
    const std::vector<Args> refused = {
        {"--frames"},  // a value option in the last place
        {"--frames", "3", "--disc"},
        {"--Frames", "3"},  // capitals
        {"--frames=3"},     // a joined value
        {"--fram", "3"},    // an abbreviation
        {"-f", "3"},
        {"stray"},                // a word that is no option
        {"--save-state", "300"},  // no colon
        {"--press", "cross"},     // refused by the press parser
        {"--press", "10:nosuchbutton"},
        {"--axis", "10:zz:5"},   // refused by the axis parser
        {"--patches", missing},  // a patch file that cannot be opened
        {"--ntsc", "--window", "--Window"},
    };
    for (const Args &options : refused) {
        StartUp v;
        // The message prints at most the first two words; the size check keeps a one-word case
        // from reading past its end.
        EXPECT_FALSE(parse(options, v)) << options[0] << " " << (options.size() > 1 ? options[1] : "");
    }
}

TEST(OptionsParse, NothingAfterARefusalIsLookedAt) {
    StartUp v;
    EXPECT_FALSE(parse({"--frames", "5", "--bogus", "--frames", "9", "--widescreen"}, v));
    // Options take effect one by one from left to right with no rollback: the 5 set before
    // "--bogus" stays, and the 9 after it is never reached.
    EXPECT_EQ(g_options.frames, 5u);
    EXPECT_FALSE(g_options.widescreen);
}

TEST(OptionsParse, NumbersAreReadAsTheCLibraryReadsThem) {
    // The digits at the front count and the rest is ignored, so "10x" gives 10. Text without
    // digits gives 0 and is not refused. A value too large for 64 bits stays at the maximum.
    const struct {
        const char *text;
        std::uint64_t frames;
    } cases[] = {{"10", 10},
                 {"10x", 10},
                 {"x", 0},
                 {"  7", 7},
                 {"+8", 8},
                 {"0", 0},
                 {"", 0},
                 {"18446744073709551615", 18446744073709551615ull},
                 {"99999999999999999999", 18446744073709551615ull}};
    for (const auto &c : cases) {
        StartUp v;
        // A value that no case expects, so that a stored 0 can be told from an option that wrote
        // nothing.
        g_options.frames = 12345;
        ASSERT_TRUE(parse({"--frames", c.text}, v)) << c.text;
        EXPECT_EQ(g_options.frames, c.frames) << c.text;
    }
    // A 32-bit count stays at its largest value instead of wrapping to something small.
    StartUp v;
    // 4294967296 is 2^32; cutting it to 32 bits would leave 0, so it is limited to 4294967295
    // instead.
    ASSERT_TRUE(parse({"--frame-every", "4294967296"}, v));
    EXPECT_EQ(g_options.frame_every, 4294967295u);
    // A minus sign is accepted: read as an unsigned 64-bit number, "-1" becomes the largest value,
    // which is then limited to 4294967295.
    ASSERT_TRUE(parse({"--frame-every", "-1"}, v));
    EXPECT_EQ(g_options.frame_every, 4294967295u);
    ASSERT_TRUE(parse({"--frame-every", "90"}, v));
    EXPECT_EQ(g_options.frame_every, 90u);
}

TEST(OptionsParse, SaveStateSplitsAtTheFirstColon) {
    StartUp v;
    // Only the first colon separates the frame from the file, so a file name may itself contain
    // colons.
    ASSERT_TRUE(parse({"--save-state", "300:a:b"}, v));
    EXPECT_EQ(g_options.save_state_frame, 300u);
    EXPECT_EQ(g_options.save_state_file, "a:b");
    // An empty frame number is read as 0, like the empty text given to `--frames` above; only a
    // missing colon is refused.
    ASSERT_TRUE(parse({"--save-state", ":only-a-file"}, v));
    EXPECT_EQ(g_options.save_state_frame, 0u);
    EXPECT_EQ(g_options.save_state_file, "only-a-file");
}

TEST(OptionsParse, AnEmptyPatchFileIsAcceptedAndAddsNothing) {
    const std::string empty = temp_file("kestrel-empty-patches", "");
    StartUp v;
    // A file that opens but holds no lines is a success, unlike the file that cannot be opened in
    // the refused cases.
    EXPECT_TRUE(parse({"--patches", empty}, v));
    EXPECT_TRUE(g_options.patches.empty());
    std::remove(empty.c_str());
}

TEST(OptionsParse, LaterValuesReplaceRepeatableOnesAccumulate) {
    StartUp v;
    // `--disc` and the video mode keep their last value, while `--frame-at` and `--press` gather
    // every value in the order given.
    ASSERT_TRUE(parse({"--disc", "a.iso", "--disc", "b.iso", "--pal", "--ntsc", "--frame-at", "20", "--frame-at", "10",
                       "--frame-at", "20", "--press", "1:up", "--press", "2:down"},
                      v));
    EXPECT_EQ(g_options.disc, "b.iso");
    EXPECT_FALSE(g_options.pal);
    EXPECT_TRUE(g_options.video_forced);
    EXPECT_EQ(g_options.presses.size(), 2u);
    // The parse leaves the frames as typed; this separate step sorts them and drops duplicates,
    // turning 20, 10, 20 into 10, 20.
    ps2::normalise_frame_at(g_options);
    EXPECT_EQ(g_options.frame_at, (std::vector<std::uint64_t>{10, 20}));

    StartUp w;
    // The same two options in the opposite order, which shows that the later one wins and not that
    // NTSC has precedence.
    ASSERT_TRUE(parse({"--ntsc", "--pal"}, w));
    EXPECT_TRUE(g_options.pal);
}

TEST(OptionsParse, PrePassLooksOnlyAtTheLogAndWindowOptions) {
    // Unlike the option pass, the pre-pass steps over words it does not know, such as "--bogus",
    // and goes on to the end. The second "--disc" replaces the first, and the "--memcard" in last
    // place has no value to take.
    const Args args = {"kestrel",      "x.elf",   "--frames",    "--disc",   "a.iso",      "--memcard",
                       "c.ps2",        "--bogus", "--quick-dir", "q",        "--game-dir", "g",
                       "--fullscreen", "--disc",  "b.iso",       "--memcard"};
    const ps2::shell::PrePass seen = ps2::shell::pre_pass(args, 2);
    // "--frames" is skipped by itself, so "--disc" right after it is read as an option.
    EXPECT_EQ(seen.disc, "b.iso");
    EXPECT_EQ(seen.memcard, "c.ps2");  // the last "--memcard" has no value and is skipped
    EXPECT_EQ(seen.quick_dir, "q");
    EXPECT_EQ(seen.game_dir, "g");
    // The window flag comes from "--fullscreen", the only window option in this list.
    EXPECT_TRUE(seen.window);
    // The pre-pass fills nothing itself.
    EXPECT_TRUE(g_options.disc.empty());

    // Without an ELF the options start at index 1.
    const ps2::shell::PrePass disc_run = ps2::shell::pre_pass({"kestrel", "--disc", "d.iso", "--window"}, 1);
    EXPECT_EQ(disc_run.disc, "d.iso");
    EXPECT_TRUE(disc_run.window);
    // The whole word has to match: "--windows" is not taken for "--window".
    EXPECT_FALSE(ps2::shell::pre_pass({"kestrel", "x.elf", "--windows"}, 2).window);
}

TEST(OptionsParse, UsageText) {
    const std::string text = ps2::shell::usage_text();
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Cuts the text at its newlines; `at` moves past each one, so the loop ends exactly at the end
    // of the text. A last line without a newline fails the assertion instead of being dropped.
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line ends in a newline";
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]");
    // Fourteen spaces are as wide as "usage: kestrel", which the continuation lines leave blank.
    EXPECT_EQ(lines[2], std::string(14, ' ') +
                            "[--trace-iop] [--trace-iop-hle] [--frames-dir dir] [--frame-every n] "
                            "[--frame-at n]...");
    EXPECT_EQ(lines[5], std::string(14, ' ') +
                            "[--record file] [--no-record] [--replay file [--replay-continue]] "
                            "[--rtc seconds] [--game-dir dir]");
    // Starts at 1 because the first line begins with "usage:" and has no indent.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find_first_not_of(' '), 14u) << i;
    }
    // The option pass accepts `--axis`, but the usage text leaves it out.
    EXPECT_EQ(text.find("--axis"), std::string::npos);
}

}  // namespace
