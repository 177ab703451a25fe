// Built-in functions: the registry, the trap word, stubs in the kernel area, and the linker that
// rewrites a module's import stubs (on synthetic import tables written word by word).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iop/cpu.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace hle_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;

u32 word_at(u32 a) {
    u32 w;
    std::memcpy(&w, iop::g_ram + a, 4);
    return w;
}
void put_word(u32 a, u32 w) { std::memcpy(iop::g_ram + a, &w, 4); }

// Writes an import table at `at`: magic, a word, version, the name, then `count` stubs for the
// export numbers given. Answers the address just past it.
u32 import_table(u32 at, const char *name, const std::vector<u32> &exports) {
    put_word(at, kernel::kImportMagic);
    put_word(at + 4, 0);
    put_word(at + 8, 0x0101);
    std::memset(iop::g_ram + at + 12, 0, 8);
    std::memcpy(iop::g_ram + at + 12, name, std::min<std::size_t>(std::strlen(name), 8));
    u32 pair = at + 20;
    for (u32 n : exports) {
        put_word(pair, kernel::kStubReturn);
        put_word(pair + 4, kernel::kStubNumber | n);
        pair += 8;
    }
    return pair;
}

class IopHle : public ::testing::Test {
protected:
    void SetUp() override { iop_test::clear(); }
};

TEST_F(IopHle, RegisteringAPairAgainKeepsItsIdAndTakesTheNewFunction) {
    int called = 0;
    const u32 first = iop::register_hle("sysmem", 4, [&](Cpu &) { called = 1; });
    const u32 other = iop::register_hle("sysmem", 5, [&](Cpu &) { called = 3; });
    const u32 again = iop::register_hle("sysmem", 4, [&](Cpu &) { called = 2; });
    EXPECT_EQ(first, 1u);  // dense, in registration order after the return stub's 0
    EXPECT_EQ(other, 2u);
    EXPECT_EQ(again, first);
    iop::call_hle(iop::g_cpu, first);
    EXPECT_EQ(called, 2);
    EXPECT_EQ(kernel::g_hle.size(), 3u);
}

// The trap word calls the built-in with pc already at ra; what the function changes stands.
TEST_F(IopHle, TheTrapWordCallsItsBuiltInAndReturnsToRa) {
    u32 seen_pc = 0;
    u32 seen_npc = 0;
    for (u32 n = 1; n <= 5; ++n)
        iop::register_hle("test", n, [&, n](Cpu &c) {
            seen_pc = c.pc;
            seen_npc = c.npc;
            c.r[iop::kV0] = 0x100 + n;
            if (n == 5) c.pc = 0x00040000, c.npc = 0x00040004;
        });
    put_word(0x30000, 0xFC000005);
    put_word(0x30010, 0xFC000004);
    Cpu &c = iop::g_cpu;
    for (u32 at : {0x30000u, 0x30010u}) {
        c.pc = at;
        c.npc = at + 4;
        c.r[iop::kRa] = 0x00031230;
        s64 budget = 1;
        iop::execute(c, budget);
        EXPECT_EQ(seen_pc, 0x00031230u);
        EXPECT_EQ(seen_npc, 0x00031234u);
        EXPECT_EQ(c.r[iop::kV0], at == 0x30000 ? 0x105u : 0x104u);
        EXPECT_EQ(c.pc, at == 0x30000 ? 0x00040000u : 0x00031230u);
        EXPECT_EQ(c.npc, c.pc + 4);
        EXPECT_EQ(budget, -1);
    }
    // Called through a stub from guest code, a built-in returns to its caller.
    const u32 stub = kernel::hle_stub([](Cpu &c) { c.r[iop::kV0] = c.r[iop::kA0] * 2; });
    const auto symbols = iop_test::load("iop_snippets");
    c.r[8] = stub;
    ASSERT_TRUE(iop_test::call(iop_test::address_of(symbols, "snip_call_t0"), {21}).returned);
    EXPECT_EQ(c.r[16], 43u);
}

TEST_F(IopHle, AnIdPastTheTableFaults) {
    put_word(0x30000, 0xFC000000 | 999);
    Cpu &c = iop::g_cpu;
    c.pc = 0x30000;
    c.npc = 0x30004;
    c.r[iop::kRa] = 0x00031230;
    s64 budget = 10;
    testing::internal::CaptureStderr();
    iop::execute(c, budget);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] fault: bad HLE id (pc 0x00031230 thread 0)\n");
    EXPECT_EQ(budget, 9);  // the switch request ends the slice
}

TEST_F(IopHle, StubsLiveInTheKernelArea) {
    // clear() made the return stub: id 0, "kernel" #4096, at 0x1000.
    ASSERT_EQ(kernel::g_hle_stubs.size(), 1u);
    EXPECT_EQ(kernel::g_hle_stubs[0], (std::pair<u32, u32>{0x1000, 0}));
    iop::register_hle("sysmem", 4, [](Cpu &) {});
    put_word(0x1018, 0xAAAAAAAA);
    const u32 stub = kernel::hle_stub([](Cpu &) {});
    EXPECT_EQ(stub, 0x1010u);
    EXPECT_EQ(word_at(0x1010), 0xFC000002u);
    EXPECT_EQ(word_at(0x1014), 0u);
    EXPECT_EQ(word_at(0x1018), 0xAAAAAAAAu);  // words 2 and 3 are left alone
    EXPECT_EQ(kernel::g_kernel_top, 0x1020u);
    EXPECT_EQ(kernel::g_hle[2].library, "kernel");
    EXPECT_EQ(kernel::g_hle[2].export_number, 4096u + 2);
    EXPECT_EQ(kernel::g_hle_stubs.back(), (std::pair<u32, u32>{0x1010, 2}));
}

TEST_F(IopHle, ImportsLinkToBuiltInsGuestLibrariesOrMissingEntries) {
    kernel::g_trace_modules = true;
    kernel::register_hle_library("thbase", 0x101);
    kernel::register_hle_library("sysmem", 0x101);
    const u32 delay = iop::register_hle("thbase", 6, [](Cpu &) {});
    // A guest library's export table: exports from +20.
    put_word(0x60000 + 20 + 4 * 3, 0x00061234);
    testing::internal::CaptureStderr();
    kernel::register_library("mylib", 0x80060000);

    constexpr u32 kBase = 0x50000;
    u32 at = import_table(kBase + 0x10, "thbase", {6, 9});
    put_word(at, 0x12345678);  // not a stub: the table ends
    at = import_table(at + 8, "mylib", {3});
    at = import_table(at, "nolib", {2});
    at = import_table(at, "longname", {1});
    const u32 cut = import_table(at, "sysmem", {7, 8});
    kernel::link_imports(kBase, cut - 4 - kBase);  // the module ends inside the second stub of sysmem
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[iop] library mylib at 0x80060000\n"
              "[iop] import from unknown library nolib #2\n"
              "[iop] import from unknown library longname #1\n");

    u32 pair = kBase + 0x10 + 20;
    EXPECT_EQ(word_at(pair), 0xFC000000 | delay);  // thbase #6
    EXPECT_EQ(word_at(pair + 4), 0x24000006u);
    const u32 missing_9 = word_at(pair + 8) & 0x03FFFFFF;  // thbase #9: not defined by the built-in
    EXPECT_EQ(word_at(pair + 8) & 0xFC000000, 0xFC000000u);
    EXPECT_EQ(kernel::g_hle[missing_9].library, "thbase");
    EXPECT_EQ(kernel::g_hle[missing_9].export_number, 9u);
    EXPECT_EQ(word_at(pair + 16), 0x12345678u);
    pair += 24 + 20;  // mylib's first stub
    EXPECT_EQ(word_at(pair), 0x08000000u | (0x00061234 >> 2));
    EXPECT_EQ(word_at(pair + 4), 0u);
    pair += 8 + 20;  // nolib #2
    const u32 nolib = word_at(pair) & 0x03FFFFFF;
    EXPECT_EQ(word_at(pair) & 0xFC000000, 0xFC000000u);
    EXPECT_EQ(kernel::g_hle[nolib].library, "nolib");
    pair += 8 + 20;  // an 8-character name with no terminator
    EXPECT_EQ(kernel::g_hle[word_at(pair) & 0x03FFFFFF].library, "longname");
    pair += 8 + 20;  // sysmem: the first pair lies inside the module, the second does not
    EXPECT_EQ(word_at(pair) & 0xFC000000, 0xFC000000u);
    EXPECT_EQ(word_at(pair + 8), kernel::kStubReturn);

    // A missing function reports its first call only and always answers 0.
    Cpu &c = iop::g_cpu;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        c.r[iop::kV0] = 0x55;
        c.r[iop::kRa] = 0x00051000;
        iop::call_hle(c, nolib);
        EXPECT_EQ(c.r[iop::kV0], 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] missing nolib #2 called from 0x00051000\n");
    // Registering the pair later keeps the id the stub already holds.
    bool called = false;
    EXPECT_EQ(iop::register_hle("nolib", 2, [&](Cpu &) { called = true; }), nolib);
    iop::call_hle(c, nolib);
    EXPECT_TRUE(called);
}

TEST_F(IopHle, AMagicWordTooNearTheEndStartsNoTable) {
    import_table(0x50000, "thbase", {6});
    const u32 before = word_at(0x50000 + 20);
    kernel::link_imports(0x50000, 19);
    kernel::link_imports(0x50000, 20);  // the table's header fits, its stub does not
    EXPECT_EQ(word_at(0x50000 + 20), before);
    EXPECT_EQ(kernel::g_hle.size(), 1u);
    kernel::link_imports(0x50000, 28);
    EXPECT_NE(word_at(0x50000 + 20), before);
}

TEST_F(IopHle, TraceLines) {
    Cpu &c = iop::g_cpu;
    for (int i = 0; i < 4; ++i) c.r[iop::kA0 + i] = 0x10 + i;
    c.r[iop::kRa] = 0x00101010;
    testing::internal::CaptureStderr();
    kernel::trace_hle("thbase", "DelayThread", c);
    kernel::register_library("quiet", 0x1000);
    kernel::g_trace_hle = true;
    kernel::trace_hle("thbase", "DelayThread", c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop-hle] thbase:DelayThread(00000010, 00000011, 00000012, 00000013) ra 0x00101010 thread 0\n");
}

}  // namespace hle_test
}  // namespace
