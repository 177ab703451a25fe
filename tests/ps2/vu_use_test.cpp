// What each instruction pair reads and writes (vf_use), and the small lower-word tests the timing
// model rests on: divide latency, WAITQ, Q reads and the branch-delay exemption.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::u16;
using ps2::vu::vf_use;
using ps2::vu::VfUse;
using Lanes = std::vector<unsigned>;

// Cuts the list off at the count, so a comparison with the result checks the number of lanes,
// their values and their order together. Entries past n are never looked at.
Lanes lanes(const ps2::u8 *list, unsigned n) { return Lanes(list, list + n); }
// The lanes of register r in a dest-style mask (x = bit 3), x first.
Lanes of(unsigned r, unsigned mask) {
    // A lane's number is register x 4 + lane, with x as 0 and w as 3. For register 5 and .xzw
    // (0b1011) the result is {20, 22, 23}.
    Lanes out;
    // The shift starts at bit 3, so lanes come out in ascending order. The expected lists depend
    // on that, because vectors compare element by element.
    for (unsigned lane = 0; lane < 4; ++lane)
        if (mask & (8u >> lane)) out.push_back(r * 4 + lane);
    return out;
}
// Joins two lane lists without sorting or dropping duplicates, so the order of the operands in a
// table row is the order vf_use must report: fs first, then ft.
Lanes operator+(Lanes a, const Lanes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixes the lane numbering with literal values, without the helper that builds the expected lists
// in the tables below, so a mistake in that helper can't hide here.
TEST(VuUse, AddXyzListsItsLanesAndSkipsVf0) {
    // ADD.xyz vf3, vf1, vf2
    const VfUse u = vf_use(kLowerNop, add(kX | kY | kZ, 3, 1, 2));
    // vf1 gives 4 to 6 and vf2 gives 8 to 10; the w lanes 7 and 11 are absent because dest leaves
    // w out.
    EXPECT_EQ(lanes(u.lanes_read, u.nr), (Lanes{4, 5, 6, 8, 9, 10}));
    EXPECT_EQ(lanes(u.lanes_written, u.nw), (Lanes{12, 13, 14}));
    EXPECT_EQ(u.vi_reads, 0);
    EXPECT_EQ(u.q_wait, 0);
    // With vf0 as fs its lanes 0 to 2 are left out altogether, and the list closes up to vf2's
    // lanes alone.
    const VfUse zero = vf_use(kLowerNop, add(kX | kY | kZ, 3, 0, 2));
    EXPECT_EQ(lanes(zero.lanes_read, zero.nr), (Lanes{8, 9, 10}));
    // The same rule on the writing side: even a full .xyzw dest yields no written lanes when the
    // destination is vf0.
    const VfUse to_vf0 = vf_use(kLowerNop, add(kXyzw, 0, 1, 2));
    EXPECT_EQ(to_vf0.nw, 0);
}

// Three different registers make a mixed-up field visible: fs lanes start at 20, ft at 24, fd at
// 28. The special forms have no fd argument, and those that write a VF register (ITOF, FTOI, ABS)
// write ft.
TEST(VuUse, EveryUpperForm) {
    // fs = 5, ft = 6, fd = 7 throughout; dest .xzw (0b1011).
    constexpr u32 d = kX | kZ | kW;
    const Lanes fs = of(5, d), ft = of(6, d), fd = of(7, d);
    struct Case {
        const char *name;
        u32 hi;
        Lanes read, written;
    };
    // In the bc rows the low two bits of the code pick the one lane of ft: 0x01 gives y, 0x0F w,
    // 0x16 z, 0x18 x. That lane is read even when dest lacks it, as y is here. Mask 14 is xyz, so
    // the outer product rows must not list w. Forms that write the accumulator expect an empty
    // written list, since only VF lanes are tracked.
    const Case cases[] = {
        {"ADDbc.y", upper(0x01, d, 7, 5, 6), fs + of(6, kY), fd},
        {"MSUBbc.w", upper(0x0F, d, 7, 5, 6), fs + of(6, kW), fd},
        {"MINIbc.z", upper(0x16, d, 7, 5, 6), fs + of(6, kZ), fd},
        {"MULbc.x", upper(0x18, d, 7, 5, 6), fs + of(6, kX), fd},
        {"MULq", upper(0x1C, d, 7, 5, 6), fs, fd},
        {"MAXi", upper(0x1D, d, 7, 5, 6), fs, fd},
        {"MSUBi", upper(0x27, d, 7, 5, 6), fs, fd},
        {"ADD", upper(0x28, d, 7, 5, 6), fs + ft, fd},
        {"MINI", upper(0x2F, d, 7, 5, 6), fs + ft, fd},
        {"OPMSUB", upper(0x2E, kXyzw, 7, 5, 6), of(5, 14) + of(6, 14), of(7, 14)},
        {"code 0x30 (no operation)", upper(0x30, d, 7, 5, 6), fs + ft, fd},
        {"code 0x3B (no operation)", upper(0x3B, d, 7, 5, 6), fs + ft, fd},
        {"ADDAbc.x", upper_special(0x00, d, 5, 6), fs + of(6, kX), {}},
        {"MSUBAbc.w", upper_special(0x0F, d, 5, 6), fs + of(6, kW), {}},
        {"ITOF0", upper_special(0x10, d, 5, 6), fs, ft},
        {"FTOI15", upper_special(0x17, d, 5, 6), fs, ft},
        {"MULAbc.z", upper_special(0x1A, d, 5, 6), fs + of(6, kZ), {}},
        {"MULAq", upper_special(0x1C, d, 5, 6), fs, {}},
        {"ABS", upper_special(0x1D, d, 5, 6), fs, ft},
        {"MULAi", upper_special(0x1E, d, 5, 6), fs, {}},
        {"CLIP", upper_special(0x1F, kXyzw, 5, 6), of(5, 14) + of(6, kW), {}},
        {"MSUBAi", upper_special(0x27, d, 5, 6), fs, {}},
        {"ADDA", upper_special(0x28, d, 5, 6), fs + ft, {}},
        {"MSUBA", upper_special(0x2D, d, 5, 6), fs + ft, {}},
        {"OPMULA", upper_special(0x2E, kXyzw, 5, 6), of(5, 14) + of(6, 14), {}},
        {"NOP", kUpperNop, {}, {}},
        {"index 0x30", upper_special(0x30, d, 5, 6), {}, {}},
        {"index 0x7F", upper_special(0x7F, d, 5, 6), {}, {}},
    };
    for (const Case &c : cases) {
        const VfUse u = vf_use(kLowerNop, c.hi);
        EXPECT_EQ(lanes(u.lanes_read, u.nr), c.read) << c.name;
        EXPECT_EQ(lanes(u.lanes_written, u.nw), c.written) << c.name;
        // The table includes MULq and MULAq, so this also holds that reading Q is not the same as
        // waiting for it.
        EXPECT_EQ(u.q_wait, 0) << c.name;
    }
}

// Register numbers 5 and 6 serve both files, so a VF field wrongly reported as a VI field, or the
// reverse, shows up in the other column.
TEST(VuUse, EveryLowerForm) {
    // VF fields: ft 5, fs 6; VI fields: it 5, is 6 (the same bits). dest .xy, or lanes fsf = z,
    // ftf = y for the one-lane forms.
    constexpr u32 d = kX | kY;
    // The two lane selectors share the four dest bits, ftf in the upper pair and fsf in the lower:
    // 1 x 4 + 2 = 6. That is why the value is passed where other forms take dest.
    const u32 lanes_zy = (1u << 2) | 2u;  // ftf = 1 (y), fsf = 2 (z)
    // vi_reads is a mask with one bit per integer register, so reading both fields gives 64 + 32 =
    // 96.
    const u16 is = 1u << 6, it = 1u << 5;
    struct Case {
        const char *name;
        u32 lo;
        Lanes read, written;
        u16 vi_reads;
        // Rows that stop after vi_reads expect zero in these three. Unlike vi_reads, vi_load is a
        // plain register number, with 0 for no load; q_set is a latency in cycles.
        unsigned vi_load = 0, q_set = 0, q_wait = 0;
    };
    // Stores take their address register from it and loads from is, hence the swapped arguments of
    // SQ. MR32.x reads y, the lane after the one it writes. The EFU rows list all four lanes of fs
    // whatever the selector says. A divide both waits for the unit and sets a result: with q_set
    // 7, a WAITQ in the next pair stalls 7 - 1 = 6 cycles.
    const Case cases[] = {
        {"LQ", lq(d, 5, 6, 1), {}, of(5, d), is},
        {"SQ", sq(d, 6, 5, 1), of(6, d), {}, it},
        {"ILW", ilw(d, 5, 6, 1), {}, {}, is, 5},
        {"ISW", major(0x05, 5, 6, 1), {}, {}, static_cast<u16>(is | it)},
        {"IADDIU", iaddiu(5, 6, 3), {}, {}, is},
        {"ISUBIU", major(0x09, 5, 6, 3), {}, {}, is},
        {"FCEQ", major(0x10, 5, 6, 3), {}, {}, 0},
        {"FSSET", fsset(0xFC0), {}, {}, 0},
        {"FMEQ", major(0x18, 5, 6, 0), {}, {}, is},
        {"FMAND", fmand(5, 6), {}, {}, is},
        {"FMOR", major(0x1B, 5, 6, 0), {}, {}, is},
        {"FCGET", major(0x1C, 5, 6, 0), {}, {}, 0},
        {"B", b(3), {}, {}, 0},
        {"BAL", bal(5, 3), {}, {}, 0},
        {"JR", jr(6), {}, {}, is},
        {"JALR", jalr(5, 6), {}, {}, is},
        {"IBEQ", ibeq(5, 6, 1), {}, {}, static_cast<u16>(is | it)},
        {"IBNE", ibne(5, 6, 1), {}, {}, static_cast<u16>(is | it)},
        {"IBLTZ", ibltz(6, 1), {}, {}, is},
        {"IBGTZ", major(0x2D, 0, 6, 1), {}, {}, is},
        {"IBLEZ", major(0x2E, 0, 6, 1), {}, {}, is},
        {"IBGEZ", ibgez(6, 1), {}, {}, is},
        {"IADD", 0x80000000u | 5u << 16 | 6u << 11 | 7u << 6 | 0x30, {}, {}, static_cast<u16>(is | it)},
        {"ISUB", 0x80000000u | 5u << 16 | 6u << 11 | 7u << 6 | 0x31, {}, {}, static_cast<u16>(is | it)},
        {"IADDI", iaddi(5, 6, 1), {}, {}, is},
        {"IAND", 0x80000000u | 5u << 16 | 6u << 11 | 7u << 6 | 0x34, {}, {}, static_cast<u16>(is | it)},
        {"IOR", 0x80000000u | 5u << 16 | 6u << 11 | 7u << 6 | 0x35, {}, {}, static_cast<u16>(is | it)},
        {"MOVE", move(d, 5, 6), of(6, d), of(5, d), 0},
        {"MR32.x", mr32(kX, 5, 6), of(6, kY), of(5, kX), 0},
        {"MR32.xyzw", mr32(kXyzw, 5, 6), of(6, kXyzw), of(5, kXyzw), 0},
        {"LQI", lower_special(0x34, d, 5, 6), {}, of(5, d), is},
        {"SQI", lower_special(0x35, d, 5, 6), of(6, d), {}, it},
        {"LQD", lower_special(0x36, d, 5, 6), {}, of(5, d), is},
        {"SQD", lower_special(0x37, d, 5, 6), of(6, d), {}, it},
        {"DIV", div(6, 2, 5, 1), of(6, kZ) + of(5, kY), {}, 0, 0, 7, 1},
        {"SQRT", sqrt(5, 1), of(5, kY), {}, 0, 0, 7, 1},
        {"RSQRT", rsqrt(6, 2, 5, 1), of(6, kZ) + of(5, kY), {}, 0, 0, 13, 1},
        {"WAITQ", kWaitq, {}, {}, 0, 0, 0, 1},
        {"MTIR", lower_special(0x3C, lanes_zy, 5, 6), of(6, kZ), {}, 0},
        {"MFIR", lower_special(0x3D, d, 5, 6), {}, of(5, d), is},
        {"ILWR", ilwr(d, 5, 6), {}, {}, is, 5},
        {"ISWR", lower_special(0x3F, d, 5, 6), {}, {}, static_cast<u16>(is | it)},
        {"RNEXT", lower_special(0x40, d, 5, 6), {}, of(5, d), 0},
        {"RGET", lower_special(0x41, d, 5, 6), {}, of(5, d), 0},
        {"RINIT", lower_special(0x42, lanes_zy, 5, 6), of(6, kZ), {}, 0},
        {"RXOR", lower_special(0x43, lanes_zy, 5, 6), of(6, kZ), {}, 0},
        {"MFP", lower_special(0x64, d, 5, 6), {}, of(5, d), 0},
        {"XTOP", lower_special(0x68, 0, 5, 6), {}, {}, 0},
        {"XGKICK", lower_special(0x6C, 0, 5, 6), {}, {}, is},
        {"ESADD", lower_special(0x70, 0, 5, 6), of(6, kXyzw), {}, 0},
        {"ESIN", lower_special(0x7C, lanes_zy, 5, 6), of(6, kXyzw), {}, 0},
        {"WAITP", lower_special(0x7B, 0, 5, 6), of(6, kXyzw), {}, 0},
    };
    for (const Case &c : cases) {
        const VfUse u = vf_use(c.lo, kUpperNop);
        EXPECT_EQ(lanes(u.lanes_read, u.nr), c.read) << c.name;
        EXPECT_EQ(lanes(u.lanes_written, u.nw), c.written) << c.name;
        EXPECT_EQ(u.vi_reads, c.vi_reads) << c.name;
        EXPECT_EQ(u.vi_load, c.vi_load) << c.name;
        EXPECT_EQ(u.q_set, c.q_set) << c.name;
        EXPECT_EQ(u.q_wait, c.q_wait) << c.name;
        EXPECT_EQ(ps2::vu::q_unit_latency(c.lo, kUpperNop), c.q_set) << c.name;
        // Divides carry q_wait too, but waits_q must be false for them; in this table it is true
        // for WAITQ alone.
        EXPECT_EQ(ps2::vu::waits_q(c.lo, kUpperNop), c.q_set == 0 && c.q_wait) << c.name;
    }
    // Integer register 0 is never listed; the VI fields are four bits wide.
    EXPECT_EQ(vf_use(ibeq(0, 0, 1), kUpperNop).vi_reads, 0);
    // 19 keeps only its low four bits and becomes register 3, so the mask is 8; register 0 in the
    // other field adds nothing.
    EXPECT_EQ(vf_use(ibeq(16 + 3, 0, 1), kUpperNop).vi_reads, 1u << 3);
}

TEST(VuUse, IBitPairListsOnlyTheUpperInstruction) {
    // The lower word is an immediate, even when its bits spell a DIV or an ILW.
    for (const u32 lo : {div(6, 2, 5, 1), ilw(kX, 5, 6, 0), kWaitq, lq(kXyzw, 5, 6, 0)}) {
        // The upper ADD.x accounts for everything listed: lanes 4 and 8 read, 12 written. Decoding
        // the lower word would add vf5, vi6 or a wait.
        const VfUse u = vf_use(lo, imm(add(kX, 3, 1, 2)));
        EXPECT_EQ(lanes(u.lanes_read, u.nr), (Lanes{4, 8}));
        EXPECT_EQ(lanes(u.lanes_written, u.nw), (Lanes{12}));
        EXPECT_EQ(u.vi_reads, 0);
        EXPECT_EQ(u.vi_load, 0);
        EXPECT_EQ(u.q_wait, 0);
        EXPECT_EQ(u.q_set, 0);
        EXPECT_EQ(ps2::vu::q_unit_latency(lo, imm(kUpperNop)), 0u);
        EXPECT_FALSE(ps2::vu::waits_q(lo, imm(kUpperNop)));
    }
}

TEST(VuUse, UpperAndLowerTogetherFillBothLists) {
    // The most a pair can name: a vector form over two registers and an EFU read of a third,
    // ITOF-style writes of four lanes and a lower write of four more.
    const VfUse u = vf_use(lower_special(0x70, 0, 0, 9), add(kXyzw, 3, 1, 2));
    // Four lanes each from vf1, vf2 and vf9 make twelve reads. The EFU form writes no VF lane, so
    // only vf3's four are written.
    EXPECT_EQ(u.nr, 12);
    EXPECT_EQ(u.nw, 4);
    const VfUse w = vf_use(lq(kXyzw, 4, 0, 0), add(kXyzw, 3, 1, 2));
    // The upper instruction's lanes come first, then the lower's: 12 to 15, then 16 to 19.
    EXPECT_EQ(lanes(w.lanes_written, w.nw), of(3, kXyzw) + of(4, kXyzw));
}

TEST(VuUse, QReadersAndBranchDelayExemptions) {
    std::vector<unsigned> readers;
    // Sweeping every code, and not just the known readers, also catches a form wrongly taken for a
    // reader of Q. The special forms are swept separately by index.
    for (unsigned code = 0; code < 0x3C; ++code)
        if (ps2::vu::reads_q(upper(code, kXyzw, 1, 2, 3))) readers.push_back(code);
    EXPECT_EQ(readers, (std::vector<unsigned>{0x1C, 0x20, 0x21, 0x24, 0x25}));
    readers.clear();
    for (unsigned index = 0; index < 0x80; ++index)
        if (ps2::vu::reads_q(upper_special(index, kXyzw, 2, 3))) readers.push_back(index);
    EXPECT_EQ(readers, (std::vector<unsigned>{0x1C, 0x20, 0x21, 0x24, 0x25}));

    std::vector<unsigned> exempt;
    // The opcode sits in the top seven bits, so 128 values cover it. Value 0x40 stands for all the
    // lower special forms, of which the fixed low bits try just one.
    for (u32 major = 0; major < 128; ++major)
        if (ps2::vu::branch_delay_exempt(major << 25 | 0x1234)) exempt.push_back(major);
    // FCEQ (0x10), FMEQ (0x18), FMOR (0x1B) and FCGET (0x1C) are exempt, while ISUBIU (0x09) is
    // not. The whole list is compared, so adding or removing an exemption means changing it here.
    EXPECT_EQ(exempt,
              (std::vector<unsigned>{0x04, 0x10, 0x12, 0x13, 0x14, 0x16, 0x17, 0x18, 0x1A, 0x1B, 0x1C, 0x21, 0x25}));
}

}  // namespace
