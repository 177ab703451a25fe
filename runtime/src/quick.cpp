// The quick keys' hand-over between the window thread and the emulation thread: the window sets
// request bits, the vblank notices them and the run loop serves them between two dispatches; the
// results come back as notices. A watchdog on the window thread answers requests the game leaves
// untaken for 4 seconds. Also the times of the last 1024 frames, the scripted test keys and the
// end-of-run step that completes queued file writes.
#include "quick.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace quick {

namespace {

std::atomic<int> g_requests{0};
std::atomic<std::int64_t> g_asked_at{0};
// Requests the watchdog has answered, for the "hang" test key.
std::atomic<int> g_watchdog_answers{0};
std::mutex g_notice_lock;
QuickNotice g_notice;
bool g_notice_fresh = false;
std::array<std::int64_t, 1024> g_frame_ns{};
std::uint64_t g_frame_n = 0;
std::int64_t (*g_clock)() = nullptr;

constexpr std::int64_t kUnansweredMs = 4000;
constexpr std::int64_t kWindowStallMs = 1000;
constexpr int kHangSeconds = 12;
constexpr int kFinishDrainMs = 20000;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ORs the bits into the pending set; the first bit of a new set starts the watchdog's count.
void add_requests(int bits) {
    int old = g_requests.load();
    while (!g_requests.compare_exchange_weak(old, old | bits)) {
    }
    if (old == 0) g_asked_at.store(now_ms());
}

}  // namespace

const std::int64_t g_started = steady_ns();

int g_tries[3] = {0, 0, 0};

std::int64_t now_ms() {
    if (g_clock) return g_clock();
    return steady_ns() / 1000000;
}

void set_clock_for_test(std::int64_t (*clock)()) { g_clock = clock; }

int pending_requests() { return g_requests.load(); }
int take_requests() { return g_requests.exchange(0); }

void notice(int level, const std::string &text) {
    {
        std::lock_guard guard(g_notice_lock);
        g_notice.text = text;
        g_notice.level = level;
        g_notice_fresh = true;
    }
    std::fprintf(stderr, "[keys] %s\n", text.c_str());
}

bool retry_later(int bits, int index) {
    const int n = g_tries[index];
    g_tries[index] = n + 1;
    if (n <= 58) add_requests(bits);
    return n < 59;
}

void note_frame() {
    g_frame_ns[g_frame_n % g_frame_ns.size()] = steady_ns();
    ++g_frame_n;
}

double recent_fps(double window_s, double &since_last_s) {
    since_last_s = 0;
    const std::uint64_t noted = g_frame_n;
    if (noted == 0) return 0;
    const std::int64_t now = steady_ns();
    since_last_s = static_cast<double>(now - g_frame_ns[(noted - 1) % g_frame_ns.size()]) / 1e9;
    const std::uint64_t limit = noted < g_frame_ns.size() ? noted : g_frame_ns.size();
    std::uint64_t count = 0;
    for (std::uint64_t k = 0; k < limit; ++k) {
        const std::int64_t t = g_frame_ns[(noted - 1 - k) % g_frame_ns.size()];
        if (static_cast<double>(now - t) / 1e9 >= window_s) break;
        ++count;
    }
    const double running = static_cast<double>(now - g_started) / 1e9;
    const double elapsed = window_s < running ? window_s : running;
    return elapsed > 0 ? static_cast<double>(count) / elapsed : 0;
}

std::vector<TestKey> parse_test_keys(const std::string &text) {
    std::vector<TestKey> keys;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        const std::string word = item.substr(colon + 1);
        int bits = 0;
        if (word == "save") bits = kSaveBit;
        else if (word == "load") bits = kLoadBit;
        else if (word == "report") bits = kReportBit;
        else if (word == "hang") bits = kHangBit;
        else continue;
        keys.push_back(TestKey{std::strtoull(item.c_str(), nullptr, 10), bits, false});
    }
    return keys;
}

std::vector<TestKey> &test_keys() {
    static std::vector<TestKey> keys = parse_test_keys(os::env("PS2_TEST_KEYS"));
    return keys;
}

bool vblank_tick() {
    note_frame();
    const u64 frame = frame_count();
    for (TestKey &key : test_keys()) {
        if (key.done || key.frame != frame) continue;
        key.done = true;
        if (key.bits == kHangBit) {
            // Stands still until the watchdog has answered the requests left pending (those are
            // what a hang is for), or for the whole time when nothing is pending.
            std::fprintf(stderr, "[keys] test: the emulation stands still for up to %d seconds\n", kHangSeconds);
            const int answers = g_watchdog_answers.load();
            const bool pending = g_requests.load() != 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
            while (std::chrono::steady_clock::now() < until && !(pending && g_watchdog_answers.load() != answers))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        add_requests(key.bits);
    }
    return g_requests.load() != 0;
}

void service() {
    const int bits = take_requests();
    if (bits == 0) return;
    const auto started = std::chrono::steady_clock::now();
    if (bits & kReportBit) report(false);
    if (bits & kSaveBit) save();
    if (bits & kLoadBit) load();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "[keys] the game stood still for %.0f ms\n", ms);
}

void finish() {
    record_stop();
    worker().drain(kFinishDrainMs);
    worker().stop();
}

void frame_check() {
    // A scripted report asks for the picture of its own frame, which this vblank hands to the window
    // after this step: armed now, before the window can have shown it.
    const u64 frame = frame_count();
    for (const TestKey &key : test_keys()) {
        if (!key.done && key.frame == frame && key.bits == kReportBit) arm_picture();
    }
    if (g_rep.active) {
        if (!g_rep.ended) replay_check();
        return;
    }
    if (g_rec.file != nullptr) record_check();
}

}  // namespace quick

void quick_request(QuickKey key) {
    int bit = quick::kSaveBit;
    const char *text = "Saving (F5)...";
    if (key == QuickKey::load) {
        bit = quick::kLoadBit;
        text = "Loading (F8)...";
    } else if (key == QuickKey::report) {
        bit = quick::kReportBit;
        text = "Writing a report (F9)...";
        quick::arm_picture();
    }
    quick::add_requests(bit);
    quick::notice(0, text);
}

bool quick_notice(QuickNotice &out) {
    std::lock_guard guard(quick::g_notice_lock);
    if (!quick::g_notice_fresh) return false;
    out = quick::g_notice;
    quick::g_notice_fresh = false;
    return true;
}

void quick_watchdog() {
    static bool called = false;
    static std::int64_t previous = 0;
    const std::int64_t now = quick::now_ms();
    const bool had_previous = called;
    const std::int64_t before = previous;
    called = true;
    previous = now;
    if (quick::g_requests.load() == 0) return;
    if (had_previous && now - before > quick::kWindowStallMs) {
        quick::g_asked_at.store(now);
        return;
    }
    if (now - quick::g_asked_at.load() < quick::kUnansweredMs) return;
    const int bits = quick::take_requests();
    if (bits & quick::kReportBit) quick::report(true);
    if (bits & (quick::kSaveBit | quick::kLoadBit))
        quick::notice(4, "The game does not answer; nothing was saved or loaded");
    quick::g_watchdog_answers.fetch_add(1);
}

}  // namespace ps2
