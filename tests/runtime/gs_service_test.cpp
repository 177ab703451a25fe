// The GS between two threads: downloads through a real render ring with a consumer thread that runs
// the window thread's service (the cache's misses, hits and switches, the keys and their eviction),
// the service loop's budget and picture hand-off, the picture pacing, the reset message, the drain
// before the end-of-run report, and the "gs" chunk on one thread and through the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gif.hpp"
#include "gs.hpp"
#include "gs_doubles.hpp"
#include "gs_transfer_helpers.hpp"
#include "options.hpp"
#include "queue.hpp"
#include "state.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;
using namespace gs_helpers;

// The window thread of a threaded run: starts the render ring and serves it on a thread of its own
// until destroyed. While paused it serves nothing. Pictures go to `on_picture`, set before start.
class Consumer {
public:
    // The ring is started before the thread, so it is active once the constructor returns and
    // whatever the test sends next goes through it.
    explicit Consumer(std::function<void(const DisplayRegs &)> on_picture = nullptr)
        : on_picture_(std::move(on_picture)) {
        queue::render().start(queue::kRingBytes);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // pause() only sets a flag, which is looked at between two calls of
                // render_pending. A call already running goes on, and the pause takes effect after
                // it.
                if (paused_.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                // Only a result of 0, an emptied ring, leads to a wait. After a picture (1) or a
                // spent budget (2) messages may remain, so the loop comes straight back.
                if (render_pending(on_picture_, 8.0) == 0) queue::render().wait_for_work(4);
            }
        });
    }
    // The flag is set before the wake so that the woken loop sees it, and the join comes before
    // the ring's size is cleared because the thread uses the ring until then. Messages still
    // queued at that point may stay unserved, so a test that needs their effects calls
    // drain_render() first.
    ~Consumer() {
        stop_.store(true);
        queue::render().wake();
        thread_.join();
        // The ring has no stop of its own: the test puts it back to inactive for what follows.
        queue::render().size = 0;
    }
    void pause(bool on) { paused_.store(on); }

private:
    std::function<void(const DisplayRegs &)> on_picture_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// GIF packets as the emulation thread sends them (path 2: scanned here, drawn on the GS thread).
struct Quad {
    u64 lo;
    u64 hi;
};

// The size goes out in quadwords, and a Quad is exactly one: 16 bytes, low half first.
void send(const std::vector<Quad> &packet) {
    gif::transfer(2, reinterpret_cast<const u8 *>(packet.data()), static_cast<u32>(packet.size()));
}

// Builds a packed GIF packet: the loop count in the low 15 bits, the end-of-packet bit 15, one
// register descriptor (bit 60), and A+D as that descriptor. Each write is then one quadword with
// the value in the low half and the register number in the high half. Four writes give a low tag
// word of 0x1000000000008004. The count must stay below 32768 or it runs into bit 15.
void send_registers(const std::vector<std::pair<u32, u64>> &writes) {
    std::vector<Quad> p = {{writes.size() | u64{1} << 15 | u64{1} << 60, kAd}};
    for (const auto &[reg, value] : writes) p.push_back({value, reg});
    send(p);
}

// TRXDIR comes last because writing it starts the transfer with the three values set before it.
// Direction 0 uploads and must be followed by send_image; direction 1 downloads and is followed by
// read.
void send_transfer(u64 bitbltbuf, u64 pos, u64 reg, u32 dir) {
    send_registers({{kBitbltbuf, bitbltbuf}, {kTrxpos, pos}, {kTrxreg, reg}, {kTrxdir, dir}});
}

// An IMAGE-mode packet (2 at bit 58), whose loop count is in quadwords: 32 bytes give a count of 2
// and a packet of 3 quadwords with the tag. The data must be a multiple of 16 bytes, since the
// count rounds down while the copy takes the full size.
void send_image(const std::vector<u8> &data) {
    const u32 quadwords = static_cast<u32>(data.size() / 16);
    std::vector<Quad> p = {{quadwords | u64{1} << 15 | u64{2} << 58, 0}};
    p.resize(1 + quadwords);
    std::memcpy(p.data() + 1, data.data(), data.size());
    send(p);
}

// Counts up from `first` and wraps after 0xFF, so a byte that is shifted or lost shows up in a
// comparison.
std::vector<u8> filled(std::size_t bytes, u8 first) {
    std::vector<u8> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<u8>(first + i);
    return v;
}

// The 0xCC fill makes bytes that the download left untouched stand out: none of the data these
// tests expect back contains that value.
std::vector<u8> read(u32 quadwords) {
    std::vector<u8> out(16ull * quadwords, 0xCC);
    read_image(out.data(), quadwords);
    return out;
}

// The environment variable and the options are global to the process, so they are put back after
// each test, even one that stopped at a failed assertion.
class GsDownload : public ::testing::Test {
protected:
    void SetUp() override { doubles::fresh(); }
    void TearDown() override {
        unsetenv("PS2_DOWNLOAD_CACHE");
        g_options.record = false;
        g_options.record_file.clear();
        g_options.replay_file.clear();
    }
};

TEST_F(GsDownload, CacheAnswersARepeatOnlyWhenNothingDependsOnIt) {
    struct Case {
        const char *name;
        u32 psm;
        const char *cache;  // PS2_DOWNLOAD_CACHE
        bool record;
        const char *record_file;
        const char *replay_file;
        bool from_cache;
    };
    const Case cases[] = {
        {"cache on", kCt32, nullptr, false, "", "", true},
        {"Z buffer", kZ32, nullptr, false, "", "", false},
        {"PS2_DOWNLOAD_CACHE=0", kCt32, "0", false, "", "", false},
        {"PS2_DOWNLOAD_CACHE=1", kCt32, "1", false, "", "", true},
        {"recording", kCt32, nullptr, true, "", "", false},
        {"recording to a file", kCt32, nullptr, false, "run.txt", "", false},
        {"replaying", kCt32, nullptr, false, "", "run.txt", false},
    };
    Consumer consumer;
    // The pixel formats are left at 0 here; each case puts its own into the source field (bit 24)
    // and the destination field (bit 56).
    const u64 buf = blitbuf(0x400, 2, 0, 0x400, 2, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cache != nullptr)
            setenv("PS2_DOWNLOAD_CACHE", c.cache, 1);
        else
            unsetenv("PS2_DOWNLOAD_CACHE");
        g_options.record = c.record;
        g_options.record_file = c.record_file;
        g_options.replay_file = c.replay_file;
        reset();  // the cache's switch is decided again at the next download

        const u64 b = buf | u64{c.psm} << 24 | u64{c.psm} << 56;
        const std::vector<u8> first = filled(32, 0x10);
        const std::vector<u8> second = filled(32, 0x80);
        // 4 by 2 pixels of 4 bytes are 32 bytes, which is why the uploads are 32 bytes long and
        // the reads take 2 quadwords.
        send_transfer(b, trxpos(3, 5, 3, 5), trxreg(4, 2), 0);
        send_image(first);
        send_transfer(b, trxpos(3, 5, 3, 5), trxreg(4, 2), 1);
        EXPECT_EQ(read(2), first);  // a miss: the GS thread answers

        // The same place now gets other bytes while the download's registers stay identical, so
        // the data tells who answered: bytes from 0x10 up come from the cache, bytes from 0x80 up
        // from GS memory.
        send_transfer(b, trxpos(3, 5, 3, 5), trxreg(4, 2), 0);
        send_image(second);
        send_transfer(b, trxpos(3, 5, 3, 5), trxreg(4, 2), 1);
        if (c.from_cache) {
            // A hit answers without the GS thread, with the previous identical download's data.
            consumer.pause(true);
            EXPECT_EQ(read(2), first);
            consumer.pause(false);
        } else {
            EXPECT_EQ(read(2), second);
        }
        // A hit does not wait for the GS thread, so the second upload may still be queued. It is
        // finished before the next case changes the options.
        drain_render();
    }
}

TEST_F(GsDownload, KeysCountTheBytesReadSinceTrxdir) {
    Consumer consumer;
    const u64 buf = blitbuf(0x400, 2, kCt32, 0x400, 2, kCt32);
    const std::vector<u8> data = filled(128, 0);
    send_transfer(buf, trxpos(0, 0, 0, 0), trxreg(8, 4), 0);
    send_image(data);
    // The rectangle is 8 by 4 pixels of 4 bytes, 128 bytes in all, read in two halves of 4
    // quadwords.
    send_transfer(buf, trxpos(0, 0, 0, 0), trxreg(8, 4), 1);
    EXPECT_EQ(read(4), std::vector<u8>(data.begin(), data.begin() + 64));
    EXPECT_EQ(read(4), std::vector<u8>(data.begin() + 64, data.end()));
    const std::vector<DownloadKey> keys = cached_downloads();
    ASSERT_EQ(keys.size(), 2u);
    // The last two fields are the byte offset since TRXDIR and the quadwords asked for. The halves
    // share all three registers, so only the offsets 0 and 64 keep them apart.
    EXPECT_EQ(keys[0], (DownloadKey{buf, 0, trxreg(8, 4), 0, 4}));
    EXPECT_EQ(keys[1], (DownloadKey{buf, 0, trxreg(8, 4), 64, 4}));
    // A new TRXDIR starts the count again: the same first half, from the cache.
    send_transfer(buf, trxpos(0, 0, 0, 0), trxreg(8, 4), 1);
    // Had the count run on, the offset would be 128, no key would match, and the read would need
    // the paused thread.
    consumer.pause(true);
    EXPECT_EQ(read(4), std::vector<u8>(data.begin(), data.begin() + 64));
    consumer.pause(false);
    drain_render();
}

TEST_F(GsDownload, TheSeventeenthKeyEvictsTheLeastRecentlyUsed) {
    const std::vector<u8> data(16, 1);
    // The keys differ only in their byte offset: 0, 16, 32 and so on up to 256.
    const auto key = [](u32 n) { return DownloadKey{1, 2, 3, 16 * n, 1}; };
    for (u32 n = 0; n < 16; ++n) remember(key(n), data.data(), 16);
    // Storing a known key again moves it instead of adding a second entry. That leaves key 1 as
    // the oldest, so it is the one key 16 pushes out.
    remember(key(0), data.data(), 16);  // used again: now the newest
    remember(key(16), data.data(), 16);
    const std::vector<DownloadKey> keys = cached_downloads();
    ASSERT_EQ(keys.size(), 16u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key(1)), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key(0)), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key(16)), 1);
    // A reset forgets them all.
    reset();
    EXPECT_TRUE(cached_downloads().empty());
}

// ---- The service loop and the picture pacing --------------------------------------------------

class GsService : public ::testing::Test {
protected:
    void SetUp() override { doubles::fresh(); }
};

// Read only where no consumer thread is running, so neither position moves between the two loads.
u64 unread_bytes() { return queue::render().write_pos.load() - queue::render().read_pos.load(); }

// There is no Consumer here: the test thread calls render_pending itself, which makes the return
// values and the bytes left over exact.
TEST_F(GsService, RenderPendingStopsAtItsBudgetAndAfterEachPicture) {
    queue::render().start(queue::kRingBytes);
    for (u32 i = 0; i < 10; ++i) queue::render().post(queue::Type::Vblank, i, 0, nullptr, 0);
    // Even with no time at all, seven messages are handled before the clock is read.
    EXPECT_EQ(render_pending(nullptr, 0.0), 2);
    // Messages 0 to 6 were handled, so the frame is 6, and 7, 8 and 9 remain. A Vblank has no
    // payload and takes just a header.
    EXPECT_EQ(unread_bytes(), 3 * queue::kHeaderBytes);
    EXPECT_EQ(trace::g_frame, 6u);

    const DisplayRegs regs{1, 2, {3, 4}, {5, 6}};
    queue::render().post(queue::Type::Present, 77, 0, &regs, sizeof regs);
    // The message was posted directly, without post_present, yet showing it raises g_presented.
    // Without this count, posted minus presented would fall one short.
    g_posted_presents.fetch_add(1);  // as post_present counts it
    queue::render().post(queue::Type::Vblank, 78, 0, nullptr, 0);
    std::vector<DisplayRegs> shown;
    const u32 presented = g_presented.load();
    const auto keep = [&](const DisplayRegs &r) { shown.push_back(r); };
    // The three leftover Vblanks go first, then the picture ends the call although plenty of
    // budget is left. Vblank 78 therefore waits for the next call, which empties the ring and
    // returns 0.
    EXPECT_EQ(render_pending(keep, 1000.0), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::memcmp(&shown[0], &regs, sizeof regs), 0);
    EXPECT_EQ(present_frame(), 77u);
    EXPECT_EQ(g_presented.load(), presented + 1);
    EXPECT_EQ(unread_bytes(), queue::kHeaderBytes);
    EXPECT_EQ(render_pending(keep, 1000.0), 0);
    EXPECT_EQ(trace::g_frame, 78u);
    // Serving the ring is expected to give the calling thread role 2. Both the role and the ring
    // are put back, as there is no Consumer to do it for later tests.
    EXPECT_EQ(queue::role(), 2);
    queue::role() = 0;
    queue::render().size = 0;
}

TEST_F(GsService, PostPresentKeepsAtMostThreePicturesInFlight) {
    // Declared before the consumer, and so destroyed after it: the callback uses these by
    // reference until the thread is joined.
    std::mutex mutex;
    std::vector<u32> frames;
    u32 most_in_flight = 0;
    // A slow window thread.
    Consumer consumer([&](const DisplayRegs &) {
        const u32 in_flight = g_posted_presents.load() - g_presented.load();
        // Slower than the posting loop, so that pictures pile up and the limit is really reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const std::lock_guard lock(mutex);
        frames.push_back(present_frame());
        most_in_flight = std::max(most_in_flight, in_flight);
    });
    const u32 start = g_posted_presents.load();
    for (u32 f = 1; f <= 12; ++f) {
        doubles::g_frame = f;
        post_present();
        // Three may be in flight while post_present waits, but it returns only once at most two
        // are left.
        EXPECT_LE(g_posted_presents.load() - g_presented.load(), 2u);
    }
    EXPECT_EQ(g_posted_presents.load() - start, 12u);
    drain_render();
    // This lock is declared after the consumer and so released before the consumer's join, which
    // could otherwise wait for a callback that needs the mutex.
    const std::lock_guard lock(mutex);
    EXPECT_EQ(frames, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_LE(most_in_flight, 3u);
    EXPECT_GE(most_in_flight, 1u);
}

TEST_F(GsService, ResetAndDrawingRunOnTheGsThreadAndTheDrainWaitsForThem) {
    Consumer consumer;
    send_transfer(blitbuf(0, 1, kCt32, 0, 1, kCt32), trxpos(0, 0, 0, 0), trxreg(4, 1), 0);
    send_image(filled(16, 1));
    // A sprite.
    send_registers({{kPrim, 6}, {kXyz2, 0}, {kXyz2, 16 * 8 | u64{16 * 8} << 16}});
    drain_render();
    // The upload's first four bytes, 1, 2, 3 and 4, read as one little-endian pixel.
    EXPECT_EQ(read_pixel(kCt32, 0, 1, 0, 0), 0x04030201u);
    EXPECT_EQ(primitives_drawn(), 1u);
    EXPECT_EQ(doubles::g_drawn.size(), 1u);

    reset();
    // Checked before the drain on purpose: the calling thread must see the reset register value at
    // once, while memory and the primitive count are checked only after the GS thread has caught
    // up.
    EXPECT_EQ(read_privileged(0x12001000) & ~u64{1} << 13, 0x551B4000u);
    drain_render();
    EXPECT_EQ(read_pixel(kCt32, 0, 1, 0, 0), 0u);
    EXPECT_EQ(primitives_drawn(), 0u);
    EXPECT_EQ(doubles::count("raster.reset"), 1);
}

// ---- The "gs" chunk ------------------------------------------------------------------------------

class GsState : public ::testing::Test {
protected:
    void SetUp() override { doubles::fresh(); }
};

// Offsets in a written chunk (the "gs" tag first).
constexpr std::size_t kTagBytes = 8;
// Offsets for a version 9 chunk without GPU words. From kPrivilegedEnd on, each builds on the one
// before, so a field added to the chunk moves all that follow it.
constexpr std::size_t kCountAt = kTagBytes + 0x1E4;
constexpr std::size_t kPrivilegedEnd = kTagBytes + sizeof(State) + 19 * 8;
// The 4 bytes right after the privileged registers hold the waiting FINISH interrupts; version 8
// chunks lack them.
constexpr std::size_t kTransferAt = kPrivilegedEnd + 4 + 8 + 1;
constexpr std::size_t kCarriedAt = kTransferAt + 20 + 4;
constexpr std::size_t kScaleAt = kCarriedAt + 8 + kMemoryBytes;
constexpr std::size_t kWordsAt = kScaleAt + 4;
// Without GPU words the chunk ends in two u32 counts, memory words and CLUT words, with nothing
// behind them.
constexpr std::size_t kChunkBytes = kWordsAt + 8;

// A GS in the middle of things: registers, memory, display registers, a 24-bit upload with a byte
// carried, two FINISH interrupts waiting behind the first.
void busy_gs() {
    write(kPrim, 0x13);
    write(kRgbaq, 0x3F800000FF102030ull);
    write(kXyz2, 0x123);
    write_privileged(0x12000000, 0xFF25);
    write_privileged(0x12000070, 3u << 9);
    for (u32 i = 0; i < kMemoryBytes; i += 4096) memory()[i] = static_cast<u8>(i >> 12);
    // A row of 20 pixels at 3 bytes needs 60 bytes, but only 16 arrive: five whole pixels, which
    // leave the transfer at x = 5, and one byte carried over to the next quadword.
    set_blit(blitbuf(0, 1, kCt24, 0, 1, kCt24), trxpos(0, 0, 0, 0), trxreg(20, 1));
    write(kTrxdir, 0);
    const std::vector<u8> bytes = filled(16, 0x40);
    write_image(bytes.data(), 1);
    for (int i = 0; i < 3; ++i) raise_finish();
}

std::vector<u8> save() {
    state::Writer w;
    gs::state(w);
    return w.take();
}

// The bytes are a bare chunk with no file header, so the version is set by hand. It decides
// whether the waiting FINISH count is read.
void load(const std::vector<u8> &bytes, u32 version = 9) {
    state::Reader r(bytes.data(), bytes.size());
    r.version = version;
    gs::state(r);
}

// Writes as many bytes as T has, so the argument's type must match the field's width.
template <class T>
void patch(std::vector<u8> &bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST_F(GsState, ChunkWrittenResetReadAndWrittenAgainIsIdentical) {
    busy_gs();
    const std::vector<u8> first = save();
    ASSERT_EQ(first.size(), kChunkBytes);
    EXPECT_EQ(first[kTransferAt], 1);
    EXPECT_EQ(first[kCarriedAt], 1);
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "through the ring" : "on one thread");
        doubles::fresh();
        EXPECT_EQ(memory()[4096], 0);
        if (threaded) {
            // The consumer lives only in this block: its thread is joined before the plain globals
            // below are read.
            Consumer consumer;
            reset();
            load(first);
            EXPECT_EQ(save(), first);
        } else {
            load(first);
            EXPECT_EQ(save(), first);
        }
        EXPECT_EQ(memory()[4096], 1);
        EXPECT_EQ(g_state.prim, 0x13u);
        EXPECT_EQ(g_carried, 1u);
        EXPECT_EQ(g_transfer.x, 5u);
    }
}

TEST_F(GsState, PendingFinishComesFromVersion9FilesOnly) {
    busy_gs();
    std::vector<u8> nine = save();
    std::vector<u8> eight = nine;
    // Cutting out the waiting FINISH count turns the version 9 chunk into a version 8 one.
    eight.erase(eight.begin() + kPrivilegedEnd, eight.begin() + kPrivilegedEnd + 4);
    struct Case {
        const std::vector<u8> *bytes;
        u32 version;
        bool finish_again;
    };
    for (const Case &c : {Case{&nine, 9, true}, Case{&eight, 8, false}}) {
        doubles::fresh();
        load(*c.bytes, c.version);
        // Acknowledging FINISH brings the next waiting one back at once, if one waits.
        write_privileged(0x12001000, 2);
        EXPECT_EQ((read_privileged(0x12001000) & 2) != 0, c.finish_again) << "version " << c.version;
    }
}

TEST_F(GsState, DamagedChunksAreRefusedAndChangeNothing) {
    const std::vector<u8> good = save();
    struct Case {
        const char *name;
        std::size_t at;
        u32 value;
        bool cut_after;  // the file ends right after the patched word
    };
    // 1048576 words match scale 1, and scale n needs n * n times as many, so twice that number
    // fits no whole scale. In the case past the end the count itself is right, but only four bytes
    // follow it.
    const Case cases[] = {
        {"count -1", kCountAt, 0xFFFFFFFF, false},
        {"count 4", kCountAt, 4, false},
        {"transfer flag 2", kTransferAt, 2, false},
        {"carried 5", kCarriedAt, 5, false},
        {"scale 0", kScaleAt, 0, false},
        {"scale 5", kScaleAt, 5, false},
        {"memory words not scale squared", kWordsAt, 1048576 * 2, false},
        {"memory words past the end", kWordsAt, 1048576, true},
        {"CLUT words 7", kWordsAt + 4, 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        doubles::fresh();
        // A marker the good chunk does not hold. The scale and the word counts come after the
        // memory in the chunk, so a loader that copied memory before checking them would wipe it.
        memory()[100] = 0x5A;
        std::vector<u8> bad = good;
        // The transfer flag is a single byte; a u32 patch would also overwrite the three bytes
        // after it.
        if (c.at == kTransferAt)
            bad[c.at] = static_cast<u8>(c.value);
        else
            patch(bad, c.at, c.value);
        if (c.cut_after) bad.resize(c.at + 4 + 4);
        try {
            load(bad);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("the gs section"), std::string::npos) << e.what();
        }
        EXPECT_EQ(memory()[100], 0x5A);
        EXPECT_EQ(g_state.count, 0);
    }
}

TEST_F(GsState, GpuWordsOfAGpuModeFileAreSkippedWithoutTheGpu) {
    busy_gs();
    std::vector<u8> bytes = save();
    // Drops the two zero counts so that real ones can follow, each with its words: 4 MiB of 0x77
    // and 2048 bytes of 0x66.
    bytes.resize(kWordsAt);
    const auto append_u32 = [&](u32 v) { bytes.insert(bytes.end(), reinterpret_cast<u8 *>(&v), reinterpret_cast<u8 *>(&v) + 4); };
    append_u32(1048576);
    bytes.resize(bytes.size() + 4 * 1048576, 0x77);
    append_u32(512);
    bytes.resize(bytes.size() + 4 * 512, 0x66);
    const std::string after = "next one";
    bytes.insert(bytes.end(), after.begin(), after.end());
    doubles::fresh();
    state::Reader r(bytes.data(), bytes.size());
    r.version = 9;
    gs::state(r);
    // The reader must stop exactly at the next section: one word too many or too few changes what
    // is left of these 8 bytes.
    EXPECT_EQ(r.available(), after.size());
    EXPECT_EQ(memory()[4096], 1);
}

TEST_F(GsState, AnErrorOnTheGsThreadComesBackAndIsClearedByTheNextCall) {
    busy_gs();
    const std::vector<u8> good = save();
    std::vector<u8> bad = good;
    patch(bad, kScaleAt, u32{9});
    doubles::fresh();
    Consumer consumer;
    reset();
    // Two kinds of failure: this chunk holds a scale that is refused, while the cut one below runs
    // out of bytes just before the scale. Both are met on the GS thread but must be thrown in the
    // caller.
    EXPECT_THROW(load(bad), std::runtime_error);
    std::vector<u8> cut(good.begin(), good.begin() + kScaleAt);
    EXPECT_THROW(load(cut), std::runtime_error);
    EXPECT_NO_THROW(load(good));
    // Equal bytes also show that the two failed loads left nothing behind.
    EXPECT_EQ(save(), good);
}

}  // namespace
