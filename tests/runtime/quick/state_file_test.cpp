// The state file, damaged state files and quick save and load. The states are the demo's, made by
// the real runner at frame 20 (once per build, kept in the build tree); the tests load them into a
// machine booted here from a one-instruction program, so everything in the machine comes from the
// file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "boot.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "runtime/run_kestrel.hpp"
#include "runtime/shell_fixtures.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Test processes share this folder and it outlives them, so demo_state must cope with files that
// are already there, out of date or being made by another process.
const fs::path kFixtures = fs::path(KESTREL_BINARY_DIR) / "tests" / "state-fixtures";

// Where the "ee" part's fields lie in a version-9 file.
constexpr std::size_t kCpuAt = 8 + 4 + 8;
// These offsets are sums of the field sizes before them. kCpuAt is 20 (magic, version, tag), so
// RAM starts at 1476. A change to the file's layout must be followed here and in the same sum in
// state_damage_fuzz.cpp.
constexpr std::size_t kRamAt = kCpuAt + 1456;
constexpr std::size_t kClockAt = kRamAt + (32u << 20) + (16u << 10);
constexpr std::size_t kPalAt = kClockAt + 4 * 8;
// The PAL flag is a single byte, so the event count and all that follows lie at odd offsets: this
// one is 33572325. Words there are read and written with memcpy, never through a cast pointer.
constexpr std::size_t kCountAt = kPalAt + 1;
constexpr std::size_t kEventsAt = kCountAt + 4;

// Listed in file order, which the header test checks. A new section belongs at its place in this
// list, or the cut and huge-count tests pass over it.
const char *const kSections[] = {"eekern", "eehw", "dmac", "vif", "vu", "ipu", "gs", "gif", "iop",
                                 "iopkern", "ioplibs", "cdvd", "cdvdfsv", "iophw", "sio2", "spu2", "iopio", "sif"};

// The result of read_whole is dropped, so a failed read isn't reported here; it shows in the
// caller's own checks.
Bytes read_file(const fs::path &p) {
    Bytes b;
    ps2::quick::read_whole(p, b);
    return b;
}

// The folder must exist already, since an ofstream doesn't create one; place() below makes it
// first.
void write_file(const fs::path &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// The demo's state at frame 20 as the runner writes it in a layout ("one" thread, "threads" with
// the vector-unit thread, "threads-novu" without it), made on first use.
fs::path demo_state(const std::string &layout) {
    const fs::path file = kFixtures / ("demo20-" + layout + ".state");
    // A state is used again only while it is newer than the runner. After a rebuild the runner's
    // file is the newer one, and the state is made afresh.
    if (fs::exists(file) && fs::last_write_time(file) > fs::last_write_time(runner_test::kBin)) return file;
    fs::create_directories(kFixtures);
    // The runner writes under a name with this process's id, and the finished file is then renamed
    // into place. Test processes running side by side therefore never read a half-written state.
    const fs::path mine = kFixtures / ("making-" + std::to_string(getpid()) + ".state");
    std::vector<std::string> env;
    if (layout != "one") env.push_back("PS2_THREADS=1");
    if (layout == "threads-novu") env.push_back("PS2_NO_VU_THREAD=1");
    // The state is taken at frame 20, and the run is allowed to reach 21 so that it gets past the
    // save.
    const runner_test::Result r =
        runner_test::kestrel({runner_test::kDemoElf, "--save-state", "20:" + mine.string(), "--frames", "21"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    fs::rename(mine, file);
    return file;
}

// Offset of the first section tag of this name after the EE memories.
std::size_t tag_at(const Bytes &b, const char *name) {
    char tag[8] = {};
    // strncpy fills the rest of the eight bytes with zeros, and the whole tag is compared. That
    // keeps "iop" from matching "iopkern", and "cdvd" from matching "cdvdfsv".
    std::strncpy(tag, name, sizeof tag);
    // The tag's first letter is looked for with memchr: megabytes of GS and IOP memory lie between
    // the tags, and a comparison at every byte took seconds in the sanitizer build.
    for (std::size_t at = kEventsAt; at + 8 <= b.size(); ++at) {
        // The length covers just the places where a whole tag still fits. With eight bytes left it
        // is 1, so the comparison below never reads past the end.
        const void *first = std::memchr(b.data() + at, tag[0], b.size() - 7 - at);
        if (first == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t *>(first) - b.data());
        if (std::memcmp(b.data() + at, tag, 8) == 0) return at;
    }
    // The 0 returned here is no section's offset. The calling test goes on with it, but is already
    // marked as failed.
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// Copies in the host's byte order, which has to be little-endian like the file's version word. The
// four bytes must already exist, as nothing is resized.
void put32(Bytes &b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A machine booted from a one-instruction program, then given the demo's state.
class StateFile : public ::testing::Test {
protected:
    // The machine lives in globals, so each test boots it again instead of relying on what the
    // test before left.
    void SetUp() override {
        const std::string elf = shell_test::tiny_elf();
        ps2::u32 entry = 0;
        ASSERT_TRUE(ps2::load_elf(std::span(reinterpret_cast<const std::uint8_t *>(elf.data()), elf.size()), entry));
        ps2::boot(entry, {"tiny.elf"});
        dir = fs::temp_directory_path() / ("kestrel-state-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The machine as a save would write it now.
    static Bytes image() {
        // Written to memory with the serializer itself, so comparing two images compares
        // everything a state file would hold. The tests use this to show that a refused load
        // changed nothing.
        ps2::state::Writer w;
        std::string error;
        EXPECT_EQ(ps2::quick::serialize(w, error), 0) << error;
        return w.take();
    }
    // Loads the image; standard error in `err`.
    bool load(const Bytes &b) {
        // Each load replaces err, so the checks after it see the messages of that load alone.
        testing::internal::CaptureStderr();
        const bool ok = ps2::load_state(b.data(), b.size());
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    fs::path dir;
    std::string err;
};

TEST_F(StateFile, AStateLoadedIntoAFreshMachineSavesToTheSameBytesInEveryLayout) {
    for (const char *layout : {"one", "threads", "threads-novu"}) {
        // The layouts are loaded one after another into the same process, so the second and third
        // also replace a machine that already holds a loaded state.
        const Bytes file = read_file(demo_state(layout));
        ASSERT_TRUE(load(file)) << layout << ": " << err;
        EXPECT_EQ(err, "[state] loaded frame 20\n");
        EXPECT_EQ(ps2::frame_count(), 20u);
        // Saving straight after the load, with no guest code run in between, must give back the
        // file byte for byte. A field that is restored but not saved alike, or the reverse, shows
        // here.
        const Bytes again = image();
        ASSERT_EQ(again.size(), file.size()) << layout;
        EXPECT_TRUE(again == file) << layout;
    }
}

TEST_F(StateFile, TheFileHasItsHeaderEeTagAndEndTag) {
    const Bytes file = read_file(demo_state("one"));
    ASSERT_GT(file.size(), kEventsAt);
    // The length is given as 20 because the expected bytes contain zeros: eight of magic, the
    // version 9 as a little-endian word, and the zero-filled "ee" tag.
    EXPECT_EQ(std::memcmp(file.data(), "PS2STATE\x09\0\0\0ee\0\0\0\0\0\0", 20), 0);
    EXPECT_EQ(std::memcmp(file.data() + file.size() - 8, "end\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(ps2::quick::looks_like_state(file));
    // The sections follow in their order.
    std::size_t last = 0;
    for (const char *name : kSections) {
        const std::size_t at = tag_at(file, name);
        // The comparison is strict and starts from 0, so the 0 that tag_at returns for a missing
        // section fails here too.
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST_F(StateFile, ARunLoadedAtFrameTwentyEndsLikeTheRunThatWentOn) {
    for (const char *layout : {"one", "threads"}) {
        std::vector<std::string> env;
        if (std::string(layout) != "one") env.push_back("PS2_THREADS=1");
        // One run goes straight through and the other starts from the state at frame 20. Both use
        // the same threading settings as the run that made the state, so the state is the only
        // difference.
        const auto through = runner_test::kestrel({runner_test::kDemoElf, "--frames", "40"}, env);
        const auto resumed = runner_test::kestrel(
            {runner_test::kDemoElf, "--frames", "40", "--load-state", demo_state(layout).string()}, env);
        // Cuts out the runner's closing line, without its newline, or gives an empty string if the
        // line isn't there.
        const auto stop_line = [](const std::string &err) {
            const auto at = err.find("[ee] stopped after ");
            return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
        };
        EXPECT_NE(resumed.err.find("[state] loaded frame 20\n"), std::string::npos) << resumed.err;
        // Without this check two runs that both lacked the line would compare as equal.
        EXPECT_FALSE(stop_line(through.err).empty()) << through.err;
        EXPECT_EQ(stop_line(resumed.err), stop_line(through.err)) << layout;
    }
}

TEST_F(StateFile, HeadersOfOtherKindsAndVersionsAreRefusedAndChangeNothing) {
    // Taken from the freshly booted machine, before any demo state is loaded, so a refused file
    // that was partly applied would stand out.
    const Bytes before = image();
    const Bytes file = read_file(demo_state("one"));
    struct Case {
        const char *what;
        std::function<void(Bytes &)> change;
        const char *text;
    };
    // Each case damages one header field: the magic at 0, the version at 8, the tag at 12.
    // Versions 3 and 10 are refused outright, while 8 gets further, as the next test shows.
    const Case cases[] = {
        {"magic", [](Bytes &b) { b[0] = 'p'; }, "not a state file"},
        {"version 3", [](Bytes &b) { put32(b, 8, 3); }, "state file from another version"},
        {"version 10", [](Bytes &b) { put32(b, 8, 10); }, "state file from another version"},
        {"ee tag", [](Bytes &b) { b[12] = 'E'; }, "state section mismatch at ee"},
    };
    for (const Case &c : cases) {
        Bytes bad = file;
        c.change(bad);
        EXPECT_FALSE(load(bad)) << c.what;
        EXPECT_EQ(err, std::string("[state] cannot load: ") + c.text + "\n") << c.what;
        EXPECT_TRUE(image() == before) << c.what;
    }
}

TEST_F(StateFile, OlderVersionsReachTheSections) {
    // A version-8 file has no pending-FINISH word in its "gs" section: the version-9 bytes read as
    // version 8 leave that word over, which the next tag check finds. So the version reached the
    // sections; a version-9 reading of the same bytes is fine.
    Bytes file = read_file(demo_state("one"));
    put32(file, 8, 8);
    EXPECT_FALSE(load(file));
    EXPECT_NE(err.find("[state] cannot load: "), std::string::npos) << err;
    // Only the version word differs from the load before. The success shows that it alone caused
    // the refusal, and that the failed attempt left a machine that can still load.
    put32(file, 8, 9);
    EXPECT_TRUE(load(file)) << err;
}

TEST_F(StateFile, AForcedVideoModeWinsOverTheFile) {
    Bytes file = read_file(demo_state("one"));
    const bool saved_pal = file[kPalAt] != 0;
    ps2::g_options.video_forced = true;
    // The forced mode is chosen as the opposite of the saved one; if they were equal, the test
    // couldn't tell which of them won.
    ps2::g_options.pal = !saved_pal;
    ASSERT_TRUE(load(file)) << err;
    EXPECT_EQ(static_cast<bool>(ps2::g_options.pal), !saved_pal);
    // With the force off, the same file sets the mode, so the flag made the difference and not the
    // file's contents.
    ps2::g_options.video_forced = false;
    ASSERT_TRUE(load(file)) << err;
    EXPECT_EQ(static_cast<bool>(ps2::g_options.pal), saved_pal);
}

TEST_F(StateFile, SaveStateWritesTheFileAndReportsItsSize) {
    const Bytes file = read_file(demo_state("one"));
    ASSERT_TRUE(load(file)) << err;
    const fs::path target = dir / "s.state";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ps2::save_state(target.string()));
    err = testing::internal::GetCapturedStderr();
    // The size is a whole number of KB, rounded down by the integer division.
    EXPECT_EQ(err, "[state] saved frame 20 to " + target.string() + " (" + std::to_string(file.size() / 1024) +
                       " KB)\n");
    EXPECT_TRUE(read_file(target) == file);

    testing::internal::CaptureStderr();
    // The folder "no" doesn't exist, and save_state reports that instead of creating it.
    EXPECT_FALSE(ps2::save_state((dir / "no" / "s.state").string()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[state] cannot save: cannot create ", 0), 0u) << err;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(ps2::load_state((dir / "none.state").string()));
    err = testing::internal::GetCapturedStderr();
    // A file that can't be opened has a message of its own, "cannot open", apart from the "cannot
    // load" given for contents that are refused.
    EXPECT_EQ(err, "[state] cannot open " + (dir / "none.state").string() + "\n");
}

// The same fixture under a second name, so the damage tests form their own suite and can be chosen
// with a test filter.
class StateDamage : public StateFile {};

TEST_F(StateDamage, DamagedFilesAreRefusedWithOneLineAndTheMachineStaysAsItWas) {
    const Bytes file = read_file(demo_state("one"));
    ASSERT_TRUE(load(file)) << err;
    // Something of the machine's own after the load, so that "as it was" is not the file's.
    ps2::g_ram[0x100] ^= 0x5A;
    const Bytes before = image();

    struct Case {
        std::string what;
        Bytes bytes;
        std::string text;  // the start of the reason
    };
    std::vector<Case> cases;
    // Keeps the first size bytes of the file. Wherever the cut falls, these cases expect the same
    // reason, truncation.
    auto cut = [&](const std::string &what, std::size_t size) {
        cases.push_back({"cut " + what, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)),
                         "state file is truncated"});
    };
    cut("in the magic", 5);
    cut("in the version", 10);
    cut("in the registers", kCpuAt + 700);
    cut("early in RAM", kRamAt + 4096);
    cut("late in RAM", kRamAt + (30u << 20));
    cut("in the clock", kClockAt + 12);
    // Six bytes are half of the first event, as events are 12 bytes long. Unlike the other cuts,
    // this one is reported as damage and not as truncation, so it doesn't go through cut().
    cases.push_back({"cut in the events", Bytes(file.begin(), file.begin() + kEventsAt + 6), "state file is damaged: "});
    // Three bytes past the start of a tag is inside the tag itself, so the sections before it are
    // whole and the load fails while reading this one.
    for (const char *name : kSections) cut(std::string("at ") + name, tag_at(file, name) + 3);
    cut("at the end tag", file.size() - 5);
    cut("one byte short", file.size() - 1);
    const auto patched = [&](const std::string &what, std::size_t at, std::uint32_t v, const std::string &text) {
        Bytes b = file;
        put32(b, at, v);
        cases.push_back({what, std::move(b), text});
    };
    patched("event count of 0xFFFFFFFF", kCountAt, 0xFFFFFFFFu, "state file is damaged: ");
    patched("event count of a million", kCountAt, 1000000, "state file is damaged: ");
    patched("event id 150", kEventsAt, 150, "state file is damaged: ");
    // The id is 82, well below the 150 of the case before, so a single upper limit at 150 wouldn't
    // refuse it.
    patched("an alarm past the kernel's table", kEventsAt, 18 + 64, "state file is damaged: ");
    std::uint32_t first_id = 0;
    std::memcpy(&first_id, file.data() + kEventsAt, 4);
    // Writes the first event's id over the second's, which lies 12 bytes further on. The demo's
    // list must hold at least two events for this to be a duplicate.
    patched("one id twice", kEventsAt + 12, first_id, "state file is damaged: ");
    {
        Bytes b = file;
        // The PAL byte is read strictly: 0 and 1 are the two values a save writes, and anything
        // else is damage instead of counting as true.
        b[kPalAt] = 2;
        cases.push_back({"a PAL byte of 2", std::move(b), "state file is damaged: "});
    }
    {
        Bytes b = file;
        // Turns "eehw" into "eehx". The message names the section the loader expected, not the
        // bytes it found.
        b[tag_at(file, "eehw") + 3] = 'x';
        cases.push_back({"a wrong tag", std::move(b), "state section mismatch at eehw"});
    }

    // The machine isn't loaded again between cases. Each refusal must leave it equal to before, or
    // the cases that follow fail as well.
    for (const Case &c : cases) {
        EXPECT_FALSE(load(c.bytes)) << c.what;
        EXPECT_EQ(err.rfind("[state] cannot load: " + c.text, 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        EXPECT_TRUE(image() == before) << c.what;
        // A failed load halts the run only if undoing it fails too, so a machine still running
        // shows that the undo worked.
        EXPECT_FALSE(ps2::halted()) << c.what;
    }
}

TEST_F(StateDamage, AnUnusedEventIdLoadsWithAnActionThatDoesNothing) {
    Bytes file = read_file(demo_state("one"));
    // Gives the first event id 9, where the test above shows 150 being refused. Nothing else in
    // the list may have id 9, since an id that appears twice is damage.
    put32(file, kEventsAt, 9);
    EXPECT_TRUE(load(file)) << err;
}

TEST_F(StateDamage, HugeCountsInEverySectionAreRefusedWithoutAHugeAllocation) {
    const Bytes file = read_file(demo_state("one"));
    ASSERT_TRUE(load(file)) << err;
    const Bytes before = image();
    // The first words after each tag: counts where a section starts with one, other fields
    // elsewhere. A load may succeed (a register may hold anything); one that fails must change
    // nothing and say only why. One copy of the file takes each patch in turn and is put back.
    Bytes b = file;
    for (const char *name : kSections) {
        const std::size_t tag = tag_at(file, name);
        for (std::size_t word = 0; word < 3; ++word) {
            // Steps over the eight-byte tag to its first, second or third word; for the third,
            // that is 16 bytes past the tag's start. With 18 sections this makes 54 patched loads.
            const std::size_t at = tag + 8 + 4 * word;
            put32(b, at, 0xFFFFFFF0u);
            const bool loaded = load(b);
            // Put back before the result is looked at, so both ways through the loop leave b equal
            // to the file for the next patch.
            std::memcpy(b.data() + at, file.data() + at, 4);
            if (loaded) {
                // A load that succeeded left the patched value in the machine. Loading the
                // original again makes before valid for the patches that follow.
                ASSERT_TRUE(load(file)) << err;
                continue;
            }
            EXPECT_EQ(err.rfind("[state] cannot load: ", 0), 0u) << name << " word " << word << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << " word " << word << ": " << err;
            EXPECT_TRUE(image() == before) << name << " word " << word;
        }
    }
}

TEST_F(StateDamage, ALoadInsideAGuestInterruptHandlerDoesNotStart) {
    const Bytes file = read_file(demo_state("one"));
    const Bytes before = image();
    // The flag is set around the load alone and cleared before image() is called, because saving
    // is refused inside a handler as well.
    ps2::kernel::g_in_handler = true;
    EXPECT_FALSE(load(file));
    ps2::kernel::g_in_handler = false;
    EXPECT_EQ(err, "[state] cannot load: the EE is inside an interrupt handler\n");
    EXPECT_TRUE(image() == before);
}

TEST_F(StateDamage, AnUndoImageThatFailsTooHaltsTheRun) {
    Bytes file = read_file(demo_state("one"));
    // "sif" is the last section, so by the time its tag is found wrong all the others have been
    // read and there is a whole machine to undo.
    file[tag_at(file, "sif") + 1] = 'x';
    ps2::quick::fail_next_undo_for_test();
    EXPECT_FALSE(load(file));
    EXPECT_TRUE(ps2::halted());
    // Both lines must appear: the reason the load failed, and the halt that followed because the
    // undo failed as well.
    EXPECT_NE(err.find("[state] cannot load: state section mismatch at sif\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ee] halted: a state load failed and could not be undone\n"), std::string::npos) << err;
}

// Quick save and load, served as the run loop serves them, in a quick folder of the test's own.
class QuickSaveLoad : public StateFile {
protected:
    void SetUp() override {
        // The base goes first because it boots the machine and makes dir, which the paths below
        // are built on.
        StateFile::SetUp();
        // The quick folder is only named here, not created; a save makes it together with its
        // "states" folder.
        ps2::g_options.quick_dir = (dir / "q").string();
        states = dir / "q" / "states";
        file = read_file(demo_state("one"));
        ASSERT_TRUE(load(file)) << err;
    }
    void TearDown() override {
        // finish() runs while the folder still exists; the base's TearDown removes it last. The
        // stamp clock is global, so it is released here for the tests that follow.
        ps2::quick::finish();
        ps2::quick::fix_stamp_time_for_test(0);
        StateFile::TearDown();
    }
    // One turn of the run loop's service; standard error in `err`, the notice in `last`.
    void serve() {
        testing::internal::CaptureStderr();
        ps2::quick::service();
        err = testing::internal::GetCapturedStderr();
        ps2::QuickNotice n;
        // When there is no notice, last gets the level -1, which a test can check to show that a
        // turn was silent.
        last = ps2::quick_notice(n) ? n : ps2::QuickNotice{"(none)", -1};
    }
    void request(ps2::QuickKey key) {
        testing::internal::CaptureStderr();
        ps2::quick_request(key);
        testing::internal::GetCapturedStderr();
        // Takes away any notice that the key press itself put up, so that the next serve() sees
        // only what the service says.
        ps2::QuickNotice n;
        ps2::quick_notice(n);
    }
    // Waits for the writer and takes the save's notice.
    void written() {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ps2::quick::worker().drain(60000));
        // Added to what serve() captured, so err covers the whole save. Likewise last is replaced
        // only if the writer left a notice; a failure already noted by serve() stays.
        err += testing::internal::GetCapturedStderr();
        ps2::QuickNotice n;
        if (ps2::quick_notice(n)) last = n;
    }
    void place(const std::string &name, const Bytes &b, int age_s) {
        fs::create_directories(states);
        write_file(states / name, b);
        // The file time, set back by age_s seconds, decides which save is the newest; the tests'
        // file names don't sort in that order.
        fs::last_write_time(states / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    }

    fs::path states;
    Bytes file;
    ps2::QuickNotice last;
};

TEST_F(QuickSaveLoad, SaveWritesTheStateWithoutACardCopyAndLoadBringsItBack) {
    ps2::g_options.memcard.clear();
    request(ps2::QuickKey::save);
    serve();
    written();
    const std::vector<fs::path> saves = ps2::quick::quick_states();
    ASSERT_EQ(saves.size(), 1u) << err;
    const std::string name = saves[0].filename().string();
    EXPECT_EQ(name.rfind("quick_", 0), 0u);
    EXPECT_NE(name.find("_f000020.state"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(saves[0].string() + ".ps2"));
    // No guest code ran since SetUp loaded this file, so the quick save has to equal it byte for
    // byte.
    EXPECT_TRUE(read_file(saves[0]) == file);
    EXPECT_NE(err.find("[state] quick save " + saves[0].string() + " ("), std::string::npos) << err;
    EXPECT_EQ(last.text, "Saved (F5)");
    EXPECT_EQ(last.level, 1);

    // Flips a bit after the save so that the load has something to restore; without it the last
    // check would pass even if the load did nothing.
    ps2::g_ram[0x200] ^= 1;
    request(ps2::QuickKey::load);
    serve();
    EXPECT_NE(err.find("[state] quick load " + saves[0].string() + " (frame 20)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[state] note"), std::string::npos) << "no card, no note";
    EXPECT_EQ(last.text, "Loaded (F8)");
    EXPECT_EQ(last.level, 2);
    EXPECT_TRUE(image() == file);
}

TEST_F(QuickSaveLoad, TwoSavesInTheSameSecondAndFrameGetDistinctNames) {
    // The first is still with the writer when the second picks its name; the second may fall into
    // the next second, and then the names differ anyway.
    ps2::quick::slow_save_jobs_for_test(200);
    request(ps2::QuickKey::save);
    serve();
    request(ps2::QuickKey::save);
    serve();
    written();
    const std::vector<fs::path> saves = ps2::quick::quick_states();
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_NE(saves[0], saves[1]);
}

TEST_F(QuickSaveLoad, AllNamesTakenFailsTheSaveAndReplacesNothing) {
    fs::create_directories(states);
    // Every name the save could give: the stamp's clock stands still, so that a slow turn cannot
    // carry the save into the next second and a free name.
    ps2::quick::fix_stamp_time_for_test(std::time(nullptr));
    // Built with the same helpers that name a save. The loop below adds "_2" to "_99", which with
    // the plain name makes 99 files and leaves no name free.
    const std::string base = "quick_" + ps2::quick::stamp() + "_" + ps2::quick::frame_text();
    write_file(states / (base + ".state"), {1});
    for (int n = 2; n <= 99; ++n) write_file(states / (base + "_" + std::to_string(n) + ".state"), {1});
    request(ps2::QuickKey::save);
    serve();
    written();
    EXPECT_EQ(last.text, "Could not save (F5): no free name for a quick save in " + states.string());
    EXPECT_EQ(last.level, 4);
    const std::vector<fs::path> saves = ps2::quick::quick_states();
    EXPECT_EQ(saves.size(), 99u);
    // The files planted here are one byte long, so any larger one would mean that the save had
    // written over it.
    for (const fs::path &p : saves) EXPECT_EQ(fs::file_size(p), 1u) << p;
}

TEST_F(QuickSaveLoad, ASaveInsideAHandlerIsPutBackFiftyNineTimesThenFails) {
    ps2::kernel::g_in_handler = true;
    request(ps2::QuickKey::save);
    int served = 0;
    // The limit of 100 ends the loop if the request is put back forever, and the count below then
    // fails instead of the test hanging.
    while (ps2::quick::pending_requests() != 0 && served < 100) {
        serve();
        ++served;
        if (ps2::quick::pending_requests() != 0) EXPECT_EQ(last.level, -1) << "silent put-back " << served;
    }
    ps2::kernel::g_in_handler = false;
    // 59 silent put-backs and then the turn that gives up with a notice.
    EXPECT_EQ(served, 60);
    EXPECT_EQ(last.text, "Could not save (F5): the EE is inside an interrupt handler");
    EXPECT_EQ(last.level, 4);
    written();
    EXPECT_TRUE(ps2::quick::quick_states().empty());
}

TEST_F(QuickSaveLoad, ALoadWithoutItsUndoImageIsPutBackAndThenFailsWithTheMachineUntouched) {
    place("quick_a_f000020.state", file, 0);
    ps2::g_ram[0x300] ^= 1;
    // Taken before the handler flag is set, as saving fails inside a handler. For the same reason
    // the load can't make its undo image and has to wait.
    const Bytes before = image();
    ps2::kernel::g_in_handler = true;
    request(ps2::QuickKey::load);
    int served = 0;
    while (ps2::quick::pending_requests() != 0 && served < 100) {
        serve();
        ++served;
    }
    ps2::kernel::g_in_handler = false;
    EXPECT_EQ(served, 60);
    EXPECT_EQ(last.text, "Could not load (F8): the EE is inside an interrupt handler");
    EXPECT_EQ(last.level, 4);
    EXPECT_TRUE(image() == before);
}

TEST_F(QuickSaveLoad, ANewestSaveThatFailsLateRestoresTheRunningGame) {
    Bytes bad = file;
    bad[tag_at(bad, "sif") + 2] = 'x';
    // The damaged tag gets past this quick check, so the save is accepted as a candidate and fails
    // only during the load, after the running game has been overwritten.
    ASSERT_TRUE(ps2::quick::looks_like_state(bad));
    place("quick_a_f000020.state", bad, 0);
    ps2::g_ram[0x300] ^= 1;
    const Bytes before = image();
    request(ps2::QuickKey::load);
    serve();
    EXPECT_NE(err.find("[state] quick load failed: state section mismatch at sif\n"), std::string::npos) << err;
    EXPECT_EQ(last.text, "Could not load the quick save; the game goes on where it was");
    EXPECT_EQ(last.level, 4);
    EXPECT_TRUE(image() == before);
    EXPECT_FALSE(ps2::halted());

    // The damaged save is still the newest, so the second request takes the same path up to the
    // undo, which now fails and halts the run.
    ps2::quick::fail_next_undo_for_test();
    request(ps2::QuickKey::load);
    serve();
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "a quick load failed and could not be undone");
    EXPECT_EQ(last.text, "The quick load failed and the game cannot go on");
}

TEST_F(QuickSaveLoad, ANewestSaveCutShortIsRefusedByNameAndNoOlderOneIsTried) {
    place("quick_old_f000020.state", file, 100);
    // Dropping the last eight bytes removes exactly the end tag. By name "quick_old" sorts after
    // "quick_new", so it is the file time that makes the cut one the newest.
    place("quick_new_f000020.state", Bytes(file.begin(), file.end() - 8), 0);
    const Bytes before = image();
    request(ps2::QuickKey::load);
    serve();
    EXPECT_EQ(last.text, "The newest quick save cannot be used: quick_new_f000020.state");
    EXPECT_EQ(last.level, 4);
    EXPECT_TRUE(image() == before);

    fs::remove_all(states);
    request(ps2::QuickKey::load);
    serve();
    EXPECT_EQ(last.text, "No quick save yet. Press F5 to make one.");
}

TEST_F(QuickSaveLoad, SaveThenLoadWaitsForTheSlowWriterAndLoadsTheSaveJustMade) {
    place("quick_old_f000020.state", file, 100);
    // The older save doesn't have this change. A machine equal to changed at the end must
    // therefore have come from the save just made.
    ps2::g_ram[0x400] ^= 1;
    const Bytes changed = image();
    ps2::quick::slow_save_jobs_for_test(300);
    request(ps2::QuickKey::save);
    request(ps2::QuickKey::load);
    // One turn serves both requests, the save first. The load has to wait for the slowed writer,
    // or it would find only the older file.
    serve();
    ps2::quick::slow_save_jobs_for_test(0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n') > 0, true);
    EXPECT_NE(err.find("[state] quick save "), std::string::npos) << err;
    EXPECT_LT(err.find("[state] quick save "), err.find("[state] quick load ")) << err;
    EXPECT_EQ(err.find("quick_old"), std::string::npos) << err;
    EXPECT_EQ(last.text, "Loaded (F8)");
    EXPECT_TRUE(image() == changed);
}

TEST_F(QuickSaveLoad, TheStatesFolderThatCannotBeMadeFailsTheSave) {
    fs::create_directories(dir / "q");
    write_file(states, {1});  // a file where the folder should be
    request(ps2::QuickKey::save);
    serve();
    // The failure is known during the service itself, so there is no writer to wait for before the
    // notice is read.
    EXPECT_EQ(last.text, "Could not save: no folder " + states.string());
}

}  // namespace
