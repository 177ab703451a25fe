// The background watch over guest RAM the test writes, its jobs on the worker thread, a miss
// meeting a job, and the program's functions an image calls; the build, the loading of libraries
// and the registry's questions are test doubles (a loaded library serves its whole image).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ee_live/ee_live.hpp"
#include "dispatch.hpp"
#include "ee_live/jobs.hpp"
#include "ee_live/library.hpp"
#include "ee_live/miss.hpp"
#include "ee_live/program_calls.hpp"
#include "ee_live/setup.hpp"
#include "ee_live_fixture.hpp"
#include "options.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "test_folder.hpp"

namespace {
namespace ee_live_watch_test {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;
using namespace std::chrono_literals;

// What one build was asked for and how it ended. A record is added when the build finishes, so the
// order is that of completion, and a build held at the gate has none yet.
struct BuildCall {
    recomp::LiveRequest request;
    std::string description;
    bool background = false;
    bool quick = false;
    bool upgrade = false;
    bool urgent = false;  // as the build ended
    std::thread::id thread;
};

// What the doubles do and saw; the worker builds while the test thread reads, so under a lock.
struct Doubles {
    // Guards the fields that the worker shares with the test. Tests read some of them without it,
    // but after idle(), when the worker is building nothing.
    std::mutex lock;
    std::condition_variable opened;
    bool gate_open = true;  // closed: background builds wait for open()
    // Counted on entry, while `builds` grows at the end. The difference is what lets a test see a
    // build that is still held at the gate.
    std::size_t entered = 0;  // builds begun
    std::vector<BuildCall> builds;
    std::vector<std::string> fail;  // image names whose build fails
    bool load_ok = true;
    // One entry for each load attempt, in order, including those that are then refused.
    std::vector<int> ranks;
    std::vector<std::pair<u32, u32>> served;  // (base, size) of loaded libraries
    // The range of a library by its path. fake_build fills it, because fake_load is given nothing
    // but the path and has to know what the library serves.
    std::map<std::string, std::pair<u32, u32>> made;
    fs::path dir;
    // Zero means that no address is set.
    u32 has_code_at = 0;  // also counts as translated

    void open() {
        {
            // The flag changes under the lock the waiting build uses for its test, so the build
            // either sees the open gate or is already waiting when the notification comes.
            std::lock_guard<std::mutex> hold(lock);
            gate_open = true;
        }
        opened.notify_all();
    }
};
// The doubles are plain functions without an object, so they reach the current test's data through
// this pointer. It has to stay set for as long as the worker may still be building.
Doubles *g_d = nullptr;

live::Built fake_build(recomp::LiveRequest request, const std::string &description, bool background,
                       std::atomic<bool> *urgent, std::atomic<bool> *cancel, bool quick, bool upgrade) {
    // A unique_lock, because the wait has to release it; the test can then read the doubles and
    // open the gate while a build is held.
    std::unique_lock<std::mutex> hold(g_d->lock);
    ++g_d->entered;
    // Only background builds are held. A miss builds on the game's thread, and holding that at a
    // closed gate would block the test itself.
    if (background) g_d->opened.wait(hold, [] { return g_d->gate_open; });
    live::Built built;
    const bool fails = std::count(g_d->fail.begin(), g_d->fail.end(), request.name) != 0;
    // The cancel flag is read after the gate, so a job cancelled while it was held ends as not ok.
    // It gets no error text, which sets it apart from a failed build.
    built.ok = !fails && !(cancel != nullptr && cancel->load());
    if (fails) built.error = "no luck with " + request.name;
    // The suffix keeps the library made with normal flags from overwriting the quick one of the
    // same image.
    built.library = g_d->dir / ("lib-" + request.name + (upgrade ? "-up" : "") + ".so");
    if (built.ok) ee_live_test::write(built.library, "library");
    // Has to come before the record below, which moves the request away.
    g_d->made[built.library.string()] = {request.base, static_cast<u32>(request.image.size())};
    built.source_count = 2;
    built.result.instructions = 12;
    built.result.code_entries.insert(request.base);
    // Made last and still under the lock, so a test that sees the record also finds the library
    // file of a good build on disk.
    g_d->builds.push_back({std::move(request), description, background, quick, upgrade,
                           urgent != nullptr && urgent->load(), std::this_thread::get_id()});
    return built;
}

// Follows the real loader's contract as far as the tests need it: it adds to the caller's module
// count and reports success. The rank is noted before the refusal, so failed loads show in `ranks`
// as well.
bool fake_load(const fs::path &file, u64 &modules, int rank) {
    std::lock_guard<std::mutex> hold(g_d->lock);
    g_d->ranks.push_back(rank);
    if (!g_d->load_ok) return false;
    ++modules;
    // A path that no build made yields an empty range, which serves no address.
    g_d->served.push_back(g_d->made[file.string()]);
    return true;
}

bool fake_has_code(u32 pc) {
    std::lock_guard<std::mutex> hold(g_d->lock);
    if (pc == g_d->has_code_at && pc != 0) return true;
    // The unsigned subtraction tests both ends at once. For base 0x01F00000 and size 0x4000, the
    // address 0x01F00004 gives 4 and is inside, while 0x01EFFFFC wraps to 0xFFFFFFFC and is
    // outside.
    for (const auto &[base, size] : g_d->served)
        if (pc - base < size) return true;
    return false;
}

bool fake_covered(u32 a, u32 len) {
    std::lock_guard<std::mutex> hold(g_d->lock);
    // One library has to hold the whole range; two neighbours that share it do not count. The ends
    // are added in 64 bits so that a range near the top of the address space cannot wrap.
    for (const auto &[base, size] : g_d->served)
        if (a >= base && static_cast<u64>(a) + len <= static_cast<u64>(base) + size) return true;
    return false;
}

// Writes consecutive words straight into guest RAM. The address is not checked, so callers have to
// stay inside RAM.
void put_words(u32 address, std::initializer_list<u32> words) {
    for (const u32 w : words) {
        std::memcpy(g_ram + address, &w, 4);
        address += 4;
    }
}

// A small function at the window; `mark` makes other content.
void put_code(u32 window, u32 mark) { put_words(window, {0x27BDFFF0, 0x03E00008, 0x27BD0010, 0x24020000 | mark}); }

// The name depends on what is in RAM at the time of the call, so it has to be taken while the
// wanted contents are there. It covers one window of 16 KiB.
std::string name_of(u32 window) { return recomp::window_name(window, g_ram + window, 0x4000); }

// Puts the target's word address into the low 26 bits: 0x00200000 becomes 0x00080000 and the word
// 0x0C080000. The top four address bits do not fit and are lost, which does not matter for the
// targets used here.
u32 jal(u32 target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); }

// Starts the real watch and worker with the build, the loading and the registry questions
// replaced. A test writes guest RAM, passes vblanks, waits for the worker and then passes one more
// vblank, since finished jobs are taken only there.
class Background : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-ee-live-watch-"};
    const fs::path dir = folder.path;
    std::string err;
    Doubles doubles;

    void SetUp() override {
        live::forget_for_tests();
        std::memset(g_ram, 0, kRamSize);
        ee_live_test::clear_live_settings();
        setenv("PS2_VU_CXX", "/bin/true", 1);
        doubles.dir = dir;
        // The doubles are in place before the start, so whatever it sets going meets them and not
        // the real compiler or loader.
        g_d = &doubles;
        live::g_build = fake_build;
        live::g_load = fake_load;
        live::g_job_has_code = fake_has_code;
        live::g_job_covered = fake_covered;
        g_options.pump = nullptr;
        testing::internal::CaptureStderr();
        live::start(ee_live_test::program(), dir.string(), dir.string());
        testing::internal::GetCapturedStderr();
        // A fatal failure here keeps the test body from running against a state that was never set
        // up.
        ASSERT_TRUE(live::active());
        ASSERT_TRUE(live::g->background);
        // With the quick pass on, a window would lead to two builds. The tests count builds, so it
        // is off unless a test turns it on.
        live::g->quick_on = false;
        live::g->verbose = true;
    }
    void TearDown() override {
        // A build still held at the gate would wait for ever, so the gate opens first. The real
        // functions come back and g_d is cleared only after the state is dropped, as a build under
        // way still uses them.
        doubles.open();
        live::forget_for_tests();
        live::g_build = live::build_library;
        live::g_load = live::load_library;
        live::g_job_has_code = ps2::has_code;
        live::g_job_covered = ps2::window_covered;
        g_options.pump = nullptr;
        g_d = nullptr;
        std::memset(g_ram, 0, kRamSize);
    }

    void windows(std::vector<u32> list) {
        // Replaces the window list and gives each window a fresh watch. The two lists go by the
        // same index, so they have to change together.
        live::g->windows = std::move(list);
        live::g->watches.assign(live::g->windows.size(), live::Watch{});
    }
    // Plays the game's vblanks. The output is added to `err`, so said() also finds lines from
    // earlier calls.
    void vblanks(int n) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i) live::frame_tick();
        err += testing::internal::GetCapturedStderr();
    }
    // Waits until the worker has nothing queued and builds nothing.
    void idle() {
        // Gives up after 2000 sleeps of 5 ms, at least ten seconds. An idle worker means that the
        // builds are done, not that their results are in use.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> hold(live::g->queue_lock);
                // Both conditions have to hold at the same moment: an empty queue alone could mean
                // that the last job is being built.
                if (live::g->queue.empty() && !live::g->worker_busy.load()) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        // FAIL leaves this helper only; the test goes on and its later checks may fail as well.
        FAIL() << "the worker did not finish";
    }
    // Waits until the nth build has begun (held at a closed gate).
    void build_begun(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> hold(doubles.lock);
                // Uses the count of builds begun, because a held build does not show in builds()
                // yet.
                if (doubles.entered >= n) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "no build began";
    }
    std::size_t builds() {
        std::lock_guard<std::mutex> hold(doubles.lock);
        return doubles.builds.size();
    }
    void close_gate() {
        std::lock_guard<std::mutex> hold(doubles.lock);
        doubles.gate_open = false;
    }
    // One window settles (four looks), is built and switched in.
    void settle_and_take() {
        // One look comes every 8 vblanks, so any 32 in a row contain four. The vblank after idle()
        // is the one that takes the finished job.
        vblanks(32);
        idle();
        vblanks(1);
    }
    bool said(const std::string &text) const { return err.find(text) != std::string::npos; }
};

using EeLiveSettle = Background;
using EeLiveJobs = Background;
using EeLiveProgramCalls = Background;

TEST_F(EeLiveSettle, AWindowWrittenOnceIsBuiltAtTheFourthLookOnTheWorkerAndSwitchedIn) {
    windows({0x01F00000});
    // Two looks at an empty window. They count as looks but not towards the four that settle the
    // code written next.
    vblanks(16);
    EXPECT_FALSE(live::g->prepare_started) << "an empty window starts no program analysis";
    put_code(0x01F00000, 1);
    const std::string name = name_of(0x01F00000);
    vblanks(8);
    EXPECT_TRUE(live::g->prepare_started) << "the first window that shows code starts the analysis";
    // Looks four and five of the run, the second and third that see the code. The fourth with the
    // same contents comes 8 vblanks later, at vblank 48.
    vblanks(16);
    EXPECT_TRUE(live::g->in_flight.empty()) << "two unchanged looks are not enough";
    vblanks(8);
    ASSERT_EQ(live::g->in_flight.size(), 1u);
    EXPECT_TRUE(said("window 0x01F00000 settled (16 KiB, image " + name + "): translating it in the background"));
    // Once the worker is idle, the records can be read without the lock.
    idle();
    ASSERT_EQ(builds(), 1u);
    const BuildCall &b = doubles.builds[0];
    EXPECT_EQ(b.request.base, 0x01F00000u);
    EXPECT_EQ(b.request.image.size(), 0x4000u);
    EXPECT_EQ(b.request.name, name);
    EXPECT_FALSE(b.request.focus);
    EXPECT_EQ(b.description, "the window " + name);
    EXPECT_TRUE(b.background);
    EXPECT_FALSE(b.quick);
    EXPECT_NE(b.thread, std::this_thread::get_id());
    // The job no longer counts as pending once it is built, though it stays in flight until a
    // vblank takes it.
    EXPECT_EQ(live::g->pending.load(), 0);

    vblanks(1);
    EXPECT_TRUE(said("switched in the background translation of window 0x01F00000 (image " + name +
                     ", 16 KiB): settled at frame"));
    EXPECT_EQ(doubles.ranks, std::vector<int>{1});
    EXPECT_TRUE(live::g->in_flight.empty());
    EXPECT_EQ(live::g->translated_images.count(name), 1u);
    EXPECT_TRUE(fs::exists(dir / (live::stamp8() + "-whole-" + name + ".mark")));
    // Covered now: later looks make no job, and the analysis was started only once.
    vblanks(64);
    EXPECT_EQ(builds(), 1u);
    // The vblanks so far are 16 + 8 + 16 + 8 + 1 + 64 = 113, and one look in every 8 makes 14. The
    // watch goes on looking at a covered window without making jobs.
    EXPECT_EQ(live::g->looks, 14u);
}

TEST_F(EeLiveSettle, AWindowChangingAtEveryVblankNeverSettles) {
    windows({0x01F00000});
    // Eighty vblanks are ten looks, far more than the four needed, but each look finds a different
    // mark.
    for (u32 i = 0; i < 80; ++i) {
        put_code(0x01F00000, i);
        vblanks(1);
    }
    idle();
    EXPECT_EQ(builds(), 0u);
    EXPECT_FALSE(live::g->watches[0].settled);
}

TEST_F(EeLiveSettle, FiveWindowsSettlingInOneLookMakeFourJobsAndTheFifthAtALaterLook) {
    const std::vector<u32> list = {0x01F10000, 0x01F00000, 0x01F40000, 0x01F30000, 0x01F20000};
    windows(list);
    // The mark comes from the address, so the five windows differ in contents as well.
    for (const u32 w : list) put_code(w, w >> 16);
    // Keeps the jobs in flight, so their four places stay taken during the next look.
    close_gate();
    vblanks(32);
    EXPECT_EQ(live::g->in_flight.size(), 4u);
    // Index 2 is 0x01F40000. Windows are taken by address and not by their place in the list, and
    // the one left over is not marked as settled, so a later look can try it again.
    EXPECT_FALSE(live::g->watches[2].settled) << "the highest address waits";
    vblanks(8);
    EXPECT_EQ(live::g->in_flight.size(), 4u) << "still four in flight: tried again later";
    doubles.open();
    idle();
    // One vblank takes all four finished jobs. This is vblank 41; the look at vblank 48, within
    // the next eight, has room for the fifth.
    vblanks(1);
    EXPECT_TRUE(live::g->in_flight.empty());
    vblanks(8);
    idle();
    ASSERT_EQ(builds(), 5u);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(doubles.builds[i].request.base, 0x01F00000u + i * 0x10000u) << i;
}

TEST_F(EeLiveSettle, NoJobForAnImageTranslatedStartedOrFailedBefore) {
    windows({0x01F00000});
    // A name already translated.
    put_code(0x01F00000, 1);
    // The name alone is enough to refuse the job, even though no library covers the window. The
    // window still counts as settled, so it is not tried again at each look.
    live::g->translated_images.insert(name_of(0x01F00000));
    vblanks(32);
    idle();
    EXPECT_EQ(builds(), 0u);
    EXPECT_TRUE(live::g->watches[0].settled);

    // Pages already started as part of a larger window at a lower address.
    put_code(0x01F00000, 2);
    // A started window of two pages of 0x4000 bytes. The second page begins at 0x01EFC000 + 0x4000
    // = 0x01F00000, and its hash is that of the contents there now. The first hash is a filler for
    // a page that is not compared here.
    live::g->started.push_back({0x01EFC000, 0x8000, {1, live::window_hash(g_ram + 0x01F00000, 0x4000)}});
    vblanks(32);
    idle();
    EXPECT_EQ(builds(), 0u);

    // A failed image comes back after other content: it is not given to the worker again.
    put_code(0x01F00000, 3);
    // The name is taken right after the contents are written, since it changes with them.
    doubles.fail.push_back(name_of(0x01F00000));
    settle_and_take();
    EXPECT_TRUE(said("the background translation of window 0x01F00000 (image " + doubles.fail[0] +
                     ") did not work: no luck with"));
    // Other contents in between make the failed image a fresh change when it comes back, so it has
    // to settle again and its earlier failure is what stops it.
    put_code(0x01F00000, 4);
    settle_and_take();
    doubles.served.clear();  // not covered: the failed content itself must be refused
    put_code(0x01F00000, 3);
    settle_and_take();
    // The two builds are the failed contents and those that followed; the return of the first adds
    // none.
    EXPECT_EQ(builds(), 2u);
    EXPECT_TRUE(live::g->background) << "one failure leaves the watch on";
}

TEST_F(EeLiveSettle, AtMostFourJobsForOneWindow) {
    windows({0x01F00000});
    // Each round brings new contents, so only the limit for a window can stop the fifth job.
    for (u32 i = 1; i <= 5; ++i) {
        put_code(0x01F00000, i);
        settle_and_take();
        // Translated libraries would cover the window: the fake serves none of them.
        std::lock_guard<std::mutex> hold(doubles.lock);
        // Done at the end of a round so that coverage does not refuse the next contents. The lock
        // is released with the loop body, before the next round needs it.
        doubles.served.clear();
    }
    EXPECT_EQ(builds(), 4u);
    EXPECT_EQ(live::g->watches[0].tries, 4);
}

TEST_F(EeLiveJobs, AWindowOverwrittenWhileQueuedRunningOrBuilt) {
    windows({0x01F00000, 0x01F10000});
    put_code(0x01F00000, 1);
    put_code(0x01F10000, 2);
    // With the gate closed the first job is held as running and the second stays queued, which
    // gives both states at once.
    close_gate();
    vblanks(32);
    build_begun(1);
    ASSERT_EQ(live::g->in_flight.size(), 2u);
    EXPECT_EQ(live::g->pending.load(), 2);
    // The copies keep the jobs alive, so their state can still be read after they have left the
    // list.
    const std::shared_ptr<live::BgJob> running = live::g->in_flight[0];
    const std::shared_ptr<live::BgJob> queued = live::g->in_flight[1];
    // Both windows change: the queued job is dropped, the running one is cancelled.
    put_code(0x01F00000, 3);
    put_code(0x01F10000, 4);
    // The next look, at vblank 40, finds both changes. The queued job leaves at once; the running
    // one can only be told to stop and stays in flight until its build returns.
    vblanks(8);
    EXPECT_EQ(queued->state.load(), live::kJobDropped);
    EXPECT_TRUE(running->changed.load());
    ASSERT_EQ(live::g->in_flight.size(), 1u);
    EXPECT_EQ(live::g->pending.load(), 1);
    doubles.open();
    idle();
    vblanks(1);
    EXPECT_TRUE(said("the background translation of window 0x01F00000 (image " + running->name +
                     ") was ended: the window changed"));
    // A build ended because the window changed is not a failure; counting it would bring the
    // background closer to being switched off.
    EXPECT_EQ(live::g->background_failures, 0);
    // The one build is the cancelled one; the dropped job was never begun.
    EXPECT_EQ(builds(), 1u);

    // Overwritten after its build, before the vblank that takes it: its library is deleted. Both
    // windows settle at the look of vblank 64, whose jobs are taken at vblank 65 at the earliest.
    vblanks(23);
    idle();
    // The cancelled build and one for each window's new contents.
    ASSERT_EQ(builds(), 3u);
    const fs::path library = dir / ("lib-" + name_of(0x01F00000) + ".so");
    ASSERT_TRUE(fs::exists(library));
    // The change comes after the build. Vblank 65 is no look, so the contents have to be compared
    // again when the job is taken; otherwise a library for old code would be switched in.
    put_code(0x01F00000, 5);
    vblanks(1);
    EXPECT_TRUE(said("dropped the background translation of window 0x01F00000 (image "));
    EXPECT_TRUE(said("the window changed while it was built"));
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(doubles.ranks.size(), 1u) << "only the other window's library was loaded";
    EXPECT_EQ(live::g->pending.load(), 0);
}

TEST_F(EeLiveJobs, TheSecondFailureOfTheRunSwitchesTheBackgroundOff) {
    struct Case {
        bool second_is_load;  // else a failed build
    };
    // Both ways to the second failure: a failed build after a success, which shows that a success
    // does not reset the count, and a failed load, which counts just like a failed build.
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.second_is_load ? "build, then load" : "build, success, build");
        // Both cases run in one test, so the fixture is taken down and set up by hand between
        // them. SetUp does not clear the doubles, hence the resets here.
        TearDown();
        // Without this, markers from the case before would be read at the next start, and the same
        // image would count as already translated.
        folder.make_empty();
        err.clear();
        doubles.builds.clear();
        doubles.fail.clear();
        doubles.served.clear();
        doubles.load_ok = true;
        SetUp();
        windows({0x01F00000});
        put_code(0x01F00000, 1);
        doubles.fail.push_back(name_of(0x01F00000));
        settle_and_take();
        EXPECT_TRUE(live::g->background);
        if (!c.second_is_load) {
            put_code(0x01F00000, 2);
            settle_and_take();
            EXPECT_TRUE(said("switched in the background translation"));
            { std::lock_guard<std::mutex> hold(doubles.lock); doubles.served.clear(); }
            put_code(0x01F00000, 3);
            doubles.fail.push_back(name_of(0x01F00000));
        } else {
            put_code(0x01F00000, 2);
            doubles.load_ok = false;
        }
        settle_and_take();
        EXPECT_FALSE(live::g->background);
        // The message depends on how the second failure came about, so exactly one of the two
        // lines may appear.
        EXPECT_EQ(said("no more windows are translated in the background"), !c.second_is_load);
        EXPECT_EQ(said("the library made in the background does not load (lib-"), c.second_is_load);
        // The watch has ended.
        put_code(0x01F00000, 9);
        // With the background off, vblanks no longer count looks, and the changed window is not
        // noticed.
        const u64 looks = live::g->looks;
        vblanks(40);
        EXPECT_EQ(live::g->looks, looks);
    }
}

TEST_F(EeLiveJobs, AQuickLibraryIsMadeAgainAfterTheNewWindowsAndReplacesTheQuickOne) {
    live::g->quick_on = true;
    windows({0x01F00000});
    put_code(0x01F00000, 1);
    const std::string name = name_of(0x01F00000);
    vblanks(32);
    idle();
    // The quick build is finished but not yet taken. Closing the gate now holds the upgrade, which
    // is queued when the next vblank switches the quick library in.
    close_gate();  // the upgrade waits at the gate
    vblanks(1);
    build_begun(2);
    // Two builds have begun and one is finished, so the quick library is in use while the normal
    // one is still being made.
    ASSERT_EQ(builds(), 1u);
    EXPECT_TRUE(doubles.builds[0].quick);
    EXPECT_TRUE(said("(image " + name + ", 16 KiB, quick): settled at frame"));
    EXPECT_TRUE(said("the quick library is in use, making it again with the normal flags"));
    EXPECT_EQ(ee_live_test::read(dir / (live::stamp8() + "-whole-" + name + ".mark")), "fast\n");
    ASSERT_EQ(live::g->in_flight.size(), 1u);
    EXPECT_TRUE(live::g->in_flight[0]->upgrade);

    // While it builds, a new window queued behind another upgrade goes before it.
    auto up = std::make_shared<live::BgJob>();
    // A job made by hand with contents of its own, so the order of the queue can be tested without
    // settling more windows.
    up->window = 0x01E10000;
    up->name = "up";
    up->upgrade = true;
    up->image.assign(0x4000, 2);
    auto second = std::make_shared<live::BgJob>();
    second->window = 0x01E20000;
    second->name = "second";
    second->image.assign(0x4000, 3);
    // The upgrade goes in first and the new window second, but the new one is built first. The
    // upgrade already running is not interrupted.
    live::enqueue(up);
    live::enqueue(second);
    doubles.open();
    idle();
    ASSERT_EQ(builds(), 4u);
    EXPECT_TRUE(doubles.builds[1].upgrade);
    EXPECT_FALSE(doubles.builds[1].quick);
    EXPECT_EQ(doubles.builds[1].request.name, name);
    EXPECT_EQ(doubles.builds[2].request.name, "second");
    EXPECT_EQ(doubles.builds[3].request.name, "up");

    vblanks(1);
    EXPECT_TRUE(said("switched in the library of window 0x01F00000 (image " + name +
                     ", 16 KiB) made with the normal flags"));
    // The image moves from quick to normal in the state, and the marker on disk is rewritten to
    // match, so a later start does not take it for quick.
    EXPECT_EQ(live::g->quick_images.count(name), 0u);
    EXPECT_EQ(ee_live_test::read(dir / (live::stamp8() + "-whole-" + name + ".mark")), "whole image translated\n");
    // The quick library was loaded with rank 0 and the normal one with rank 1, the same ranks the
    // folder start gives to tags with and without a final "q".
    EXPECT_EQ(doubles.ranks.front(), 0);
    EXPECT_EQ(doubles.ranks[1], 1);
}

TEST_F(EeLiveJobs, AMissTakesOverAQueuedJobAndWaitsForARunningOne) {
    windows({0x01F00000, 0x01F10000});
    put_code(0x01F00000, 1);
    put_code(0x01F10000, 2);
    const std::string running = name_of(0x01F00000), queued = name_of(0x01F10000);
    close_gate();
    vblanks(32);
    build_begun(1);
    ASSERT_EQ(live::g->in_flight.size(), 2u);
    const std::shared_ptr<live::BgJob> job = live::g->in_flight[1];

    // Queued: the game translates the window itself.
    testing::internal::CaptureStderr();
    // Works while the gate is closed, because the miss builds on this thread. The queued job is
    // dropped first, so the window is not built twice.
    EXPECT_TRUE(live::translate_missing(0x01F10004));
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said("no translated code at 0x01F10004 (window 0x01F10000, image " + queued +
                     ", 16 KiB): translating it now, the game waits"));
    EXPECT_FALSE(said("of waiting for the background translation"));
    EXPECT_EQ(job->state.load(), live::kJobDropped);
    EXPECT_EQ(live::g->in_flight.size(), 1u);
    EXPECT_EQ(live::g->pending.load(), 1);
    ASSERT_EQ(builds(), 1u);
    EXPECT_EQ(doubles.builds[0].description, "0x01f10004");
    EXPECT_FALSE(doubles.builds[0].background);

    std::atomic<int> pumps{0};
    // Called from the waiting loop of the miss; the count shows that the game's window is served
    // during the wait.
    g_options.pump = [&] { ++pumps; };
    // The test thread will itself be blocked in the miss, so another thread has to open the gate.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        doubles.open();
    });
    // Running: the game waits for it, keeping the window alive.
    const auto begin = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const bool found = live::translate_missing(0x01F00004);
    err = testing::internal::GetCapturedStderr();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    opener.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(said("no translated code at 0x01F00004: the background translation of window 0x01F00000 (image " +
                     running + ") is under way for "));
    EXPECT_TRUE(said(" of waiting for the background translation\n"));
    EXPECT_TRUE(said("switched in the background translation of window 0x01F00000"));
    EXPECT_FALSE(said("translating it now"));
    // One pump about every 5 ms: sleeps only ever make the gaps longer.
    EXPECT_GE(pumps.load(), 5);
    EXPECT_LE(pumps.load(), waited / 0.005 + 2);
    ASSERT_EQ(builds(), 2u);
    // The waiting miss marks the running job as urgent, and the build sees it although it had
    // already begun.
    EXPECT_TRUE(doubles.builds[1].urgent);
    EXPECT_TRUE(doubles.builds[1].background);
    EXPECT_TRUE(live::g->in_flight.empty());
    EXPECT_EQ(live::g->pending.load(), 0);
}

// An image at 0x01F00000 of these words.
std::vector<u8> image_of(std::initializer_list<u32> words) {
    // The words stand at the start and the rest of the window is zero. The image holds no address;
    // the caller passes the base along with it.
    std::vector<u8> image(0x4000, 0);
    u32 k = 0;
    for (const u32 w : words) {
        std::memcpy(image.data() + k, &w, 4);
        k += 4;
    }
    return image;
}

TEST_F(EeLiveProgramCalls, SlicesOfTheProgramHoldTheTargetsWithoutCode) {
    struct Case {
        const char *what;
        recomp::SegmentList segments;
        std::vector<u32> calls;
        std::vector<std::vector<u32>> entries;  // per build
    };
    // A segment is a base and a size, so the first ends at 0x00400000 and 0x00800000 lies outside
    // it. Targets are sorted and repeated ones merged. In the 10 MiB segment, targets 8.5 MiB
    // apart get a slice each, while two that are 1.5 MiB apart share one.
    const std::vector<Case> cases = {
        {"a target with code", {{0x00100000, 0x300000}}, {0x00100008}, {}},
        {"one 3 MiB segment", {{0x00100000, 0x300000}}, {0x00200000, 0x00123450, 0x00200000}, {{0x00123450, 0x00200000}}},
        {"far apart in 10 MiB", {{0x00100000, 0xA00000}}, {0x00180000, 0x00A00000}, {{0x00180000}, {0x00A00000}}},
        {"near in 10 MiB", {{0x00100000, 0xA00000}}, {0x00300000, 0x00180000}, {{0x00180000, 0x00300000}}},
        {"into the image or no segment", {{0x00100000, 0x300000}}, {0x01F00100, 0x00800000}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> hold(doubles.lock);
            doubles.builds.clear();
            // Only the first row calls this address; with code already there, it leads to no build
            // and no output.
            doubles.has_code_at = 0x00100008;
            doubles.served.clear();
        }
        live::g->segments = c.segments;
        std::vector<u32> words;
        for (const u32 t : c.calls) words.push_back(jal(t));
        std::vector<u8> image(0x4000, 0);
        std::memcpy(image.data(), words.data(), words.size() * 4);
        testing::internal::CaptureStderr();
        live::translate_program_calls(image, 0x01F00000);
        err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(doubles.builds.size(), c.entries.size());
        if (c.entries.empty()) EXPECT_EQ(err, "");
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const BuildCall &b = doubles.builds[i];
            EXPECT_EQ(b.request.entries, c.entries[i]);
            EXPECT_TRUE(b.request.focus);
            EXPECT_TRUE(b.request.head_checks);
            EXPECT_FALSE(b.background);
            // The prefix keeps the names of program slices apart from those of windows.
            EXPECT_EQ(b.request.name.rfind("main_", 0), 0u);
            // The number counts different targets and not call instructions: the second row has
            // three calls and says 2.
            EXPECT_EQ(b.description,
                      "functions of the program that " + std::to_string(c.entries[i].size()) + " calls reach");
            // The entries are sorted, so checking the first against the base and the last against
            // the end covers those between.
            EXPECT_GE(c.entries[i].front(), b.request.base);
            EXPECT_LT(c.entries[i].back() - b.request.base, b.request.image.size());
        }
    }
}

TEST_F(EeLiveProgramCalls, ATargetBeyondRamEndsAndAGoodSliceGoesIntoEntriesTxt) {
    // Existing contents that have to survive when an address is added.
    ee_live_test::write(dir / "entries.txt", "# kept\n");
    // A code segment reaching past the end of RAM.
    live::g->segments = {{0x01000000, 0x01800000}};
    // The middle target, 0x02000010, lies inside the segment but past the end of RAM, so it must
    // be left out. The other target is called twice and has to give one entry.
    const std::vector<u8> image = image_of({jal(0x01FFFFF0), 0, jal(0x02000010), 0, jal(0x01FFFFF0)});
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    testing::internal::CaptureStderr();
    // Runs on a thread of its own so that a search that does not end becomes a test failure and
    // not a hang.
    std::thread call([&] {
        live::translate_program_calls(image, 0x00F00000);
        done.set_value();
    });
    if (finished.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "translate_program_calls did not return";
        // The stuck thread cannot be joined, and destroying it unjoined would end the process by
        // terminate. This leaves at once without destructors.
        std::_Exit(1);
    }
    call.join();
    err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(doubles.builds.size(), 1u);
    EXPECT_EQ(doubles.builds[0].request.entries, std::vector<u32>{0x01FFFFF0});
    // The segment goes past the end of RAM, so the slice has to be cut there; otherwise the image
    // would be read from beyond it.
    EXPECT_LE(doubles.builds[0].request.base + doubles.builds[0].request.image.size(), kRamSize);
    EXPECT_TRUE(said("switched in 1 functions of the program that the image calls: "));
    EXPECT_EQ(doubles.ranks, std::vector<int>{1});
    // The address is appended as bare hexadecimal, one to a line, below what was there.
    EXPECT_EQ(ee_live_test::read(dir / "entries.txt"), "# kept\n1fffff0\n");

    // A failed slice says why and leaves entries.txt alone.
    doubles.builds.clear();
    doubles.served.clear();
    live::g->segments = {{0x00100000, 0x300000}};
    // Has to come before the name below is taken, because the name depends on the contents of RAM.
    put_words(0x00100000, {1});
    // The slice is the whole segment here, so its name is that of all 3 MiB with the prefix in
    // front.
    doubles.fail.push_back("main_" + recomp::window_name(0x00100000, g_ram + 0x00100000, 0x300000));
    testing::internal::CaptureStderr();
    live::translate_program_calls(image_of({jal(0x00200000)}), 0x01F00000);
    err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(doubles.builds.size(), 1u);
    EXPECT_TRUE(said("no luck with main_"));
    // The target 0x00200000 is missing from the file: an address is added only after its slice was
    // built and loaded.
    EXPECT_EQ(ee_live_test::read(dir / "entries.txt"), "# kept\n1fffff0\n");
}

}  // namespace ee_live_watch_test
}  // namespace
