// The VIFs with a recording VU, GS and DMA controller behind the real GIF and rings: every
// command's effect on the executing and the dry-run copy of VIF1, the two copies kept in step on
// random streams (by hand through the vu ring, and through the real vector-unit thread), pieces,
// stalls and their cancel, the unknown-word report and the "vif" section.
#include "vif.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gif.hpp"
#include "gif_doubles.hpp"
#include "ps2/vu.hpp"
#include "queue.hpp"
#include "ring_doubles.hpp"
#include "state.hpp"
#include "vu_thread.hpp"

namespace doubles {
extern std::function<void(int)> g_resume_hook;
}

namespace {

using namespace ps2;
using gs::queue::Type;
using Words = std::vector<u32>;

constexpr u32 kStat = 0x00, kFbrst = 0x10, kErr = 0x20, kMark = 0x30;

// Every register offset that reads something.
const std::vector<u32> &offsets() {
    static const std::vector<u32> all = [] {
        std::vector<u32> v;
        for (u32 o = 0; o < 0x180; o += 0x10)
            if (o != kFbrst) v.push_back(o);
        return v;
    }();
    return all;
}

std::vector<u32> registers(int unit) {
    std::vector<u32> v;
    for (u32 o : offsets()) v.push_back(vif::read(unit, o));
    return v;
}

// The registers as the vector-unit thread's copy holds them.
std::vector<u32> vu_side_registers() {
    gs::queue::role() = 1;
    std::vector<u32> v = registers(1);
    gs::queue::role() = 0;
    return v;
}

// A GIF packet of one IMAGE quadword that carries `n`: DIRECT data that the render log shows.
Words image_direct(u32 n) {
    return {0x50000002, 0x00008001, 0x08000000, 0, 0, n, 0, 0, 0};
}

// A GIF packet that writes SIGNAL through A+D: the scan sees it.
Words signal_direct(u32 value) { return {0x50000002, 0x00008001, 0x10000000, 0xE, 0, value, 0, 0x60, 0}; }

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void clear_all() {
    vif::reset();
    vif::reset_vu_side();
    gif::reset();
    doubles::clear_calls();
    doubles::clear_gs_logs();
    std::memset(g_vu1_mem, 0, sizeof g_vu1_mem);
    std::memset(g_vu1_code, 0, sizeof g_vu1_code);
    std::memset(g_vu0_mem, 0, sizeof g_vu0_mem);
}

// Runs the vector-unit thread's side of every message waiting in the vu ring on this thread.
void drain_by_hand() {
    gs::queue::Ring &ring = gs::queue::vu();
    gs::queue::role() = 1;
    gs::queue::Header h;
    const u8 *payload = nullptr;
    while (ring.peek(h, payload)) {
        if (h.type == static_cast<u32>(Type::Vif1))
            vif::transfer_words(1, reinterpret_cast<const u32 *>(payload), h.arg_a);
        else if (h.type == static_cast<u32>(Type::Vif1Write))
            vif::write(1, h.arg_a, h.arg_b);
        ring.pop(h);
    }
    gs::queue::role() = 0;
}

void feed(int unit, const Words &w) { vif::transfer_words(unit, w.data(), static_cast<u32>(w.size())); }

// What the GS was asked to draw, without the Q resets of each tag.
std::vector<std::string> drawn() {
    std::vector<std::string> out;
    for (const std::string &l : doubles::render_log())
        if (l != "q") out.push_back(l);
    return out;
}

bool logged(const std::string &line) {
    for (const std::string &l : doubles::calls())
        if (l == line) return true;
    return false;
}

u32 mem_word(const u8 *mem, u32 q, u32 lane) {
    u32 v;
    std::memcpy(&v, mem + 16 * q + 4 * lane, 4);
    return v;
}

// Every command's effect, executed (the vector-unit thread's copy) and dry-run (the emulation
// thread's copy): both end with the same registers; only the executing side touches VU1 and
// draws, only the dry run scans and raises interrupts.
TEST(Vif, CommandEffectsOnBothSides) {
    gs::queue::vu().start(gs::queue::kRingBytes);
    struct Case {
        const char *name;
        Words words;
        std::vector<std::pair<u32, u32>> regs;  // offset, value on both sides
        std::vector<std::string> executed;       // calls only the executing side makes
        std::vector<std::string> dry;            // calls only the dry run makes
        std::function<void()> check;             // anything else, after both ran
    };
    const std::vector<Case> cases = {
        {"NOP and FLUSHes", {0x00000000, 0x10000000, 0x11000000, 0x13000000}, {{0x80, 0x13000000}}, {}, {}, {}},
        {"STCYCL", {0x01000204}, {{0x40, 0x204}}, {}, {}, {}},
        {"BASE then OFFSET", {0x03000410, 0x02000420}, {{0xA0, 0x10}, {0xB0, 0x20}, {0xC0, 0x10}}, {}, {}, {}},
        {"ITOP", {0x04000523}, {{0x90, 0x123}}, {}, {}, {}},
        {"STMOD", {0x05000006}, {{0x50, 2}}, {}, {}, {}},
        {"MSKPATH3", {0x06008000}, {}, {}, {}, [] { EXPECT_EQ(gif::read(0x20) & 2, 2u); }},
        {"MARK", {0x07001234}, {{kMark, 0x1234}, {kStat, 0x40}}, {}, {}, {}},
        {"MSCAL turns the double buffer", {0x03000010, 0x02000020, 0x04000005, 0x14000010},
         {{0xE0, 0x10}, {0xD0, 5}, {0xC0, 0x30}, {kStat, 0x80}},
         {"vu.set_tops 10 5", "vu.run 1 80"}, {}, {}},
        {"MSCNT starts at TPC", {0x17000000}, {{kStat, 0x80}}, {"vu.run 1 48"}, {}, {}},
        {"STMASK", {0x20000000, 0xAABBCCDD}, {{0x70, 0xAABBCCDD}}, {}, {}, {}},
        {"STROW", {0x30000000, 1, 2, 3, 4}, {{0x100, 1}, {0x110, 2}, {0x120, 3}, {0x130, 4}}, {}, {}, {}},
        {"STCOL", {0x31000000, 5, 6, 7, 8}, {{0x140, 5}, {0x150, 6}, {0x160, 7}, {0x170, 8}}, {}, {}, {}},
        {"MPG", {0x4A020004, 0x11, 0x12, 0x13, 0x14}, {}, {"vu.code_changed 1"}, {},
         [] {
             u32 w[4];
             std::memcpy(w, g_vu1_code + 32, 16);
             EXPECT_EQ(w[0], 0x11u);
             EXPECT_EQ(w[3], 0x14u);
         }},
        {"DIRECT", signal_direct(0x77), {}, {}, {},
         [] {
             EXPECT_EQ(drawn().size(), 1u);
             EXPECT_EQ(doubles::scan_log(), std::vector<std::string>{"s 60 77"});
         }},
        {"UNPACK V4-32", {0x6C010003, 1, 2, 3, 4}, {{0x60, 0}}, {}, {},
         [] { EXPECT_EQ(mem_word(g_vu1_mem, 3, 3), 4u); }},
        {"UNPACK in STMOD 2 moves ROW on both sides", {0x05000002, 0x60010000, 5}, {{0x100, 5}, {0x130, 5}}, {}, {},
         [] { EXPECT_EQ(mem_word(g_vu1_mem, 0, 0), 5u); }},
        {"interrupt bit", {0x80000000}, {{kStat, 0x0C02}}, {}, {"intc 5"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        vu::regs(1)->tpc = 0x48;
        feed(1, c.words);
        // The dry run alone: VU1 untouched, nothing drawn.
        for (u32 q = 0; q < 8; ++q) EXPECT_EQ(mem_word(g_vu1_mem, q, 0), 0u);
        EXPECT_TRUE(doubles::render_log().empty());
        const std::vector<std::string> dry_calls = doubles::calls();
        doubles::clear_calls();
        drain_by_hand();
        const std::vector<std::string> exec_calls = doubles::calls();
        EXPECT_EQ(registers(1), vu_side_registers());
        for (const auto &[offset, value] : c.regs) EXPECT_EQ(vif::read(1, offset), value) << std::hex << offset;
        for (const std::string &l : c.executed) {
            EXPECT_NE(std::find(exec_calls.begin(), exec_calls.end(), l), exec_calls.end()) << l;
            EXPECT_EQ(std::find(dry_calls.begin(), dry_calls.end(), l), dry_calls.end()) << l;
        }
        for (const std::string &l : c.dry) {
            EXPECT_NE(std::find(dry_calls.begin(), dry_calls.end(), l), dry_calls.end()) << l;
            EXPECT_EQ(std::find(exec_calls.begin(), exec_calls.end(), l), exec_calls.end()) << l;
        }
        if (c.check) c.check();
    }
}

// A DIRECT of 1,000 quadwords in 16-quadword pieces reaches the GIF once, with its last word;
// until then STAT shows words pending.
TEST(Vif, DirectInPiecesRunsOnceAtItsLastWord) {
    clear_all();
    Words stream = {0x50000000 | 1000, 999 | 0x8000, 0x08000000, 0, 0};
    for (u32 i = 0; i < 999 * 4; ++i) stream.push_back(i);
    stream.resize(1 + 4000 + 3, 0);  // NOPs to fill the last quadword
    ASSERT_EQ(stream.size() % 4, 0u);
    for (std::size_t at = 0; at < stream.size(); at += 64) {
        const u32 n = static_cast<u32>(std::min<std::size_t>(64, stream.size() - at));
        const bool last = at + n == stream.size();
        vif::transfer(1, reinterpret_cast<const u8 *>(stream.data() + at), n / 4);
        if (!last) {
            EXPECT_TRUE(doubles::render_log().empty()) << at;
            EXPECT_EQ(vif::read(1, kStat) & 3, 1u) << at;
        }
    }
    EXPECT_EQ(drawn(), std::vector<std::string>{"i 999 00000000"});
    EXPECT_EQ(vif::read(1, kStat) & 3, 0u);
}

TEST(Vif, IdenticalMpgReportsNoCodeChange) {
    clear_all();
    const Words mpg = {0x4A010000, 0xAA, 0xBB};
    feed(1, mpg);
    EXPECT_TRUE(logged("vu.code_changed 1"));
    doubles::clear_calls();
    feed(1, mpg);
    EXPECT_FALSE(logged("vu.code_changed 1"));
    feed(0, {0x4A010000, 0xAA, 0xBC});
    EXPECT_TRUE(logged("vu.code_changed 0"));
}

// The interrupt bit stalls after its command; the channel pauses only once more than 16 (VIF0) or
// 32 (VIF1) words wait; STC runs the waiting words first and then resumes the channel, whose new
// words arrive after them.
TEST(Vif, InterruptStallsAndStcResumesInOrder) {
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        clear_all();
        const u32 fifo = unit == 0 ? 16 : 32;
        Words stream = {0x80000000};
        for (u32 k = 0; k < fifo; ++k) stream.push_back(0x07000000 | k);  // MARKs
        feed(unit, stream);
        EXPECT_EQ(vif::read(unit, kStat) & 0xC03, 0xC02u);
        EXPECT_TRUE(logged(unit == 0 ? "intc 4" : "intc 5"));
        EXPECT_FALSE(vif::stalled(unit));  // exactly the FIFO's worth waits
        feed(unit, {0x07000100});
        EXPECT_TRUE(vif::stalled(unit));
        EXPECT_EQ(vif::read(unit, kMark), 0u);
    }
    // VIF1: the resumed words come after the waiting ones, and the waiting ones are done by then.
    clear_all();
    Words stream = {0x80000000};
    for (u32 k = 1; k <= 5; ++k) stream = cat({stream, image_direct(k)});
    feed(1, stream);
    ASSERT_TRUE(vif::stalled(1));
    u32 stat_at_resume = 0xFFFF;
    doubles::g_resume_hook = [&](int n) {
        stat_at_resume = vif::read(n, kStat);
        feed(n, cat({image_direct(6), image_direct(7)}));
    };
    vif::write(1, kFbrst, 8);
    doubles::g_resume_hook = nullptr;
    EXPECT_EQ(stat_at_resume & 0xC03, 0u);
    std::vector<std::string> expect;
    for (u32 k = 1; k <= 7; ++k) expect.push_back("i 1 " + fmt::format("{:08X}", k));
    EXPECT_EQ(drawn(), expect);
    EXPECT_TRUE(logged("dmac.resume 1"));
}

TEST(Vif, InterruptBitVariants) {
    struct Case {
        const char *name;
        u32 err;
        Words words;
        bool stalls;
        bool raises;
    };
    const Case cases[] = {
        {"MARK raises and sets INT without stalling", 0, {0x87000005, 0x07000006}, false, true},
        {"ERR.MII ignores the bit", 1, {0x80000000, 0x07000006}, false, false},
        {"a command stalls after it ran", 0, {0x81000404, 0x07000006}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        vif::write(1, kErr, c.err);
        feed(1, c.words);
        EXPECT_EQ((vif::read(1, kStat) & 3) == 2, c.stalls);
        EXPECT_EQ((vif::read(1, kStat) & 0x800) != 0, c.raises);
        EXPECT_EQ(logged("intc 5"), c.raises);
        EXPECT_EQ(vif::read(1, kMark), c.stalls ? 0u : 6u);
    }
    // RST clears the stall and what waits, and keeps the settings.
    vif::write(1, kFbrst, 1);
    EXPECT_EQ(vif::read(1, kStat), 0u);
    EXPECT_EQ(vif::read(1, 0x40), 0x404u);
}

TEST(Vif, UnknownWordIsReportedAndSkipped) {
    clear_all();
    testing::internal::CaptureStderr();
    feed(1, {0x01000404, 0x20000000, 7, 0x3F800000, 0x07000009});
    for (int k = 0; k < 5; ++k) feed(1, {0x3F000000});
    vif::stats();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vif::read(1, kMark), 9u);
    EXPECT_NE(err.find("[vif1] lost the stream at word 3: 0x3F800000 is not a command (as a float: 1). The commands "
                       "before it, oldest first:\n"
                       "[vif1]   word 0: 0x01000404 STCYCL, 0 data words\n"
                       "[vif1]   word 1: 0x20000000 STMASK, 1 data words\n"
                       "[vif1]   DMA channel 1 now: CHCR 0x10009001 (last tag id 1) MADR 0x10009011 QWC 268472353 "
                       "TADR 0x10009031; the data may also have come through the direct FIFO port\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[vif1] unknown command 0x3F000000 at word 5\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[vif1] more unknown commands are counted, not printed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[vif1] 6 unknown commands in this run\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[vif1] 01:1 07:1 20:1\n"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    vif::reset();
    feed(0, {0x3F800000});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[vif0]   (none: it is the first command since the reset)\n"),
              std::string::npos);
}

TEST(Vif, DryRunUnpackInStmod2UpdatesRowOnly) {
    clear_all();
    gs::queue::vu().start(gs::queue::kRingBytes);
    feed(1, {0x30000000, 1, 2, 3, 4, 0x05000002, 0x6C010000, 10, 20, 30, 40});
    EXPECT_EQ(vif::read(1, 0x100), 11u);
    EXPECT_EQ(vif::read(1, 0x130), 44u);
    for (u8 b : g_vu1_mem) ASSERT_EQ(b, 0);
    drain_by_hand();
    EXPECT_EQ(vu_side_registers(), registers(1));
    EXPECT_EQ(mem_word(g_vu1_mem, 0, 3), 44u);
}

// A random valid stream of commands and register writes.
struct Stream {
    std::mt19937 rng;
    explicit Stream(u32 seed) : rng(seed) {}
    u32 r(u32 n) { return static_cast<u32>(rng() % n); }

    // One step: either words or a register write (offset, value) through `write`.
    void step(const std::function<void(const Words &)> &words, const std::function<void(u32, u32)> &write) {
        const u32 irq = r(12) == 0 ? 0x80000000u : 0;
        switch (r(16)) {
            case 0: words({irq | 0x01000000 | r(0x10000)}); break;
            case 1: words({irq | 0x02000000 | r(0x10000)}); break;
            case 2: words({irq | 0x03000000 | r(0x10000)}); break;
            case 3: words({irq | 0x04000000 | r(0x10000)}); break;
            case 4: words({irq | 0x05000000 | r(4)}); break;
            case 5: words({irq | 0x07000000 | r(0x10000)}); break;
            case 6: words({irq | (0x14000000 + 0x01000000 * r(2)) | r(0x800)}); break;
            case 7: words({irq | 0x20000000, static_cast<u32>(rng())}); break;
            case 8: words({irq | 0x30000000 | 0x01000000 * r(2), static_cast<u32>(rng()), static_cast<u32>(rng()),
                           static_cast<u32>(rng()), static_cast<u32>(rng())});
                break;
            case 9: {
                const u32 cmd = irq | 0x60000000 | r(0x20) << 24 | (1 + r(20)) << 16 | r(2) << 15 | r(2) << 14 |
                                r(0x400);
                Words w = {cmd};
                words_unpack(cmd, w, words);
                break;
            }
            case 10: {
                Words w = image_direct(static_cast<u32>(rng()));
                w[0] |= irq;
                words(w);
                break;
            }
            case 11: words({irq | 0x4A000000 | (1 + r(4)) << 16 | r(0x800), 1, 2, 3, 4, 5, 6, 7, 8}); break;
            case 12: write(kMark, static_cast<u32>(rng())); break;
            case 13: write(0x100 + 0x10 * r(8), static_cast<u32>(rng())); break;
            case 14: write(kErr, r(4) == 0 ? 1 : 0); break;
            default: write(kFbrst, r(6) == 0 ? 1 : 8); break;
        }
    }

    std::function<u64(u32)> size_of;
    void words_unpack(u32 cmd, Words &w, const std::function<void(const Words &)> &words) {
        const u64 n = size_of(cmd);
        for (u64 i = 0; i < n; ++i) w.push_back(static_cast<u32>(rng()));
        // Deliver in two pieces, so that incomplete commands wait too.
        const std::size_t half = w.size() / 2;
        words(Words(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half)));
        words(Words(w.begin() + static_cast<std::ptrdiff_t>(half), w.end()));
    }
};

u64 unpack_size(u32 cmd);

TEST(Vif, TwinRecordsStayInStep) {
    gs::queue::vu().start(gs::queue::kRingBytes);
    for (u32 seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        clear_all();
        Stream s(seed);
        s.size_of = unpack_size;
        for (int k = 0; k < 200; ++k) {
            s.step([](const Words &w) { feed(1, w); }, [](u32 o, u32 v) { vif::write(1, o, v); });
            drain_by_hand();
            ASSERT_EQ(registers(1), vu_side_registers()) << "after step " << k;
            ASSERT_EQ(vif::stalled(1), [] {
                gs::queue::role() = 1;
                const bool b = vif::stalled(1);
                gs::queue::role() = 0;
                return b;
            }());
        }
    }
}

// The same through the real vector-unit thread: after a drain its copy equals the emulation
// thread's.
TEST(Vif, ThreadedTwinMatchesAfterDrain) {
    clear_all();
    start_vu_thread();
    std::thread(run_vu_thread).detach();
    Stream s(99);
    s.size_of = unpack_size;
    for (int round = 0; round < 10; ++round) {
        for (int k = 0; k < 100; ++k)
            s.step([](const Words &w) { feed(1, w); }, [](u32 o, u32 v) { vif::write(1, o, v); });
        drain_vu_thread();
        ASSERT_EQ(registers(1), vu_side_registers()) << round;
    }
}

// The "vif" section: written, read and written again gives the same bytes; a damaged record
// is refused.
TEST(Vif, StateRoundTripAndDamagedRecords) {
    clear_all();
    gs::queue::vu().start(gs::queue::kRingBytes);
    feed(0, {0x01000404, 0x30000000, 1, 2, 3, 4, 0x80000000, 0x07000001, 0x6C010000});
    feed(1, {0x03000010, 0x02000020, 0x14000000, 0x50000001, 1});
    drain_by_hand();  // as a save does: both VIF1 copies stand at the same word
    state::Writer w1;
    vif::state(w1);
    const std::vector<u8> first = w1.buffer();
    vif::reset();
    state::Reader r(first.data(), first.size());
    vif::state(r);
    EXPECT_EQ(r.available(), 0u);
    state::Writer w2;
    vif::state(w2);
    EXPECT_EQ(w2.buffer(), first);
    EXPECT_EQ(vif::read(0, 0x40), 0x404u);
    EXPECT_EQ(vif::read(1, 0xC0), 0x30u);
    EXPECT_EQ(vif::read(1, kStat) & 3, 1u);
    EXPECT_EQ(vu_side_registers(), registers(1));

    // Record 0 starts after the 8-byte tag: 14 words, ROW, COL, then dbf, stalled and the count.
    const std::size_t dbf = 8 + 14 * 4 + 32, count = dbf + 2;
    struct Damage {
        const char *name;
        std::size_t at;
        std::vector<u8> bytes;
    };
    const Damage damages[] = {
        {"count beyond the stream", count, {0x00, 0x01, 0x00, 0x00}},
        {"count beyond any record", count, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"dbf of 2", dbf, {2}},
        {"stalled of 7", dbf + 1, {7}},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<u8> bad = first;
        std::memcpy(bad.data() + d.at, d.bytes.data(), d.bytes.size());
        state::Reader rb(bad.data(), bad.size());
        EXPECT_THROW(vif::state(rb), std::runtime_error);
        EXPECT_EQ(vif::read(0, 0x40), 0x404u);  // a refused load changes nothing
    }
}

}  // namespace

#include "vif_unpack.hpp"

namespace {
// The record's size rule for UNPACK under the emulation thread's CYCLE.
u64 unpack_size(u32 cmd) { return vif::unpack_words(cmd, vif::read(1, 0x40)); }
}  // namespace
