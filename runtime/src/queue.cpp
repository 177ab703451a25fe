// The message rings. Sleeping and waking follow one order on both sides: read the counter the
// other side increments, raise the "asleep" flag, look at the counter and the ring again, and only
// then sleep on the counter's old value. A post (or pop) that lands before the flag was raised
// shows in the second look; one that lands after it finds the flag raised and wakes the sleeper,
// or has changed the counter so that the sleep returns at once. Only the sleeper lowers its flag,
// once awake: a signal for a message the consumer had already taken (or for a pop the producer
// had already counted) must not lower the flag raised for the next sleep, or that sleep would
// never be woken. The other side wakes a sleeper only when it finds the flag raised, so a busy
// ring makes no system calls.
#include "queue.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "os/os.hpp"
#include "system.hpp"

namespace ps2::gs::queue {

namespace {

// Never destroyed: the detached vector-unit thread may still look at its ring while the process ends.
[[clang::no_destroy]] constinit Ring g_render{"render"};
[[clang::no_destroy]] constinit Ring g_vu{"vu"};
constinit thread_local int g_role = 0;

bool stats_on() {
    static const bool on = !os::env("PS2_QUEUE_STATS").empty();
    return on;
}

int spin_us() {
    static const int us = std::atoi(os::env("PS2_SPIN_US").c_str());
    return us;
}

u64 now_us() {
    using namespace std::chrono;
    return static_cast<u64>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Once at least two seconds have passed since the ring's last line: one line of per-second
// figures, and the counters start again.
void report(Ring &r) {
    RingStats &s = r.stats;
    const u64 t = now_us();
    if (s.last_line_us == 0) {
        s.last_line_us = t;
        return;
    }
    if (t - s.last_line_us < 2'000'001) return;
    s.last_line_us = t;
    const auto take = [](std::atomic<u64> &v) { return v.exchange(0, std::memory_order_relaxed); };
    const u64 posts = take(s.posts);
    const u64 bytes = take(s.bytes);
    const u64 sleeps = take(s.consumer_sleeps);
    const u64 asleep = take(s.asleep_us);
    const u64 wakes = take(s.wakes_sent);
    const u64 stalls = take(s.producer_stalls);
    const u64 stalled = take(s.stalled_us);
    std::fprintf(stderr,
                 "[queue %s] per second: posts %llu, MB %.1f, consumer sleeps %llu (%.0f ms asleep), wakes sent %llu, "
                 "producer stalls %llu (%.0f ms)\n",
                 r.name, static_cast<unsigned long long>(posts / 2), static_cast<double>(bytes) * 0.5 / 1048576.0,
                 static_cast<unsigned long long>(sleeps / 2), static_cast<double>(asleep) / 2000.0,
                 static_cast<unsigned long long>(wakes / 2), static_cast<unsigned long long>(stalls / 2),
                 static_cast<double>(stalled) / 2000.0);
}

// The consumer may be asleep waiting for a message.
void signal_consumer(Ring &r) {
    r.post_count.fetch_add(1);
    if (r.consumer_asleep.load() == 1) {
        if (stats_on()) r.stats.wakes_sent.fetch_add(1, std::memory_order_relaxed);
        os::wake_by_address_all(r.post_count);
    }
}

// The producer may be asleep on a full ring.
void signal_producer(Ring &r) {
    r.pop_count.fetch_add(1);
    if (r.producer_asleep.load() == 1) os::wake_by_address_all(r.pop_count);
}

// A wrap marker: a header of type 0 telling the consumer that the next message starts at the
// buffer's beginning. Only its 16 bytes are written; the rest of the gap keeps old bytes.
void write_wrap(Ring &r, u64 offset) { std::memset(r.data.get() + offset, 0, kHeaderBytes); }

}  // namespace

const char *label(u32 type) {
    static constexpr const char *kLabels[] = {
        "wrap", "gif",        "gif-reset", "reset", "soft-reset", "vblank",         "present",    "download",
        "vif1", "vif1-write", "vu-reset",  "state", "vu-fence",   "download-async", "path3-idle",
    };
    return type < std::size(kLabels) ? kLabels[type] : "other";
}

void Ring::start(u64 bytes) {
    assert(bytes % 16 == 0 && bytes >= 2 * kHeaderBytes);
    data = std::make_unique<u8[]>(bytes);
    size = bytes;
    // A restarted ring begins empty at the buffer's start.
    write_pos.store(0, std::memory_order_relaxed);
    read_pos.store(0, std::memory_order_relaxed);
}

void Ring::post(Type type, u32 arg_a, u32 arg_b, const void *payload, u32 bytes) {
    const u64 need = message_bytes(bytes);
    if (size == 0) {
        assert(!"post to a ring that was not started");
        std::fprintf(stderr, "[queue %s] A message was posted before the ring was started; it is dropped.\n", name);
        halt(fmt::format("a message was posted to the {} ring before it was started", name));
        return;
    }
    if (need > size) {
        // It could never fit: waiting for room would stop this thread for good.
        std::fprintf(stderr,
                     "[queue %s] A message of kind %u with %u payload bytes can never fit the ring of %llu bytes; it "
                     "is dropped.\n",
                     name, static_cast<u32>(type), bytes, static_cast<unsigned long long>(size));
        halt(fmt::format("a message of {} bytes can never fit the {} ring of {} bytes", need, name, size));
        return;
    }

    u64 pos = write_pos.load(std::memory_order_relaxed);
    u64 off = 0;
    u64 pad = 0;
    const auto room = [&](u64 done) { return pos + pad + need - done <= size; };
    for (;;) {
        off = pos % size;
        pad = off + need > size ? size - off : 0;
        const u32 seen = pop_count.load();
        u64 done = read_pos.load(std::memory_order_acquire);
        if (room(done)) break;
        if (pad != 0 && pos + pad - done <= size) {
            // The message does not fit behind the wrap marker yet, but the marker itself does: put
            // it there now so that the consumer moves on to the buffer's beginning. A message of
            // more than half the ring could otherwise wait here for room that never opens.
            write_wrap(*this, off);
            pos += pad;
            write_pos.store(pos, std::memory_order_release);
            if (stats_on()) stats.bytes.fetch_add(pad, std::memory_order_relaxed);
            signal_consumer(*this);
            continue;
        }
        producer_asleep.exchange(1);
        done = read_pos.load(std::memory_order_acquire);
        if (pop_count.load() == seen && !room(done)) {
            if (stats_on()) {
                const u64 t = now_us();
                os::wait_on_address(pop_count, seen, -1);
                stats.producer_stalls.fetch_add(1, std::memory_order_relaxed);
                stats.stalled_us.fetch_add(now_us() - t, std::memory_order_relaxed);
            } else {
                os::wait_on_address(pop_count, seen, -1);
            }
        }
        producer_asleep.store(0);
    }

    if (pad != 0) {
        write_wrap(*this, off);
        pos += pad;
        off = 0;
    }
    const Header header{static_cast<u32>(type), bytes, arg_a, arg_b};
    std::memcpy(data.get() + off, &header, sizeof header);
    if (bytes != 0) std::memcpy(data.get() + off + kHeaderBytes, payload, bytes);
    write_pos.store(pos + need, std::memory_order_release);
    if (stats_on()) {
        stats.posts.fetch_add(1, std::memory_order_relaxed);
        stats.bytes.fetch_add(need + pad, std::memory_order_relaxed);
    }
    signal_consumer(*this);
}

bool Ring::peek(Header &out, const u8 *&payload) {
    const u64 end = write_pos.load(std::memory_order_acquire);
    u64 pos = read_pos.load(std::memory_order_relaxed);
    if (pos == end) return false;
    const u8 *base = data.get();
    std::memcpy(&out, base + pos % size, sizeof out);
    while (out.type == static_cast<u32>(Type::Wrap)) {
        pos = (pos / size + 1) * size;
        read_pos.store(pos, std::memory_order_release);
        // The end of the buffer is free again; a producer may be waiting for exactly that.
        signal_producer(*this);
        if (pos == end) return false;
        std::memcpy(&out, base + pos % size, sizeof out);
    }
    assert(pos % size + message_bytes(out.bytes) <= size);
    payload = base + pos % size + kHeaderBytes;
    return true;
}

void Ring::pop(const Header &header) {
    read_pos.store(read_pos.load(std::memory_order_relaxed) + message_bytes(header.bytes), std::memory_order_release);
    signal_producer(*this);
}

void Ring::wake() { signal_consumer(*this); }

void Ring::wait_for_work(int ms) {
    const int spin = spin_us();
    if (spin > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
        while (std::chrono::steady_clock::now() < until) {
            if (!empty()) return;
            for (int i = 0; i < 16; ++i) _mm_pause();
        }
    }
    const u32 seen = post_count.load();
    consumer_asleep.exchange(1);
    if (post_count.load() == seen && empty()) {
        if (stats_on()) {
            const u64 t = now_us();
            os::wait_on_address(post_count, seen, ms);
            stats.consumer_sleeps.fetch_add(1, std::memory_order_relaxed);
            stats.asleep_us.fetch_add(now_us() - t, std::memory_order_relaxed);
            report(*this);
        } else {
            os::wait_on_address(post_count, seen, ms);
        }
    }
    consumer_asleep.store(0);
}

Ring &render() { return g_render; }
Ring &vu() { return g_vu; }
bool active() { return g_render.size != 0; }
bool vu_active() { return g_vu.size != 0; }

int &role() { return g_role; }

Ring &outbox() { return g_role == 0 && vu_active() ? g_vu : g_render; }

void post(Type type, u32 arg_a, u32 arg_b, const void *payload, u32 bytes) {
    outbox().post(type, arg_a, arg_b, payload, bytes);
}

void wait(const std::atomic<u32> &word, u32 seen, int timeout_ms) { os::wait_on_address(word, seen, timeout_ms); }

void notify(std::atomic<u32> &word) { os::wake_by_address_all(word); }

}  // namespace ps2::gs::queue
