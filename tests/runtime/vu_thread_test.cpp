// The vector-unit thread: what it does with each message kind, the order in which the render ring
// sees them, the fence, the window thread's drain, and the CMSAR1 accesses that must wait for it.
#include "vu_thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cop_control.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "queue.hpp"
#include "ring_doubles.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using gs::queue::Header;
using gs::queue::Type;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Owns a copy of the payload, so it stays valid after the ring has moved on. The defaulted
// comparison lets a test compare whole message lists at once.
struct Message {
    u32 type, arg_a, arg_b;
    std::vector<u8> payload;
    bool operator==(const Message &) const = default;
};

// GoogleTest finds this by its name and prints failed comparisons with it: the kind's label and
// the payload's size instead of raw bytes.
void PrintTo(const Message &m, std::ostream *os) {
    *os << gs::queue::label(m.type) << "(" << m.arg_a << ", " << m.arg_b << ", " << m.payload.size() << " bytes)";
}

// Everything in the render ring, in order.
std::vector<Message> render_messages() {
    std::vector<Message> out;
    gs::queue::Ring &r = gs::queue::render();
    Header h;
    const u8 *p;
    while (r.peek(h, p)) {
        // The payload is copied before the pop, which gives the message's space in the ring back
        // to the producer.
        out.push_back({h.type, h.arg_a, h.arg_b, std::vector<u8>(p, p + h.bytes)});
        r.pop(h);
    }
    return out;
}

// Leaves out the "tune" entries, which come from a thread setting itself up and not from the
// messages under test.
std::vector<std::string> calls_without_tuning() {
    std::vector<std::string> v = doubles::calls();
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::string &s) { return s.rfind("tune", 0) == 0; }), v.end());
    return v;
}

void post_vu(Type type, u32 a, u32 b, const void *payload = nullptr, u32 bytes = 0) {
    gs::queue::vu().post(type, a, b, payload, bytes);
}

// Both rings as a threaded run has them; the thread itself is started by the tests that want it
// (it is detached and runs until the test's process ends).
class VuThread : public ::testing::Test {
protected:
    void SetUp() override {
        gs::queue::render().start(gs::queue::kRingBytes);
        // Sets up the vector-unit ring and makes vu_active() true, but runs no consumer. Tests can
        // therefore post messages and look at the ring before anything reads it.
        start_vu_thread();
    }
    static void run_thread() { std::thread(run_vu_thread).detach(); }
    static void wait_until_asleep() {
        while (gs::queue::vu().consumer_asleep.load() == 0) std::this_thread::yield();
    }
};

TEST_F(VuThread, DrainWithNothingPendingPostsNoFence) {
    EXPECT_TRUE(gs::queue::vu_active());
    EXPECT_EQ(gs::queue::vu().size, gs::queue::kRingBytes);
    drain_vu_thread();
    // A write position still at 0 shows that the drain returned because the ring was empty, not
    // because a fence was answered quickly.
    EXPECT_EQ(gs::queue::vu().write_pos.load(), 0u) << "no fence was posted";
    EXPECT_EQ(g_vu_fence.load(), 0u);
}

TEST_F(VuThread, DrainWaitsOnlyOnTheEmulationThread) {
    post_vu(Type::Vblank, 1, 0);  // nobody consumes it
    // Roles 1 and 2 are those of the vector-unit and render threads. If the first waited for a
    // fence here, it would wait for itself.
    for (const int role : {1, 2}) {
        std::thread other([role] {
            gs::queue::role() = role;
            drain_vu_thread();  // would wait for ever if it did not return at once
        });
        other.join();
    }
    // 16 bytes is the header of the Vblank message alone; a fence would have moved the position
    // further.
    EXPECT_EQ(gs::queue::vu().write_pos.load(), 16u) << "no fence was posted";
}

TEST_F(VuThread, HandlesItsKindsAndForwardsEverythingElseInOrder) {
    run_thread();
    const std::vector<u8> gif3(32, 0x33), vif_words = {0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0};
    const gs::DisplayRegs regs{0xA, 1, {2, 3}, {4, 5}};
    // Only the eight bytes of this value travel through the rings, so it need not point at
    // anything.
    const u64 buffer_address = 0x123456789ABCull;
    const std::vector<u8> key(32, 0x5C), gif1(16, 0x11);
    post_vu(Type::Gif, 3, 2, gif3.data(), 32);
    post_vu(Type::Reset, 0, 0);
    post_vu(Type::GifReset, 0, 0);
    post_vu(Type::Vif1, 3, 0, vif_words.data(), 12);
    post_vu(Type::Vif1Write, 0x20, 5);
    post_vu(Type::Vblank, 9, 0);
    post_vu(Type::VuReset, 0, 0);
    post_vu(Type::Present, 10, 0, &regs, sizeof regs);
    post_vu(Type::Path3Idle, 0, 0);
    post_vu(Type::Download, 4, 0, &buffer_address, 8);
    post_vu(Type::SoftReset, 0, 0);
    post_vu(Type::State, 0, 0, &buffer_address, 8);
    post_vu(Type::DownloadAsync, 2, 0, key.data(), 32);
    // Kinds 15 and 99 have no handling of their own on this thread and have to pass through
    // unchanged. The 3-byte payload of the second checks that the exact length survives, not one
    // rounded up to the ring's alignment.
    post_vu(static_cast<Type>(15), 7, 8);
    post_vu(static_cast<Type>(99), 0xFFFFFFFF, 1, key.data(), 3);
    post_vu(Type::Gif, 1, 1, gif1.data(), 16);
    drain_vu_thread();
    EXPECT_EQ(g_vu_fence.load(), 1u);
    // The fence is answered while its message is handled; the read position moves on just after.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gs::queue::vu().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(gs::queue::vu().empty());

    EXPECT_EQ(doubles::calls().front(), "tune 1") << "the thread tunes itself for its role first";
    // The 64 is the render ring's write position when held data is dropped: 16 + 32 bytes for the
    // GIF packet and 16 for the reset. It proves that the drop happens before the GIF reset is
    // forwarded.
    const std::vector<std::string> expected_calls = {
        "gif.transfer 3 2 role 1",
        "gif.drop_held render at 64",  // after the gif packet and "reset", before "gif-reset" itself
        "vif.transfer_words 1 3 first 00000011",
        "vif.write 1 20 5",
        "vif.reset_vu_side",
        "vu.reset",
        "gif.vif1_idle",
        "gif.transfer 1 1 role 1",
    };
    EXPECT_EQ(calls_without_tuning(), expected_calls);

    const auto bytes_of = [](const auto &v) {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        return std::vector<u8>(p, p + sizeof v);
    };
    // 12 of the 16 posted messages arrive here. Vif1, Vif1Write, VuReset and Path3Idle are used up
    // on the vector-unit thread, and so is the fence of the drain.
    const std::vector<Message> expected_render = {
        {1, 3, 2, gif3},
        {3, 0, 0, {}},
        {2, 0, 0, {}},
        {5, 9, 0, {}},
        {6, 10, 0, bytes_of(regs)},
        {7, 4, 0, bytes_of(buffer_address)},
        {4, 0, 0, {}},
        {11, 0, 0, bytes_of(buffer_address)},
        {13, 2, 0, key},
        {15, 7, 8, {}},
        {99, 0xFFFFFFFF, 1, {0x5C, 0x5C, 0x5C}},
        {1, 1, 1, gif1},
    };
    EXPECT_EQ(render_messages(), expected_render);
}

TEST_F(VuThread, AFenceReturnsOnlyAfterASlowEarlierMessage) {
    std::atomic<bool> handled{false};
    doubles::g_vif_write_hook = [&](u32, u32) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The relaxed store and load give no ordering of their own, so the check after the drain
        // relies on the fence to make the handler's writes visible.
        handled.store(true, std::memory_order_relaxed);
    };
    run_thread();
    post_vu(Type::Vif1Write, 0x10, 1);
    const auto t = Clock::now();
    drain_vu_thread();
    EXPECT_TRUE(handled.load(std::memory_order_relaxed));
    // The bound is well under the 100 ms sleep because the thread may have begun the message
    // before the clock was read.
    EXPECT_GE(ms_since(t), 50.0);
    EXPECT_EQ(g_vu_fence.load(), 1u);

    // A second drain with nothing new pending returns without a fence.
    const u64 end = gs::queue::vu().write_pos.load();
    while (!gs::queue::vu().empty()) std::this_thread::yield();
    // The ring has to be empty first. The fence is answered before the read position passes it, so
    // a drain started too early would still see work pending and post another fence.
    drain_vu_thread();
    EXPECT_EQ(gs::queue::vu().write_pos.load(), end);
}

TEST_F(VuThread, DrainReportsASilentThreadAndGivesUpWhenTheRunHalts) {
    // Something has to be pending, or the drain would return at once without posting a fence.
    post_vu(Type::Vblank, 1, 0);  // no thread runs to answer the fence
    std::thread stopper([] {
        // The halt comes 400 ms after the report is due, so the report has been printed by the
        // time the wait ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(kVuSilentReportMs + 400));
        halt("test over");
    });
    ::testing::internal::CaptureStderr();
    const auto t = Clock::now();
    drain_vu_thread();
    const double waited = ms_since(t);
    const std::string err = ::testing::internal::GetCapturedStderr();
    stopper.join();
    EXPECT_TRUE(halted());
    // 100 ms less than the stopper's delay, because that thread may start its sleep a little
    // before the clock is read here.
    EXPECT_GE(waited, kVuSilentReportMs + 300.0);
    EXPECT_LT(waited, kVuSilentReportMs + 3000.0) << "the wait ends soon after the halt";
    EXPECT_NE(err.find("[vu] The vector-unit thread has not answered for 5 seconds; still waiting.\n"),
              std::string::npos)
        << err;
}

TEST_F(VuThread, PollsForPs2VuSpinMicrosecondsBeforeSleeping) {
    // Set before run_thread, so that the thread finds the value when it starts.
    setenv("PS2_VU_SPIN", "3000", 1);
    std::atomic<s64> handled_at{0};
    doubles::g_vif_write_hook = [&](u32, u32) {
        // Lowered here so that the next raise is the one of the sleep after this message.
        gs::queue::vu().consumer_asleep.store(0);
        // Stored as raw clock ticks so that it fits an atomic integer; 0 means that the message
        // has not been handled yet.
        handled_at.store(Clock::now().time_since_epoch().count());
    };
    run_thread();
    // The thread must have gone to sleep once before the post. Otherwise the flag raised by its
    // first sleep could be taken for the one that is measured.
    wait_until_asleep();
    post_vu(Type::Vif1Write, 0, 0);
    while (handled_at.load() == 0) std::this_thread::yield();
    wait_until_asleep();
    const double gap_ms =
        std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() - Clock::duration(handled_at.load()))
            .count();
    // The gap runs from the handling of the message to the next raise of the sleep flag. 2.5 ms
    // leaves some room below the 3 ms of polling, and a thread that slept at once would fall far
    // short.
    EXPECT_GE(gap_ms, 2.5) << "3000 microseconds of polling before the sleep";
    drain_vu_thread();
    EXPECT_GT(vu_thread_idle_ms(), 0.0);
}

TEST_F(VuThread, RenderPendingHandsEachPictureOn) {
    doubles::g_pictures = {gs::DisplayRegs{0xA, 0, {}, {}}};
    struct Case {
        bool gpu, picture, each, headless, fetch_ok;
        std::vector<std::string> calls;
    };
    // Each row gives the inputs and the calls they must cause, in order. With the GPU the picture
    // is presented, without it copied. A picture callback also needs the pixels fetched: the
    // headless GPU row adds gs.display for that, and the last row, where the fetch fails, never
    // reaches the callback.
    const Case cases[] = {
        {true, false, false, false, true, {"quick.on_present A", "gs.present A"}},
        {false, true, true, false, true, {"quick.on_present A", "each", "gs.copy_frame A", "picture 2x1 A"}},
        {true, true, true, true, true, {"quick.on_present A", "each", "gs.present A", "gs.display A", "picture 2x1 A"}},
        {false, true, false, false, false, {"quick.on_present A", "gs.copy_frame A"}},
    };
    bool first = true;
    for (const Case &c : cases) {
        doubles::clear_calls();
        g_options.headless_capture = c.headless;
        doubles::g_fetch_ok = c.fetch_ok;
        // Stays empty in the rows without a callback, so those also check that render_pending does
        // not call an empty function.
        PictureFn picture;
        if (c.picture) {
            picture = [](const u32 *pixels, u32 w, u32 h) {
                doubles::log(fmt::format("picture {}x{} {:X}", w, h, pixels[0]));
            };
        }
        std::function<void()> each;
        if (c.each) each = [] { doubles::log("each"); };
        // The result is the number of pictures handed on: 1 for the single entry in g_pictures,
        // and 0 once the list is cleared below.
        EXPECT_EQ(render_pending(c.gpu, picture, each, 8.0), 1);
        std::vector<std::string> expected = c.calls;
        expected.insert(expected.begin(), "gs.render_pending 8");
        if (first) expected.insert(expected.begin(), "tune 2");  // only the first call tunes the thread
        first = false;
        EXPECT_EQ(doubles::calls(), expected);
    }
    doubles::g_pictures.clear();
    EXPECT_EQ(render_pending(true, {}, {}, 8.0), 0);
}

TEST_F(VuThread, WindowTargetsReachTheGsFieldByField) {
    int display = 0;
    WindowTarget x11;
    x11.kind = kWindowX11;
    // The addresses of local objects serve as recognisable handles; the test only compares them as
    // printed pointers.
    x11.instance = &display;
    x11.window_number = 0x4A00007;
    x11.width = 1280;
    x11.height = 720;
    EXPECT_TRUE(attach_window(x11));
    WindowTarget wayland{kWindowWayland, &display, 0, &x11, "wayland-0", 640, 480};
    EXPECT_FALSE(attach_window(wayland));
    // Kinds 4 and 5 are X11 and Wayland. Each target leaves different fields unset, so a swapped
    // or forgotten field changes the text: X11 has a window number but no name, Wayland a second
    // pointer and a name.
    const std::vector<std::string> expected = {
        fmt::format("gs.attach_window 4 {} 4A00007 {} (null) 1280x720", static_cast<void *>(&display),
                    static_cast<void *>(nullptr)),
        fmt::format("gs.attach_window 5 {} 0 {} wayland-0 640x480", static_cast<void *>(&display),
                    static_cast<void *>(&x11)),
    };
    EXPECT_EQ(doubles::calls(), expected);
    EXPECT_EQ(kWindowWin32, 3);
}

TEST_F(VuThread, WakeRenderThreadEndsAWaitForRenderWork) {
    std::atomic<double> waited{0};
    std::thread window([&] {
        const auto t = Clock::now();
        wait_render_work(20'000);
        waited.store(ms_since(t));
    });
    while (gs::queue::render().consumer_asleep.load() == 0) std::this_thread::yield();
    // Sent only after the consumer has raised its sleep flag, so the wake meets a wait that is
    // already under way.
    wake_render_thread();
    window.join();
    EXPECT_LT(waited.load(), 10'000.0);
}

// VU1's registers belong to the vector-unit thread: a CMSAR1 read sees what the work posted
// before it left there.
TEST_F(VuThread, Cmsar1ReadWaitsForEarlierWork) {
    doubles::g_vif_write_hook = [](u32, u32 value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The value is stored after the sleep, so a read that did not wait would return the old
        // register content instead of 0x1234.
        vu::regs(1)->cmsar0 = value;
    };
    run_thread();
    post_vu(Type::Vif1Write, 0x30, 0x1234);
    Cpu c{};
    // Control register 31 is CMSAR1, and its value is kept in the cmsar0 field of VU1's own
    // register block.
    EXPECT_EQ(cfc2(c, 31), 0x1234u);
}

// A CMSAR1 write after a posted VU reset keeps its value: the store waits for the reset instead
// of racing with it, and the start goes down the VIF1 stream behind it.
TEST_F(VuThread, Cmsar1WriteLandsAfterAnEarlierVuReset) {
    // The delay holds the reset open long enough for a store that did not wait to land first and
    // then be cleared.
    doubles::g_vu_reset_hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    // No E bit anywhere in VU1's micro memory: the thread's start is not checked here.
    run_thread();
    post_vu(Type::VuReset, 0, 0);
    Cpu c{};
    ctc2(c, 31, 0x10055);
    // Only the low 16 bits are kept: 0x10055 becomes 0x55. The second check, after the drain,
    // shows that no later reset clears it.
    EXPECT_EQ(vu::regs(1)->cmsar0, 0x55u);
    drain_vu_thread();
    EXPECT_EQ(vu::regs(1)->cmsar0, 0x55u);
    // The start travels as an MSCAL with the same address, 0x14000055, padded with zero words to
    // one quadword. Its place after "vu.reset" shows that the program cannot start on registers
    // about to be cleared.
    const std::vector<std::string> expected = {"vif.reset_vu_side", "vu.reset",
                                               "vif.transfer 1 1 14000055 00000000 00000000 00000000"};
    EXPECT_EQ(calls_without_tuning(), expected);
}

}  // namespace
