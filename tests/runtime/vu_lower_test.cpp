// The lower instructions, each row run as a one-pair program (with the E bit) in both interpreters,
// and the edge cases that need more than one pair.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vu_interp_fixture.hpp"
#include "vu_micro.hpp"

namespace {

using namespace vutest;
using namespace vu_encode;
using ps2::Reg128;
using ps2::Vu0Regs;

constexpr u32 kAt = 0x100;  // every row's program starts here; it ends with tpc 0x110 unless it branches

// One table entry is a single instruction plus what it needs before and after. Because setup and
// check are separate callables, run_rows can replay the same entry in each interpreter from a
// cleared state, so a row must not keep state of its own between runs.
struct Row {
    const char *name;
    u32 lo;
    // May be nullptr when the cleared unit is already the wanted starting state, as in the B and
    // BAL rows; run_rows tests it before calling.
    std::function<void(Vu0Regs &)> setup;
    // Must be set, since run_rows calls it without a test and an empty std::function throws. It
    // gets the registers after the run, with the final tpc passed separately for the branch rows.
    std::function<void(const Vu0Regs &, u32 tpc)> check;
};

// Compares the 128 bits as they are, not as floats: 0.0 and -0.0 differ here, and a NaN pattern
// equals itself. That lets the same helper serve quadf values and raw integer quadwords.
bool same(const Reg128 &a, const Reg128 &b) { return std::memcmp(&a, &b, 16) == 0; }

// Runs the table once per interpreter, with a fresh start for each row, so rows may stand in any
// order and use the same registers and addresses. The unit chooses both the register set and the
// memory the program is loaded into.
void run_rows(int unit, const std::vector<Row> &rows) {
    for (const Interpreter &in : kInterpreters) {
        for (const Row &row : rows) {
            // Lives until the end of this iteration, so a failed expectation inside a row's lambda
            // is printed with the row and the interpreter; the line number alone would not tell
            // which of the two interpreters failed.
            SCOPED_TRACE(std::string(row.name) + " in the " + in.name + " interpreter");
            // Has to come before setup. Many rows expect zeros in places they never write, such as
            // the y and w lanes after MOVE.xz or the untouched lanes of a stored quadword, and a
            // value left by an earlier row would break them.
            clear_units();
            Vu0Regs &r = *ps2::vu::regs(unit);
            if (row.setup) row.setup(r);
            // The program is loaded after setup has run, so setup prepares registers and data
            // memory and the instruction word comes from the row alone.
            load_one(unit, kAt, row.lo);
            in.run(unit, kAt);
            // For a row that does not branch this tpc is 0x110, the pair after the delay slot. For
            // a taken branch it is the target: an offset of 2 gives 0x100 + 8 + 2 * 8 = 0x118.
            row.check(r, r.tpc);
        }
    }
}

// The lambdas capture q1234 by reference, which holds because run_rows finishes before the test
// returns. Branch rows look only at tpc, where taken and not taken must differ: 0x118 against
// 0x110 for the offset 2 used by the conditional ones.
TEST(VuLower, EveryInstructionOnVu1) {
    // Four different lanes, so that a swapped, shifted or wrongly masked lane changes the result;
    // with equal lanes MR32 or a single-lane load could pass by accident.
    const Reg128 q1234 = quadf(1, 2, 3, 4);
    const std::vector<Row> rows = {
        {"LQ.xyzw from VI0 - 1 reads the last quadword", lq(kXyzw, 5, 0, 0x7FF), [&](Vu0Regs &) { mem(1, 1023) = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], q1234)); }},
        {"LQ.y keeps the other lanes", lq(kY, 5, 3, 2),
         [&](Vu0Regs &r) {
             // Base 1 plus the offset 2 in the instruction addresses quadword 3, where the data is
             // placed below.
             r.vi[3] = 1;
             // A value that does not occur in the source, so the lanes outside the mask show
             // whether they were kept, zeroed or overwritten.
             r.vf[5] = quadf(9, 9, 9, 9);
             mem(1, 3) = q1234;
         },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quadf(9, 2, 9, 9))); }},
        {"LQ to VF0 writes nothing", lq(kXyzw, 0, 0, 0), [&](Vu0Regs &) { mem(1, 0) = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[0], quadf(0, 0, 0, 1))); }},
        {"SQ.xw", sq(kX | kW, 4, 2, 1),
         [&](Vu0Regs &r) {
             // 1022 plus the offset 1 is 1023, the last quadword of this unit's data memory, so
             // the store is tried at the upper edge without wrapping.
             r.vi[2] = 1022;
             r.vf[4] = q1234;
         },
         [&](const Vu0Regs &, u32) { EXPECT_TRUE(same(mem(1, 1023), quadf(1, 0, 0, 4))); }},
        {"ILW.zw reads lane z", ilw(kZ | kW, 4, 2, 0),
         [&](Vu0Regs &r) {
             r.vi[2] = 7;
             // Each lane has a fifth digit above its low 16 bits. With both z and w in the mask
             // the expected 0x3333 shows two things at once: the z lane is the one used, and
             // 0x33333 is cut to 16 bits.
             mem(1, 7) = quad(0x11111, 0x22222, 0x33333, 0x44444);
         },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 0x3333); }},
        {"ISW.yz", isw(kY | kZ, 4, 2, 1),
         [&](Vu0Regs &r) {
             r.vi[2] = 5;
             // Bit 15 is set to tell zero extension from sign extension: the stored lanes must be
             // 0x0000FFFE, not 0xFFFFFFFE. Both lanes in the mask get the same value.
             r.vi[4] = 0xFFFE;
         },
         [&](const Vu0Regs &, u32) { EXPECT_TRUE(same(mem(1, 6), quad(0, 0xFFFE, 0xFFFE, 0))); }},
        {"IADDIU with the top bits of the immediate", iaddiu(3, 2, 0x4801), [&](Vu0Regs &r) { r.vi[2] = 2; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[3], 0x4803); }},
        {"ISUBIU wraps at 16 bits", isubiu(3, 2, 3), [&](Vu0Regs &r) { r.vi[2] = 2; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[3], 0xFFFF); }},
        {"FCEQ", fceq(0x000041), [&](Vu0Regs &r) { r.clip = 0xFF000041; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[1], 1); }},
        {"FCSET", fcset(0x123456), nullptr, [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.clip, 0x123456u); }},
        {"FCAND", fcand(0x000100), [&](Vu0Regs &r) { r.clip = 0x000300; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[1], 1); }},
        {"FCOR", fcor(0xFFFF00), [&](Vu0Regs &r) { r.clip = 0x0000FF; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[1], 1); }},
        {"FCOR not all ones", fcor(0xFFFF00), [&](Vu0Regs &r) { r.clip = 0x00007F; r.vi[1] = 5; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[1], 0); }},
        {"FSEQ", fseq(6, 0x842), [&](Vu0Regs &r) { r.status = 0x842; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 1); }},
        {"FSSET keeps the low six bits", fsset(0xFFF), [&](Vu0Regs &r) { r.status = 0x005; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.status, 0xFC5u); }},
        {"FSAND", fsand(6, 0x803), [&](Vu0Regs &r) { r.status = 0xC82; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x802); }},
        {"FSOR", fsor(6, 0x800), [&](Vu0Regs &r) { r.status = 0x041; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x841); }},
        {"FMEQ", fmeq(6, 2), [&](Vu0Regs &r) { r.mac = 0x80F0; r.vi[2] = 0x80F0; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 1); }},
        {"FMAND", fmand(6, 2), [&](Vu0Regs &r) { r.mac = 0x80F0; r.vi[2] = 0x0FF0; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x00F0); }},
        {"FMOR", fmor(6, 2), [&](Vu0Regs &r) { r.mac = 0x8001; r.vi[2] = 0x0100; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x8101); }},
        {"FCGET", fcget(6), [&](Vu0Regs &r) { r.clip = 0xABCDEF; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0xDEF); }},
        {"B", b(-5), nullptr, [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0xE0u); }},
        {"BAL at 0x0100 links 0x22", bal(7, 3), nullptr,
         [&](const Vu0Regs &r, u32 tpc) {
             // The link is the address after the delay slot, counted in pairs of 8 bytes: (0x100 +
             // 16) / 8 = 0x22.
             EXPECT_EQ(r.vi[7], 0x22);
             // The offset counts from the delay slot, in pairs: 0x108 + 3 * 8 = 0x120.
             EXPECT_EQ(tpc, 0x120u);
         }},
        {"B wraps at the end of micro memory", b(-0x40), nullptr, [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x3F08u); }},
        {"JR", jr(3), [&](Vu0Regs &r) { r.vi[3] = 0x830; },  // 0x830 x 8 = 0x4180, masked 0x0180
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x180u); }},
        {"JALR with it = is jumps to the old value", jalr(3, 3), [&](Vu0Regs &r) { r.vi[3] = 0x40; },
         [&](const Vu0Regs &r, u32 tpc) {
             // The register value counts pairs, so 0x40 * 8 = 0x200. Were the link written before
             // the target was read, the jump would go to 0x22 * 8 = 0x110, which is also where a
             // program that does not branch ends.
             EXPECT_EQ(tpc, 0x200u);
             // The same register then holds the link, so the write does take place, only after the
             // target has been read.
             EXPECT_EQ(r.vi[3], 0x22);
         }},
        {"IBEQ taken", ibeq(2, 3, 2), [&](Vu0Regs &r) { r.vi[2] = r.vi[3] = 9; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBEQ not taken", ibeq(2, 3, 2), [&](Vu0Regs &r) { r.vi[2] = 9; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x110u); }},
        {"IBNE taken", ibne(2, 3, 2), [&](Vu0Regs &r) { r.vi[2] = 9; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBLTZ reads VI as signed", ibltz(2, 2), [&](Vu0Regs &r) { r.vi[2] = 0x8000; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBLTZ not taken at 0", ibltz(2, 2), nullptr, [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x110u); }},
        {"IBGTZ", ibgtz(2, 2), [&](Vu0Regs &r) { r.vi[2] = 0x7FFF; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBGTZ not taken when negative", ibgtz(2, 2), [&](Vu0Regs &r) { r.vi[2] = 0xFFFF; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x110u); }},
        {"IBLEZ at 0", iblez(2, 2), nullptr, [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBGEZ at 0", ibgez(2, 2), nullptr, [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x118u); }},
        {"IBGEZ not taken when negative", ibgez(2, 2), [&](Vu0Regs &r) { r.vi[2] = 0x8000; },
         [&](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x110u); }},
        {"IADD", iadd(4, 2, 3), [&](Vu0Regs &r) { r.vi[2] = 0xFFFF; r.vi[3] = 3; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 2); }},
        {"ISUB", isub(4, 2, 3), [&](Vu0Regs &r) { r.vi[2] = 1; r.vi[3] = 3; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 0xFFFE); }},
        {"IADDI -2", iaddi(4, 2, 0x1E), [&](Vu0Regs &r) { r.vi[2] = 1; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 0xFFFF); }},
        {"IAND", iand(4, 2, 3), [&](Vu0Regs &r) { r.vi[2] = 0xF0F0; r.vi[3] = 0x3C3C; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 0x3030); }},
        {"IOR", ior(4, 2, 3), [&](Vu0Regs &r) { r.vi[2] = 0xF000; r.vi[3] = 0x000F; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[4], 0xF00F); }},
        {"a write to VI0 is dropped", iaddiu(0, 2, 5), [&](Vu0Regs &r) { r.vi[2] = 1; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[0], 0); }},
        {"MOVE.xz", move(kX | kZ, 5, 4), [&](Vu0Regs &r) { r.vf[4] = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quadf(1, 0, 3, 0))); }},
        {"MR32 rotates", mr32(kXyzw, 5, 4), [&](Vu0Regs &r) { r.vf[4] = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quadf(2, 3, 4, 1))); }},
        {"LQI to VF0 still increments", lqi(kXyzw, 0, 2), [&](Vu0Regs &r) { r.vi[2] = 4; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[2], 5); }},
        {"LQI", lqi(kXyzw, 5, 2),
         [&](Vu0Regs &r) {
             // The load uses the address before the increment, so the data lies in quadword 4 and
             // the register ends at 5.
             r.vi[2] = 4;
             mem(1, 4) = q1234;
         },
         [&](const Vu0Regs &r, u32) {
             EXPECT_TRUE(same(r.vf[5], q1234));
             EXPECT_EQ(r.vi[2], 5);
         }},
        {"SQI", sqi(kY, 4, 2),
         [&](Vu0Regs &r) {
             r.vi[2] = 4;
             r.vf[4] = q1234;
         },
         [&](const Vu0Regs &r, u32) {
             // The x, z and w lanes are zero because the memory was cleared before the row, not
             // because the store writes zeros there.
             EXPECT_TRUE(same(mem(1, 4), quadf(0, 2, 0, 0)));
             EXPECT_EQ(r.vi[2], 5);
         }},
        {"LQD decrements first", lqd(kXyzw, 5, 2),
         [&](Vu0Regs &r) {
             r.vi[2] = 4;
             // The data lies one quadword below the starting address. Reading quadword 4 before
             // decrementing would give zeros, so the order of decrement and load shows in the
             // result.
             mem(1, 3) = q1234;
         },
         [&](const Vu0Regs &r, u32) {
             EXPECT_TRUE(same(r.vf[5], q1234));
             EXPECT_EQ(r.vi[2], 3);
         }},
        {"SQD decrements first", sqd(kW, 4, 2),
         [&](Vu0Regs &r) {
             r.vi[2] = 4;
             r.vf[4] = q1234;
         },
         [&](const Vu0Regs &r, u32) {
             // The store must land in quadword 3, the address after the decrement from 4, and
             // touch the w lane alone.
             EXPECT_TRUE(same(mem(1, 3), quadf(0, 0, 0, 4)));
             EXPECT_EQ(r.vi[2], 3);
         }},
        {"SQI through VI0 stays at 0", sqi(kX, 4, 0), [&](Vu0Regs &r) { r.vf[4] = q1234; },
         [&](const Vu0Regs &r, u32) {
             // The address comes from VI0 and so is quadword 0; the increment that follows is a
             // write to VI0 and is dropped, which the next expectation checks.
             EXPECT_TRUE(same(mem(1, 0), quadf(1, 0, 0, 0)));
             EXPECT_EQ(r.vi[0], 0);
         }},
        {"DIV lands at the end", div(4, 2, 5, 1),
         [&](Vu0Regs &r) {
             // The encoding picks lane 2 of VF4 and lane 1 of VF5, so the quotient is 3 / 2 = 1.5.
             // The other lanes of VF5 are 0, so a wrong divisor lane divides by zero.
             r.vf[4] = q1234;
             r.vf[5] = quadf(0, 2, 0, 0);
         },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.q, f(1.5f)); }},
        {"DIV by zero sets status bit 5", div(4, 0, 5, 0),
         [&](Vu0Regs &r) {
             r.vf[4] = quadf(-1, 0, 0, 0);
             // Bit 4 is set beforehand so the row can show that the division replaces it: the
             // result must be exactly 0x20, not 0x30.
             r.status = 0x10;
         },
         [&](const Vu0Regs &r, u32) {
             EXPECT_EQ(r.q, 0xFFFFFFFFu);  // the signed largest magnitude
             EXPECT_EQ(r.status, 0x20u);
         }},
        {"SQRT", sqrt(5, 3), [&](Vu0Regs &r) { r.vf[5] = quadf(0, 0, 0, 16); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.q, f(4.0f)); }},
        {"RSQRT", rsqrt(4, 0, 5, 3),
         [&](Vu0Regs &r) {
             // The expected 1.5 is 3 divided by the square root of 4, with the dividend in lane x
             // and the other operand in lane w.
             r.vf[4] = quadf(3, 0, 0, 0);
             r.vf[5] = quadf(0, 0, 0, 4);
         },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.q, f(1.5f)); }},
        {"WAITQ alone", kWaitq, [&](Vu0Regs &r) { r.q = 7; }, [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.q, 7u); }},
        {"MTIR", mtir(6, 4, 2), [&](Vu0Regs &r) { r.vf[4] = quad(0, 0, 0x12345678, 0); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x5678); }},
        {"MFIR sign-extends", mfir(kX | kW, 5, 2), [&](Vu0Regs &r) { r.vi[2] = 0x8001; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quad(0xFFFF8001, 0, 0, 0xFFFF8001))); }},
        {"ILWR.y", ilwr(kY, 6, 2),
         [&](Vu0Regs &r) {
             r.vi[2] = 9;
             // The upper half of lane y is filled so that the expected 0x1234 proves the cut to 16
             // bits; the neighbours 1, 3 and 4 would show a wrong lane.
             mem(1, 9) = quad(1, 0xABCD1234, 3, 4);
         },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x1234); }},
        {"ILWR with dest 0 reads nothing", ilwr(0, 6, 2), [&](Vu0Regs &r) { r.vi[6] = 3; mem(1, 0) = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 3); }},
        {"ISWR.x", iswr(kX, 6, 2),
         [&](Vu0Regs &r) {
             r.vi[2] = 9;
             // Bit 15 is set, so a store that sign-extended would leave 0xFFFF8000 in the lane and
             // not the expected 0x00008000.
             r.vi[6] = 0x8000;
         },
         [&](const Vu0Regs &, u32) { EXPECT_TRUE(same(mem(1, 9), quad(0x8000, 0, 0, 0))); }},
        {"RNEXT from 0x10", rnext(kX | kY, 5), [&](Vu0Regs &r) { r.r = 0x10; },
         [&](const Vu0Regs &r, u32) {
             // One step shifts left and brings in a new low bit: 0x10 becomes 0x20, and the bit
             // entering here is 1, which gives 0x21.
             EXPECT_EQ(r.r, 0x21u);
             // The value read back is the new one, 0x21, combined with 0x3F800000, the pattern of
             // 1.0f. Both lanes of the mask get the same number, since the step is made once per
             // instruction and not once per lane.
             EXPECT_TRUE(same(r.vf[5], quad(0x3F800021, 0x3F800021, 0, 0)));
         }},
        {"RGET", rget(kZ, 5), [&](Vu0Regs &r) { r.r = 0x7FFFFF; },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quad(0, 0, 0x3FFFFFFF, 0))); }},
        {"RINIT", rinit(4, 1), [&](Vu0Regs &r) { r.vf[4] = quad(0, 0xFFFFFFFF, 0, 0); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.r, 0x7FFFFFu); }},
        {"RXOR", rxor(4, 3),
         [&](Vu0Regs &r) {
             r.r = 0x0F0F0F;
             // All 32 bits are set although only the low 23 may take part: 0x0F0F0F ^ 0x7FFFFF =
             // 0x70F0F0, with nothing left above bit 22.
             r.vf[4] = quad(0, 0, 0, 0xFFFFFFFF);
         },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.r, 0x70F0F0u); }},
        {"MFP", mfp(kW, 5), [&](Vu0Regs &r) { r.p = f(2.5f); },
         [&](const Vu0Regs &r, u32) { EXPECT_TRUE(same(r.vf[5], quad(0, 0, 0, f(2.5f)))); }},
        {"XTOP", xtop(6), [&](Vu0Regs &) { ps2::vu::set_tops(0x123, 0x45); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x123); }},
        {"XITOP", xitop(6), [&](Vu0Regs &) { ps2::vu::set_tops(0x123, 0x45); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0x45); }},
        {"ESUM", efu_op(0x76, 4, 0), [&](Vu0Regs &r) { r.vf[4] = q1234; },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.p, f(10.0f)); }},
        {"ERCPR", efu_op(0x7A, 4, 1), [&](Vu0Regs &r) { r.vf[4] = quadf(0, 4, 0, 0); },
         [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.p, f(0.25f)); }},
        {"WAITP", kWaitp, [&](Vu0Regs &r) { r.p = 3; }, [&](const Vu0Regs &r, u32) { EXPECT_EQ(r.p, 3u); }},
    };
    // The lambdas above use mem(1, ...) directly, so this table fits unit 1 only; a row for unit 0
    // belongs in the table below.
    run_rows(1, rows);
}

// These rows depend on the smaller memories of VU0. VI0 - 1 wraps to quadword 255, where VU1
// reaches 1023, and a jump is masked with 0xFFF. The two rows that call set_tops put 9 in the
// destination first, so that a result of 0 is seen as a write and not as a register left alone.
TEST(VuLower, Vu0ReadsItsOwnMemoryAndTops) {
    const std::vector<Row> rows = {
        {"LQ from VI0 - 1 reads quadword 255", lq(kXyzw, 5, 0, 0x7FF), [](Vu0Regs &) { mem(0, 255) = quadf(5, 6, 7, 8); },
         [](const Vu0Regs &r, u32) { EXPECT_EQ(std::memcmp(&r.vf[5], &mem(0, 255), 16), 0); }},
        {"XTOP gives 0", xtop(6), [](Vu0Regs &r) { ps2::vu::set_tops(0x123, 0x45); r.vi[6] = 9; },
         [](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], 0); }},
        {"XITOP gives VIF0's ITOP", xitop(6), [](Vu0Regs &r) { ps2::vu::set_tops(0x123, 0x45); r.vi[6] = 9; },
         [](const Vu0Regs &r, u32) { EXPECT_EQ(r.vi[6], ps2::vu::itop(0) & 0xFFFF); }},
        {"JR masks to 4 KiB", jr(3), [](Vu0Regs &r) { r.vi[3] = 0x230; },  // 0x1180 & 0xFFF
         [](const Vu0Regs &, u32 tpc) { EXPECT_EQ(tpc, 0x180u); }},
    };
    run_rows(0, rows);
}

}  // namespace
