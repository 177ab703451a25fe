// The texts of the second half of the generator: loads and stores, multiply/divide and system
// operations, MMI operations, and control ops or system calls in delay slots with the entries and
// labels they need. Their behaviour is run end to end in tests/e2e; here the shapes are pinned
// where a run cannot tell them apart (register 0, scratch registers, charges, base-relative text).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr u32 special(u32 fn, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
constexpr u32 mmi(u32 fn, u32 rs, u32 rt, u32 rd, u32 sa = 0) { return 28u << 26 | special(fn, rs, rt, rd, sa); }
constexpr u32 imm(u32 op, u32 rs, u32 rt, u32 value) { return op << 26 | rs << 21 | rt << 16 | (value & 0xFFFF); }
constexpr u32 regimm(u32 rt, u32 rs, u32 value) { return imm(1, rs, rt, value); }
constexpr u32 offset(u32 at, u32 target) { return (target - at - 4) >> 2; }
constexpr u32 nop = 0;
constexpr u32 kData = 0x4C000000;  // an invalid word: never code
constexpr u32 syscall = 12;
constexpr u32 addiu(u32 rt, u32 rs, u32 value) { return imm(9, rs, rt, value); }
constexpr u32 j(u32 target) { return 2u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr u32 jal(u32 target) { return 3u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr u32 jr(u32 rs) { return special(8, rs, 0, 0); }
constexpr u32 jalr(u32 rd, u32 rs) { return special(9, rs, 0, rd); }
constexpr u32 beq(u32 rs, u32 rt, u32 at, u32 target) { return imm(4, rs, rt, offset(at, target)); }
constexpr u32 beql(u32 rs, u32 rt, u32 at, u32 target) { return imm(20, rs, rt, offset(at, target)); }
constexpr u32 bc1f(u32 at, u32 target) { return 17u << 26 | 8u << 21 | offset(at, target); }

constexpr u32 kBase = 0x00100000;

// A raw image of consecutive words from kBase, analysed from kBase (and any extra seeds).
struct Program {
    recomp::Image image;
    recomp::Program program;
    explicit Program(const std::vector<u32> &words, std::vector<u32> seeds = {}) {
        std::vector<std::uint8_t> bytes;
        for (u32 w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        const u32 end = kBase + 4 * static_cast<u32>(words.size());
        image = recomp::Image::raw(kBase, std::move(bytes), {kBase, end});
        seeds.insert(seeds.begin(), kBase);
        program = recomp::analyse(image, seeds, {}, recomp::Search{});
    }
    recomp::Translation translation() {
        recomp::Translation t;
        t.image = &image;
        t.program = &program;
        return t;
    }
};

std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CodegenText : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() / (std::string("kestrel-lowering-") + info->test_suite_name() + "-" +
                                              info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        options.folder = folder.string();
        options.shift = 5;  // units of 8 words
    }
    void TearDown() override { fs::remove_all(folder); }

    // One instruction at kBase through the lowering frame, captured as a delay slot is (each line
    // followed by one blank).
    std::string lower(u32 word, bool relocatable = false, const std::map<u32, recomp::Link> *links = nullptr) {
        Program p({word, jr(31), nop});
        recomp::Translation t = p.translation();
        t.relocatable = relocatable;
        t.links = links;
        recomp::Generator g(t, options);
        std::string text;
        g.capture = &text;
        g.simple(recomp::decode(word, kBase));
        return text;
    }
    // Generates t and returns the text of unit k.
    std::string unit(const recomp::Translation &t, u32 k = 0) {
        ::testing::internal::CaptureStdout();
        recomp::generate({t}, options);
        ::testing::internal::GetCapturedStdout();
        char name[32];
        std::snprintf(name, sizeof name, "%sunit_%04X.cpp", t.prefix.c_str(), k);
        return read(folder / name);
    }
    fs::path folder;
    recomp::CodegenOptions options;
};

struct Case {
    u32 word;
    const char *text;
};

class CodegenLowering : public CodegenText {};

TEST_F(CodegenLowering, LoadsAndStores) {
    const Case cases[] = {
        {imm(32, 4, 2, 0xFFFF), "c.r[2].sd[0] = static_cast<std::int8_t>(ld8((c.r[4].w[0] - 1u))); "},  // LB
        {imm(36, 0, 2, 0x200), "c.r[2].d[0] = ld8((0u + 512u)); "},                                     // LBU
        {imm(33, 29, 2, 0xFFF0), "c.r[2].sd[0] = static_cast<std::int16_t>(ld16((c.r[29].w[0] - 16u))); "},
        {imm(37, 4, 2, 2), "c.r[2].d[0] = ld16((c.r[4].w[0] + 2u)); "},  // LHU
        {imm(35, 4, 2, 0), "set32(c.r[2], ld32((c.r[4].w[0]))); "},      // LW
        {imm(39, 4, 2, 4), "c.r[2].d[0] = ld32((c.r[4].w[0] + 4u)); "},  // LWU
        {imm(55, 4, 2, 8), "c.r[2].d[0] = ld64((c.r[4].w[0] + 8u)); "},  // LD
        // Loads into register 0 still read: a device register may act on the read.
        {imm(35, 4, 0, 8), "(void)ld32((c.r[4].w[0] + 8u)); "},
        {imm(32, 4, 0, 0), "(void)ld8((c.r[4].w[0])); "},
        {imm(55, 4, 0, 0), "(void)ld64((c.r[4].w[0])); "},
        {imm(30, 29, 3, 0x10), "ld128((c.r[29].w[0] + 16u) & ~15u, c.r[3]); "},  // LQ
        {imm(30, 29, 0, 0x10), "{ Reg128 scratch; ld128((c.r[29].w[0] + 16u) & ~15u, scratch); } "},
        {imm(34, 4, 2, 3), "lwl(c.r[2], (c.r[4].w[0] + 3u)); "},  // LWL
        {imm(38, 4, 2, 0), "lwr(c.r[2], (c.r[4].w[0])); "},       // LWR
        {imm(26, 4, 2, 7), "ldl(c.r[2], (c.r[4].w[0] + 7u)); "},  // LDL
        {imm(27, 4, 2, 0), "ldr(c.r[2], (c.r[4].w[0])); "},       // LDR
        {imm(34, 4, 0, 3), ""},                                   // merging into register 0: nothing
        {imm(27, 4, 0, 3), ""},
        {imm(40, 4, 5, 1), "st8((c.r[4].w[0] + 1u), static_cast<std::uint8_t>(c.r[5].w[0])); "},  // SB
        {imm(40, 4, 0, 1), "st8((c.r[4].w[0] + 1u), static_cast<std::uint8_t>(0u)); "},
        {imm(41, 4, 5, 2), "st16((c.r[4].w[0] + 2u), static_cast<std::uint16_t>(c.r[5].w[0])); "},
        {imm(43, 4, 5, 0), "st32((c.r[4].w[0]), c.r[5].w[0]); "},                 // SW
        {imm(63, 4, 0, 0), "st64((c.r[4].w[0]), 0ull); "},                        // SD
        {imm(31, 4, 0, 5), "st128((c.r[4].w[0] + 5u) & ~15u, c.r[0]); "},         // SQ
        {imm(42, 4, 5, 3), "swl(c.r[5], (c.r[4].w[0] + 3u)); "},                  // SWL
        {imm(46, 4, 5, 0), "swr(c.r[5], (c.r[4].w[0])); "},                       // SWR
        {imm(44, 4, 0, 7), "sdl(c.r[0], (c.r[4].w[0] + 7u)); "},                  // SDL
        {imm(45, 4, 5, 0), "sdr(c.r[5], (c.r[4].w[0])); "},                       // SDR
        {imm(49, 4, 0, 4), "c.f[0] = ld32((c.r[4].w[0] + 4u)); "},                // LWC1: f0 is ordinary
        {imm(57, 4, 3, 4), "st32((c.r[4].w[0] + 4u), c.f[3]); "},                 // SWC1
        {imm(54, 4, 5, 16), "ld128((c.r[4].w[0] + 16u) & ~15u, c.vu0.vf[5]); "},  // LQC2
        {imm(54, 4, 0, 16), "{ Reg128 scratch; ld128((c.r[4].w[0] + 16u) & ~15u, scratch); } "},
        {imm(62, 4, 0, 16), "st128((c.r[4].w[0] + 16u) & ~15u, c.vu0.vf[0]); "},  // SQC2
    };
    for (const Case &k : cases) EXPECT_EQ(lower(k.word), k.text) << std::hex << k.word;

    // A relocated offset is written as its field text.
    const std::map<u32, recomp::Link> low = {{kBase, recomp::Link{recomp::kLo16, false, 0}}};
    EXPECT_EQ(lower(imm(35, 4, 2, 0x0010), true, &low),
              "set32(c.r[2], ld32((c.r[4].w[0] + static_cast<std::uint32_t>(static_cast<std::int16_t>((B + "
              "0x00000010u)))))); ");
}

TEST_F(CodegenLowering, MultiplyDivideMovesTrapsAndBreak) {
    const Case cases[] = {
        {special(24, 4, 5, 0), "mmi::mult(c, 0, c.r[4].w[0], c.r[5].w[0]); "},  // MULT, no rd
        {special(24, 4, 5, 2), "mmi::mult(c, 0, c.r[4].w[0], c.r[5].w[0]); c.r[2].d[0] = c.lo.d[0]; "},
        {special(25, 0, 5, 0), "mmi::multu(c, 0, 0u, c.r[5].w[0]); "},
        {mmi(0, 4, 5, 2), "mmi::madd(c, 0, c.r[4].w[0], c.r[5].w[0]); c.r[2].d[0] = c.lo.d[0]; "},
        {mmi(33, 4, 5, 3), "mmi::maddu(c, 1, c.r[4].w[0], c.r[5].w[0]); c.r[3].d[0] = c.lo.d[1]; "},  // MADDU1
        {mmi(24, 4, 5, 0), "mmi::mult(c, 1, c.r[4].w[0], c.r[5].w[0]); "},                            // MULT1
        {special(26, 4, 5, 0), "mmi::div(c, 0, c.r[4].w[0], c.r[5].w[0]); "},
        {special(27, 4, 5, 0), "mmi::divu(c, 0, c.r[4].w[0], c.r[5].w[0]); "},
        {mmi(26, 4, 5, 0), "mmi::div(c, 1, c.r[4].w[0], c.r[5].w[0]); "},  // DIV1
        {mmi(27, 4, 0, 0), "mmi::divu(c, 1, c.r[4].w[0], 0u); "},          // DIVU1
        {special(16, 0, 0, 2), "c.r[2].d[0] = c.hi.d[0]; "},               // MFHI
        {special(16, 0, 0, 0), ""},
        {special(18, 0, 0, 2), "c.r[2].d[0] = c.lo.d[0]; "},                                 // MFLO
        {special(17, 4, 0, 0), "c.hi.d[0] = c.r[4].d[0]; "},                                 // MTHI
        {special(19, 0, 0, 0), "c.lo.d[0] = 0ull; "},                                        // MTLO
        {mmi(16, 0, 0, 2), "c.r[2].d[0] = c.hi.d[1]; "},                                     // MFHI1
        {mmi(18, 0, 0, 0), ""},                                                              // MFLO1 to r0
        {mmi(17, 0, 0, 0), "c.hi.d[1] = 0ull; "},                                            // MTHI1
        {mmi(19, 4, 0, 0), "c.lo.d[1] = c.r[4].d[0]; "},                                     // MTLO1
        {special(40, 0, 0, 2), "c.r[2].d[0] = c.sa; "},                                      // MFSA
        {special(41, 0, 0, 0), "c.sa = 0u & 15u; "},                                         // MTSA
        {regimm(24, 0, 0x13), "c.sa = (0u ^ 19u) & 15u; "},                                  // MTSAB
        {regimm(25, 4, 7), "c.sa = ((c.r[4].w[0] ^ 7u) & 7u) * 2u; "},                       // MTSAH
        {special(48, 4, 5, 0), "if (c.r[4].sd[0] >= c.r[5].sd[0]) trap(c, 0x00100000u); "},  // TGE
        {special(49, 4, 5, 0), "if (c.r[4].d[0] >= c.r[5].d[0]) trap(c, 0x00100000u); "},    // TGEU
        {special(50, 4, 5, 0), "if (c.r[4].sd[0] < c.r[5].sd[0]) trap(c, 0x00100000u); "},   // TLT
        {special(51, 4, 5, 0), "if (c.r[4].d[0] < c.r[5].d[0]) trap(c, 0x00100000u); "},     // TLTU
        {special(52, 0, 0, 0), "if (0ull == 0ull) trap(c, 0x00100000u); "},                  // TEQ
        {special(54, 4, 5, 0), "if (c.r[4].d[0] != c.r[5].d[0]) trap(c, 0x00100000u); "},    // TNE
        {regimm(8, 4, 0x8000), "if (c.r[4].sd[0] >= -32768ll) trap(c, 0x00100000u); "},      // TGEI
        {regimm(9, 4, 0xFFFF), "if (c.r[4].d[0] >= static_cast<std::uint64_t>(-1ll)) trap(c, 0x00100000u); "},
        {regimm(10, 4, 5), "if (c.r[4].sd[0] < 5ll) trap(c, 0x00100000u); "},  // TLTI
        {regimm(11, 4, 5), "if (c.r[4].d[0] < static_cast<std::uint64_t>(5ll)) trap(c, 0x00100000u); "},
        {regimm(12, 4, 0xFFFF), "if (c.r[4].sd[0] == -1ll) trap(c, 0x00100000u); "},  // TEQI
        {regimm(14, 0, 3), "if (0ll != 3ll) trap(c, 0x00100000u); "},                 // TNEI
        {13, "breakpoint(c, 0x00100000u); "},
    };
    for (const Case &k : cases) EXPECT_EQ(lower(k.word), k.text) << std::hex << k.word;
}

TEST_F(CodegenLowering, MmiOperations) {
    const Case cases[] = {
        {mmi(8, 4, 5, 2, 0), "mmi::paddw(c.r[2], c.r[4], c.r[5]); "},  // PADDW: rd, rs, rt
        {mmi(8, 4, 5, 0, 0), ""},                                      // to r0: nothing
        {mmi(9, 0, 5, 2, 14), "mmi::pcpyld(c.r[2], c.r[0], c.r[5]); "},
        {mmi(8, 4, 5, 2, 30), "mmi::pext5(c.r[2], c.r[5]); "},  // rd, rt
        {mmi(41, 4, 5, 2, 27), "mmi::pcpyh(c.r[2], c.r[5]); "},
        {mmi(52, 0, 5, 2, 17), "mmi::psllh(c.r[2], c.r[5], 17u); "},
        {mmi(63, 0, 5, 0, 3), ""},  // PSRAW to r0
        {mmi(4, 4, 0, 2), "mmi::plzcw(c.r[2], c.r[4]); "},
        {mmi(41, 4, 5, 2, 14), "mmi::pcpyud(c.r[2], c.r[4], c.r[5]); "},
        {mmi(40, 4, 5, 2, 27), "mmi::qfsrv(c.r[2], c.r[4], c.r[5], c.sa); "},
        {mmi(48, 0, 0, 2, 3), "mmi::pmfhl(c, c.r[2], 3u); "},
        {mmi(49, 4, 0, 0, 0), "mmi::pmthl(c, c.r[4]); "},
        {mmi(9, 0, 0, 2, 8), "c.r[2] = c.hi; "},   // PMFHI
        {mmi(9, 0, 0, 0, 9), ""},                  // PMFLO to r0
        {mmi(41, 4, 0, 0, 8), "c.hi = c.r[4]; "},  // PMTHI
        {mmi(41, 0, 0, 0, 9), "c.lo = c.r[0]; "},  // PMTLO
        // Operations that write HI and LO run also for rd = 0, into a scratch register.
        {mmi(9, 4, 5, 0, 0), "{ Reg128 scratch; mmi::pmaddw(c, scratch, c.r[4], c.r[5], false); } "},
        {mmi(9, 4, 5, 3, 0), "mmi::pmaddw(c, c.r[3], c.r[4], c.r[5], false); "},
        {mmi(9, 4, 5, 3, 4), "mmi::pmaddw(c, c.r[3], c.r[4], c.r[5], true); "},  // PMSUBW
        {mmi(41, 4, 5, 0, 0), "{ Reg128 scratch; mmi::pmadduw(c, scratch, c.r[4], c.r[5]); } "},
        {mmi(9, 4, 5, 3, 12), "mmi::pmultw(c, c.r[3], c.r[4], c.r[5]); "},
        {mmi(41, 4, 5, 3, 12), "mmi::pmultuw(c, c.r[3], c.r[4], c.r[5]); "},
        {mmi(9, 4, 5, 0, 28), "{ Reg128 scratch; mmi::pmulth(c, scratch, c.r[4], c.r[5], 0); } "},
        {mmi(9, 4, 5, 3, 16), "mmi::pmulth(c, c.r[3], c.r[4], c.r[5], 1); "},  // PMADDH
        {mmi(9, 4, 5, 3, 20), "mmi::pmulth(c, c.r[3], c.r[4], c.r[5], 2); "},  // PMSUBH
        {mmi(9, 4, 5, 3, 17), "mmi::phmadh(c, c.r[3], c.r[4], c.r[5], false); "},
        {mmi(9, 4, 5, 0, 21), "{ Reg128 scratch; mmi::phmadh(c, scratch, c.r[4], c.r[5], true); } "},
        {mmi(9, 4, 5, 0, 13), "mmi::pdivw(c, c.r[4], c.r[5]); "},
        {mmi(41, 4, 5, 0, 13), "mmi::pdivuw(c, c.r[4], c.r[5]); "},
        {mmi(9, 4, 5, 0, 29), "mmi::pdivbw(c, c.r[4], c.r[5]); "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(recomp::name(recomp::decode(k.word, kBase).op));
        EXPECT_EQ(lower(k.word), k.text) << std::hex << k.word;
    }
}

TEST_F(CodegenLowering, SystemCallChargesFirstInBaseRelativeText) {
    Program p({addiu(2, 2, 1), addiu(2, 2, 1), syscall, addiu(2, 2, 1), jr(31), nop});
    recomp::Translation t = p.translation();
    t.relocatable = true;
    t.prefix = "m_x_";
    const std::string text = unit(t);
    // The word after a system call is an entry (the kernel may resume there), so the system call's
    // own cycle is charged before its label.
    EXPECT_NE(text.find("    c.budget -= 2;\n    c.pc = (B + 0x0010000Cu); syscall(c, (B + 0x00100008u)); if (c.pc != "
                        "(B + 0x0010000Cu)) return;\n    c.budget -= 1;\nL_0010000C:\n"),
              std::string::npos)
        << text;
}

class CodegenSlots : public CodegenText {};

TEST_F(CodegenSlots, BranchWithAJumpInItsSlot) {
    // t: BEQ to A with J to B in its slot; not taken, the J runs as ordinary code at t + 4.
    const u32 a = kBase + 16, b = kBase + 24;
    Program p({beq(4, 5, kBase, a), j(b), addiu(2, 2, 1), nop, addiu(2, 2, 4), nop, jr(31), nop});
    const std::string text = unit(p.translation());
    EXPECT_NE(text.find("L_00100000:\n"
                        "    c.budget -= 2;\n"
                        "    {\n"
                        "    const bool go0 = c.r[4].d[0] == c.r[5].d[0];\n"
                        "    if (go0) {\n"
                        "    {\n"
                        "    set32(c.r[2], c.r[2].w[0] + 4u);\n"
                        "    goto L_00100018;\n"
                        "    }\n"
                        "    } else {\n"
                        "    goto L_00100004;\n"
                        "    }\n"
                        "    }\n"
                        "L_00100004:\n"
                        "    c.budget -= 2;\n"
                        "    { set32(c.r[2], c.r[2].w[0] + 1u);  goto L_00100018; }\n"),
              std::string::npos)
        << text;
}

TEST_F(CodegenSlots, SystemCallsAndRegisterJumpsInSlots) {
    // J with a SYSCALL in its slot; JR with a branch in its slot (whose own slot is unknown until
    // run time); a likely branch in the slot of JALR.
    const u32 a = kBase + 12;
    Program p({j(a),        syscall,
               nop,         jr(31),
               nop,         kData,
               kData,       kData,  //
               jr(4),       beq(0, 0, kBase + 36, kBase + 48),
               nop,         nop,
               jr(31),      nop,
               kData,       kData,  //
               jalr(31, 4), beql(4, 0, kBase + 68, kBase + 80),
               nop,         nop,
               jr(31),      nop},
              {kBase + 32, kBase + 64});
    const std::string first = unit(p.translation(), 0);
    EXPECT_NE(first.find("    {\n    c.pc = 0x0010000Cu; syscall(c, 0x00100004u); if (c.pc != 0x0010000Cu) return;\n"
                         "    goto L_0010000C;\n    }\n"),
              std::string::npos)
        << first;
    const std::string second = unit(p.translation(), 1);
    EXPECT_NE(second.find("    {\n    const std::uint32_t dst0 = c.r[4].w[0];\n    {\n    const bool go1 = 0ull == "
                          "0ull;\n    if (go1) {\n    stop(c, 0x00100024u, \"unsupported delay slot\"); return;\n    "
                          "} else {\n    c.pc = dst0; if (dst0 - 0x00100020u < 32u) { entry = entries_0001[(dst0 - "
                          "0x00100020u) >> 2]; if (entry) goto dispatch_entry; } [[clang::musttail]] return "
                          "dispatch(c, 0u, depth);\n    }\n    }\n    }\n"),
              std::string::npos)
        << second;
    const std::string third = unit(p.translation(), 2);
    EXPECT_NE(third.find("    const std::uint32_t dst0 = c.r[4].w[0]; c.r[31].sd[0] = "
                         "static_cast<std::int32_t>(0x00100048u);\n    {\n    const bool go1 = c.r[4].d[0] == "
                         "0ull;\n    if (go1) {\n    stop(c, 0x00100044u, \"unsupported delay slot\"); return;\n    } "
                         "else {\n    stop(c, 0x00100044u, \"unsupported delay slot\"); return;\n    }\n"),
              std::string::npos)
        << third;
}

TEST_F(CodegenSlots, Bc1fInASlotTakesTheWordAfterItAsItsSlot) {
    // J to A with BC1F to C in its slot: BC1F's slot is t + 8, not A.
    const u32 a = kBase + 16, target = kBase + 24;
    Program p({j(a), bc1f(kBase + 4, target), addiu(2, 2, 8), nop, addiu(2, 2, 16), jr(31), nop, jr(31), nop},
              {target});
    const std::string text = unit(p.translation(), 0);
    EXPECT_NE(text.find("    const bool go1 = !(c.fcr31 & kFpuCondition);\n    if (go1) {\n    set32(c.r[2], "
                        "c.r[2].w[0] + 8u);\n"),
              std::string::npos)
        << text;
}

TEST_F(CodegenSlots, ChainsAreFollowedToLevelEight) {
    // "b .+8" nine times: each in the slot of the one before; the word at level 9 becomes the stop.
    std::vector<u32> words;
    for (u32 i = 0; i < 9; ++i) words.push_back(beq(0, 0, kBase + 4 * i, kBase + 4 * i + 8));
    words.insert(words.end(), {addiu(2, 0, 9), jr(31), nop});
    Program p(words);
    options.shift = 6;
    const std::string text = unit(p.translation());
    const std::string head = text.substr(text.find("L_00100000:"), text.find("L_00100004:") - text.find("L_00100000:"));
    for (int level = 0; level < 9; ++level)
        EXPECT_NE(head.find("const bool go" + std::to_string(level) + " = "), std::string::npos) << level;
    EXPECT_EQ(head.find("go9"), std::string::npos);
    EXPECT_NE(head.find("stop(c, 0x00100024u, \"unsupported delay slot\"); return;"), std::string::npos) << head;
    EXPECT_EQ(head.find("set32(c.r[2]"), std::string::npos);
}

TEST_F(CodegenSlots, CombinationsMakeTheEntriesAndLabelsTheyNeed) {
    Program p(
        {
            addiu(3, 3, 1),                      // 00: the function
            addiu(2, 2, 1),                      // 04: a loop head
            beq(4, 5, kBase + 8, kBase + 16),    // 08
            jal(kBase + 64),                     // 0C: a call from the slot; returns to 0x14
            nop,                                 // 10: the call's slot, the branch target
            beql(2, 4, kBase + 20, kBase + 32),  // 14: the return point
            j(kBase + 4),                        // 18: from the slot, back to the loop head
            jr(31),                              // 1C
            nop,                                 // 20: the jump's slot when the BEQL is taken
            kData,
            kData,
            kData,
            kData,
            kData,
            kData,
            kData,
            beq(0, 0, kBase + 64, kBase + 76),  // 40: unit 1, the callee
            j(kBase + 84),                      // 44: from the slot, forward in the unit
            nop,
            nop,
            nop,     // 48 ... 50
            jr(31),  // 54
            nop,
        },
        {kBase + 64});
    options.shift = 6;
    ::testing::internal::CaptureStdout();
    recomp::generate({p.translation()}, options);
    ::testing::internal::GetCapturedStdout();
    const std::string first = read(folder / "unit_0000.cpp");
    // The discovery walks neither the call nor the jump in the slots. The return point and the
    // loop head become entries all the same: a run that unwinds there (the call depth limit, the
    // budget test of the backward jump) resumes through the dispatcher.
    EXPECT_NE(first.find("    1, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,\n"), std::string::npos) << first;
    EXPECT_NE(
        first.find("    if (depth < kMaxDepth) unit_0001(c, 1u, depth + 1u); else { c.pc = 0x00100040u; return; } "
                   "if (c.pc != 0x00100014u) [[unlikely]] return;\n    goto L_00100014;\n"),
        std::string::npos);
    EXPECT_NE(first.find("    if (c.budget < 0 && preempt(c)) { c.pc = 0x00100004u | kUnwind; return; } goto "
                         "L_00100004;\n"),
              std::string::npos);
    // A jump target inside the unit gets a label of its own.
    const std::string second = read(folder / "unit_0001.cpp");
    EXPECT_NE(second.find("    goto L_00100054;\n"), std::string::npos) << second;
    EXPECT_NE(second.find("L_00100054:\n"), std::string::npos);
}

}  // namespace
