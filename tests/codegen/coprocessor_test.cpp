// The generator's texts for the FPU and COP0 operations. Their behaviour runs end to end in
// tests/e2e (fpu_test.cpp, cop0_test.cpp); here the shapes are pinned where a run cannot tell them
// apart: register 0, which field an operation reads, the cycle charge before the counters, and the
// stop of a TLB operation.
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

}  // namespace
