// The message rings: layout of messages and wrap markers, blocking on a full ring, routing by
// role, and the sleep and wake-up protocol under two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "queue.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs::queue;
using Clock = std::chrono::steady_clock;

// Turns a hang (a lost wake-up) into a quick, named failure instead of a ctest time-out.
class Watchdog {
public:
    // The predicate is tested before the first sleep, so a test that ends before this thread gets
    // going is noticed as well. On a time-out the whole process is aborted, because a thread stuck
    // in a wait cannot be stopped from outside.
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the test hangs after %d s (a lost wake-up?)\n", seconds);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            // Setting the flag under the mutex keeps it from falling between the thread's test of
            // done_ and its sleep. The notification would then reach nobody, and join() would last
            // until the time limit.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last on purpose: members are built in this order, and the thread starts at once and
    // uses the three above.
    std::thread thread_;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The offset is a place in the buffer, not a running position: in a 512-byte ring, position 528 is
// offset 16. The header is copied out, so nothing depends on how the bytes are aligned.
Header header_at(const Ring &r, u64 offset) {
    Header h;
    std::memcpy(&h, r.data.get() + offset, sizeof h);
    return h;
}

// Takes the next message, which must be there.
std::vector<u8> take(Ring &r, Header &h) {
    const u8 *payload = nullptr;
    EXPECT_TRUE(r.peek(h, payload));
    // The payload pointer leads into the ring's own buffer, so the bytes are copied before pop()
    // gives the space back to the producer.
    std::vector<u8> bytes(payload, payload + h.bytes);
    r.pop(h);
    return bytes;
}

// Steps of 7 modulo 256 give 256 different values before they repeat, so shifted or swapped bytes
// show up. Seed 3 begins 3, 10, 17.
std::vector<u8> pattern(u32 n, u8 seed) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 7 * i);
    return v;
}

TEST(Ring, LabelsNameEveryKind) {
    const char *expected[] = {"wrap",     "gif",     "gif-reset", "reset",          "soft-reset",
                              "vblank",   "present", "download",  "vif1",           "vif1-write",
                              "vu-reset", "state",   "vu-fence",  "download-async", "path3-idle"};
    for (u32 t = 0; t < 15; ++t) EXPECT_STREQ(label(t), expected[t]) << t;
    EXPECT_STREQ(label(15), "other");
    EXPECT_STREQ(label(0xFFFFFFFF), "other");
}

TEST(Ring, MessagesArePaddedToSixteenBytes) {
    Ring r;
    r.start(1024);
    struct Case {
        u32 bytes;
        u64 occupies;
    };
    // A message is a 16-byte header plus the payload rounded up to 16: 17 bytes become 32, and 48
    // with the header. The six cases add up to 224 bytes, so the ring of 1024 never wraps here and
    // the differences stay exact.
    const Case cases[] = {{0, 16}, {1, 32}, {15, 32}, {16, 32}, {17, 48}, {48, 64}};
    u8 seed = 1;
    for (const Case &c : cases) {
        const u64 before = r.write_pos.load();
        const std::vector<u8> payload = pattern(c.bytes, seed);
        r.post(Type::Vblank, 100 + c.bytes, 200 + c.bytes, payload.data(), c.bytes);
        EXPECT_EQ(r.write_pos.load() - before, c.occupies) << c.bytes << " payload bytes";
        EXPECT_EQ(message_bytes(c.bytes), c.occupies);
        Header h;
        EXPECT_EQ(take(r, h), payload);
        EXPECT_EQ(h.type, static_cast<u32>(Type::Vblank));
        EXPECT_EQ(h.bytes, c.bytes);
        EXPECT_EQ(h.arg_a, 100 + c.bytes);
        EXPECT_EQ(h.arg_b, 200 + c.bytes);
        EXPECT_EQ(r.read_pos.load(), r.write_pos.load());
        ++seed;
    }
    Header h;
    const u8 *payload;
    EXPECT_FALSE(r.peek(h, payload));
}

// 512-byte ring; a first message of 368 bytes leaves the write position at 368, then 144 bytes
// remain up to the end of the buffer.
class RingEnd : public ::testing::Test {
protected:
    void SetUp() override {
        r.start(512);
        std::memset(r.data.get(), 0xEE, 512);  // marks bytes that nothing wrote
        const std::vector<u8> first = pattern(352, 3);
        r.post(Type::Gif, 3, 22, first.data(), 352);
        Header h;
        // Taking the message at once empties the ring, so the posts in the tests find free space
        // and need no second thread.
        take(r, h);
        ASSERT_EQ(r.write_pos.load(), 368u);
        ASSERT_EQ(r.read_pos.load(), 368u);
    }
    Ring r;
};

TEST_F(RingEnd, AnExactFitAtTheEndGetsNoWrapMarker) {
    const std::vector<u8> payload = pattern(128, 9);  // 16 + 128 = 144: exactly up to the end
    r.post(Type::Vif1, 32, 0, payload.data(), 128);
    // Positions keep counting and are not folded back: 368 + 144 = 512, which is offset 0 of this
    // ring.
    EXPECT_EQ(r.write_pos.load(), 512u);
    EXPECT_EQ(header_at(r, 368).type, static_cast<u32>(Type::Vif1)) << "the message sits at the end, no marker";
    // This is still the header of the message that SetUp posted and took; pop() does not clear the
    // bytes.
    EXPECT_EQ(header_at(r, 0).type, static_cast<u32>(Type::Gif)) << "the buffer's beginning was not written";

    Header h;
    const u8 *p = nullptr;
    ASSERT_TRUE(r.peek(h, p));
    EXPECT_EQ(p, r.data.get() + 384);
    // peek() alone gives no space back. Only pop() moves the read position on, by the 144 bytes of
    // the message.
    EXPECT_EQ(r.read_pos.load(), 368u);
    EXPECT_EQ(std::vector<u8>(p, p + h.bytes), payload);
    r.pop(h);
    EXPECT_EQ(r.read_pos.load(), 512u);

    // The next message starts at the beginning without a marker either.
    r.post(Type::Reset, 0, 0, nullptr, 0);
    EXPECT_EQ(r.write_pos.load(), 528u);
    EXPECT_EQ(header_at(r, 0).type, static_cast<u32>(Type::Reset));
    EXPECT_EQ(take(r, h).size(), 0u);
    EXPECT_EQ(h.type, static_cast<u32>(Type::Reset));
}

TEST_F(RingEnd, SixteenBytesMoreWrapsBehindAMarker) {
    const std::vector<u8> payload = pattern(144, 5);  // 160 bytes: 16 more than the 144 left
    r.post(Type::Vif1, 36, 0, payload.data(), 144);
    // The 144 bytes of gap bring the position from 368 to 512, and the message adds 160 more, for
    // 672.
    EXPECT_EQ(r.write_pos.load(), 512u + 160u) << "the gap up to the end counts as written";
    const u8 *gap = r.data.get() + 368;
    // Kind 0 is "wrap", so a header of zeros is itself the marker.
    EXPECT_EQ(std::vector<u8>(gap, gap + 16), std::vector<u8>(16, 0)) << "a wrap marker of 16 zero bytes";
    EXPECT_EQ(std::vector<u8>(gap + 16, gap + 144), std::vector<u8>(128, 0xEE)) << "the rest of the gap is left alone";
    EXPECT_EQ(header_at(r, 0).type, static_cast<u32>(Type::Vif1));

    // One peek skips the marker, stores the read position at the beginning and returns the message.
    Header h;
    const u8 *p = nullptr;
    ASSERT_TRUE(r.peek(h, p));
    // The gap is given back by peek() already, before any pop(): a producer that waits for room
    // can go on as soon as the consumer has looked.
    EXPECT_EQ(r.read_pos.load(), 512u);
    EXPECT_EQ(p, r.data.get() + 16);
    EXPECT_EQ(h.arg_a, 36u);
    EXPECT_EQ(std::vector<u8>(p, p + h.bytes), payload);
    r.pop(h);
    EXPECT_EQ(r.read_pos.load(), r.write_pos.load());
    EXPECT_FALSE(r.peek(h, p));
}

TEST(Ring, AMessageLargerThanTheRingIsRefusedAndHaltsTheRun) {
    Ring r{"vu"};
    r.start(256);
    const std::vector<u8> big(241, 1);  // 16 + 256 bytes
    ::testing::internal::CaptureStderr();
    // The post has to refuse rather than wait: 272 bytes never fit into 256, however much the
    // consumer takes out.
    r.post(Type::Gif, 3, 16, big.data(), 241);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(halted());
    EXPECT_NE(halt_reason().find("can never fit the vu ring"), std::string::npos) << halt_reason();
    EXPECT_NE(err.find("[queue vu] A message of kind 1 with 241 payload bytes can never fit the ring of 256 bytes"),
              std::string::npos)
        << err;
    EXPECT_EQ(r.write_pos.load(), 0u) << "nothing was written";
    EXPECT_TRUE(r.empty());

    // The largest message that fits takes the whole ring.
    r.post(Type::Gif, 3, 15, big.data(), 240);
    // 16 + 240 = 256, the whole ring. The refused post moved nothing, so this message starts at
    // offset 0 and needs no marker.
    EXPECT_EQ(r.write_pos.load(), 256u);
    Header h;
    EXPECT_EQ(take(r, h).size(), 240u);
}

// With the producer part-way through the buffer, a message of more than half the ring fits neither
// behind the write position nor, together with the gap, in the whole ring: it must still get
// through once the consumer has moved on to the beginning.
TEST(Ring, MessagesOfMoreThanHalfTheRingGetThroughFromAnyPlace) {
    Watchdog dog(30);
    // A payload of 144 makes a message of 160 bytes. From position 128, only 128 bytes are left up
    // to the end, and gap and message together need 288 of the 256. A producer that waited for
    // both at once would wait for ever; the gap must be handed over first.
    for (const u32 bytes : {144u, 200u, 240u}) {
        Ring r;
        r.start(256);
        const std::vector<u8> first(112, 1);
        r.post(Type::Vblank, 1, 0, first.data(), 112);  // write position 128
        std::atomic<int> received{0};
        std::vector<u8> got;
        std::thread consumer([&] {
            while (received.load() < 2) {
                Header h;
                const u8 *p;
                // A wait may end without a message to read, for instance after a wake, so the loop
                // always goes back to peek().
                if (!r.peek(h, p)) {
                    r.wait_for_work(-1);
                    continue;
                }
                if (h.arg_a == 2) got.assign(p, p + h.bytes);
                r.pop(h);
                received.fetch_add(1);
            }
        });
        const std::vector<u8> payload = pattern(bytes, static_cast<u8>(bytes));
        r.post(Type::Vblank, 2, 0, payload.data(), bytes);
        consumer.join();
        // Read only after the join, which is why the plain vector needs no lock.
        EXPECT_EQ(got, payload) << bytes;
        // The first message and the gap end at 256, and the large one follows: 144 payload bytes
        // give 256 + 160 = 416.
        EXPECT_EQ(r.write_pos.load(), 256u + message_bytes(bytes)) << bytes;
    }
}

TEST(Ring, AFullRingBlocksTheProducerUntilAPopAndLosesNothing) {
    Watchdog dog(30);
    Ring r;
    r.start(256);  // room for 5 messages of 48 bytes
    constexpr u32 kCount = 40;
    std::atomic<u32> posted{0};
    std::thread producer([&] {
        for (u32 i = 0; i < kCount; ++i) {
            const std::vector<u8> payload = pattern(32, static_cast<u8>(i));
            r.post(Type::Gif, i, 0, payload.data(), 32);
            // Counted only once post() has returned, so a message whose post is blocked is not
            // included.
            posted.store(i + 1);
        }
    });
    while (r.producer_asleep.load() == 0) std::this_thread::yield();
    // Time for a sixth message to slip through if the producer were not really held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(posted.load(), 5u) << "the producer waits on the full ring";
    // Five messages, and the wrap marker in the 16 bytes left at the end.
    EXPECT_EQ(r.write_pos.load() - r.read_pos.load(), 256u);

    Header h;
    EXPECT_EQ(take(r, h), pattern(32, 0));
    // The limit of 10 s lies below the watchdog's 30 s, so a stuck producer fails the count below
    // instead of aborting the process.
    const auto t = Clock::now();
    while (posted.load() < 6 && ms_since(t) < 10'000) std::this_thread::yield();
    // The pop frees offsets 0 to 47, just the 48 bytes of the sixth message, and the ring is full
    // again.
    EXPECT_EQ(posted.load(), 6u) << "one pop lets exactly one more message in";

    // Starts at 1 because message 0 was taken above.
    for (u32 i = 1; i < kCount; ++i) {
        const u8 *p;
        while (!r.peek(h, p)) r.wait_for_work(-1);
        ASSERT_EQ(h.arg_a, i) << "order kept";
        ASSERT_EQ(std::vector<u8>(p, p + h.bytes), pattern(32, static_cast<u8>(i)));
        r.pop(h);
    }
    producer.join();
    EXPECT_TRUE(r.empty());
}

// The 32-bit FNV-1a hash. Each step depends on the ones before, so bytes in the wrong order change
// the result too; the product wraps modulo 2^32, which is well defined for unsigned values.
u32 fnv(const u8 *p, u32 n) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// A million messages of random sizes, each carrying its sequence number and a checksum of its
// bytes, through a ring small enough to wrap and fill all the time; now and then one of more than
// half the ring.
TEST(Ring, TwoThreadStressKeepsEveryMessageIntactAndInOrder) {
    Watchdog dog(240);
    constexpr u32 kMessages = 1'000'000;
    Ring r;
    r.start(16384);
    std::thread producer([&] {
        // A fixed seed gives the same sizes and bytes in every run.
        std::mt19937 rng(7);
        std::vector<u8> buffer(9000);
        for (u32 seq = 0; seq < kMessages; ++seq) {
            // About one message in 64 is drawn from 8 to 8999 bytes, which stays inside the buffer
            // of 9000; the others have 8 to 256. The minimum of 8 leaves room for the sequence
            // number and the checksum. The longest takes 9024 bytes of the ring's 16384.
            const u32 bytes = (rng() % 64 == 0) ? 8 + rng() % 8992 : 8 + rng() % 249;
            for (u32 i = 8; i < bytes; ++i) buffer[i] = static_cast<u8>(rng());
            // The sum covers the bytes from 8 on, since the first eight receive the sequence
            // number and the sum itself.
            const u32 sum = fnv(buffer.data() + 8, bytes - 8);
            std::memcpy(buffer.data(), &seq, 4);
            std::memcpy(buffer.data() + 4, &sum, 4);
            // Number and size also travel in the header's arguments, so a header paired with the
            // wrong payload is found out.
            r.post(Type::Gif, seq, bytes, buffer.data(), bytes);
        }
    });
    u32 bad = 0;
    // The number moves on only after a message was taken; an empty ring must not use one up.
    for (u32 seq = 0; seq < kMessages;) {
        Header h;
        const u8 *p;
        if (!r.peek(h, p)) {
            r.wait_for_work(-1);
            continue;
        }
        u32 carried_seq, carried_sum;
        std::memcpy(&carried_seq, p, 4);
        std::memcpy(&carried_sum, p + 4, 4);
        if (h.type != static_cast<u32>(Type::Gif) || h.arg_a != seq || carried_seq != seq || h.arg_b != h.bytes ||
            h.bytes < 8 || carried_sum != fnv(p + 8, h.bytes - 8)) {
            // Prints the first five at most, since one lost message puts all that follow out of
            // step.
            if (++bad <= 5) ADD_FAILURE() << "message " << seq << " arrived as " << h.arg_a << " / " << carried_seq;
        }
        r.pop(h);
        ++seq;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(r.empty());
}

// Two threads bounce one message back and forth; each sleeps on its ring every time it waits for
// the other. A lost wake-up would show as a wait that ran into its time-out.
TEST(Ring, PingPongNeverLosesAWakeUp) {
    Watchdog dog(240);
    constexpr u32 kRounds = 100'000;
    constexpr int kWaitMs = 2000;
    // One ring for each direction, so that each has a single producer and a single consumer.
    Ring there, back;
    there.start(4096);
    back.start(4096);
    std::atomic<u32> lost{0};
    // Waits for a message on `r`; counts the sleeps and any wait that timed out on an empty ring.
    const auto receive = [&](Ring &r, u32 &sleeps) {
        Header h;
        const u8 *p;
        while (!r.peek(h, p)) {
            ++sleeps;
            const auto t = Clock::now();
            // The wait is bounded, and the loop peeks again after it, so a time-out does not end
            // the exchange.
            r.wait_for_work(kWaitMs);
            if (ms_since(t) >= kWaitMs - 100 && r.empty()) lost.fetch_add(1);
        }
        u32 value;
        std::memcpy(&value, p, 4);
        // The value is already copied: after pop() the producer may write over the bytes behind p.
        r.pop(h);
        return value;
    };
    u32 echo_sleeps = 0;
    std::thread echo([&] {
        for (u32 i = 0; i < kRounds; ++i) {
            const u32 v = receive(there, echo_sleeps) + 1;
            back.post(Type::Gif, 0, 0, &v, 4);
        }
    });
    u32 main_sleeps = 0;
    u32 wrong = 0;
    for (u32 i = 0; i < kRounds; ++i) {
        // Requests are even and replies odd, and both grow with the round. Round 3 sends 6 and
        // wants 7, so an echoed request or the 5 of round 2 counts as wrong.
        const u32 v = 2 * i;
        there.post(Type::Gif, 0, 0, &v, 4);
        if (receive(back, main_sleeps) != v + 1) ++wrong;
    }
    // The join also makes echo_sleeps readable here; it is a plain counter that the other thread
    // writes.
    echo.join();
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(wrong, 0u);
    // Both sides really did fall asleep over and over.
    EXPECT_GT(main_sleeps, kRounds / 10);
    // More than 10,000 sleeps in 100,000 rounds; with fewer, the run would say little about waking
    // up.
    EXPECT_GT(echo_sleeps, kRounds / 10);
}

TEST(Ring, WakeEndsTheConsumersWaitAndTimeOutsReturn) {
    Watchdog dog(30);
    Ring r;
    r.start(256);
    auto t = Clock::now();
    r.wait_for_work(30);
    // 5 ms of slack under the 30 asked for.
    EXPECT_GE(ms_since(t), 25.0) << "nothing came: the wait ran to its time-out";

    std::atomic<double> waited{0};
    std::thread consumer([&] {
        const auto s = Clock::now();
        // Twice the limit checked below, so only a wake, and not the time-out, can pass that
        // check.
        r.wait_for_work(20'000);
        waited.store(ms_since(s));
    });
    while (r.consumer_asleep.load() == 0) std::this_thread::yield();
    // The flag announces the sleep before it begins; the pause makes it likely that the consumer
    // is asleep by the time of the wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const u32 posts = r.post_count.load();
    r.wake();
    consumer.join();
    EXPECT_LT(waited.load(), 10'000.0);
    // A wake raises post_count as a message would, but leaves the write position alone, so the
    // ring still counts as empty.
    EXPECT_EQ(r.post_count.load(), posts + 1);
    EXPECT_EQ(r.consumer_asleep.load(), 0u);
    EXPECT_TRUE(r.empty()) << "a wake posts nothing";
}

TEST(Ring, WaitBlocksUntilTheValueChanges) {
    Watchdog dog(30);
    std::atomic<u32> word{5};
    auto t = Clock::now();
    wait(word, 4);  // already different: returns at once
    // The word does hold 5, so nothing ends this wait but its 20 ms. The call above must return at
    // once, as it has no time limit.
    wait(word, 5, 20);
    EXPECT_GE(ms_since(t), 15.0);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (word.load() == 5) wait(word, 5);
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // The new value is stored before the notification. The other way round, the waiter could wake,
    // still read 5 and sleep again with nobody left to wake it.
    word.store(6);
    notify(word);
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST(Ring, PostsGoToTheRingOfTheCallersRole) {
    // render() and vu() belong to the whole process, unlike the local rings of the other tests, so
    // this holds only while nothing has started them.
    EXPECT_FALSE(active());
    EXPECT_FALSE(vu_active());
    render().start(4096);
    EXPECT_TRUE(active());
    EXPECT_EQ(role(), 0) << "every thread starts as the emulation thread";
    EXPECT_EQ(&outbox(), &render()) << "without a vu ring the emulation thread posts to the render ring";
    post(Type::Vblank, 1, 0, nullptr, 0);
    // A message without payload is just its 16-byte header.
    EXPECT_EQ(render().write_pos.load(), 16u);

    vu().start(4096);
    EXPECT_TRUE(vu_active());
    post(Type::Vblank, 2, 0, nullptr, 0);
    EXPECT_EQ(vu().write_pos.load(), 16u);
    EXPECT_EQ(render().write_pos.load(), 16u);
    for (const int r : {1, 2}) {
        std::thread other([&] {
            // The role belongs to the thread that sets it, so the main thread keeps role 0.
            role() = r;
            post(Type::Vblank, 3, 0, nullptr, 0);
        });
        other.join();
    }
    // 16 bytes from before plus one header each from roles 1 and 2, although the vu ring is
    // running by now.
    EXPECT_EQ(render().write_pos.load(), 48u);
    EXPECT_EQ(vu().write_pos.load(), 16u);
    EXPECT_STREQ(render().name, "render");
    EXPECT_STREQ(vu().name, "vu");
}

TEST(Ring, SpinsBeforeSleepingWhenAsked) {
    Watchdog dog(30);
    // Set before the ring is built, so the value is there whenever the ring reads it. It stays set
    // for the rest of the process.
    setenv("PS2_SPIN_US", "3000", 1);
    Ring r;
    r.start(256);
    std::atomic<Clock::rep> started{0};
    std::thread consumer([&] {
        started.store(Clock::now().time_since_epoch().count());
        r.wait_for_work(10'000);
    });
    while (r.consumer_asleep.load() == 0) std::this_thread::yield();
    // The consumer stores its start time before it calls wait_for_work, so once the sleep flag is
    // seen, started holds a real time and the difference covers the polling.
    const double polled_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - Clock::time_point(Clock::duration(started.load())))
            .count();
    EXPECT_GE(polled_ms, 2.5) << "the consumer polled for 3 ms before it announced its sleep";
    r.wake();
    consumer.join();
}

TEST(Ring, StatisticsPrintOneLineEveryTwoSeconds) {
    setenv("PS2_QUEUE_STATS", "1", 1);
    Ring r{"test"};
    r.start(1024);
    ::testing::internal::CaptureStderr();
    const auto t = Clock::now();
    std::thread producer([&] {
        const u8 payload[20] = {};
        // 2.3 s takes in the two-second mark but stays well short of a second one at 4 s, hence
        // exactly one line.
        while (ms_since(t) < 2300) {
            r.post(Type::Gif, 0, 0, payload, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.wake();
    });
    // Goes on after the time is up until the ring is empty, so that no message is left behind.
    while (ms_since(t) < 2300 || !r.empty()) {
        Header h;
        const u8 *p;
        if (r.peek(h, p))
            r.pop(h);
        else
            r.wait_for_work(50);
    }
    producer.join();
    // Fetched after the join, when neither thread can still be writing to standard error.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The figures depend on the machine, so only their form is fixed. The search accepts other
    // text around the line; the count of line ends below rules out a second one.
    const std::regex line(
        R"(\[queue test\] per second: posts \d+, MB \d+\.\d, consumer sleeps \d+ \(\d+ ms asleep\), wakes sent \d+, )"
        R"(producer stalls \d+ \(\d+ ms\)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, line)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line in 2.3 s: " << err;
}

}  // namespace
