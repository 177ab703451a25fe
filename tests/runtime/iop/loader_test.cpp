// The IRX module loader: gcc-built fixtures linked, started with arguments and reporting their
// result; every refusal of a damaged image, from synthetic images written byte by byte (sizes and
// offsets that wrap 32 bits among them); relocation tables in every order; names and start results.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace loader_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::run;
using iop_test::word;

void put16(std::vector<u8> &b, std::size_t at, u16 v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<u8> &b, std::size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

// A synthetic module image: the ELF header, the iopmod record's program header (0) and the load
// segment's (1), the record, the segment's bytes, the relocation tables and their section headers
// (a null one first). The offsets of every part are kept so that a test can damage it.
struct Synthetic {
    u16 type = 0xFF81;
    std::vector<u32> words;  // the segment's bytes
    u32 memsz = 0;           // 0: the file size
    u32 text = 0, data = 0, bss = 0;
    u32 entry = 0, gp = 0;
    std::string name = "synth";
    struct Reloc {
        u32 offset;
        u32 type;
    };
    std::vector<std::vector<Reloc>> tables;

    static constexpr std::size_t kPhoff = 52;
    static constexpr std::size_t kRecord = kPhoff + 2 * 32;
    std::size_t contents = 0, shoff = 0;

    std::vector<u8> build() {
        std::vector<u8> b(kRecord + 26 + name.size() + 1, 0);
        const u8 ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::memcpy(b.data(), ident, sizeof ident);
        put16(b, 16, type);
        put16(b, 18, 8);
        put32(b, 28, kPhoff);
        put16(b, 40, 52);
        put16(b, 42, 32);
        put16(b, 44, 2);
        put16(b, 46, 40);
        // The record's program header, then the load segment's.
        put32(b, kPhoff, 0x70000080);
        put32(b, kPhoff + 4, kRecord);
        put32(b, kPhoff + 16, static_cast<u32>(26 + name.size() + 1));
        put32(b, kRecord + 4, entry);
        put32(b, kRecord + 8, gp);
        put32(b, kRecord + 12, text);
        put32(b, kRecord + 16, data);
        put32(b, kRecord + 20, bss);
        put16(b, kRecord + 24, 0x0101);
        std::memcpy(b.data() + kRecord + 26, name.c_str(), name.size());
        b.resize((b.size() + 15) & ~std::size_t{15});
        contents = b.size();
        const u32 filesz = static_cast<u32>(4 * words.size());
        put32(b, kPhoff + 32, 1);
        put32(b, kPhoff + 32 + 4, static_cast<u32>(contents));
        put32(b, kPhoff + 32 + 16, filesz);
        put32(b, kPhoff + 32 + 20, memsz != 0 ? memsz : filesz);
        for (u32 w : words) {
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, w);
        }
        std::vector<std::size_t> table_at;
        for (const auto &table : tables) {
            table_at.push_back(b.size());
            for (const Reloc &r : table) {
                b.resize(b.size() + 8);
                put32(b, b.size() - 8, r.offset);
                put32(b, b.size() - 4, r.type);
            }
        }
        shoff = b.size();
        put32(b, 32, static_cast<u32>(shoff));
        put16(b, 48, static_cast<u16>(tables.size() + 1));
        b.resize(b.size() + 40 * (tables.size() + 1), 0);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const std::size_t h = shoff + 40 * (i + 1);
            put32(b, h + 4, 9);
            put32(b, h + 16, static_cast<u32>(table_at[i]));
            put32(b, h + 20, static_cast<u32>(8 * tables[i].size()));
        }
        return b;
    }
};

constexpr u32 kHi16 = 5, kLo16 = 6, kRel32 = 2, kRel26 = 4;

class IopLoader : public ::testing::Test {
protected:
    void SetUp() override { iop_test::boot(); }
};

// The gcc-built fixture: linked and started with a, zero, b it runs on a thread of its own with
// argc 3 and argv = the path, a, b; its start result 1 reaches the callback, and its memory is
// freed while the dump still lists it.
TEST_F(IopLoader, TheFixtureRunsOnItsOwnThreadWithItsArguments) {
    std::vector<std::string> reported;
    kernel::register_hle_library("kfixture", 0x0101);
    iop::register_hle("kfixture", 4, [&](Cpu &c) {
        const u32 argc = c.r[iop::kA0];
        for (u32 i = 0; i < argc; ++i) reported.push_back(iop_test::text(word(c.r[iop::kA1] + 4 * i)));
        reported.push_back(word(c.r[iop::kA1] + 4 * argc) == 0 ? "(end)" : "(no end)");
        reported.push_back("thread " + std::to_string(kernel::g_current));
        c.r[iop::kV0] = 1;
    });
    std::vector<std::pair<s32, s32>> done;
    iop::set_trace(true, false);
    testing::internal::CaptureStderr();
    const iop_test::Module m = iop_test::load_irx("iop_fixture", std::string("a\0b", 3),
                                                  [&](s32 id, s32 result) { done.emplace_back(id, result); });
    ASSERT_EQ(m.id, 1);
    const kernel::Module record = kernel::g_modules.at(m.id);
    EXPECT_EQ(record.name, "kestrel fixture");
    EXPECT_EQ(record.base, 0x20000u);
    EXPECT_EQ(record.entry, m.at("_start"));
    EXPECT_EQ(record.gp, m.at("_gp"));
    EXPECT_TRUE(done.empty()) << "it has not run yet";
    run(5000);
    const std::string err = testing::internal::GetCapturedStderr();
    iop::set_trace(false, false);

    EXPECT_EQ(reported, (std::vector<std::string>{"buffer", "a", "b", "(end)", "thread 1"}));
    EXPECT_EQ(done, (std::vector<std::pair<s32, s32>>{{1, 1}}));
    EXPECT_EQ(word(m.at("seen_argc")), 3u);
    EXPECT_EQ(std::memcmp(iop::g_ram + m.at("seen_args"), "buffer\0a\0b\0", 11), 0);
    // Its data's pointers were relocated: words -> kWords -> "one".
    EXPECT_EQ(iop_test::text(word(word(m.at("words")))), "one");
    const kernel::Thread &t = *kernel::thread(1);
    EXPECT_EQ(t.status, kernel::kDormant);
    EXPECT_EQ(t.priority, 8);
    EXPECT_EQ(t.attr, 0x2000000u);
    EXPECT_EQ(t.stack_size, 0x4000u);
    EXPECT_EQ(t.regs.r[iop::kGp], record.gp);
    EXPECT_EQ(kernel::g_used.size(), 1u) << "only the thread's stack is left: module and arguments are freed";
    EXPECT_TRUE(kernel::g_used.contains(t.stack));

    char expected[400];
    std::snprintf(expected, sizeof expected,
                  "[iop] module 1 kestrel fixture at 0x00020000 size 0x%X entry 0x%08X\n"
                  "[iop] thread 1 entry 0x%08X prio 8\n[iop] module 1 started, result 1\n",
                  record.size, record.entry, record.entry);
    EXPECT_EQ(err, expected);
    testing::internal::CaptureStderr();
    iop::dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] module 1 kestrel fixture at 0x00020000\n"
              "[iop] thread 1 status 16 prio 8 wait 0/0 pc 0x00001010\n");
}

// A start result whose low two bits are 1 frees the module's memory; its record stays.
TEST_F(IopLoader, TheStartResultDecidesWhetherTheModuleStaysResident) {
    for (s32 result : {0, 1, 2, 5, -3}) {
        SCOPED_TRACE(result);
        iop_test::boot();
        iop::register_hle("kfixture", 4, [result](Cpu &c) { c.r[iop::kV0] = static_cast<u32>(result); });
        s32 seen = 99;
        const iop_test::Module m = iop_test::load_irx("iop_fixture", {}, [&](s32, s32 r) { seen = r; });
        run(5000);
        EXPECT_EQ(seen, result);
        EXPECT_EQ(kernel::g_used.contains(m.base), (result & 3) != 1);
        EXPECT_EQ(kernel::g_modules.size(), 1u);
    }
}

// A module of ours offers "kguest"; another, linked after the library's registration, jumps to it.
TEST_F(IopLoader, AModuleCallsTheExportOfAnother) {
    const iop_test::Module exporter = iop_test::link_irx("iop_exporter");
    ASSERT_GT(exporter.id, 0);
    kernel::register_library("kguest", exporter.at("kguest_exports"));
    s32 result = 0;
    const iop_test::Module importer = iop_test::load_irx("iop_importer", {}, [&](s32, s32 r) { result = r; });
    run(1000);
    EXPECT_EQ(result, 42);
    const u32 stub = importer.at("guest_triple");
    EXPECT_EQ(word(stub), 0x08000000u | (exporter.at("triple") >> 2));
    EXPECT_EQ(word(stub + 4), 0u);
    EXPECT_EQ(kernel::g_modules.at(importer.id).name, "kimporter");
}

// The assembler gives two lui of one symbol and their shared %lo as HI16, HI16, LO16: both high
// halves are patched, with the carry of a negative low half.
TEST_F(IopLoader, TheAssemblersHi16Hi16Lo16RunIsPatchedWhole) {
    const iop_test::Module m = iop_test::link_irx("iop_relocs");
    ASSERT_GT(m.id, 0);
    const u32 target = m.at("target");
    ASSERT_NE(target & 0x8000, 0u) << "the carry case";
    EXPECT_EQ(word(m.at("hi_first")), 0x3C080000u | ((target + 0x8000) >> 16));
    EXPECT_EQ(word(m.at("hi_second")), 0x3C090000u | ((target + 0x8000) >> 16));
    EXPECT_EQ(word(m.at("lo_shared")), 0x25080000u | (target & 0xFFFF));
}

// Every refusal, with its text and the path as passed; nothing is left behind.
TEST_F(IopLoader, DamagedImagesAreRefused) {
    const std::string damaged = "[iop] host0:m.irx is damaged: ";
    const std::string refused = " (module refused)\n";
    struct Case {
        const char *what;
        std::function<void(Synthetic &, std::vector<u8> &)> damage;
        std::string expected;
    };
    const Case cases[] = {
        {"51 bytes", [](Synthetic &, std::vector<u8> &b) { b.resize(51); }, "[iop] host0:m.irx is not an ELF module\n"},
        {"no magic", [](Synthetic &, std::vector<u8> &b) { b[1] = 'e'; }, "[iop] host0:m.irx is not an ELF module\n"},
        {"no program headers", [](Synthetic &, std::vector<u8> &b) { put16(b, 44, 0); },
         "[iop] host0:m.irx has no iopmod/load segment (type 0xFF81)\n"},
        {"program headers past the end", [](Synthetic &, std::vector<u8> &b) { put32(b, 28, b.size() - 20); },
         damaged + "a program header lies past the end of the file" + refused},
        {"program header offset that wraps", [](Synthetic &, std::vector<u8> &b) { put32(b, 28, 0xFFFFFFF0); },
         damaged + "a program header lies past the end of the file" + refused},
        {"header spacing that runs past the end", [](Synthetic &, std::vector<u8> &b) { put16(b, 42, 0xFFFF); },
         damaged + "a program header lies past the end of the file" + refused},
        {"no record", [](Synthetic &s, std::vector<u8> &b) { put32(b, s.kPhoff, 4); },
         "[iop] host0:m.irx has no iopmod/load segment (type 0xFF81)\n"},
        {"an empty load segment", [](Synthetic &s, std::vector<u8> &b) { put32(b, s.kPhoff + 48, 0); },
         "[iop] host0:m.irx has no iopmod/load segment (type 0xFF81)\n"},
        {"record past the end", [](Synthetic &, std::vector<u8> &b) { put32(b, 52 + 4, b.size() - 8); },
         damaged + "its iopmod record lies past the end of the file" + refused},
        {"record offset that wraps", [](Synthetic &, std::vector<u8> &b) { put32(b, 52 + 4, 0xFFFFFFFC); },
         damaged + "its iopmod record lies past the end of the file" + refused},
        {"contents past the end", [](Synthetic &, std::vector<u8> &b) { put32(b, 84 + 16, b.size()); },
         damaged + "its contents lie past the end of the file" + refused},
        {"contents that wrap", [](Synthetic &, std::vector<u8> &b) { put32(b, 84 + 4, 0xFFFFFF00), put32(b, 84 + 16, 0x110); },
         damaged + "its contents lie past the end of the file" + refused},
        {"2 MiB of memory", [](Synthetic &, std::vector<u8> &b) { put32(b, 84 + 20, 0x200000); },
         damaged + "it is larger than the IOP's memory" + refused},
        {"section sizes that wrap", [](Synthetic &s, std::vector<u8> &b) {
             put32(b, s.kRecord + 12, 0xFFFFFFF0);
             put32(b, s.kRecord + 16, 0x20);
         },
         damaged + "it is larger than the IOP's memory" + refused},
        {"contents larger than memory", [](Synthetic &, std::vector<u8> &b) { put32(b, 84 + 20, 4); },
         damaged + "its contents are larger than its memory" + refused},
        {"section headers past the end", [](Synthetic &, std::vector<u8> &b) { put32(b, 32, b.size() - 30); },
         damaged + "a section header or relocation table lies past the end of the file" + refused},
        {"section header offset that wraps", [](Synthetic &, std::vector<u8> &b) { put32(b, 32, 0xFFFFFFF0); },
         damaged + "a section header or relocation table lies past the end of the file" + refused},
        {"a table past the end", [](Synthetic &s, std::vector<u8> &b) { put32(b, s.shoff + 40 + 20, 0x1000); },
         damaged + "a section header or relocation table lies past the end of the file" + refused},
        {"a table that wraps", [](Synthetic &s, std::vector<u8> &b) {
             put32(b, s.shoff + 40 + 16, 0xFFFFFFF8);
             put32(b, s.shoff + 40 + 20, 0x10);
         },
         damaged + "a section header or relocation table lies past the end of the file" + refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iop_test::boot();
        Synthetic s;
        s.words = {1, 2, 3, 4};
        s.tables = {{{0, kRel32}}};
        std::vector<u8> image = s.build();
        c.damage(s, image);
        const std::vector<u8> ram(iop::g_ram, iop::g_ram + iop::kRamBytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(iop::load_module_buffer(image, "host0:m.irx", {}, [](s32, s32) { ADD_FAILURE(); }), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_TRUE(kernel::g_modules.empty());
        EXPECT_TRUE(kernel::g_used.empty());
        EXPECT_TRUE(kernel::g_threads.empty());
        EXPECT_EQ(kernel::g_next_module, 1);
        if (c.expected.find("section header") == std::string::npos)
            EXPECT_EQ(std::memcmp(ram.data(), iop::g_ram, ram.size()), 0) << "nothing written";
    }

    // No room: only the allocator's line.
    iop_test::boot();
    kernel::alloc(0x1E0000, 0, 0);
    Synthetic s;
    s.words = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop::link_module(s.build(), "host0:m.irx"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] out of memory allocating 0x100\n");
}

// The expected words of an HI16/LO16 pair after relocation to base, computed from the address
// they build.
std::pair<u32, u32> relocated(u32 hi_word, u32 lo_word, u32 base) {
    const u32 address = (hi_word << 16) + static_cast<u32>(static_cast<s16>(lo_word & 0xFFFF)) + base;
    return {(hi_word & 0xFFFF0000) | (((address + 0x8000) >> 16) & 0xFFFF),
            (lo_word & 0xFFFF0000) | (address & 0xFFFF)};
}

TEST_F(IopLoader, RelocationsInEveryOrder) {
    constexpr u32 kLui = 0x3C040001;         // lui a0, 1
    constexpr u32 kLui2 = 0x3C050001;        // lui a1, 1
    constexpr u32 kAddiu = 0x24847FF0;       // addiu a0, a0, 0x7FF0: the address 0x17FF0, whose low half carries
    constexpr u32 kBase = 0x20000 + 0x8000;  // a module placed after one of 0x7FC0 bytes
    const auto [hi, lo] = relocated(kLui, kAddiu, kBase);
    const auto [hi2, lo_unused] = relocated(kLui2, kAddiu, kBase);
    struct Case {
        const char *what;
        std::vector<std::vector<Synthetic::Reloc>> tables;
        std::vector<u32> expected;  // the words 0, 1, 2, 3 after relocation
    };
    // Words: 0 lui a0, 1 lui a1, 2 addiu, 3 a jump.
    const Case cases[] = {
        {"HI16, LO16", {{{0, kHi16}, {8, kLo16}}}, {hi, kLui2, lo, 0x0C000010}},
        {"HI16, HI16, LO16", {{{0, kHi16}, {4, kHi16}, {8, kLo16}}}, {hi, hi2, lo, 0x0C000010}},
        {"HI16, another type, LO16", {{{0, kHi16}, {12, kRel26}, {8, kLo16}}}, {hi, kLui2, lo, 0x0C000010 + kBase / 4}},
        {"HI16 last in its table",
         {{{8, kLo16}, {0, kHi16}}},
         {kLui, kLui2, (kAddiu & 0xFFFF0000) | ((kAddiu + kBase) & 0xFFFF), 0x0C000010}},
        {"HI16 ending one table, LO16 opening the next",
         {{{0, kHi16}}, {{8, kLo16}}},
         {kLui, kLui2, (kAddiu & 0xFFFF0000) | ((kAddiu + kBase) & 0xFFFF), 0x0C000010}},
        {"32-bit and 26-bit", {{{0, kRel32}, {12, kRel26}}}, {kLui + kBase, kLui2, kAddiu, 0x0C000010 + kBase / 4}},
        {"offsets outside the module",
         {{{14, kRel32}, {0xFFFFFFFE, kRel32}, {16, kRel32}}},
         {kLui, kLui2, kAddiu, 0x0C000010}},
    };
    for (u16 type : {u16{0xFF81}, u16{2}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (type == 0xFF81 ? " (IRX)" : " (ELF)"));
            iop_test::boot();
            kernel::alloc(0x7FC0, 0, 0);
            Synthetic s;
            s.type = type;
            s.words = {kLui, kLui2, kAddiu, 0x0C000010};
            s.tables = c.tables;
            const s32 id = iop::link_module(s.build(), "buffer");
            ASSERT_EQ(id, 1);
            ASSERT_EQ(kernel::g_modules.at(id).base, kBase);
            for (u32 i = 0; i < 4; ++i) EXPECT_EQ(word(kBase + 4 * i), c.expected[i]) << "word " << i;
        }
    }

    // An unknown type is passed over, and traced.
    iop_test::boot();
    Synthetic s;
    s.words = {7};
    s.tables = {{{0, 7}, {0, kRel32}}};
    iop::set_trace(true, false);
    testing::internal::CaptureStderr();
    ASSERT_EQ(iop::link_module(s.build(), "buffer"), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    iop::set_trace(false, false);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "[iop] relocation type 7 ignored\n");
    EXPECT_EQ(word(0x20000), 7u + 0x20000);
}

// The memory is the larger of p_memsz and the record's section sizes; past the file's bytes it is
// zeroed.
TEST_F(IopLoader, MemoryCoversTheSectionSizesAndIsZeroedPastTheFile) {
    std::memset(iop::g_ram + 0x20000, 0xAA, 0x400);
    Synthetic s;
    s.words = {0x11111111, 0x22222222};
    s.memsz = 8;
    s.text = 0x100, s.data = 0x80, s.bss = 0x40;
    s.entry = 4;
    s.gp = 0x8000;
    const s32 id = iop::link_module(s.build(), "buffer");
    ASSERT_EQ(id, 1);
    const kernel::Module &m = kernel::g_modules.at(id);
    EXPECT_EQ(m.size, 0x1C0u);
    EXPECT_EQ(m.entry, 0x20004u);
    EXPECT_EQ(m.gp, 0x28000u);
    EXPECT_EQ(kernel::g_used.at(0x20000), 0x200u) << "size + 64";
    EXPECT_EQ(word(0x20004), 0x22222222u);
    for (u32 a = 0x20008; a < 0x201C0; ++a) ASSERT_EQ(iop::g_ram[a], 0) << std::hex << a;
    EXPECT_EQ(iop::g_ram[0x201C0], 0xAA);
}

TEST_F(IopLoader, ModuleNames) {
    const std::pair<const char *, const char *> paths[] = {
        {"cdrom0:\\MODULES\\SIO2MAN.IRX;1", "SIO2MAN"},
        {"host0:dir/CDVDMAN.IRX", "CDVDMAN"},
        {"rom0:sio2man", "SIO2MAN"},
        {"a.b.c;2", "A"},
        {"plain", "PLAIN"},
        {"dir/", ""},
    };
    for (const auto &[path, name] : paths) EXPECT_EQ(iop::module_name_of(path), name) << path;

    // From memory ("buffer") the record names the module; a name that would start past the end of
    // the file, or any other path, gives the path's name.
    Synthetic s;
    s.words = {0};
    s.name = "Record Name";
    std::vector<u8> image = s.build();
    EXPECT_EQ(kernel::g_modules.at(iop::link_module(image, "buffer")).name, "Record Name");
    EXPECT_EQ(kernel::g_modules.at(iop::link_module(image, "host0:x/odd.irx")).name, "ODD");
    put32(image, Synthetic::kPhoff + 4, static_cast<u32>(image.size() - 24));  // fields inside, name outside
    EXPECT_EQ(kernel::g_modules.at(iop::link_module(image, "buffer")).name, "BUFFER");
}

// A module that cannot have its argument block or its thread does not start and gives back what
// it took; the module itself stays linked.
TEST_F(IopLoader, AModuleThatCannotStartGivesBackWhatItTook) {
    EXPECT_FALSE(iop::start_module(7, {}, {}));
    Synthetic s;
    s.words = {0x03E00008, 0};
    const s32 no_entry = iop::link_module(s.build(), "buffer");
    kernel::g_modules.at(no_entry).entry = 0;
    EXPECT_FALSE(iop::start_module(no_entry, {}, {}));

    const iop_test::Module m = iop_test::link_irx("iop_fixture");
    // Room for the argument block but not for a 16 KiB stack.
    while (kernel::free_max() > 0x100) kernel::alloc(kernel::free_max() - 0x100, 0, 0);
    const u32 free_before = kernel::free_total();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(iop::start_module(m.id, "x", [](s32, s32) { ADD_FAILURE(); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] out of memory allocating 0x4000\n");
    EXPECT_EQ(kernel::free_total(), free_before);
    EXPECT_TRUE(kernel::g_threads.empty());

    // No room at all: the block is refused before anything is placed at address 0.
    while (kernel::free_max() != 0) kernel::alloc(kernel::free_max(), 0, 0);
    const u32 word0 = word(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(iop::start_module(m.id, {}, {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] out of memory allocating 0x100\n");
    EXPECT_EQ(word(0), word0);

    // Loaded and linked, it cannot start: -202, no callback, and it stays listed with its memory,
    // as a module linked from memory does.
    iop_test::boot();
    kernel::alloc(0x1E0000 - 0x1000, 1, 0);  // the fixture fits below, its thread's stack does not
    const std::size_t used = kernel::g_used.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop::load_module_buffer(iop_test::irx("iop_fixture"), "buffer", {}, [](s32, s32) { ADD_FAILURE(); }),
              -202);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(kernel::g_modules.size(), 1u);
    EXPECT_EQ(kernel::g_used.size(), used + 1);
    EXPECT_TRUE(kernel::g_used.contains(kernel::g_modules.begin()->second.base));
    EXPECT_TRUE(kernel::g_threads.empty());
}

}  // namespace loader_test
}  // namespace
