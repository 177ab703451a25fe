// The upper instructions: every standard funct and special index with results worked out by hand,
// run as one-pair programs in both interpreters, and the orders, conversions and flags that the
// interpreters must get right on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vu_interp_fixture.hpp"
#include "vu_micro.hpp"

namespace {

using namespace vutest;
using namespace vu_encode;
using ps2::Reg128;
using ps2::Vu0Regs;

constexpr int kAcc = 32;
constexpr u32 kUnchanged = 0x5A5A;  // MAC before every row: rows without flags leave it

// vf1 = (1, 2, 3, 4) is fs, vf2 = (5, 6, 7, 8) ft (bc y: 6), ACC = (10, 20, 30, 40), Q = 2, I = 3,
// vf3 = (-9, -9, -9, -9) the destination; vf4 holds fixed-point or sign patterns for the special forms.
void set_operands(Vu0Regs &r) {
    r.vf[1] = quadf(1, 2, 3, 4);
    r.vf[2] = quadf(5, 6, 7, 8);
    r.vf[3] = quadf(-9, -9, -9, -9);
    r.vf[4] = quad(3, 0x18, 0x1000, 0x8000);
    r.vf[6] = quadf(1.5f, 1.5f, 1.5f, -1.0f);
    r.vf[7] = quadf(-1, 2, -3, 0);
    r.acc = quadf(10, 20, 30, 40);
    r.q = f(2);
    r.i = f(3);
    r.mac = kUnchanged;
    r.status = 0;
}

struct Row {
    const char *name;
    u32 hi;
    int dest;      // register checked (32 ACC)
    Reg128 value;  // its expected value
    u32 mac;       // expected MAC (kUnchanged: none set)
};

// Puts a MAC reader where no program reaches, so the fast interpreter keeps the flags too.
void with_flag_reader() { load(1, 0x3000, {{fsand(1, 0), kUpperNop}}); }

void run_rows(const std::vector<Row> &rows) {
    for (const Interpreter &in : kInterpreters) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + " in the " + in.name + " interpreter");
            clear_units();
            Vu0Regs &r = *ps2::vu::regs(1);
            set_operands(r);
            with_flag_reader();
            load_one(1, 0, kLowerNop, row.hi);
            in.run(1, 0);
            const Reg128 &got = row.dest == kAcc ? r.acc : r.vf[row.dest];
            for (int i = 0; i < 4; ++i) EXPECT_EQ(got.w[i], row.value.w[i]) << "lane " << i << ": " << fl(got.w[i]);
            EXPECT_EQ(r.mac, row.mac);
        }
    }
}

TEST(VuUpper, EveryStandardFunction) {
    const u32 all = kXyzw;
    const std::vector<Row> rows = {
        {"ADDy", addbc(all, 3, 1, 2, 1), 3, quadf(7, 8, 9, 10), 0},
        {"SUBy", subbc(all, 3, 1, 2, 1), 3, quadf(-5, -4, -3, -2), 0xF0},
        {"MADDy", maddbc(all, 3, 1, 2, 1), 3, quadf(16, 32, 48, 64), 0},
        {"MSUBy", msubbc(all, 3, 1, 2, 1), 3, quadf(4, 8, 12, 16), 0},
        {"MAXy", maxbc(all, 3, 1, 2, 1), 3, quadf(6, 6, 6, 6), kUnchanged},
        {"MINIy", minibc(all, 3, 1, 2, 1), 3, quadf(1, 2, 3, 4), kUnchanged},
        {"MULy", mulbc(all, 3, 1, 2, 1), 3, quadf(6, 12, 18, 24), 0},
        {"MULw", mulbc(kX, 3, 1, 2, 3), 3, quadf(8, -9, -9, -9), 0},
        {"MULq", mulq(all, 3, 1), 3, quadf(2, 4, 6, 8), 0},
        {"MAXi", maxi(all, 3, 1), 3, quadf(3, 3, 3, 4), kUnchanged},
        {"MULi", muli(all, 3, 1), 3, quadf(3, 6, 9, 12), 0},
        {"MINIi", minii(all, 3, 1), 3, quadf(1, 2, 3, 3), kUnchanged},
        {"ADDq", addq(all, 3, 1), 3, quadf(3, 4, 5, 6), 0},
        {"MADDq", maddq(all, 3, 1), 3, quadf(12, 24, 36, 48), 0},
        {"ADDi", addi(all, 3, 1), 3, quadf(4, 5, 6, 7), 0},
        {"MADDi", maddi(all, 3, 1), 3, quadf(13, 26, 39, 52), 0},
        {"SUBq", subq(all, 3, 1), 3, quadf(-1, 0, 1, 2), 0x84},
        {"MSUBq", msubq(all, 3, 1), 3, quadf(8, 16, 24, 32), 0},
        {"SUBi", subi(all, 3, 1), 3, quadf(-2, -1, 0, 1), 0xC2},
        {"MSUBi", msubi(all, 3, 1), 3, quadf(7, 14, 21, 28), 0},
        {"ADD", add(all, 3, 1, 2), 3, quadf(6, 8, 10, 12), 0},
        {"MADD", madd(all, 3, 1, 2), 3, quadf(15, 32, 51, 72), 0},
        {"MUL", mul(all, 3, 1, 2), 3, quadf(5, 12, 21, 32), 0},
        {"MAX", max_op(all, 3, 1, 2), 3, quadf(5, 6, 7, 8), kUnchanged},
        {"SUB", sub(all, 3, 1, 2), 3, quadf(-4, -4, -4, -4), 0xF0},
        {"MSUB", msub(all, 3, 1, 2), 3, quadf(5, 8, 9, 8), 0},
        {"OPMSUB writes x, y, z", opmsub(all, 3, 1, 2), 3, quadf(-4, 5, 24, -9), 0x80},
        {"MINI", mini_op(all, 3, 1, 2), 3, quadf(1, 2, 3, 4), kUnchanged},
        {"ADD.yw keeps x and z", add(kY | kW, 3, 1, 2), 3, quadf(-9, 8, -9, 12), 0},
        {"ADD with fd 0 sets the flags only", sub(all, 0, 1, 2), 0, quadf(0, 0, 0, 1), 0xF0},
    };
    run_rows(rows);
}

TEST(VuUpper, EverySpecialIndex) {
    const u32 all = kXyzw;
    const std::vector<Row> rows = {
        {"ADDAy", addabc(all, 1, 2, 1), kAcc, quadf(7, 8, 9, 10), 0},
        {"SUBAw", subabc(all, 1, 2, 3), kAcc, quadf(-7, -6, -5, -4), 0xF0},
        {"MADDAx", maddabc(all, 1, 2, 0), kAcc, quadf(15, 30, 45, 60), 0},
        {"MSUBAz", msubabc(all, 1, 2, 2), kAcc, quadf(3, 6, 9, 12), 0},
        {"ITOF0", itof(0, all, 3, 4), 3, quadf(3, 24, 4096, 32768), kUnchanged},
        {"ITOF4", itof(1, all, 3, 4), 3, quadf(0.1875f, 1.5f, 256, 2048), kUnchanged},
        {"ITOF12", itof(2, kZ, 3, 4), 3, quadf(-9, -9, 1, -9), kUnchanged},
        {"ITOF15 of 0x8000 is 1.0", itof(3, kW, 3, 4), 3, quadf(-9, -9, -9, 1), kUnchanged},
        {"FTOI0", ftoi(0, all, 3, 6), 3, quad(1, 1, 1, 0xFFFFFFFF), kUnchanged},
        {"FTOI4 of 1.5 is 24", ftoi(1, all, 3, 6), 3, quad(24, 24, 24, 0xFFFFFFF0), kUnchanged},
        {"FTOI12", ftoi(2, kX, 3, 6), 3, quad(6144, f(-9), f(-9), f(-9)), kUnchanged},
        {"FTOI15", ftoi(3, kW, 3, 6), 3, quad(f(-9), f(-9), f(-9), 0xFFFF8000), kUnchanged},
        {"MULAy", mulabc(all, 1, 2, 1), kAcc, quadf(6, 12, 18, 24), 0},
        {"MULAq", mulaq(all, 1), kAcc, quadf(2, 4, 6, 8), 0},
        {"ABS", abs_op(kX | kZ, 3, 7), 3, quadf(1, -9, 3, -9), kUnchanged},
        {"MULAi", mulai(all, 1), kAcc, quadf(3, 6, 9, 12), 0},
        {"ADDAq", addaq(all, 1), kAcc, quadf(3, 4, 5, 6), 0},
        {"MADDAq", maddaq(all, 1), kAcc, quadf(12, 24, 36, 48), 0},
        {"ADDAi", addai(all, 1), kAcc, quadf(4, 5, 6, 7), 0},
        {"MADDAi", maddai(all, 1), kAcc, quadf(13, 26, 39, 52), 0},
        {"SUBAq", subaq(all, 1), kAcc, quadf(-1, 0, 1, 2), 0x84},
        {"MSUBAq", msubaq(all, 1), kAcc, quadf(8, 16, 24, 32), 0},
        {"SUBAi", subai(all, 1), kAcc, quadf(-2, -1, 0, 1), 0xC2},
        {"MSUBAi", msubai(all, 1), kAcc, quadf(7, 14, 21, 28), 0},
        {"ADDA", adda(all, 1, 2), kAcc, quadf(6, 8, 10, 12), 0},
        {"MADDA", madda(all, 1, 2), kAcc, quadf(15, 32, 51, 72), 0},
        {"MULA", mula(all, 1, 2), kAcc, quadf(5, 12, 21, 32), 0},
        {"SUBA", suba(all, 1, 2), kAcc, quadf(-4, -4, -4, -4), 0xF0},
        {"MSUBA", msuba(all, 1, 2), kAcc, quadf(5, 8, 9, 8), 0},
        {"OPMULA writes x, y, z", opmula(all, 1, 2), kAcc, quadf(14, 15, 6, 40), 0},
    };
    run_rows(rows);
}

TEST(VuUpper, EncodingsWithoutAnOperationChangeNothing) {
    std::vector<u32> codes;
    for (u32 funct = 0x30; funct <= 0x3B; ++funct) codes.push_back(upper(funct, kXyzw, 3, 1, 2));
    codes.push_back(upper_special(0x2B, kXyzw, 1, 2));
    for (u32 index = 0x2F; index <= 0x7F; ++index) codes.push_back(upper_special(index, kXyzw, 1, 3));
    for (const Interpreter &in : kInterpreters) {
        for (const u32 hi : codes) {
            SCOPED_TRACE(std::string(in.name) + " upper " + std::to_string(hi));
            clear_units();
            Vu0Regs &r = *ps2::vu::regs(1);
            set_operands(r);
            with_flag_reader();
            const Vu0Regs before = r;
            load_one(1, 0, kLowerNop, hi);
            in.run(1, 0);
            EXPECT_EQ(std::memcmp(r.vf, before.vf, sizeof r.vf), 0);
            EXPECT_EQ(std::memcmp(&r.acc, &before.acc, 16), 0);
            EXPECT_EQ(r.mac, kUnchanged);
            EXPECT_EQ(r.clip, before.clip);
        }
    }
}

// Lane x of vf3 after the upper instruction hi on vf1 = (s, 0, 0, 0), vf2 = (t, 0, 0, 0) and I = t.
u32 lane_x(const Interpreter &in, u32 hi, u32 s, u32 t) {
    clear_units();
    Vu0Regs &r = *ps2::vu::regs(1);
    r.vf[1] = quad(s, 0, 0, 0);
    r.vf[2] = quad(t, 0, 0, 0);
    r.i = t;
    load_one(1, 0, kLowerNop, hi);
    in.run(1, 0);
    return r.vf[3].w[0];
}

// The interpreters order MAX and MINI by sign and magnitude with -0 below +0; macro mode and
// compiled programs treat the zeros as equal and keep fs.
TEST(VuUpper, MaxAndMiniOrderSignedNumbersWithNegativeZeroBelowPositiveZero) {
    struct Case {
        const char *name;
        u32 hi;
        u32 s, t, want;
    };
    const u32 pz = 0, nz = 0x80000000;
    const Case cases[] = {
        {"MAX(-0, +0)", max_op(kX, 3, 1, 2), nz, pz, pz},
        {"MAX(+0, -0)", max_op(kX, 3, 1, 2), pz, nz, pz},
        {"MINI(+0, -0)", mini_op(kX, 3, 1, 2), pz, nz, nz},
        {"MAX(-1, -2)", max_op(kX, 3, 1, 2), f(-1), f(-2), f(-1)},
        {"MINI(-1, -2)", mini_op(kX, 3, 1, 2), f(-1), f(-2), f(-2)},
        {"MAX of denormals by their bits", max_op(kX, 3, 1, 2), 1, 2, 2},
        {"MINIi(-0, +0)", minii(kX, 3, 1), nz, pz, nz},
        {"MAXx(1, -3)", maxbc(kX, 3, 1, 2, 0), f(1), f(-3), f(1)},
    };
    for (const Interpreter &in : kInterpreters) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in the " + in.name + " interpreter");
            EXPECT_EQ(lane_x(in, c.hi, c.s, c.t), c.want);
        }
    }
    // Macro mode keeps its own order: the zeros tie and fs stays.
    EXPECT_EQ(ps2::fp::vu_max(nz, pz), nz);
    EXPECT_EQ(ps2::fp::vu_min(pz, nz), pz);
}

// Where the models round differently each interpreter gives its own: the fast one rounds to
// nearest as the host does, the reference one truncates; both fix exponent 255 inputs.
TEST(VuUpper, EachInterpreterComputesInItsOwnModel) {
    struct Case {
        const char *name;
        u32 hi;
        u32 s, t;
        u32 fast, reference;
    };
    const Case cases[] = {
        // 1 + 2^-23 plus 0.75 ulp: nearest rounds up, the console truncates.
        {"ADD", add(kX, 3, 1, 2), 0x3F800001, 0x33C00000, 0x3F800002, 0x3F800001},
        // (1 + 2^-23)^2 = 1 + 2^-22 + 2^-46.
        {"MUL", mul(kX, 3, 1, 2), 0x3F800001, 0x3F800001, 0x3F800002, 0x3F800002},
        {"ADD of the largest magnitudes", add(kX, 3, 1, 2), 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7FFFFFFF},
    };
    for (const Interpreter &in : kInterpreters) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in the " + in.name + " interpreter");
            EXPECT_EQ(lane_x(in, c.hi, c.s, c.t), in.fast ? c.fast : c.reference);
        }
    }
}

TEST(VuUpper, ClipShiftsInJudgementsOfXyzAgainstW) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        r.vf[1] = quadf(3, -3, 1, 0);
        r.vf[2] = quadf(0, 0, 0, -2);  // |w| = 2
        r.clip = 0xFC0001;
        load_one(1, 0, kLowerNop, clip_op(1, 2));
        in.run(1, 0);
        // x above (bit 0), y below (bit 3), z inside; the old word moves up six bits.
        EXPECT_EQ(r.clip, ((0xFC0001u << 6) | 0x9u) & 0xFFFFFF);
    }
}

// The direct interfaces: the reference `upper` and `set_flags`.
TEST(VuUpper, UpperAndSetFlagsDirectly) {
    Vu0Regs r{};
    set_operands(r);
    const ps2::vu::UpperOut out = ps2::vu::upper(r, add(kXyzw, 0, 1, 2));
    EXPECT_EQ(out.dest, 0);
    EXPECT_TRUE(out.flags);
    EXPECT_EQ(out.value.w[3], f(12));
    const ps2::vu::UpperOut clip = ps2::vu::upper(r, clip_op(1, 2));
    EXPECT_TRUE(clip.clip);
    EXPECT_EQ(clip.dest, -1);

    // Zero, sign and overflow bits per lane (x in bit 3), lanes outside dest ignored; the status
    // keeps bits 4, 5, 10, 11 and adds the sticky copies.
    r.status = 0xC30;
    ps2::vu::set_flags(r, quad(0, 0x80000001, 0xFFFFFFFF, 0x80000000), kX | kY | kZ);
    EXPECT_EQ(r.mac, 0x2000u | 0x0060u | 0x0008u | 0x0004u);  // y: sign and zero (exponent 0)
    EXPECT_EQ(r.status, 0xC30u | 0x1u | 0x2u | 0x8u | 0x40u | 0x80u | 0x200u);
}

}  // namespace
