// The generated source tree as text: the framing of unit files, units.hpp and table.cpp, the
// texts of jumps, calls, branches and integer operations, file rewriting and stale files. The
// texts are the interface with the compiler and the runtime, so they are compared whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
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

// Instruction encoders for hand-made programs.
namespace enc {
// The fields are joined without masks, so each register number and `sa` must fit its 5 bits and
// `fn` its 6; a larger value would spill into the neighbouring field. The opcode bits stay 0. For
// example jr(31) is 31 << 21 | 8 = 0x03E00008, the number the module test writes out in its checks
// and soft lists.
constexpr u32 special(u32 fn, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
// Only the immediate is masked, because callers pass negative values as wrapped unsigned numbers.
// A branch at 0x00100004 back to 0x00100000 has target - at - 4 = 0xFFFFFFF8, which shifted right
// by 2 is 0x3FFFFFFE and masked is 0xFFFE, that is -2 words from the slot.
constexpr u32 imm(u32 op, u32 rs, u32 rt, u32 value) { return op << 26 | rs << 21 | rt << 16 | (value & 0xFFFF); }
// Opcode 1 keeps its operation selector in the rt field, so the first argument picks the branch
// and is no register: CallTexts passes 19 for BGEZALL. The offset counts words from the delay
// slot, hence the - 4.
constexpr u32 regimm(u32 rt, u32 rs, u32 at, u32 target) { return imm(1, rs, rt, (target - at - 4) >> 2); }
constexpr u32 nop = 0;
constexpr u32 kData = 0x4C000000;  // an invalid word: never code
constexpr u32 jr(u32 rs) { return special(8, rs, 0, 0); }
// With rd = 0 the return address is discarded; CallTexts relies on that for a call that writes no
// link.
constexpr u32 jalr(u32 rd, u32 rs) { return special(9, rs, 0, rd); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return special(33, rs, rt, rd); }
constexpr u32 addiu(u32 rt, u32 rs, u32 value) { return imm(9, rs, rt, value); }
constexpr u32 lui(u32 rt, u32 value) { return imm(15, 0, rt, value); }
// The field holds 26 bits of word address, so the top four bits of the target are lost and come
// from the address of the slot at run time. Target and jump must therefore lie in the same 256 MB
// region. j(0x00100024) stores 0x00040009 in the field.
constexpr u32 j(u32 target) { return 2u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr u32 jal(u32 target) { return 3u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr u32 beq(u32 rs, u32 rt, u32 at, u32 target) { return imm(4, rs, rt, (target - at - 4) >> 2); }
constexpr u32 bne(u32 rs, u32 rt, u32 at, u32 target) { return imm(5, rs, rt, (target - at - 4) >> 2); }
constexpr u32 beql(u32 rs, u32 rt, u32 at, u32 target) { return imm(20, rs, rt, (target - at - 4) >> 2); }
constexpr u32 eret = 0x42000018;
}  // namespace enc
using namespace enc;

// A raw image of consecutive words from `base`, analysed from `base` without the candidate search.
struct Program {
    // A Translation from translation() points at these two members, so the Program must stay alive
    // and in place for as long as the Translation is used.
    recomp::Image image;
    recomp::Program program;
    // Words are split into bytes lowest first, as the little-endian CPU stores them: 0x03E00008
    // becomes 08 00 E0 03. `base` is also the only seed of the analysis, so words that no path
    // from it reaches do not become code unless a test marks them by hand.
    Program(u32 base, const std::vector<u32> &words) {
        std::vector<std::uint8_t> bytes;
        for (u32 w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        const u32 end = base + 4 * static_cast<u32>(words.size());
        image = recomp::Image::raw(base, std::move(bytes), {base, end});
        program = recomp::analyse(image, {base}, {}, recomp::Search{});
    }
    // Fills in just the two pointers; prefix, module name, base, size, links and the rest keep
    // their defaults, which describe a main program at fixed addresses. Tests for modules set the
    // other fields on the returned value.
    recomp::Translation translation() {
        recomp::Translation t;
        t.image = &image;
        t.program = &program;
        return t;
    }
};

// Binary mode keeps line ends as they were written, which the whole-file comparisons need. A file
// that does not exist reads as an empty string, so a missing output shows up as a failed
// comparison instead of an exception.
std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test an output folder of its own and the helpers to generate into it. SetUp removes
// the folder but does not make it, so generate() has to create it; the test of the write error is
// the one that creates it beforehand.
class Codegen : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run side by side apart, and the test
    // name separates the tests inside one process. A folder left behind under the same name is
    // deleted first, so stale files cannot satisfy a comparison; remove_all accepts a path that
    // does not exist.
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() /
                 (std::string("kestrel-codegen-") + info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // `shift` is the base-2 logarithm of the unit size in bytes. The default 5 gives 32 bytes or 8
    // instruction words, 6 gives 16 words and 8 gives 64 words; the entry table of a unit has one
    // value per word.
    recomp::CodegenOptions options(int shift = 5) {
        recomp::CodegenOptions o;
        o.folder = folder.string();
        o.shift = shift;
        return o;
    }
    // Generates one main program with units of 32 bytes and returns the text of unit k.
    std::string unit(Program &p, u32 k = 0, recomp::CodegenOptions o = {}) {
        // Options without a folder are replaced as a whole, so other fields set on them would be
        // lost. A test that wants its own settings starts from options() and changes that.
        if (o.folder.empty()) o = options();
        ::testing::internal::CaptureStdout();
        // The progress line goes into the capture and is dropped here; tests that care about it
        // call generate() themselves.
        recomp::generate({p.translation()}, o);
        ::testing::internal::GetCapturedStdout();
        char name[32];
        // Unit numbers are four upper-case hexadecimal digits, so unit 10 is unit_000A.cpp.
        std::snprintf(name, sizeof name, "unit_%04X.cpp", k);
        return read(folder / name);
    }
    fs::path folder;
};

// Compares every file of a small static tree whole. The program fills two units of 8 words and
// crosses between them in both directions: a jump out of the first into the second, and a call
// from the second back into the first.
TEST_F(Codegen, FramesUnitFilesHeaderAndStaticTable) {
    // The jump at 0x0010000C leads over the invalid words to 0x00100024, the second word of unit
    // 1. The call there returns to 0x0010002C, the word after its slot, so that address must be an
    // entry as well.
    Program p(0x00100000, {
                              addiu(2, 4, 1),                     // 00100000, entered
                              bne(2, 0, 0x00100004, 0x00100000),  // a loop: tested budget
                              addu(3, 2, 2),                      //   slot
                              j(0x00100024),                      // into the next unit
                              lui(5, 0x8000),                     //   slot
                              kData,
                              kData,
                              kData,            //
                              kData,            // 00100020
                              jal(0x00100000),  // back into the first unit
                              nop,              //   slot
                              addiu(2, 2, 3),   // the return point
                              jr(31),
                              nop,  //
                              kData,
                              kData,
                          });
    ::testing::internal::CaptureStdout();
    recomp::generate({p.translation()}, options());
    // The line appears once per run and counts units, not files: units.hpp and table.cpp are
    // written too but not included.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2 units written to " + folder.string() + "\n");

    // The first charge of 3 covers the ADDIU, the BNE and its slot, the next one of 2 the J and
    // its slot. The branch condition is saved in `t` before the slot runs, since a slot may
    // overwrite a compared register. The backward branch tests the budget and can unwind with the
    // loop head as pc. The jump to unit 1 is a tail call with `depth` unchanged, as no guest call
    // is made.
    EXPECT_EQ(read(folder / "unit_0000.cpp"),
              "#include \"units.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "\n"
              "using namespace ps2;\n"
              "\n"
              "const std::uint16_t entries_0000[8] = {\n"
              "    1, 0, 0, 0, 0, 0, 0, 0,\n"
              "};\n"
              "\n"
              "void unit_0000(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n"
              "    on_g_cpu(c);\n"
              "dispatch_entry:\n"
              "    switch (entry) {\n"
              "    case 1u: goto L_00100000;\n"
              "    default: bad_entry(c, 0x00100000u); return;\n"
              "    }\n"
              "L_00100000:\n"
              "    set32(c.r[2], c.r[4].w[0] + 1u);\n"
              "    c.budget -= 3;\n"
              "    { const bool t = c.r[2].d[0] != 0ull; set32(c.r[3], c.r[2].w[0] + c.r[2].w[0]);  if (t) { if "
              "(c.budget < 0 && preempt(c)) { c.pc = 0x00100000u | kUnwind; return; } goto L_00100000; } }\n"
              "    c.budget -= 2;\n"
              "    { c.r[5].sd[0] = static_cast<std::int32_t>(0x80000000u);  [[clang::musttail]] return "
              "unit_0001(c, 1u, depth); }\n"
              "}\n"
              "\n"
              "}\n");
    // An entry number is found by word index: (0x00100024 - 0x00100020) >> 2 = 1 holds entry 1 and
    // index 3 holds entry 2, while 0 means that the word is no entry. The guest call becomes a
    // host call with depth + 1. After it, a pc other than the return point 0x0010002C means that
    // the callee left some other way, so this unit returns too and lets its caller deal with the
    // pc.
    EXPECT_EQ(read(folder / "unit_0001.cpp"),
              "#include \"units.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "\n"
              "using namespace ps2;\n"
              "\n"
              "const std::uint16_t entries_0001[8] = {\n"
              "    0, 1, 0, 2, 0, 0, 0, 0,\n"
              "};\n"
              "\n"
              "void unit_0001(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n"
              "    on_g_cpu(c);\n"
              "dispatch_entry:\n"
              "    switch (entry) {\n"
              "    case 1u: goto L_00100024;\n"
              "    case 2u: goto L_0010002C;\n"
              "    default: bad_entry(c, 0x00100020u); return;\n"
              "    }\n"
              "L_00100024:\n"
              "    c.budget -= 2;\n"
              "    { c.r[31].sd[0] = static_cast<std::int32_t>(0x0010002Cu);  if (depth < kMaxDepth) unit_0000(c, "
              "1u, depth + 1u); else { c.pc = 0x00100000u; return; } if (c.pc != 0x0010002Cu) [[unlikely]] return; "
              "}\n"
              "L_0010002C:\n"
              "    set32(c.r[2], c.r[2].w[0] + 3u);\n"
              "    c.budget -= 3;\n"
              "    { const std::uint32_t t = c.r[31].w[0];  c.pc = t; return; }\n"
              "}\n"
              "\n"
              "}\n");
    // Each unit includes this header, and the declarations are what let unit_0000 name unit_0001
    // directly and the table take the addresses of both.
    EXPECT_EQ(read(folder / "units.hpp"),
              "#pragma once\n"
              "\n"
              "#include \"ps2/generated.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "void unit_0000(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n"
              "extern const std::uint16_t entries_0000[];\n"
              "void unit_0001(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n"
              "extern const std::uint16_t entries_0001[];\n"
              "}\n");
    // A row holds the start address, the size in bytes, the function and the entry table. The
    // count passed to register_units must match the number of rows.
    EXPECT_EQ(read(folder / "table.cpp"),
              "#include \"units.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "\n"
              "const ps2::UnitInfo kUnits[] = {\n"
              "    {0x00100000u, 32u, &unit_0000, entries_0000},\n"
              "    {0x00100020u, 32u, &unit_0001, entries_0001},\n"
              "};\n"
              "\n"
              "}\n"
              "\n"
              "void register_generated_code() { ps2::register_units(gen::kUnits, 2u); }\n");
}

// A shift of 8 makes a unit of 256 bytes, so the table has 64 values on two lines. It spans the
// whole unit although the program is only two words long; the words past its end are 0.
TEST_F(Codegen, EntryTableLinesHold32Values) {
    Program p(0x00100000, {jr(31), nop});
    const std::string text = unit(p, 0, options(8));
    // Both lines share these 31 zeros and differ in their first value: 1 for the entry at the
    // start of the unit, 0 for the word at 0x00100080.
    std::string zeros;
    for (int i = 0; i < 31; ++i) zeros += " 0,";
    EXPECT_NE(text.find("const std::uint16_t entries_0000[64] = {\n    1," + zeros + "\n    0," + zeros + "\n};\n"),
              std::string::npos)
        << text;
}

// Covers the tree of a live library: module tables in place of a static registration, the exported
// functions, and how the two kinds of module address their code. The window is tied to fixed
// addresses, the other module runs at whatever base it is loaded to.
TEST_F(Codegen, ModuleAndLiveTables) {
    // A captured window at 0x00A00000 and a relocatable module analysed at 0.
    Program window(0x00A00000, {jr(31), nop});
    // The target 0x28 is word 10 of 12, past the 32 bytes of the first unit, so the jump has to
    // leave m_b_t1_unit_0000 for m_b_t1_unit_0001.
    Program module(0, {j(0x28), nop, kData, kData, kData, kData, kData, kData, kData, kData, jr(31), nop});
    recomp::Translation w = window.translation();
    w.prefix = "m_ov_t1_";
    w.window = true;
    // Table addresses are relative to this base: the unit analysed at 0x00A00000 is listed at
    // 0x00000000, and the base appears once in the module's own row.
    w.base = 0x00A00000;
    w.module_name = "ov";
    w.size = 64;
    // Pairs of an offset and the word expected there, here the JR and the NOP of the window. The
    // table flattens them to four numbers but gives the count as 2, since it counts pairs.
    w.checks = {{0, 0x03E00008}, {4, 0}};
    // A flat list, unlike the checks: its count is the number of values, so ps2_ee_live_soft
    // reports 4.
    w.soft = {0, 1, 0, 0x03E00008};
    recomp::Translation m = module.translation();
    m.prefix = "m_b_t1_";
    m.relocatable = true;
    m.module_name = "b";
    m.size = 48;
    // An empty soft list yields no array and no case in ps2_ee_live_soft, so module 1 falls to the
    // default and gets a null pointer with a count of 0. Empty checks are treated differently and
    // still get their array.
    m.soft = {};

    recomp::CodegenOptions o = options();
    o.stamp = 0x0123456789ABCDEFull;
    // Switches generate() from a static table to a library: units.hpp defines PS2_LIVE_EE,
    // table.cpp exports the stamp, init and soft functions, and no register_generated_code is
    // written.
    o.live = true;
    ::testing::internal::CaptureStdout();
    recomp::generate({w, m}, o);
    // A live run prints nothing, while the same call without `live` reports the number of units.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // PS2_LIVE_EE must come before the include of ps2/generated.hpp, because a macro has no effect
    // on a header that is already read. Units of both modules share one namespace, and their
    // prefixes keep the two functions numbered 0000 apart.
    EXPECT_EQ(read(folder / "units.hpp"),
              "#pragma once\n"
              "\n"
              "#define PS2_LIVE_EE 1\n"
              "#include \"ps2/generated.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "void m_ov_t1_unit_0000(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n"
              "extern const std::uint16_t m_ov_t1_entries_0000[];\n"
              "void m_b_t1_unit_0000(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n"
              "extern const std::uint16_t m_b_t1_entries_0000[];\n"
              "void m_b_t1_unit_0001(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n"
              "extern const std::uint16_t m_b_t1_entries_0001[];\n"
              "}\n");
    // The init function compares the host's layout number before it touches any other host field:
    // the size of Cpu sits in the low 32 bits and the size of EeLiveHost in the high 32. On a
    // mismatch it returns null, and since *count was zeroed first the caller sees no modules. The
    // host's pointers are copied into the globals before the module table is handed out.
    EXPECT_EQ(read(folder / "table.cpp"),
              "#define PS2_LIVE_EE 1\n"
              "#define PS2_LIVE_EE_DEFINE 1\n"
              "#include \"ps2/ee_live_abi.hpp\"\n"
              "#include \"units.hpp\"\n"
              "\n"
              "namespace gen {\n"
              "\n"
              "const ps2::UnitInfo m_ov_t1_units[] = {\n"
              "    {0x00000000u, 32u, &m_ov_t1_unit_0000, m_ov_t1_entries_0000},\n"
              "};\n"
              "\n"
              "const std::uint32_t m_ov_t1_checks[] = {0x00000000u, 0x03E00008u, 0x00000004u, 0x00000000u, };\n"
              "\n"
              "const std::uint32_t m_ov_t1_soft[] = {0x00000000u, 0x00000001u, 0x00000000u, 0x03E00008u, };\n"
              "\n"
              "const ps2::UnitInfo m_b_t1_units[] = {\n"
              "    {0x00000000u, 32u, &m_b_t1_unit_0000, m_b_t1_entries_0000},\n"
              "    {0x00000020u, 32u, &m_b_t1_unit_0001, m_b_t1_entries_0001},\n"
              "};\n"
              "\n"
              "const std::uint32_t m_b_t1_checks[] = {};\n"
              "\n"
              "const ps2::ModuleInfo kModules[] = {\n"
              "    {\"ov\", 0x00A00000u, 0x00000040u, m_ov_t1_checks, 2u, m_ov_t1_units, 1u},\n"
              "    {\"b\", 0x00000000u, 0x00000030u, m_b_t1_checks, 0u, m_b_t1_units, 2u},\n"
              "};\n"
              "\n"
              "}\n"
              "\n"
              "#if defined(_WIN32)\n"
              "#define PS2_LIVE_EXPORT extern \"C\" __declspec(dllexport)\n"
              "#else\n"
              "#define PS2_LIVE_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n"
              "#endif\n"
              "\n"
              "PS2_LIVE_EXPORT std::uint64_t ps2_ee_live_stamp() { return 0x0123456789ABCDEFull; }\n"
              "\n"
              "PS2_LIVE_EXPORT const ps2::ModuleInfo *ps2_ee_live_init(const ps2::EeLiveHost *host, std::uint32_t "
              "*count) {\n"
              "    *count = 0;\n"
              "    if (host->layout != (static_cast<std::uint64_t>(sizeof(ps2::Cpu)) | "
              "(static_cast<std::uint64_t>(sizeof(ps2::EeLiveHost)) << 32))) return nullptr;\n"
              "    ps2::g_ee_host = host;\n"
              "    ps2::g_live_ram = host->ram;\n"
              "    ps2::g_live_spr = host->spr;\n"
              "    ps2::g_watch_on = host->watch_on;\n"
              "    ps2::g_watch_base = host->watch_base;\n"
              "    ps2::g_watch_end = host->watch_end;\n"
              "    *count = 2u;\n"
              "    return gen::kModules;\n"
              "}\n"
              "\n"
              "PS2_LIVE_EXPORT const std::uint32_t *ps2_ee_live_soft(std::uint32_t module, std::uint32_t *count) {\n"
              "    *count = 0;\n"
              "    switch (module) {\n"
              "    case 0u: *count = 4u; return gen::m_ov_t1_soft;\n"
              "    default: break;\n"
              "    }\n"
              "    return nullptr;\n"
              "}\n");

    // The relocatable unit reads its base once and writes every address relative to it; a jump into
    // its other unit restores the base first.
    const std::string reloc = read(folder / "m_b_t1_unit_0000.cpp");
    // `B` is set ahead of dispatch_entry, so a register jump that goes back to that label inside
    // the unit does not read c.base again.
    EXPECT_NE(reloc.find("{\n    on_g_cpu(c);\n    [[maybe_unused]] const std::uint32_t B = c.base;\ndispatch_entry:\n"),
              std::string::npos);
    EXPECT_NE(reloc.find("    default: bad_entry(c, (B + 0x00000000u)); return;\n"), std::string::npos);
    EXPECT_NE(reloc.find("    {  c.base = B; [[clang::musttail]] return m_b_t1_unit_0001(c, 1u, depth); }\n"),
              std::string::npos)
        << reloc;
    // The window is not relocatable, so its unit uses plain addresses and needs no base.
    EXPECT_EQ(read(folder / "m_ov_t1_unit_0000.cpp").find("B = c.base"), std::string::npos);
}

// Mixes a main program with a module in one static tree. The main program's unit goes to kUnits
// and the module's to its own table listed in kModules, so the printed total is 2 while each
// registration call gets a count of 1.
TEST_F(Codegen, StaticTableWithAModuleRegistersIt) {
    Program main(0x00100000, {jr(31), nop});
    Program module(0, {jr(31), nop});
    recomp::Translation m = module.translation();
    m.prefix = "m_b_";
    m.relocatable = true;
    m.module_name = "b";
    // Two words of 4 bytes, printed as 0x00000008 in the module's row.
    m.size = 8;
    m.soft = {0, 0};  // soft lists go only into live libraries
    ::testing::internal::CaptureStdout();
    recomp::generate({main.translation(), m}, options());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2 units written to " + folder.string() + "\n");
    const std::string table = read(folder / "table.cpp");
    EXPECT_EQ(table.find("soft"), std::string::npos);
    EXPECT_NE(table.find("    {\"b\", 0x00000000u, 0x00000008u, m_b_checks, 0u, m_b_units, 1u},\n"), std::string::npos);
    EXPECT_TRUE(
        table.ends_with("}\n\nvoid register_generated_code() { ps2::register_units(gen::kUnits, 1u); "
                        "ps2::register_modules(gen::kModules, 1u); }\n"))
        << table;
}

// Regenerates into the same folder and uses modification times to tell which files were written.
// Leaving an unchanged file alone matters to a build that goes by file times, because a new time
// on units.hpp would recompile every unit that includes it.
TEST_F(Codegen, RewritesOnlyChangedFilesAndRemovesStaleUnits) {
    Program p(0x00100000, {jr(31), nop});
    ::testing::internal::CaptureStdout();
    recomp::generate({p.translation()}, options());
    ::testing::internal::GetCapturedStdout();
    // A full day back, so that a rewrite is visible whatever the resolution of the file system's
    // clock.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const char *name : {"unit_0000.cpp", "units.hpp", "table.cpp"}) fs::last_write_time(folder / name, old);

    // Files of earlier generations: only names of the unit pattern go.
    const char *stale[] = {"unit_0003.cpp", "m_x_unit_0003.cpp"};
    // Each name misses the pattern in one respect: too few digits, a capital letter, another
    // extension, five digits, or no unit name at all. Deleting any of them would mean removing
    // files that the generator did not name.
    const char *kept[] = {"unit_3.cpp", "Unit_0003.cpp", "unit_0003.hpp", "unit_10000.cpp", "shard_0.cpp"};
    for (const char *name : stale) std::ofstream(folder / name) << "x";
    for (const char *name : kept) std::ofstream(folder / name) << "x";

    ::testing::internal::CaptureStdout();
    recomp::generate({p.translation()}, options());
    // The count is of units generated, so it is 1 although no file changes on this run.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1 units written to " + folder.string() + "\n");
    for (const char *name : {"unit_0000.cpp", "units.hpp", "table.cpp"})
        EXPECT_EQ(fs::last_write_time(folder / name), old) << name;
    for (const char *name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char *name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;

    // A changed file is written again; nothing else is.
    fs::resize_file(folder / "table.cpp", 3);
    ::testing::internal::CaptureStdout();
    recomp::generate({p.translation()}, options());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(fs::last_write_time(folder / "table.cpp"), old);
    // The unit's text is the same as before, so its old time must survive a run in which table.cpp
    // is different.
    EXPECT_EQ(fs::last_write_time(folder / "unit_0000.cpp"), old);

    // No translations: an empty header, and every unit file goes.
    ::testing::internal::CaptureStdout();
    // With nothing to translate, unit_0000.cpp is itself stale and goes the same way as the units
    // of earlier runs.
    recomp::generate({}, options());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 units written to " + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(folder / "unit_0000.cpp"));
    EXPECT_EQ(read(folder / "units.hpp"), "#pragma once\n\n#include \"ps2/generated.hpp\"\n\nnamespace gen {\n}\n");
    EXPECT_EQ(read(folder / "table.cpp"),
              "#include \"units.hpp\"\n\nnamespace gen {\n\n}\n\nvoid register_generated_code() { "
              "ps2::register_units(gen::kUnits, 0u); }\n");
}

// A failed write must end the run with an exception that names the file, before the header and the
// table exist; otherwise a build could pick up a tree that lacks a unit.
TEST_F(Codegen, AUnitFileThatCannotBeWrittenIsAnError) {
    Program p(0x00100000, {jr(31), nop, kData, kData, kData, kData, kData, kData, jr(31), nop});
    // Nothing leads from the JR at the start to words 8 and 9, so the analysis leaves them out.
    // They are marked here as code, by word index, and their address is added as an entry; without
    // both steps there would be no second unit and no write to fail.
    p.program.code[8] = p.program.code[9] = 1;
    p.program.entries.insert(0x00100020);
    // A folder in the file's place stops the write for every user, root included.
    fs::create_directories(folder / "unit_0001.cpp");
    ::testing::internal::CaptureStdout();
    // Caught by hand because the message is examined as well as the type. ADD_FAILURE covers the
    // case where generate() returns normally.
    try {
        recomp::generate({p.translation()}, options());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find((folder / "unit_0001.cpp").string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Units are written before these two, so neither may be present after the error.
    EXPECT_FALSE(fs::exists(folder / "units.hpp"));
    EXPECT_FALSE(fs::exists(folder / "table.cpp"));
}

// Each kind of jump has its own rule for the budget test and its own way out. A target at or
// before the jump inside the program is tested, because such a loop might otherwise never yield; a
// forward jump is not, and a jump out of the program goes through dispatch().
TEST_F(Codegen, JumpTexts) {
    Program p(0x00100000, {
                              beq(4, 0, 0x00100000, 0x00100010),  // forward: no budget test
                              nop,
                              j(0x00100008),  // to itself: tested
                              nop,
                              beql(4, 5, 0x00100010, 0x000F0000),  // backward out of the program: no test
                              addiu(2, 2, 1),
                              jr(4),  // a register jump
                              addiu(2, 2, 2),
                          });
    const std::string text = unit(p);
    EXPECT_NE(text.find("    { const bool t = c.r[4].d[0] == 0ull;  if (t) { goto L_00100010; } }\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    {  if (c.budget < 0 && preempt(c)) { c.pc = 0x00100008u | kUnwind; return; } goto "
                        "L_00100008; }\n"),
              std::string::npos);
    // The slot of a likely branch runs only when the branch is taken, so its text sits inside the
    // `if`. No saved condition is needed, as the comparison is over before the slot can change a
    // register.
    EXPECT_NE(text.find("    if (c.r[4].d[0] == c.r[5].d[0]) { set32(c.r[2], c.r[2].w[0] + 1u);  c.pc = 0x000F0000u; "
                        "[[clang::musttail]] return dispatch(c, 0u, depth); }\n"),
              std::string::npos);
    // The target is read before the slot, which might overwrite the register. One unsigned
    // comparison checks both ends of the unit: 0x000FFFFC - 0x00100000 wraps to 0xFFFFFFFC and
    // fails t < 32, just as 0x00100020 does with 32. A target in the unit that is no entry reads 0
    // and also goes to the dispatcher.
    EXPECT_NE(text.find("    { const std::uint32_t t = c.r[4].w[0]; set32(c.r[2], c.r[2].w[0] + 2u);  c.pc = t; if "
                        "(t - 0x00100000u < 32u) { entry = entries_0000[(t - 0x00100000u) >> 2]; if (entry) goto "
                        "dispatch_entry; } [[clang::musttail]] return dispatch(c, 0u, depth); }\n"),
              std::string::npos);
}

// Whatever the form of the call, the return point is the call's address plus 8, and a different pc
// afterwards makes the unit return. Calls by register, and calls to addresses without code, go
// through call(); a target known to be an entry is called as a function directly.
TEST_F(Codegen, CallTexts) {
    Program p(0x00100000, {
                              jalr(0, 4),  // no link
                              nop,
                              jalr(9, 4),  // link in t1
                              addiu(2, 2, 1),
                              regimm(19, 4, 0x00100010, 0x00100000),  // BGEZALL back to the start
                              addiu(2, 2, 2),
                              jal(0x00000400),  // a target that is no code
                              nop,
                          });
    const std::string text = unit(p);
    EXPECT_NE(text.find("    { const std::uint32_t t = c.r[4].w[0];   c.pc = t; call(c, t, depth + 1u); if (c.pc != "
                        "0x00100008u) [[unlikely]] return; }\n"),
              std::string::npos)
        << text;
    // The link is written after the target is read and before the slot runs. That order keeps the
    // target right even if the link register is the target register, and lets the slot see the new
    // link.
    EXPECT_NE(
        text.find("    { const std::uint32_t t = c.r[4].w[0]; c.r[9].sd[0] = static_cast<std::int32_t>(0x00100010u); "
                  "set32(c.r[2], c.r[2].w[0] + 1u);  c.pc = t; call(c, t, depth + 1u); if (c.pc != 0x00100010u) "
                  "[[unlikely]] return; }\n"),
        std::string::npos);
    // The link is written whether or not the branch is taken, so it stands outside the `if`, while
    // the slot and the call are inside it. At kMaxDepth no host call is made: the unit sets the
    // callee's address as pc and returns, which keeps guest recursion from exhausting the host
    // stack.
    EXPECT_NE(
        text.find("    { const bool t = c.r[4].sd[0] >= 0; c.r[31].sd[0] = static_cast<std::int32_t>(0x00100018u); "
                  "if (t) { set32(c.r[2], c.r[2].w[0] + 2u);  if (depth < kMaxDepth) unit_0000(c, 1u, depth + "
                  "1u); else { c.pc = 0x00100000u; return; } if (c.pc != 0x00100018u) [[unlikely]] return; } }\n"),
        std::string::npos);
    // 0x00000400 lies outside the analysed program, so there is no unit to name and the address is
    // passed to call() as a number.
    EXPECT_NE(text.find("    { c.r[31].sd[0] = static_cast<std::int32_t>(0x00100020u);  call(c, 0x00000400u, depth + "
                        "1u); if (c.pc != 0x00100020u) [[unlikely]] return; }\n"),
              std::string::npos);
    // The word after the last call's slot is past the program: the unit leaves through the
    // dispatcher.
    EXPECT_NE(text.find("    c.pc = 0x00100020u; [[clang::musttail]] return dispatch(c, 0u, depth);\n}\n"),
              std::string::npos);
}

TEST_F(Codegen, ChargesAndSpecialWords) {
    // Parentheses matter here: ten copies of one word. Braces would make a vector of two elements,
    // 10 and the encoded instruction. The branch then sits at word 10, address 0x00100028.
    std::vector<u32> words(10, addiu(2, 2, 1));
    words.push_back(beq(2, 0, 0x00100028, 0x00100000));
    words.push_back(nop);
    words.push_back(eret);
    Program p(0x00100000, words);
    // The 13 words need a unit of 16; with the default of 8 words the run would be split at a unit
    // boundary, and its charge with it.
    const std::string text = unit(p, 0, options(6));
    // Ten plain instructions and a branch with its slot: one charge of 12, before the branch.
    EXPECT_NE(text.find("    set32(c.r[2], c.r[2].w[0] + 1u);\n    c.budget -= 12;\n    { const bool t"),
              std::string::npos)
        << text;
    // ERET has no delay slot, so it can be the last word. Its target is known only at run time and
    // is left to the dispatcher.
    EXPECT_NE(text.find("    { const std::uint32_t t = eret(c); c.pc = t; [[clang::musttail]] return dispatch(c, 0u, "
                        "depth); }\n}\n"),
              std::string::npos);
}

// A slot may hold a jump, and the slot of that inner jump is the word at the outer jump's target.
// Following J, J, JR and JR again gives four nested blocks, with dst2 and dst3 numbered by their
// level. Where the next slot cannot be determined, the text ends in stop() with the address of the
// jump concerned.
TEST_F(Codegen, DelaySlotsThatAreNotPlain) {
    Program p(0x00100000, {
                              j(0x00100010),  // the slot is a jump: both are followed to the JR
                              j(0x00100010), kData, kData,
                              jr(31),  // the last word: its slot is not code
                          });
    const std::string text = unit(p);
    // The JR runs in a slot, then again as its own slot, whose address is known only at run time.
    EXPECT_NE(text.find("    c.budget -= 2;\n    {\n    {\n    {\n    const std::uint32_t dst2 = c.r[31].w[0];\n    {\n"
                        "    const std::uint32_t dst3 = c.r[31].w[0];\n    stop(c, 0x00100010u, \"unsupported delay "
                        "slot\"); return;\n    }\n    }\n    }\n    }\n"),
              std::string::npos)
        << text;
    // Reached as ordinary code, the JR at 0x00100010 has its slot at 0x00100014, past the end of
    // the program. The stop names the slot's address here, not the jump's.
    EXPECT_NE(text.find("    { const std::uint32_t t = c.r[31].w[0]; stop(c, 0x00100014u, \"unsupported delay slot\"); "
                        "return; c.pc = t; return; }\n"),
              std::string::npos)
        << text;
}

// The ADDIU at 0x00100004 is both the slot and the target. When the branch is taken it runs as the
// slot and once more under its label, adding 2 to r2 in total; when it is not taken it runs once
// and adds 1. The second copy is charged separately, as it is a separate execution.
TEST_F(Codegen, DelaySlotThatIsALabel) {
    Program p(0x00100000, {
                              beq(4, 0, 0x00100000, 0x00100004),  // its own slot is its target
                              addiu(2, 2, 1),
                              addiu(3, 3, 1),
                              jr(31),
                              nop,
                          });
    const std::string text = unit(p);
    // The fall-through jumps over the slot's second copy, which follows under its label.
    EXPECT_NE(text.find("  if (t) { goto L_00100004; } }\n    goto L_00100008;\nL_00100004:\n    set32(c.r[2], "
                        "c.r[2].w[0] + 1u);\n    c.budget -= 1;\nL_00100008:\n    set32(c.r[3], c.r[3].w[0] + 1u);\n"),
              std::string::npos)
        << text;
}

// A probe call comes first and then the choice between the two versions, both under the
// instruction's label, so that jumps to the address pass through them. The charge of 3 is the same
// whichever version runs.
TEST_F(Codegen, TogglesAndProbes) {
    Program p(0x00100000, {addiu(2, 2, 1), jr(31), nop});
    recomp::CodegenOptions o = options();
    o.probes = {0x00100000};
    // The toggle holds an address, a value and a replacement word: the replacement runs while the
    // 16-bit value at 0x00200000 equals 7, otherwise the original does. The test is part of the
    // generated code, so the choice is made anew on each execution.
    o.toggles[0x00100000] = recomp::Toggle{0x00200000, 7, addiu(2, 2, 5)};
    const std::string text = unit(p, 0, o);
    EXPECT_NE(
        text.find(
            "L_00100000:\n    probe(c, 0x00100000u);\n    if (ld16(0x00200000u) == 7u) {\n    set32(c.r[2], "
            "c.r[2].w[0] + 5u);\n    } else {\n    set32(c.r[2], c.r[2].w[0] + 1u);\n    }\n    c.budget -= 3;\n"),
        std::string::npos)
        << text;

    // The replacement is lowered as one plain instruction inside an `if`, where a jump with its
    // delay slot has no place, so generate() must refuse it.
    o.toggles[0x00100000].word = j(0x00100000);
    ::testing::internal::CaptureStdout();
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                recomp::generate({p.translation()}, o);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "toggle at 00100000: the other version is not a plain instruction");
                throw;
            }
        },
        std::runtime_error);
    ::testing::internal::GetCapturedStdout();
}

// Single instructions through the lowering frame, captured as the delay-slot lowering captures
// them (one blank after each line).
class Lowering : public Codegen {
protected:
    // The word is decoded as if it stood at 0x00100000, though the image there holds a JR; links
    // must use that address as their key. `capture` has to be set before simple() runs, since that
    // is what sends the text to the string. Null links stand for code without relocations.
    std::string lower(u32 word, bool relocatable = false, const std::map<u32, recomp::Link> *links = nullptr) {
        recomp::Translation t = p.translation();
        t.relocatable = relocatable;
        t.links = links;
        o = options();
        recomp::Generator g(t, o);
        std::string text;
        g.capture = &text;
        g.simple(recomp::decode(word, 0x00100000));
        return text;
    }
    Program p{0x00100000, {jr(31), nop}};
    recomp::CodegenOptions o;
};

// The table fixes the rules for register 0 and for widths. Plain operations that would write
// register 0 produce no text, and reads of it become 0u or 0ull. 32-bit results go through set32,
// 64-bit ones straight to d[0]. Immediates of ADDIU, SLTI, SLTIU and DADDIU are sign-extended, so
// 0x8000 is -32768, while ANDI and ORI take theirs unsigned. DSRA32 and DSLL32 add 32 to the
// shift: 31 becomes 63. Jumps and invalid words end in stop().
TEST_F(Lowering, IntegerOperations) {
    const struct {
        u32 word;
        const char *text;
    } cases[] = {
        {0, ""},                       // NOP
        {special(0, 0, 5, 0, 3), ""},  // SLL to r0
        {special(0, 0, 5, 2, 3), "set32(c.r[2], c.r[5].w[0] << 3); "},
        {special(2, 0, 5, 2, 31), "set32(c.r[2], c.r[5].w[0] >> 31); "},
        {special(3, 0, 5, 2, 1),
         "set32(c.r[2], static_cast<std::uint32_t>(static_cast<std::int32_t>(c.r[5].w[0]) >> 1)); "},
        {special(63, 0, 5, 2, 31), "c.r[2].d[0] = static_cast<std::uint64_t>(c.r[5].sd[0] >> 63); "},  // DSRA32
        {special(60, 0, 5, 2, 0), "c.r[2].d[0] = c.r[5].d[0] << 32; "},                                // DSLL32
        {special(7, 6, 5, 2),
         "set32(c.r[2], static_cast<std::uint32_t>(static_cast<std::int32_t>(c.r[5].w[0]) >> "
         "(c.r[6].w[0] & 31u))); "},  // SRAV
        {special(23, 6, 5, 2), "c.r[2].d[0] = static_cast<std::uint64_t>(c.r[5].sd[0] >> (c.r[6].w[0] & 63u)); "},
        {special(33, 4, 0, 2), "set32(c.r[2], c.r[4].w[0] + 0u); "},  // ADDU rd, rs, r0
        {special(32, 4, 5, 0), ""},                                   // ADD to r0
        {special(39, 4, 0, 2), "c.r[2].d[0] = ~(c.r[4].d[0] | 0ull); "},
        {special(42, 4, 5, 2), "c.r[2].d[0] = c.r[4].sd[0] < c.r[5].sd[0] ? 1ull : 0ull; "},
        {special(43, 0, 5, 2), "c.r[2].d[0] = 0ull < c.r[5].d[0] ? 1ull : 0ull; "},
        {special(46, 4, 5, 2), "c.r[2].d[0] = c.r[4].d[0] - c.r[5].d[0]; "},  // DSUB
        {addiu(2, 4, 0), "set32(c.r[2], c.r[4].w[0]); "},
        {addiu(2, 4, 0xFFFF), "set32(c.r[2], c.r[4].w[0] - 1u); "},
        {addiu(2, 4, 0x8000), "set32(c.r[2], c.r[4].w[0] - 32768u); "},
        {addiu(2, 4, 0x7FFF), "set32(c.r[2], c.r[4].w[0] + 32767u); "},
        {imm(10, 4, 2, 0x8000), "c.r[2].d[0] = c.r[4].sd[0] < -32768ll ? 1ull : 0ull; "},  // SLTI
        {imm(11, 4, 2, 0xFFFF),
         "c.r[2].d[0] = c.r[4].d[0] < static_cast<std::uint64_t>(-1ll) ? 1ull : 0ull; "},               // SLTIU
        {imm(25, 4, 2, 0x8000), "c.r[2].d[0] = c.r[4].d[0] + static_cast<std::uint64_t>(-32768ll); "},  // DADDIU
        {imm(12, 4, 2, 0xFFFF), "c.r[2].d[0] = c.r[4].d[0] & 65535ull; "},                              // ANDI
        {imm(13, 0, 2, 0), "c.r[2].d[0] = 0ull | 0ull; "},                                              // ORI
        {lui(2, 0x8000), "c.r[2].sd[0] = static_cast<std::int32_t>(0x80000000u); "},
        {lui(2, 0), "c.r[2].sd[0] = static_cast<std::int32_t>(0x00000000u); "},
        {lui(0, 0x1234), ""},
        {special(10, 4, 0, 2), "if (0ull == 0) c.r[2].d[0] = c.r[4].d[0]; "},  // MOVZ with rt 0
        {special(11, 4, 5, 2), "if (c.r[5].d[0] != 0) c.r[2].d[0] = c.r[4].d[0]; "},
        {special(11, 4, 5, 0), ""},
        {special(15, 0, 0, 0), ""},  // SYNC
        {imm(51, 4, 0, 0), ""},      // PREF
        {imm(47, 4, 0x18, 0), ""},   // CACHE
        {jr(31), "stop(c, 0x00100000u, \"Jr\"); return; "},
        {0x4C000000, "stop(c, 0x00100000u, \"Invalid\"); return; "},
    };
    // The word is printed in hexadecimal on a mismatch, which identifies the row that failed.
    for (const auto &k : cases) EXPECT_EQ(lower(k.word), k.text) << std::hex << k.word;
}

// An immediate that belongs to an address must follow the module's base. The link's kind has to
// suit the instruction, and the link's flag and the `relocatable` setting decide whether the value
// is computed from `B` or read from the patched instruction in memory.
TEST_F(Lowering, RelocatedImmediates) {
    using recomp::Link;
    // The high half is rounded by adding 0x8000, because the low half is added later as a signed
    // number. For 0x00018000 the rounded value is 0x00020000, and the low half 0x8000, read as
    // -32768, brings the sum back to 0x00018000.
    const std::map<u32, Link> hi = {{0x00100000, Link{recomp::kHi16, false, 0x00018000}}};
    // The rounding wraps in 32 bits: 0xFFFF8000 + 0x8000 gives 0.
    const std::map<u32, Link> hi_wrap = {{0x00100000, Link{recomp::kHi16, false, 0xFFFF8000}}};
    // A value unlike the field 0x0010 used below, so the expected texts show which of the two is
    // taken.
    const std::map<u32, Link> low = {{0x00100000, Link{recomp::kLo16, false, 0x12345678}}};
    const std::map<u32, Link> external = {{0x00100000, Link{recomp::kLo16, true, 0}}};
    const std::map<u32, Link> word32 = {{0x00100000, Link{recomp::kWord32, false, 0}}};

    EXPECT_EQ(lower(lui(2, 0x1234), true, &hi),
              "c.r[2].sd[0] = static_cast<std::int32_t>(((B + 0x00020000u) >> 16) << 16); ");
    EXPECT_EQ(lower(lui(2, 0x1234), true, &hi_wrap),
              "c.r[2].sd[0] = static_cast<std::int32_t>(((B + 0x00000000u) >> 16) << 16); ");
    // The low half is the instruction's own field, whatever the link says.
    EXPECT_EQ(
        lower(addiu(2, 4, 0x0010), true, &low),
        "set32(c.r[2], c.r[4].w[0] + static_cast<std::uint32_t>(static_cast<std::int16_t>((B + 0x00000010u)))); ");
    // ORI does not extend the sign, so the sum is masked to 16 bits where ADDIU casts it to a
    // signed 16-bit number.
    EXPECT_EQ(lower(imm(13, 4, 2, 0x0010), true, &low),
              "c.r[2].d[0] = c.r[4].d[0] | (static_cast<std::uint64_t>((B + 0x00000010u)) & 0xFFFFull); ");
    // DADDIU works on the full register, so the signed half is widened to 64 bits before it is
    // added.
    EXPECT_EQ(
        lower(imm(25, 4, 2, 0x0010), true, &low),
        "c.r[2].d[0] = c.r[4].d[0] + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>((B "
        "+ 0x00000010u)))); ");
    // External links, and any link outside base-relative code, read the patched field from memory.
    EXPECT_EQ(
        lower(addiu(2, 4, 0x0010), true, &external),
        "set32(c.r[2], c.r[4].w[0] + static_cast<std::uint32_t>(static_cast<std::int16_t>(static_cast<std::uint32_t>("
        "ld16((B + 0x00100000u)))))); ");
    // The immediate is the low half of the instruction word, and on a little-endian machine that
    // half lies at the instruction's own address, so ld16 needs no offset.
    EXPECT_EQ(lower(lui(2, 0x1234), false, &hi),
              "c.r[2].sd[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(ld16(0x00100000u)) << 16); ");
    // Whole-word links and immediates that no link names are written as numbers; SLTI never asks.
    EXPECT_EQ(lower(addiu(2, 4, 0x0010), true, &word32), "set32(c.r[2], c.r[4].w[0] + 16u); ");
    EXPECT_EQ(lower(imm(10, 4, 2, 0x0010), true, &low), "c.r[2].d[0] = c.r[4].sd[0] < 16ll ? 1ull : 0ull; ");
}

// The target is rebuilt at run time as the CPU would do it: the top four bits from the slot's
// address, the rest from the 26-bit field times 4. With the word as encoded here, 0x0C040000, the
// field is 0x00040000 and the target 0x00100000. Although that is an entry of the same unit, the
// call goes through call() with `t`, since the word in memory may hold another target by then.
TEST_F(Lowering, PatchedJumpsReadTheirTargetFromMemory) {
    const std::map<u32, recomp::Link> links = {{0x00100000, recomp::Link{recomp::kJump26, true, 0}}};
    Program q(0x00100000, {jal(0x00100000), nop, jr(31), nop});
    recomp::Translation t = q.translation();
    t.links = &links;
    ::testing::internal::CaptureStdout();
    recomp::generate({t}, options());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(read(folder / "unit_0000.cpp")
                  .find("    { const std::uint32_t t = ((0x00100000u + 4u) & 0xF0000000u) | ((ld32(0x00100000u) & "
                        "0x03FFFFFFu) << 2); c.r[31].sd[0] = static_cast<std::int32_t>(0x00100008u);  call(c, t, "
                        "depth + 1u); if (c.pc != 0x00100008u) [[unlikely]] return; }\n"),
              std::string::npos)
        << read(folder / "unit_0000.cpp");
}

}  // namespace
