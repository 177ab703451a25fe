// The generator's texts for the FPU, COP0 and COP2 (VU0 macro) operations. Their behaviour runs end
// to end in tests/e2e (fpu_test.cpp, cop0_test.cpp, cop2_test.cpp); here the shapes are pinned
// where a run cannot tell them apart: register 0, which field an operation reads, the cycle charge
// before the counters, the stop of a TLB operation, and that no COP2 operation is left to a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recomp/codegen/codegen.hpp"
#include "recomp/codegen/generator.hpp"
#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"

namespace {

namespace fs = std::filesystem;
using u32 = std::uint32_t;

// Instruction encoders.
constexpr u32 nop = 0;
constexpr u32 addiu(u32 rt, u32 rs, u32 value) { return 9u << 26 | rs << 21 | rt << 16 | (value & 0xFFFF); }
constexpr u32 jr(u32 rs) { return rs << 21 | 8; }
// COP1 with format S (16) or W (20): fd, fs, ft and the function.
constexpr u32 cop1(u32 fn, u32 fd, u32 fs, u32 ft, u32 format = 16) {
    return 17u << 26 | format << 21 | ft << 16 | fs << 11 | fd << 6 | fn;
}
// COP1 moves: MFC1 0, CFC1 2, MTC1 4, CTC1 6.
constexpr u32 move1(u32 kind, u32 rt, u32 fs) { return 17u << 26 | kind << 21 | rt << 16 | fs << 11; }
// COP0 moves: MFC0 0, MTC0 4, with the low bits of the word (the select or counter selector).
constexpr u32 move0(u32 kind, u32 rt, u32 rd, u32 low = 0) {
    return 16u << 26 | kind << 21 | rt << 16 | rd << 11 | low;
}
constexpr u32 co0(u32 fn) { return 16u << 26 | 16u << 21 | fn; }
constexpr u32 tlbwi = co0(2);

// COP2: the moves (QMFC2 1, CFC2 2, QMTC2 5, CTC2 6) with the interlock bit, and the vector
// operations by function field (below 60) or by the 11-bit opcode of the extended table.
constexpr u32 move2(u32 kind, u32 rt, u32 rd, u32 interlock = 0) {
    return 18u << 26 | kind << 21 | rt << 16 | rd << 11 | interlock;
}
constexpr u32 vec(u32 fn, u32 dest, u32 fd, u32 fs, u32 ft) {
    return 18u << 26 | 1u << 25 | dest << 21 | ft << 16 | fs << 11 | fd << 6 | fn;
}
constexpr u32 vext(u32 opcode, u32 dest, u32 fs, u32 ft) {
    return 18u << 26 | 1u << 25 | dest << 21 | ft << 16 | fs << 11 | opcode;
}
// DIV, SQRT and RSQRT name a lane of fs (bits 21-22) and of ft (bits 23-24) instead of dest.
constexpr u32 vlanes(u32 opcode, u32 fs, u32 fsf, u32 ft, u32 ftf) { return vext(opcode, ftf << 2 | fsf, fs, ft); }

constexpr u32 kBase = 0x00100000;

struct Program {
    recomp::Image image;
    recomp::Program program;
    explicit Program(const std::vector<u32> &words) {
        std::vector<std::uint8_t> bytes;
        for (u32 w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        const u32 end = kBase + 4 * static_cast<u32>(words.size());
        image = recomp::Image::raw(kBase, std::move(bytes), {kBase, end});
        program = recomp::analyse(image, {kBase}, {}, recomp::Search{});
    }
    recomp::Translation translation() {
        recomp::Translation t;
        t.image = &image;
        t.program = &program;
        return t;
    }
};

class CodegenCoprocessor : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() / (std::string("kestrel-coprocessor-") + info->test_suite_name() + "-" +
                                              info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        options.folder = folder.string();
        options.shift = 5;  // units of 8 words
    }
    void TearDown() override { fs::remove_all(folder); }

    // One instruction through the lowering frame, captured as a delay slot is (each line followed
    // by one blank).
    std::string lower(u32 word) {
        Program p({word, jr(31), nop});
        recomp::Generator g(p.translation(), options);
        std::string text;
        g.capture = &text;
        g.simple(recomp::decode(word, kBase));
        return text;
    }
    // The text of the first unit of a program made of `words`.
    std::string unit(const std::vector<u32> &words) {
        Program p(words);
        ::testing::internal::CaptureStdout();
        recomp::generate({p.translation()}, options);
        ::testing::internal::GetCapturedStdout();
        std::ifstream in(folder / "unit_0000.cpp", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    struct Case {
        u32 word;
        const char *text;
    };
    template <std::size_t N>
    void check(const Case (&cases)[N]) {
        for (const Case &k : cases) {
            SCOPED_TRACE(recomp::name(recomp::decode(k.word, kBase).op));
            EXPECT_EQ(lower(k.word), k.text) << std::hex << k.word;
        }
    }
    fs::path folder;
    recomp::CodegenOptions options;
};

class CodegenFpu : public CodegenCoprocessor {};
class CodegenCop0 : public CodegenCoprocessor {};
class CodegenCop2 : public CodegenCoprocessor {};

TEST_F(CodegenFpu, EveryOperationsText) {
    const Case cases[] = {
        {move1(0, 2, 7), "set32(c.r[2], c.f[7]); "},         // MFC1
        {move1(0, 0, 7), ""},                                // MFC1 to r0: nothing at all
        {move1(2, 3, 31), "set32(c.r[3], cfc1(c, 31u)); "},  // CFC1
        {move1(2, 0, 31), ""},                               // CFC1 to r0
        {move1(4, 0, 5), "c.f[5] = 0u; "},                   // MTC1 from r0
        {move1(4, 9, 0), "c.f[0] = c.r[9].w[0]; "},          // f0 is an ordinary register
        {move1(6, 4, 31), "ctc1(c, 31u, c.r[4].w[0]); "},    // CTC1
        {move1(6, 0, 0), "ctc1(c, 0u, 0u); "},               // the runtime decides what it does
        {cop1(0, 3, 1, 2), "c.f[3] = fp::ee::add(c.fcr31, c.f[1], c.f[2]); "},
        {cop1(1, 3, 1, 2), "c.f[3] = fp::ee::sub(c.fcr31, c.f[1], c.f[2]); "},
        {cop1(2, 3, 1, 2), "c.f[3] = fp::ee::mul(c.fcr31, c.f[1], c.f[2]); "},  // fs first: the Booth bit
        {cop1(3, 31, 30, 29), "c.f[31] = fp::ee::div(c.fcr31, c.f[30], c.f[29]); "},
        {cop1(4, 4, 0, 6), "c.f[4] = fp::ee::sqrt(c.fcr31, c.f[6]); "},  // SQRT.S reads ft
        {cop1(4, 4, 9, 6), "c.f[4] = fp::ee::sqrt(c.fcr31, c.f[6]); "},
        {cop1(22, 3, 1, 2), "c.f[3] = fp::ee::rsqrt(c.fcr31, c.f[1], c.f[2]); "},
        {cop1(5, 3, 1, 0), "c.f[3] = c.f[1] & fp::kAbs; "},
        {cop1(6, 3, 1, 0), "c.f[3] = c.f[1]; "},
        {cop1(7, 3, 1, 0), "c.f[3] = c.f[1] ^ fp::kSign; "},
        {cop1(24, 0, 1, 2), "c.facc = fp::ee::add(c.fcr31, c.f[1], c.f[2]); "},  // ADDA.S
        {cop1(25, 0, 1, 2), "c.facc = fp::ee::sub(c.fcr31, c.f[1], c.f[2]); "},
        {cop1(26, 0, 1, 2), "c.facc = fp::ee::mul(c.fcr31, c.f[1], c.f[2]); "},
        {cop1(28, 3, 1, 2), "c.f[3] = fp::ee::madd(c.fcr31, c.facc, c.f[1], c.f[2]); "},
        {cop1(29, 3, 1, 2), "c.f[3] = fp::ee::msub(c.fcr31, c.facc, c.f[1], c.f[2]); "},
        {cop1(30, 0, 1, 2), "c.facc = fp::ee::madd(c.fcr31, c.facc, c.f[1], c.f[2]); "},  // MADDA.S
        {cop1(31, 0, 1, 2), "c.facc = fp::ee::msub(c.fcr31, c.facc, c.f[1], c.f[2]); "},
        {cop1(36, 3, 1, 0), "c.f[3] = fp::cvt_w_s(c.f[1]); "},
        {cop1(32, 3, 1, 0, 20), "c.f[3] = fp::cvt_s_w(c.f[1]); "},  // CVT.S.W, format W
        {cop1(40, 3, 1, 2), "c.f[3] = fp::max(c.f[1], c.f[2]); "},
        {cop1(41, 3, 1, 2), "c.f[3] = fp::min(c.f[1], c.f[2]); "},
        {cop1(48, 0, 1, 2), "fpu_compare(c, false); "},  // C.F.S
        {cop1(50, 0, 1, 2), "fpu_compare(c, fp::key(c.f[1]) == fp::key(c.f[2])); "},
        {cop1(52, 0, 1, 2), "fpu_compare(c, fp::key(c.f[1]) < fp::key(c.f[2])); "},
        {cop1(54, 0, 1, 2), "fpu_compare(c, fp::key(c.f[1]) <= fp::key(c.f[2])); "},
    };
    check(cases);
}

TEST_F(CodegenCop0, EveryOperationsText) {
    const Case cases[] = {
        {move0(0, 8, 12), "set32(c.r[8], mfc0(c, 12u, 0u)); "},     // MFC0 t0, Status
        {move0(0, 8, 15, 5), "set32(c.r[8], mfc0(c, 15u, 5u)); "},  // the select: bits 0-2
        {move0(0, 8, 9, 0x3D), "set32(c.r[8], mfc0(c, 9u, 5u)); "},
        {move0(0, 0, 12), ""},                                   // to r0: no read at all
        {move0(0, 2, 25, 0), "set32(c.r[2], mfperf(c, 0u)); "},  // MFPS
        {move0(0, 2, 25, 3), "set32(c.r[2], mfperf(c, 3u)); "},  // MFPC of counter 1
        {move0(0, 0, 25, 1), ""},
        {move0(4, 8, 14), "mtc0(c, 14u, c.r[8].w[0]); "},
        {move0(4, 0, 12), "mtc0(c, 12u, 0u); "},               // from r0
        {move0(4, 8, 25, 0), "mtperf(c, 0u, c.r[8].w[0]); "},  // MTPS
        {move0(4, 8, 25, 1), "mtperf(c, 1u, c.r[8].w[0]); "},  // MTPC of counter 0
        {move0(4, 0, 25, 3), "mtperf(c, 3u, 0u); "},           // MTPC of counter 1
        {co0(56), "set_interrupts(c, true); "},                // EI
        {co0(57), "set_interrupts(c, false); "},               // DI
        {co0(1), "stop(c, 0x00100000u, \"Tlbr\"); return; "},
        {tlbwi, "stop(c, 0x00100000u, \"Tlbwi\"); return; "},
        {co0(6), "stop(c, 0x00100000u, \"Tlbwr\"); return; "},
        {co0(8), "stop(c, 0x00100000u, \"Tlbp\"); return; "},
        {47u << 26 | 4u << 21 | 0x18u << 16 | 0x40u, ""},  // CACHE: nothing
    };
    check(cases);
}

TEST_F(CodegenCop0, CountersAloneSeeTheChargeOfTheInstructionsBeforeThem) {
    // Two instructions, then MFPC to r0: the read is dropped but the charge stays, so that the
    // counters' clock includes both.
    std::string text = unit({addiu(2, 2, 1), addiu(2, 2, 1), move0(0, 0, 25, 1), jr(31), nop});
    EXPECT_NE(text.find("1u);\n    c.budget -= 2;\n    c.budget -= 3;\n"), std::string::npos) << text;
    text = unit({addiu(2, 2, 1), move0(4, 3, 25, 0), jr(31), nop});
    EXPECT_NE(text.find("    c.budget -= 1;\n    mtperf(c, 0u, c.r[3].w[0]);\n    c.budget -= 3;\n"), std::string::npos)
        << text;
    // Count (register 9) is read without a charge.
    text = unit({addiu(2, 2, 1), move0(0, 3, 9), jr(31), nop});
    EXPECT_NE(text.find("1u);\n    set32(c.r[3], mfc0(c, 9u, 0u));\n    c.budget -= 4;\n"), std::string::npos) << text;
}

TEST_F(CodegenCop0, ATlbOperationStopsAndReturnsWithTheNextInstructionInTheSameUnit) {
    const std::string text = unit({addiu(2, 2, 1), tlbwi, addiu(2, 2, 5), jr(31), nop});
    EXPECT_NE(text.find("    stop(c, 0x00100004u, \"Tlbwi\"); return;\n    set32(c.r[2], c.r[2].w[0] + 5u);\n"),
              std::string::npos)
        << text;
}

TEST_F(CodegenCop2, TransfersControlRegistersAndCalls) {
    const Case cases[] = {
        {move2(1, 2, 3), "c.r[2] = c.vu0.vf[3]; "},                  // QMFC2.NI
        {move2(1, 2, 3, 1), "vu0_wait(c); c.r[2] = c.vu0.vf[3]; "},  // QMFC2.I
        {move2(1, 0, 3, 1), "vu0_wait(c); "},                        // to r0: only the wait
        {move2(1, 0, 3), ""},                                        // or nothing
        {move2(5, 4, 7), "c.vu0.vf[7] = c.r[4]; "},                  // QMTC2.NI
        {move2(5, 4, 7, 1), "vu0_wait(c); c.vu0.vf[7] = c.r[4]; "},  // QMTC2.I
        {move2(5, 4, 0, 1), "vu0_wait(c); "},                        // vf0 keeps its value
        {move2(5, 4, 0), ""},
        {move2(2, 5, 9), "set32(c.r[5], c.vu0.vi[9]); "},          // CFC2 of an integer register
        {move2(2, 5, 16, 1), "set32(c.r[5], cfc2(c, 16u)); "},     // of status; the I bit ignored
        {move2(2, 5, 31), "set32(c.r[5], cfc2(c, 31u)); "},        // CMSAR1 drains the VU thread
        {move2(2, 0, 31), ""},                                     // unless rt is 0: nothing runs
        {move2(6, 6, 0), "vu::set_vi(c.vu0, 0u, c.r[6].w[0]); "},  // CTC2 to vi0 changes nothing
        {move2(6, 6, 15), "vu::set_vi(c.vu0, 15u, c.r[6].w[0]); "},
        {move2(6, 0, 27, 1), "ctc2(c, 27u, 0u); "},  // CMSAR0 from r0
        {move2(6, 6, 16), "ctc2(c, 16u, c.r[6].w[0]); "},
        {vec(56, 0, 0x40 & 31, 0x40 >> 5, 0), "vcallms(c, 512u); "},  // VCALLMS 0x40: imm15 x 8
        {vec(56, 15, 31, 31, 31), "vcallms(c, 262136u); "},           // imm15 all ones: 0x7FFF x 8
        {vec(57, 0, 0, 0, 0), "vcallms(c, c.vu0.cmsar0 * 8u); "},     // VCALLMSR
        {vext(0x2FF, 0, 0, 0), ""},                                   // VNOP
        {vext(0x3BF, 0, 0, 0), ""},                                   // VWAITQ
    };
    check(cases);
}

TEST_F(CodegenCop2, VectorOperationsText) {
    const Case cases[] = {
        // VADDx vf1, vf2, vf3 and the other lanes of ft.
        {vec(0, 15, 1, 2, 3), "vu::addbc(c.vu0, 15u, 1u, 2u, c.vu0.vf[3].w[0]); "},
        {vec(7, 4, 5, 6, 7), "vu::subbc(c.vu0, 4u, 5u, 6u, c.vu0.vf[7].w[3]); "},
        {vec(10, 2, 8, 9, 10), "vu::maddbc(c.vu0, 2u, 8u, 9u, c.vu0.vf[10].w[2]); "},
        {vec(13, 1, 8, 9, 10), "vu::msubbc(c.vu0, 1u, 8u, 9u, c.vu0.vf[10].w[1]); "},
        {vec(17, 3, 1, 2, 3), "vu::maxbc(c.vu0, 3u, 1u, 2u, c.vu0.vf[3].w[1]); "},
        {vec(22, 12, 1, 2, 3), "vu::minibc(c.vu0, 12u, 1u, 2u, c.vu0.vf[3].w[2]); "},
        {vec(27, 9, 31, 30, 29), "vu::mulbc(c.vu0, 9u, 31u, 30u, c.vu0.vf[29].w[3]); "},
        // Q and I as the element.
        {vec(28, 8, 1, 2, 0), "vu::mulbc(c.vu0, 8u, 1u, 2u, c.vu0.q); "},  // VMULq, dest x
        {vec(29, 15, 1, 2, 0), "vu::maxbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(30, 15, 1, 2, 0), "vu::mulbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(31, 15, 1, 2, 0), "vu::minibc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(32, 15, 1, 2, 0), "vu::addbc(c.vu0, 15u, 1u, 2u, c.vu0.q); "},
        {vec(33, 15, 1, 2, 0), "vu::maddbc(c.vu0, 15u, 1u, 2u, c.vu0.q); "},
        {vec(34, 15, 1, 2, 0), "vu::addbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(35, 15, 1, 2, 0), "vu::maddbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(36, 15, 1, 2, 0), "vu::subbc(c.vu0, 15u, 1u, 2u, c.vu0.q); "},
        {vec(37, 15, 1, 2, 0), "vu::msubbc(c.vu0, 15u, 1u, 2u, c.vu0.q); "},
        {vec(38, 15, 1, 2, 0), "vu::subbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        {vec(39, 15, 1, 2, 0), "vu::msubbc(c.vu0, 15u, 1u, 2u, c.vu0.i); "},
        // Whole vectors.
        {vec(40, 14, 1, 2, 3), "vu::add(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(41, 14, 1, 2, 3), "vu::madd(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(42, 14, 1, 2, 3), "vu::mul(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(43, 14, 1, 2, 3), "vu::max(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(44, 14, 1, 2, 3), "vu::sub(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(45, 14, 1, 2, 3), "vu::msub(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(47, 14, 1, 2, 3), "vu::mini(c.vu0, 14u, 1u, 2u, 3u); "},
        {vec(46, 14, 4, 5, 6), "vu::opmsub(c.vu0, 4u, 5u, 6u); "},
        {vext(0x2FE, 14, 5, 6), "vu::opmula(c.vu0, 5u, 6u); "},
        // Into ACC.
        {vext(0x03D, 15, 1, 2), "vu::addabc(c.vu0, 15u, 1u, c.vu0.vf[2].w[1]); "},
        {vext(0x07E, 15, 1, 2), "vu::subabc(c.vu0, 15u, 1u, c.vu0.vf[2].w[2]); "},
        {vext(0x0BF, 15, 1, 2), "vu::maddabc(c.vu0, 15u, 1u, c.vu0.vf[2].w[3]); "},
        {vext(0x0FC, 15, 1, 2), "vu::msubabc(c.vu0, 15u, 1u, c.vu0.vf[2].w[0]); "},
        {vext(0x1BC, 8, 1, 2), "vu::mulabc(c.vu0, 8u, 1u, c.vu0.vf[2].w[0]); "},  // VMULAx
        {vext(0x1FC, 15, 1, 0), "vu::mulabc(c.vu0, 15u, 1u, c.vu0.q); "},
        {vext(0x1FE, 15, 1, 0), "vu::mulabc(c.vu0, 15u, 1u, c.vu0.i); "},
        {vext(0x23C, 15, 1, 0), "vu::addabc(c.vu0, 15u, 1u, c.vu0.q); "},
        {vext(0x23D, 15, 1, 0), "vu::maddabc(c.vu0, 15u, 1u, c.vu0.q); "},
        {vext(0x23E, 15, 1, 0), "vu::addabc(c.vu0, 15u, 1u, c.vu0.i); "},
        {vext(0x23F, 15, 1, 0), "vu::maddabc(c.vu0, 15u, 1u, c.vu0.i); "},
        {vext(0x27C, 15, 1, 0), "vu::subabc(c.vu0, 15u, 1u, c.vu0.q); "},
        {vext(0x27D, 15, 1, 0), "vu::msubabc(c.vu0, 15u, 1u, c.vu0.q); "},
        {vext(0x27E, 15, 1, 0), "vu::subabc(c.vu0, 15u, 1u, c.vu0.i); "},
        {vext(0x27F, 15, 1, 0), "vu::msubabc(c.vu0, 15u, 1u, c.vu0.i); "},
        {vext(0x2BC, 7, 1, 2), "vu::adda(c.vu0, 7u, 1u, 2u); "},
        {vext(0x2BD, 7, 1, 2), "vu::madda(c.vu0, 7u, 1u, 2u); "},
        {vext(0x2BE, 7, 1, 2), "vu::mula(c.vu0, 7u, 1u, 2u); "},
        {vext(0x2FC, 7, 1, 2), "vu::suba(c.vu0, 7u, 1u, 2u); "},
        {vext(0x2FD, 7, 1, 2), "vu::msuba(c.vu0, 7u, 1u, 2u); "},
        // Moves and conversions: ft is the destination.
        {vext(0x1FD, 6, 1, 2), "vu::abs(c.vu0, 6u, 2u, 1u); "},
        {vext(0x33C, 6, 1, 2), "vu::move(c.vu0, 6u, 2u, 1u); "},
        {vext(0x33D, 6, 1, 2), "vu::mr32(c.vu0, 6u, 2u, 1u); "},
        {vext(0x3FD, 6, 17, 2), "vu::mfir(c.vu0, 6u, 2u, 1u); "},  // is is fs's low four bits
        {vext(0x13C, 15, 1, 2), "vu::itof(c.vu0, 15u, 2u, 1u, 0); "},
        {vext(0x13D, 15, 1, 2), "vu::itof(c.vu0, 15u, 2u, 1u, 4); "},
        {vext(0x13E, 15, 1, 2), "vu::itof(c.vu0, 15u, 2u, 1u, 12); "},
        {vext(0x13F, 15, 1, 2), "vu::itof(c.vu0, 15u, 2u, 1u, 15); "},
        {vext(0x17C, 15, 1, 2), "vu::ftoi(c.vu0, 15u, 2u, 1u, 0); "},
        {vext(0x17D, 15, 1, 2), "vu::ftoi(c.vu0, 15u, 2u, 1u, 4); "},
        {vext(0x17E, 15, 1, 2), "vu::ftoi(c.vu0, 15u, 2u, 1u, 12); "},
        {vext(0x17F, 15, 1, 2), "vu::ftoi(c.vu0, 15u, 2u, 1u, 15); "},
        {vext(0x1FF, 15, 4, 5), "vu::clip(c.vu0, 4u, 5u); "},
        // The divider: the lane of fs in bits 21-22, of ft in bits 23-24.
        {vlanes(0x3BC, 1, 0, 2, 1), "vu::div(c.vu0, c.vu0.vf[1].w[0], c.vu0.vf[2].w[1]); "},
        {vlanes(0x3BC, 3, 2, 4, 3), "vu::div(c.vu0, c.vu0.vf[3].w[2], c.vu0.vf[4].w[3]); "},
        {vlanes(0x3BD, 3, 1, 4, 2), "vu::sqrt(c.vu0, c.vu0.vf[4].w[2]); "},
        {vlanes(0x3BE, 3, 3, 4, 0), "vu::rsqrt(c.vu0, c.vu0.vf[3].w[3], c.vu0.vf[4].w[0]); "},
        {vlanes(0x3FC, 5, 1, 6, 0), "vu::set_vi(c.vu0, 6u, c.vu0.vf[5].w[1]); "},  // VMTIR
    };
    check(cases);
}

TEST_F(CodegenCop2, IntegerMemoryAndRandomText) {
    const Case cases[] = {
        {vec(48, 0, 3, 1, 2), "vu::set_vi(c.vu0, 3u, c.vu0.vi[1] + c.vu0.vi[2]); "},  // VIADD vi3, vi1, vi2
        {vec(49, 0, 3, 1, 2), "vu::set_vi(c.vu0, 3u, c.vu0.vi[1] - c.vu0.vi[2]); "},
        {vec(52, 0, 3, 1, 2), "vu::set_vi(c.vu0, 3u, c.vu0.vi[1] & c.vu0.vi[2]); "},
        {vec(53, 0, 3, 1, 2), "vu::set_vi(c.vu0, 3u, c.vu0.vi[1] | c.vu0.vi[2]); "},
        {vec(50, 0, 31, 1, 2), "vu::set_vi(c.vu0, 2u, c.vu0.vi[1] + -1); "},  // VIADDI -1
        {vec(50, 0, 15, 1, 2), "vu::set_vi(c.vu0, 2u, c.vu0.vi[1] + 15); "},
        {vec(50, 0, 16, 1, 2), "vu::set_vi(c.vu0, 2u, c.vu0.vi[1] + -16); "},
        {vext(0x37C, 9, 4, 5), "lqc2_vu(c, 9u, 5u, c.vu0.vi[4]); vu::set_vi(c.vu0, 4u, c.vu0.vi[4] + 1u); "},
        {vext(0x37D, 9, 5, 4), "sqc2_vu(c, 9u, 5u, c.vu0.vi[4]); vu::set_vi(c.vu0, 4u, c.vu0.vi[4] + 1u); "},
        {vext(0x37E, 9, 4, 5), "vu::set_vi(c.vu0, 4u, c.vu0.vi[4] - 1u); lqc2_vu(c, 9u, 5u, c.vu0.vi[4]); "},
        {vext(0x37F, 9, 5, 4), "vu::set_vi(c.vu0, 4u, c.vu0.vi[4] - 1u); sqc2_vu(c, 9u, 5u, c.vu0.vi[4]); "},
        // VILWR: the first lane dest selects, counted from x.
        {vext(0x3FE, 8, 4, 5),
         "{ std::uint16_t v; __builtin_memcpy(&v, vu0_data() + vu0_addr(c.vu0.vi[4]) + 4u * 0u, 2); "
         "vu::set_vi(c.vu0, 5u, v); } "},
        {vext(0x3FE, 4, 4, 5),
         "{ std::uint16_t v; __builtin_memcpy(&v, vu0_data() + vu0_addr(c.vu0.vi[4]) + 4u * 1u, 2); "
         "vu::set_vi(c.vu0, 5u, v); } "},
        {vext(0x3FE, 3, 4, 5),
         "{ std::uint16_t v; __builtin_memcpy(&v, vu0_data() + vu0_addr(c.vu0.vi[4]) + 4u * 2u, 2); "
         "vu::set_vi(c.vu0, 5u, v); } "},
        {vext(0x3FE, 1, 4, 5),
         "{ std::uint16_t v; __builtin_memcpy(&v, vu0_data() + vu0_addr(c.vu0.vi[4]) + 4u * 3u, 2); "
         "vu::set_vi(c.vu0, 5u, v); } "},
        {vext(0x3FE, 0, 4, 5), ""},  // no lane: nothing is read and vi5 keeps its value
        {vext(0x3FF, 10, 4, 5),
         "for (int k = 0; k < 4; ++k) if (vu::lane(10u, k)) { const std::uint32_t v = c.vu0.vi[5]; "
         "__builtin_memcpy(vu0_data() + vu0_addr(c.vu0.vi[4]) + 4u * k, &v, 4); } "},
        {vext(0x43C, 5, 0, 7),
         "c.vu0.r = vu::rand_next(c.vu0.r); vu::apply(c.vu0, 5u, 7u, [&](int) { return c.vu0.r | fp::kOne; }); "},
        {vext(0x43D, 5, 0, 7), "vu::apply(c.vu0, 5u, 7u, [&](int) { return c.vu0.r | fp::kOne; }); "},
        {vlanes(0x43E, 6, 3, 0, 0), "c.vu0.r = c.vu0.vf[6].w[3] & 0x7FFFFFu; "},
        {vlanes(0x43F, 6, 1, 0, 0), "c.vu0.r = (c.vu0.r ^ c.vu0.vf[6].w[1]) & 0x7FFFFFu; "},
    };
    check(cases);
}

TEST_F(CodegenCop2, NoCop2OperationIsLeftToAStop) {
    // Every function field of the vector table with every row and sa of the extended table, and the
    // moves: whatever decodes as an operation (the BC2 branches aside) is lowered.
    std::vector<u32> words;
    for (u32 fn = 0; fn < 64; ++fn)
        for (u32 sa = 0; sa < 32; ++sa)
            words.push_back(18u << 26 | 1u << 25 | 0xFu << 21 | 3u << 16 | 2u << 11 | sa << 6 | fn);
    for (u32 kind : {1u, 2u, 5u, 6u})
        for (u32 rd : {0u, 5u, 16u, 31u}) words.push_back(move2(kind, 3, rd));
    int lowered = 0;
    for (u32 word : words) {
        const recomp::Insn insn = recomp::decode(word, kBase);
        if (insn.op == recomp::Op::Invalid) continue;
        ++lowered;
        EXPECT_EQ(lower(word).find("stop("), std::string::npos) << recomp::name(insn.op) << " " << std::hex << word;
    }
    EXPECT_GT(lowered, 0);
}

}  // namespace
