// The message rings between the threads of a threaded run: the "vu" ring from the emulation thread
// to the vector-unit thread, and the "render" ring from the vector-unit thread (or, without one,
// the emulation thread) to the window thread. Each ring has exactly one producer and one consumer;
// a message is a 16-byte header and a payload copied into the ring, so a sender waits only on a
// full ring or when it asks for a reply. Without threads no ring is started and every poster runs
// the receiving code itself (it tests active() or vu_active() first).
#pragma once

#include <atomic>
#include <memory>

#include "ps2/cpu.hpp"

namespace ps2::gs::queue {

// Message kinds. Kinds 8, 9, 10, 12 and 14 are posted to the vu ring by name; all others go
// through post(), which picks the ring by the caller's role.
enum class Type : u32 {
    Wrap = 0,  // written by Ring::post itself: the next message starts at the buffer's beginning
    Gif = 1,
    GifReset = 2,
    Reset = 3,
    SoftReset = 4,
    Vblank = 5,
    Present = 6,
    Download = 7,
    Vif1 = 8,
    Vif1Write = 9,
    VuReset = 10,
    State = 11,
    VuFence = 12,
    DownloadAsync = 13,
    Path3Idle = 14,
};

// The name under which hitch reports show a kind: "gif", "vu-fence"...; "other" from 15 on.
const char *label(u32 type);

struct Header {
    u32 type;   // a Type
    u32 bytes;  // payload length, unpadded
    u32 arg_a;
    u32 arg_b;
};
static_assert(sizeof(Header) == 16);

inline constexpr u64 kHeaderBytes = 16;
// Every caller starts its ring with this size.
inline constexpr u64 kRingBytes = 0x2000000;

// Bytes a message of `bytes` payload occupies in a ring: the header plus the payload padded to 16.
constexpr u64 message_bytes(u64 bytes) { return kHeaderBytes + ((bytes + 15) & ~u64{15}); }

// Throughput counters of one ring, kept only with PS2_QUEUE_STATS set.
struct RingStats {
    std::atomic<u64> posts{0};
    std::atomic<u64> bytes{0};  // whole messages, headers and fill included
    std::atomic<u64> consumer_sleeps{0};
    std::atomic<u64> asleep_us{0};
    std::atomic<u64> wakes_sent{0};
    std::atomic<u64> producer_stalls{0};
    std::atomic<u64> stalled_us{0};
    u64 last_line_us = 0;  // consumer only; 0 until its first sleep
};

// One single-producer, single-consumer byte ring. Positions only grow; a position's place in the
// buffer is the position modulo `size`, and write_pos - read_pos never exceeds `size`.
//
// The producer publishes write_pos with release after the message's bytes, the consumer publishes
// read_pos with release only once it is done with the message, and each reads the other's
// position with acquire: so the consumer never sees a half-written message and the producer never
// overwrites bytes that are still being read.
struct Ring {
    constexpr explicit Ring(const char *name = "ring") : name(name) {}
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    std::unique_ptr<u8[]> data;
    u64 size = 0;  // 0: not started
    alignas(64) std::atomic<u64> write_pos{0};
    alignas(64) std::atomic<u64> read_pos{0};
    alignas(64) std::atomic<u32> post_count{0};  // one per post and per wake; the consumer sleeps on it
    alignas(64) std::atomic<u32> pop_count{0};   // one per pop; a producer on a full ring sleeps on it
    std::atomic<u32> consumer_asleep{0};
    std::atomic<u32> producer_asleep{0};
    const char *name;  // "vu", "render": for log lines
    RingStats stats;

    // Allocates `bytes` (a multiple of 16, at least 32) zero-filled, replacing any earlier buffer,
    // and marks the ring active. Called before the ring's threads start.
    void start(u64 bytes);
    // Producer: appends a message with a copy of `bytes` bytes of `payload`; sleeps while the ring
    // is full. A message that can never fit the ring is refused with a log line and halts the run.
    void post(Type type, u32 arg_a, u32 arg_b, const void *payload, u32 bytes);
    // Consumer: the next message and its payload (valid until pop), false when the ring is empty.
    // Wrap markers are skipped here.
    bool peek(Header &out, const u8 *&payload);
    // Consumer: consumes the message that peek returned; the producer may reuse its bytes now.
    void pop(const Header &header);
    // Wakes the consumer without posting anything.
    void wake();
    // Consumer: returns when a message may be there, after `ms` milliseconds (negative: no limit),
    // or spuriously; the caller peeks again.
    void wait_for_work(int ms);
    // Whether every posted message has been consumed (the consumer has popped it).
    bool empty() const { return write_pos.load(std::memory_order_acquire) == read_pos.load(std::memory_order_acquire); }
};

Ring &render();
Ring &vu();
// Whether the render ring, or the vu ring, has been started.
bool active();
bool vu_active();

// The calling thread's role: 0 emulation thread (every thread's default), 1 vector-unit thread,
// 2 window thread. Each thread sets its own.
int &role();
// Where this thread's posts go: the vu ring for the emulation thread while that ring is active,
// else the render ring.
Ring &outbox();
void post(Type type, u32 arg_a, u32 arg_b, const void *payload, u32 bytes);

// The reply protocols' wait: blocks while `word` still holds `seen`, until a notify, `timeout_ms`
// (negative: no limit) or spuriously; callers loop until the value differs.
void wait(const std::atomic<u32> &word, u32 seen, int timeout_ms = -1);
// Wakes every thread waiting on `word`.
void notify(std::atomic<u32> &word);

}  // namespace ps2::gs::queue
