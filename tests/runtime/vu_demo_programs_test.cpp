// The demo's microprograms on the real VIF and interpreters: VIF1 uploads the draw and the fill
// program with MPG, double-buffers the draw program's input with BASE, OFFSET, UNPACK and ITOP and
// starts it with MSCAL; each start kicks one GIF packet on path 1, on the emulation thread and
// through the vu ring on the vector-unit thread. The VU0 program runs in both interpreters.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "ps2/vu_trace.hpp"
#include "queue.hpp"
#include "vif.hpp"
#include "vu_code.hpp"
#include "vu_doubles.hpp"
#include "vu_interp_fixture.hpp"
#include "vu_micro.hpp"
#include "vu_thread.hpp"

namespace {

using namespace vutest;
using ps2::Reg128;
using ps2::u64;
using ps2::u8;

// VIF commands.
constexpr u32 kVifNop = 0;
u32 stcycl(u32 cl, u32 wl) { return 0x01000000u | wl << 8 | cl; }
u32 offset(u32 q) { return 0x02000000u | q; }
u32 base(u32 q) { return 0x03000000u | q; }
u32 itop(u32 n) { return 0x04000000u | n; }
u32 mscal(u32 pc) { return 0x14000000u | pc / 8; }
u32 mpg(u32 pc, u32 pairs) { return 0x4A000000u | pairs << 16 | pc / 8; }
// V4-32 at TOPS + q.
u32 unpack_v4_32_at_tops(u32 q, u32 count) { return 0x6C000000u | count << 16 | 0x8000u | q; }

// One triangle's input: the draw program's matrix (by columns: scale 2, translation 2 (1024 + d),
// w 2), the GIF tag and three vertices (colour, position).
struct Triangle {
    u32 dx, dy;
    u32 colour;
};

constexpr u64 kTag =
    3 | 0x8000ull | 1ull << 46 | 0xBull << 47 | 2ull << 60;  // NLOOP 3, EOP, PRIM Gouraud triangle, NREG 2
constexpr u64 kRegs = 0x51;                                  // RGBAQ, XYZ2
const float kPoints[3][2] = {{0, 0}, {8, 0}, {0, 4}};

std::array<u32, 4> lanes(const Reg128 &q) { return {q.w[0], q.w[1], q.w[2], q.w[3]}; }

void push_quad(std::vector<u32> &w, const Reg128 &q) { w.insert(w.end(), q.w, q.w + 4); }

std::vector<u32> chain(const std::vector<Triangle> &triangles) {
    std::vector<u32> w;
    auto upload = [&](u32 entry, const demo_vu::Program &p) {
        // MPG's code starts on a doubleword.
        if (w.size() % 2 == 0) w.push_back(kVifNop);
        w.push_back(mpg(entry, static_cast<u32>(p.size())));
        for (const demo_vu::Pair &pair : p) w.insert(w.end(), {pair.lo, pair.hi});
    };
    upload(DEMO_VU1_DRAW_ENTRY, demo_vu::draw_program());
    upload(DEMO_VU1_FILL_ENTRY, demo_vu::fill_program());
    w.insert(w.end(), {base(DEMO_VU1_BASE), offset(DEMO_VU1_OFFSET), stcycl(4, 4)});
    for (const Triangle &t : triangles) {
        w.push_back(unpack_v4_32_at_tops(0, 5 + 6));
        push_quad(w, quadf(2, 0, 0, 0));
        push_quad(w, quadf(0, 2, 0, 0));
        push_quad(w, quadf(0, 0, 2, 0));
        push_quad(w, quadf(2.0f * static_cast<float>(1024 + t.dx), 2.0f * static_cast<float>(1024 + t.dy), 0, 2));
        push_quad(w, quad(static_cast<u32>(kTag), static_cast<u32>(kTag >> 32), static_cast<u32>(kRegs), 0));
        for (const auto &p : kPoints) {
            push_quad(w, quad(t.colour & 0xFF, t.colour >> 8 & 0xFF, t.colour >> 16 & 0xFF, 0x80));
            push_quad(w, quadf(p[0], p[1], 5, 1));
        }
        w.insert(w.end(), {itop(3), mscal(DEMO_VU1_DRAW_ENTRY)});
    }
    w.push_back(mscal(DEMO_VU1_FILL_ENTRY));
    return w;
}

const std::vector<Triangle> kTriangles = {{10, 20, 0x102030}, {40, 50, 0x405060}, {70, 80, 0x708090}};

// The packets a run kicked: each the tag, then colour and 12.4 position per vertex (z 5, w 1.0 as
// 16); the second one from the other input buffer.
void expect_packets_and_fill() {
    const std::vector<doubles::Packet> sent = doubles::packets();
    ASSERT_EQ(sent.size(), kTriangles.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        const Triangle &t = kTriangles[k];
        EXPECT_EQ(sent[k].path, 1);
        ASSERT_EQ(sent[k].quadwords, 7u);
        std::vector<u32> want;
        push_quad(want, quad(static_cast<u32>(kTag), static_cast<u32>(kTag >> 32), static_cast<u32>(kRegs), 0));
        for (const auto &p : kPoints) {
            push_quad(want, quad(t.colour & 0xFF, t.colour >> 8 & 0xFF, t.colour >> 16 & 0xFF, 0x80));
            push_quad(want, quad((1024 + t.dx + static_cast<u32>(p[0])) * 16,
                                 (1024 + t.dy + static_cast<u32>(p[1])) * 16, 5 * 16, 16));
        }
        std::vector<u32> got(want.size());
        std::memcpy(got.data(), sent[k].bytes.data(), got.size() * 4);
        EXPECT_EQ(got, want);
        // Double-buffered: the packet sits after its own input (until the start after next).
        const u32 top = k % 2 == 0 ? DEMO_VU1_BASE : DEMO_VU1_BASE + DEMO_VU1_OFFSET;
        if (k + 2 >= sent.size())
            EXPECT_EQ(std::memcmp(&mem(1, top + DEMO_VU1_DRAW_OUT), sent[k].bytes.data(), 16 * 7), 0);
    }
    Reg128 v = quadf(2, 2, 2, 3);
    for (u32 k = 0; k < DEMO_VU1_FILL_COUNT; ++k) {
        SCOPED_TRACE(k);
        const u32 n = DEMO_VU1_FILL_COUNT - k;
        for (u32 lane = 0; lane < 4; ++lane) v.w[lane] = f(2 * fl(v.w[lane]));
        EXPECT_EQ(lanes(mem(1, DEMO_VU1_FILL_AT + 2 * k)), lanes(quad(n, n, n, n)));
        EXPECT_EQ(lanes(mem(1, DEMO_VU1_FILL_AT + 2 * k + 1)), lanes(v));
    }
}

TEST(VuInterp, Vif1UploadsUnpacksAndStartsTheDrawProgramWhichKicksItsPacketsOnOneThread) {
    clear_units();
    const std::vector<u32> words = chain(kTriangles);
    ps2::vif::transfer_words(1, words.data(), static_cast<u32>(words.size()));
    expect_packets_and_fill();
    EXPECT_EQ(ps2::vu::g_trace_vu1_pc.load(), DEMO_VU1_FILL_ENTRY);
}

TEST(VuInterp, Vif1StartsTheDrawProgramOnTheVectorUnitThroughTheRings) {
    clear_units();
    ps2::gs::queue::render().start(ps2::gs::queue::kRingBytes);
    ps2::start_vu_thread();
    const std::vector<u32> words = chain(kTriangles);
    ps2::vif::transfer_words(1, words.data(), static_cast<u32>(words.size()));
    std::thread(ps2::run_vu_thread).detach();
    ps2::drain_vu_thread();
    expect_packets_and_fill();
    for (const doubles::Packet &p : doubles::packets()) EXPECT_EQ(p.role, 1);
}

TEST(VuInterp, TheDemosVu0ProgramInBothInterpreters) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        demo_vu::place(ps2::g_vu0_code, DEMO_VU0_CALL_ENTRY, demo_vu::vu0_program());
        ps2::vu::code_changed(0);
        ps2::Vu0Regs &r = *ps2::vu::regs(0);
        r.vf[1] = quadf(1, 2, 4, 8);
        r.vf[2] = quadf(100, 100, 100, 100);  // cleared by the program
        r.vf[5] = quadf(10, -1, 3, 1);        // x beyond +4
        r.vf[6] = quadf(0, 0, 0, 4);
        in.run(0, DEMO_VU0_CALL_ENTRY);
        EXPECT_EQ(lanes(r.vf[2]), lanes(quadf(3, 6, 12, 24)));
        EXPECT_EQ(r.q, f(6));  // 24 / 4
        EXPECT_EQ(lanes(r.vf[3]), lanes(quadf(6, 12, 24, 48)));
        EXPECT_EQ(lanes(r.vf[4]), lanes(quadf(45, 45, 45, 45)));
        EXPECT_EQ(r.clip & 0x3F, 0x01u);  // x > +w
        EXPECT_EQ(r.vi[1], 1u);
    }
}

}  // namespace
