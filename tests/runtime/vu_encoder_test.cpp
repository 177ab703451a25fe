// The micro-code encoder of the tests: words worked out by hand, and every form decoded back through
// the interpreters' own field extraction (decode_upper for upper words, lower_fields for lower ones).
#include <gtest/gtest.h>

#include <string>

#include "vu_encode.hpp"
#include "vu_micro.hpp"

namespace {

using namespace vu_encode;
namespace vu = ps2::vu;

// The expected words are literals, independent of both the encoder and the decoder. A field
// misplaced the same way on both sides would pass the two decode-back tests below, but fails here.
TEST(VuEncoder, WordsWorkedOutByHand) {
    struct Case {
        const char *name;
        u32 got, want;
    };
    // ADD shows the upper layout: the mask 0xF << 21 is 0x01E00000, vf2 << 16 is 0x20000, vf1 <<
    // 11 is 0x800, vf3 << 6 is 0xC0, and the opcode 0x28 completes 0x01E208E8. Immediates are the
    // delicate part of the lower words. IBNE's -12 is cut to 11 bits, 0x7F4. IADDIU's 0x4801 is
    // split: 0x001 stays at the bottom and the upper four bits, 9, go to bit 21 as 0x01200000.
    // FSSET's bit 11 moves to bit 21 in the same way.
    const Case cases[] = {
        {"upper NOP", kUpperNop, 0x000002FF},
        {"ADD.xyzw vf3, vf1, vf2", add(kXyzw, 3, 1, 2), 0x01E208E8},
        {"MULq.x vf3, vf1", mulq(kX, 3, 1), 0x010008DC},
        {"OPMULA.xyzw vf1, vf2", opmula(kXyzw, 1, 2), 0x01E20AFE},
        {"FTOI4.xyzw vf4, vf3", ftoi(1, kXyzw, 4, 3), 0x01E4197D},
        {"CLIP vf1, vf2", clip_op(1, 2), 0x01C209FF},
        {"E and I bits", imm(end(kUpperNop)), 0xC00002FF},
        {"lower NOP", kLowerNop, 0x8000033C},
        {"LQ.xyzw vf5, -1(vi0)", lq(kXyzw, 5, 0, 0x7FF), 0x01E507FF},
        {"SQI.xyzw vf4, (vi2++)", sqi(kXyzw, 4, 2), 0x81E2237D},
        {"IBNE vi3, vi0, -12", ibne(3, 0, -12), 0x520307F4},
        {"XGKICK vi1", xgkick(1), 0x80000EFC},
        {"IADDIU vi3, vi2, 0x4801", iaddiu(3, 2, 0x4801), 0x11231001},
        {"FSSET 0xFFF", fsset(0xFFF), 0x2A2007FF},
        {"DIV Q, vf1x, vf2x", div(1, 0, 2, 0), 0x80020BBC},
        {"WAITQ", kWaitq, 0x800003BF},
        {"WAITP", kWaitp, 0x800007BF},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every upper form of the encoder decodes to its operation, operand source, destination and fields.
TEST(VuEncoder, EveryUpperFormDecodesBack) {
    struct Case {
        const char *name;
        u32 hi;
        vu::UpperKind kind;
        vu::UpperSource source;
        int dest;  // 32 ACC, -1 none
        // True for the arithmetic that updates the MAC and status flags. MAX, MINI, ABS, the ITOF
        // and FTOI conversions, CLIP and NOP leave those alone, so their rows hold false.
        bool flags;
    };
    using K = vu::UpperKind;
    using S = vu::UpperSource;
    // The operands differ on purpose: source vf1, second source vf2 and destination vf3, so a
    // decoder that takes the destination from the wrong field gives another number. ABS, ITOF and
    // FTOI have no third register and write the one in the second source's place, hence dest 2 in
    // their rows. ACC is 32, one past vf31, so it cannot be mistaken for a vector register.
    const Case cases[] = {
        {"ADDbc", addbc(kX, 3, 1, 2, 2), K::kAdd, S::kBroadcast, 3, true},
        {"SUBbc", subbc(kX, 3, 1, 2, 2), K::kSub, S::kBroadcast, 3, true},
        {"MADDbc", maddbc(kX, 3, 1, 2, 2), K::kMadd, S::kBroadcast, 3, true},
        {"MSUBbc", msubbc(kX, 3, 1, 2, 2), K::kMsub, S::kBroadcast, 3, true},
        {"MAXbc", maxbc(kX, 3, 1, 2, 2), K::kMax, S::kBroadcast, 3, false},
        {"MINIbc", minibc(kX, 3, 1, 2, 2), K::kMini, S::kBroadcast, 3, false},
        {"MULbc", mulbc(kX, 3, 1, 2, 2), K::kMul, S::kBroadcast, 3, true},
        {"MULq", mulq(kX, 3, 1), K::kMul, S::kQ, 3, true},
        {"MAXi", maxi(kX, 3, 1), K::kMax, S::kI, 3, false},
        {"MULi", muli(kX, 3, 1), K::kMul, S::kI, 3, true},
        {"MINIi", minii(kX, 3, 1), K::kMini, S::kI, 3, false},
        {"ADDq", addq(kX, 3, 1), K::kAdd, S::kQ, 3, true},
        {"MADDq", maddq(kX, 3, 1), K::kMadd, S::kQ, 3, true},
        {"ADDi", addi(kX, 3, 1), K::kAdd, S::kI, 3, true},
        {"MADDi", maddi(kX, 3, 1), K::kMadd, S::kI, 3, true},
        {"SUBq", subq(kX, 3, 1), K::kSub, S::kQ, 3, true},
        {"MSUBq", msubq(kX, 3, 1), K::kMsub, S::kQ, 3, true},
        {"SUBi", subi(kX, 3, 1), K::kSub, S::kI, 3, true},
        {"MSUBi", msubi(kX, 3, 1), K::kMsub, S::kI, 3, true},
        {"ADD", add(kX, 3, 1, 2), K::kAdd, S::kVector, 3, true},
        {"MADD", madd(kX, 3, 1, 2), K::kMadd, S::kVector, 3, true},
        {"MUL", mul(kX, 3, 1, 2), K::kMul, S::kVector, 3, true},
        {"MAX", max_op(kX, 3, 1, 2), K::kMax, S::kVector, 3, false},
        {"SUB", sub(kX, 3, 1, 2), K::kSub, S::kVector, 3, true},
        {"MSUB", msub(kX, 3, 1, 2), K::kMsub, S::kVector, 3, true},
        {"OPMSUB", opmsub(kX, 3, 1, 2), K::kOpmsub, S::kVector, 3, true},
        {"MINI", mini_op(kX, 3, 1, 2), K::kMini, S::kVector, 3, false},
        {"ADDAbc", addabc(kX, 1, 2, 2), K::kAdd, S::kBroadcast, 32, true},
        {"SUBAbc", subabc(kX, 1, 2, 2), K::kSub, S::kBroadcast, 32, true},
        {"MADDAbc", maddabc(kX, 1, 2, 2), K::kMadd, S::kBroadcast, 32, true},
        {"MSUBAbc", msubabc(kX, 1, 2, 2), K::kMsub, S::kBroadcast, 32, true},
        {"ITOF12", itof(2, kX, 2, 1), K::kItof, S::kVector, 2, false},
        {"FTOI15", ftoi(3, kX, 2, 1), K::kFtoi, S::kVector, 2, false},
        {"MULAbc", mulabc(kX, 1, 2, 2), K::kMul, S::kBroadcast, 32, true},
        {"MULAq", mulaq(kX, 1), K::kMul, S::kQ, 32, true},
        {"ABS", abs_op(kX, 2, 1), K::kAbs, S::kVector, 2, false},
        {"MULAi", mulai(kX, 1), K::kMul, S::kI, 32, true},
        {"CLIP", clip_op(1, 2), K::kClip, S::kVector, -1, false},
        {"ADDAq", addaq(kX, 1), K::kAdd, S::kQ, 32, true},
        {"MADDAq", maddaq(kX, 1), K::kMadd, S::kQ, 32, true},
        {"ADDAi", addai(kX, 1), K::kAdd, S::kI, 32, true},
        {"MADDAi", maddai(kX, 1), K::kMadd, S::kI, 32, true},
        {"SUBAq", subaq(kX, 1), K::kSub, S::kQ, 32, true},
        {"MSUBAq", msubaq(kX, 1), K::kMsub, S::kQ, 32, true},
        {"SUBAi", subai(kX, 1), K::kSub, S::kI, 32, true},
        {"MSUBAi", msubai(kX, 1), K::kMsub, S::kI, 32, true},
        {"ADDA", adda(kX, 1, 2), K::kAdd, S::kVector, 32, true},
        {"MADDA", madda(kX, 1, 2), K::kMadd, S::kVector, 32, true},
        {"MULA", mula(kX, 1, 2), K::kMul, S::kVector, 32, true},
        {"SUBA", suba(kX, 1, 2), K::kSub, S::kVector, 32, true},
        {"MSUBA", msuba(kX, 1, 2), K::kMsub, S::kVector, 32, true},
        {"OPMULA", opmula(kX, 1, 2), K::kOpmula, S::kVector, 32, true},
        {"NOP", kUpperNop, K::kNone, S::kVector, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder takes the whole pair. The lower NOP is a MOVE with an empty mask, which
        // keeps the lower half neutral while the upper word is under test.
        const vu::Decoded d = vu::decode_upper(kLowerNop, c.hi);
        EXPECT_EQ(d.kind, c.kind);
        // NOP and CLIP have no choice of operand source, so kVector in their rows only fills the
        // column and is not compared.
        if (c.kind != K::kNone && c.kind != K::kClip) EXPECT_EQ(d.source, c.source);
        EXPECT_EQ(d.dest, c.dest);
        EXPECT_EQ(d.flags, c.flags);
        if (c.kind != K::kNone) EXPECT_EQ(d.fs, 1);
        // CLIP is encoded without a mask argument, and the outer products work on xyz rather than
        // on a free choice of lanes, so the kX passed to them is not expected back.
        if (c.kind != K::kNone && c.kind != K::kClip && c.kind != K::kOpmula && c.kind != K::kOpmsub)
            EXPECT_EQ(d.mask, kX);
        // Broadcast lane 2 is z. It means something only in the bc forms; in the others those bits
        // belong to the opcode or to another field.
        if (c.source == S::kBroadcast) EXPECT_EQ(d.bc, 2);
        // The encoder takes an index, not the number of fraction bits: itof(2, ...) is ITOF12 and
        // ftoi(3, ...) is FTOI15, just as ftoi(1, ...) is FTOI4 in the first test.
        if (c.kind == K::kItof || c.kind == K::kFtoi) EXPECT_EQ(d.fraction, c.kind == K::kItof ? 12 : 15);
    }
}

// Every lower form of the encoder, its fields read back as the interpreters read them.
TEST(VuEncoder, EveryLowerFormDecodesBack) {
    struct Case {
        const char *name;
        u32 lo;
        u32 major, index;  // index only for major 0x40 (else 0)
        int it, is, imm;   // -1: not checked; imm is the form's own immediate
    };
    // The major opcode is the top seven bits, so a word starting with 0x80 has major 0x40. Its
    // index joins bits 6 to 10 with the lowest two bits: XGKICK ends in 0x6FC, which gives 27 * 4
    // + 0 = 0x6C. LQ and SQ take their arguments in the same order but place them in opposite
    // fields, so 5 and 3 change columns between the two rows.
    const Case cases[] = {
        {"LQ", lq(kY, 5, 3, 0x7FE), 0x00, 0, 5, 3, -2},
        {"SQ", sq(kY, 5, 3, 4), 0x01, 0, 3, 5, 4},
        {"ILW", ilw(kZ, 4, 2, 8), 0x04, 0, 4, 2, 8},
        {"ISW", isw(kZ, 4, 2, 8), 0x05, 0, 4, 2, 8},
        {"IADDIU", iaddiu(3, 2, 0x7FFF), 0x08, 0, 3, 2, 0x7FFF},
        {"ISUBIU", isubiu(3, 2, 0x7FFF), 0x09, 0, 3, 2, 0x7FFF},
        {"FCEQ", fceq(0xABCDEF), 0x10, 0, -1, -1, 0xABCDEF},
        {"FCSET", fcset(0xABCDEF), 0x11, 0, -1, -1, 0xABCDEF},
        {"FCAND", fcand(0xABCDEF), 0x12, 0, -1, -1, 0xABCDEF},
        {"FCOR", fcor(0xABCDEF), 0x13, 0, -1, -1, 0xABCDEF},
        {"FSEQ", fseq(6, 0xFFF), 0x14, 0, 6, -1, 0xFFF},
        {"FSSET", fsset(0x841), 0x15, 0, -1, -1, 0x841},
        {"FSAND", fsand(6, 0x841), 0x16, 0, 6, -1, 0x841},
        {"FSOR", fsor(6, 0x841), 0x17, 0, 6, -1, 0x841},
        {"FMEQ", fmeq(6, 2), 0x18, 0, 6, 2, -1},
        {"FMAND", fmand(6, 2), 0x1A, 0, 6, 2, -1},
        {"FMOR", fmor(6, 2), 0x1B, 0, 6, 2, -1},
        {"FCGET", fcget(6), 0x1C, 0, 6, -1, -1},
        {"B", b(-3), 0x20, 0, -1, -1, -3},
        {"BAL", bal(7, 3), 0x21, 0, 7, -1, 3},
        {"JR", jr(3), 0x24, 0, -1, 3, -1},
        {"JALR", jalr(7, 3), 0x25, 0, 7, 3, -1},
        {"IBEQ", ibeq(2, 3, -4), 0x28, 0, 2, 3, -4},
        {"IBNE", ibne(2, 3, 5), 0x29, 0, 2, 3, 5},
        {"IBLTZ", ibltz(3, 5), 0x2C, 0, -1, 3, 5},
        {"IBGTZ", ibgtz(3, 5), 0x2D, 0, -1, 3, 5},
        {"IBLEZ", iblez(3, 5), 0x2E, 0, -1, 3, 5},
        {"IBGEZ", ibgez(3, 5), 0x2F, 0, -1, 3, 5},
        {"MOVE", move(kX, 5, 4), 0x40, 0x30, -1, -1, -1},
        {"MR32", mr32(kX, 5, 4), 0x40, 0x31, -1, -1, -1},
        {"LQI", lqi(kX, 5, 2), 0x40, 0x34, -1, 2, -1},
        {"SQI", sqi(kX, 5, 2), 0x40, 0x35, 2, -1, -1},
        {"LQD", lqd(kX, 5, 2), 0x40, 0x36, -1, 2, -1},
        {"SQD", sqd(kX, 5, 2), 0x40, 0x37, 2, -1, -1},
        {"DIV", div(4, 1, 5, 2), 0x40, 0x38, -1, -1, -1},
        {"SQRT", sqrt(5, 3), 0x40, 0x39, -1, -1, -1},
        {"RSQRT", rsqrt(4, 1, 5, 2), 0x40, 0x3A, -1, -1, -1},
        {"WAITQ", kWaitq, 0x40, 0x3B, -1, -1, -1},
        {"MTIR", mtir(6, 4, 2), 0x40, 0x3C, 6, -1, -1},
        {"MFIR", mfir(kX, 5, 2), 0x40, 0x3D, -1, 2, -1},
        {"ILWR", ilwr(kX, 6, 2), 0x40, 0x3E, 6, 2, -1},
        {"ISWR", iswr(kX, 6, 2), 0x40, 0x3F, 6, 2, -1},
        {"RNEXT", rnext(kX, 5), 0x40, 0x40, -1, -1, -1},
        {"RGET", rget(kX, 5), 0x40, 0x41, -1, -1, -1},
        {"RINIT", rinit(4, 2), 0x40, 0x42, -1, -1, -1},
        {"RXOR", rxor(4, 2), 0x40, 0x43, -1, -1, -1},
        {"MFP", mfp(kX, 5), 0x40, 0x64, -1, -1, -1},
        {"XTOP", xtop(6), 0x40, 0x68, 6, -1, -1},
        {"XITOP", xitop(6), 0x40, 0x69, 6, -1, -1},
        {"XGKICK", xgkick(3), 0x40, 0x6C, -1, 3, -1},
        {"ESUM", efu_op(0x76, 4, 0), 0x40, 0x76, -1, -1, -1},
        {"EEXP", efu_op(0x7E, 4, 3), 0x40, 0x7E, -1, -1, -1},
        {"WAITP", kWaitp, 0x40, 0x7B, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vu::LowerFields l = vu::lower_fields(c.lo);
        EXPECT_EQ(l.major, c.major);
        if (c.major == 0x40) EXPECT_EQ(l.index, c.index);
        if (c.it >= 0) EXPECT_EQ(l.it, static_cast<unsigned>(c.it));
        if (c.is >= 0) EXPECT_EQ(l.is, static_cast<unsigned>(c.is));
        // Since -1 means not checked, a row cannot test an immediate that is really -1; LQ uses
        // 0x7FE, which reads back as -2, for its negative offset. This also skips the rows without
        // an immediate, so the chain below needs no case for them.
        if (c.imm == -1) continue;
        // The major opcode decides which extraction applies: signed 11 bits for loads, stores and
        // branches, 15 bits for 0x08 and 0x09, 24 bits up to 0x13, and 12 bits for the status flag
        // forms after that. The order of the tests matters, because each upper bound relies on the
        // earlier branches having taken the lower opcodes.
        if (c.major <= 0x05 || c.major >= 0x20)
            EXPECT_EQ(l.imm11, c.imm);
        else if (c.major <= 0x09)
            EXPECT_EQ(l.imm15, static_cast<u32>(c.imm));
        else if (c.major <= 0x13)
            EXPECT_EQ(l.imm24, static_cast<u32>(c.imm));
        else
            EXPECT_EQ(l.imm12, static_cast<u32>(c.imm));
    }
    // The immediates by their own extraction.
    EXPECT_EQ(vu::lower_fields(lq(kY, 5, 3, 0x7FE)).imm11, -2);
    EXPECT_EQ(vu::lower_fields(iaddiu(3, 2, 0x7FFF)).imm15, 0x7FFFu);
    // 0x4801 has bits set in both parts of the split immediate, so losing or shifting either part
    // shows.
    EXPECT_EQ(vu::lower_fields(isubiu(3, 2, 0x4801)).imm15, 0x4801u);
    EXPECT_EQ(vu::lower_fields(fsset(0x841)).imm12, 0x841u);
    EXPECT_EQ(vu::lower_fields(fseq(6, 0xFFF)).imm12, 0xFFFu);
    EXPECT_EQ(vu::lower_fields(fcor(0xABCDEF)).imm24, 0xABCDEFu);
    // Five signed bits: 0x1E is 30, and 30 - 32 = -2.
    EXPECT_EQ(vu::lower_fields(iaddi(4, 2, 0x1E)).imm5, -2);
    // IADD and its relatives are told apart by the lowest six bits, here 0x30, and not by the
    // index used in the table above.
    EXPECT_EQ(vu::lower_fields(iadd(4, 2, 3)).id, 4u);
    EXPECT_EQ(vu::lower_fields(iadd(4, 2, 3)).funct, 0x30u);
    // Four different values, 4, 1, 5 and 2, so that exchanging the registers or their lane
    // selectors cannot go unnoticed.
    const vu::LowerFields d = vu::lower_fields(div(4, 1, 5, 2));
    EXPECT_EQ(d.fs, 4u);
    EXPECT_EQ(d.fsf, 1u);
    EXPECT_EQ(d.ft, 5u);
    EXPECT_EQ(d.ftf, 2u);
    const vu::LowerFields m = vu::lower_fields(mtir(6, 4, 2));
    EXPECT_EQ(m.fs, 4u);
    EXPECT_EQ(m.fsf, 2u);
    // Y and W together are binary 0101, which reads as 1010 if the lane order is reversed; a full
    // mask would hide that.
    EXPECT_EQ(vu::lower_fields(lq(kY | kW, 5, 3, 0)).dest, kY | kW);
}

}  // namespace
