/*
 * Runs the dispatcher on small hand-made units and modules and judges by registers, pc, the
 * doubles' log and the misses file which code was chosen. recording_unit leaves its entry id in r2
 * and its depth in r3, while the hop units jump to each other to show that the host stack does not
 * grow. The fixture empties guest memory, both registries, the log and the CPU before each test.
 * It does not clear the halted state, so the tests that check for no halt rely on a process where
 * none has happened yet.
 */
#include "dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core_doubles.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using Calls = std::vector<std::string>;

// Records the entry it was given, then leaves for the idle address as generated code leaves for
// a target it cannot reach itself.
void recording_unit(Cpu &c, u32 entry, u32 depth) {
    c.r[2].d[0] = entry;
    c.r[3].d[0] = depth;
    c.pc = 0x1010u;
    // The forced tail call gives up this frame before dispatch runs, so a chain of units needs no
    // more stack than one of them.
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

u16 g_all_entries[4096];  // every word an entry (id 1..)

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(g_ram, 0, kRamSize);
        // Ids start at 1 because 0 in an entry table means that no code starts at that word. Byte
        // offset 8 is word 2 and so has id 3.
        for (u32 i = 0; i < 4096; ++i) g_all_entries[i] = static_cast<u16>(i + 1);
        register_units(nullptr, 0);
        register_modules(nullptr, 0);
        doubles::g_calls.clear();
        doubles::g_translate = nullptr;
        g_cpu = Cpu{};
    }
    void TearDown() override {
        if (!misses_.empty()) std::remove(misses_.c_str());
    }
    // Names the file after the running test, so that tests do not share one, and removes any old
    // copy, whose lines would otherwise be read as new misses. Call it before the first dispatch
    // that is expected to miss.
    std::string misses_file() {
        misses_ =
            testing::TempDir() + "misses_" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(misses_.c_str());
        g_options.misses = misses_;
        return misses_;
    }
    // Empty unless the test called misses_file; TearDown then has nothing to remove.
    std::string misses_;
};

TEST_F(Dispatch, IdleHostReturnAndUnwindingAddressesRunNothing) {
    // The unit covers the special addresses with valid entries, so it would run if the dispatcher
    // looked in the table before testing for them.
    const UnitInfo low[] = {{0x1000, 0x4000, &recording_unit, g_all_entries}};
    register_units(low, 1);
    // 0x1000 and 0x1010 are the fixed addresses; the others have bit 0 set, which marks a CPU that
    // is unwinding and must win over any table lookup.
    for (u32 pc : {0x1000u, 0x1010u, 0x1001u, 0x1011u, 0x1005u, 0x00100001u}) {
        g_cpu.pc = pc;
        // Entry ids are never 0, so r2 staying 0 proves that no unit ran.
        g_cpu.r[2].d[0] = 0;
        dispatch(g_cpu, 0, 0);
        EXPECT_EQ(g_cpu.r[2].d[0], 0u) << std::hex << pc;
        EXPECT_EQ(g_cpu.pc, pc);
    }
    EXPECT_TRUE(doubles::g_calls.empty());
    EXPECT_FALSE(halted());
    g_cpu.pc = 0x1004;  // a neighbour of the fixed addresses is ordinary code
    dispatch(g_cpu, 0, 7);
    EXPECT_EQ(g_cpu.r[2].d[0], 2u);
    EXPECT_EQ(g_cpu.r[3].d[0], 7u);  // depth passed on unchanged
}

TEST_F(Dispatch, CallStopsAtTheDepthLimit) {
    const UnitInfo units[] = {{0x00100000, 0x4000, &recording_unit, g_all_entries}};
    register_units(units, 1);
    g_cpu.pc = 0x00100FF8;
    // At depth 192 the target is stored in pc but not run, which leaves it to the caller to go on
    // from there. At 191 the same target runs, and its id is 8 / 4 + 1 = 3.
    call(g_cpu, 0x00100008, 192);
    EXPECT_EQ(g_cpu.pc, 0x00100008u);
    EXPECT_EQ(g_cpu.r[2].d[0], 0u);
    call(g_cpu, 0x00100008, 191);
    EXPECT_EQ(g_cpu.r[2].d[0], 3u);
    EXPECT_EQ(g_cpu.r[3].d[0], 191u);
}

TEST_F(Dispatch, MissIsRecordedOncePrintedAndHalts) {
    const std::string path = misses_file();
    // The upper halves are all ones to show that the dump prints only the low 32 bits. Register r
    // holds 0x100 * r, so r31, the return address, prints as 00001F00; the last row has one slot
    // more than there are registers, and it prints as zero.
    for (int r = 1; r < 32; ++r) g_cpu.r[r].d[0] = 0xFFFFFFFF00000000ull | (0x100 * r);
    const std::string rows =
        "[ee]   r1  00000100 00000200 00000300 00000400\n"
        "[ee]   r5  00000500 00000600 00000700 00000800\n"
        "[ee]   r9  00000900 00000A00 00000B00 00000C00\n"
        "[ee]   r13 00000D00 00000E00 00000F00 00001000\n"
        "[ee]   r17 00001100 00001200 00001300 00001400\n"
        "[ee]   r21 00001500 00001600 00001700 00001800\n"
        "[ee]   r25 00001900 00001A00 00001B00 00001C00\n"
        "[ee]   r29 00001D00 00001E00 00001F00 00000000\n";
    // The second round repeats the same miss: the report and the question to the translator come
    // again, but the file gets no second line, and the halt double prints only once.
    for (int round = 0; round < 2; ++round) {
        g_cpu.pc = 0x00100010;
        testing::internal::CaptureStderr();
        dispatch(g_cpu, 0, 0);
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string halted_line = round == 0 ? "[ee] halted: missing code at 0x00100010 (ra 0x00001F00)\n" : "";
        EXPECT_EQ(out, "[ee] no translated code at 0x00100010 (ra 0x00001F00)\n" + rows + halted_line);
        // The miss sets bit 0 of pc, so dispatching again from there runs nothing and the callers
        // unwind.
        EXPECT_EQ(g_cpu.pc, 0x00100011u);
        EXPECT_TRUE(halted());
        EXPECT_EQ(halt_reason(), "missing code at 0x00100010 (ra 0x00001F00)");
    }
    EXPECT_EQ(read_file(path), "100010\n");
    EXPECT_EQ(doubles::g_calls, (Calls{"translate 00100010", "translate 00100010"}));
}

TEST_F(Dispatch, EntryZeroFallsThroughToModulesAndTheTranslator) {
    const std::string path = misses_file();
    // The other words are 0, so the unit covers 0x00100004 without offering an entry there, and
    // the search has to go on past it.
    static u16 entries[4096] = {1};  // only the first word is an entry
    const UnitInfo units[] = {{0x00100000, 0x4000, &recording_unit, entries}};
    register_units(units, 1);
    // The translator builds a module for the address and says so.
    static const u16 module_entries[4] = {0, 5, 0, 0};
    static const UnitInfo module_units[] = {{0x0, 0x10, &recording_unit, module_entries}};
    // A check is an offset and the word that memory must hold there; the module counts as present
    // only while they agree.
    static const u32 checks[] = {0, 0x24020001};
    static const ModuleInfo modules[] = {{"late", 0x00100000, 0x10, checks, 1, module_units, 1}};
    store<u32>(g_ram + 0x00100000, 0x24020001);
    // Registers the module in the middle of the lookup. After a true answer the dispatcher has to
    // search again, as the table it looked at before did not hold this entry.
    doubles::g_translate = [](u32 pc) {
        if (pc != 0x00100004) return false;
        add_modules_ranked(modules, 1, 1, nullptr);
        return true;
    };
    g_cpu.pc = 0x00100004;
    dispatch(g_cpu, 0, 0);
    EXPECT_EQ(g_cpu.r[2].d[0], 5u);
    // Running module code sets base to the address the module is loaded at.
    EXPECT_EQ(g_cpu.base, 0x00100000u);
    EXPECT_FALSE(halted());
    EXPECT_EQ(doubles::g_calls, (Calls{"translate 00100004"}));

    g_cpu.pc = 0x00100008;  // the module covers it but has no entry there
    testing::internal::CaptureStderr();
    dispatch(g_cpu, 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(halted());
    // A miss inside a known module is recorded as its name and the hexadecimal offset, not as an
    // absolute address.
    EXPECT_EQ(read_file(path), "late:8\n");
}

// A fixed-base module whose entry at +0x10 is guarded by a soft record.
const u16 kSoftEntries[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
const UnitInfo kSoftUnits[] = {{0x0, 0x40, &recording_unit, kSoftEntries}};
const u32 kSoftChecks[] = {0x0, 0x11111111};
const ModuleInfo kSoftModule[] = {{"guarded", 0x00500000, 0x40, kSoftChecks, 1, kSoftUnits, 1}};
// Each record is an entry offset, a number of pairs, then that many pairs of offset and expected
// word, with offsets counted from the module's start. The second record has no pairs and would
// leave +0x10 unguarded if it replaced the first. The last promises two pairs but ends early, so
// entry +0x00 stays unguarded.
const u32 kSoftWords[] = {
    0x10, 1, 0x30, 0x22222222,  // entry +0x10 holds while +0x30 is 0x22222222
    0x10, 0,                    // a second record for the same entry: the first one counts
    0x20, 1, 0x34, 0x33333333,  // entry +0x20
    0x00, 2, 0x38,              // cut short: ignored
};

TEST_F(Dispatch, SoftRecordGuardsOneEntry) {
    const std::string path = misses_file();
    store<u32>(g_ram + 0x00500000, 0x11111111);
    store<u32>(g_ram + 0x00500030, 0x22222222);
    store<u32>(g_ram + 0x00500034, 0x33333333);
    const SoftChecks soft[] = {{kSoftWords, static_cast<u32>(std::size(kSoftWords))}};
    add_modules_ranked(kSoftModule, 1, 1, soft);

    for (u32 offset : {0x00u, 0x10u, 0x20u}) {
        g_cpu.pc = 0x00500000 + offset;
        g_cpu.r[2].d[0] = 0;
        dispatch(g_cpu, 0, 0);
        // The entries at +0x00, +0x10 and +0x20 have the ids 1, 2 and 3.
        EXPECT_EQ(g_cpu.r[2].d[0], offset / 0x10 + 1) << offset;
    }
    EXPECT_FALSE(halted());

    store<u32>(g_ram + 0x00500030, 0);  // the guarded word changes: no entry, no header scan
    g_cpu.pc = 0x00500010;
    g_cpu.r[2].d[0] = 0;
    testing::internal::CaptureStderr();
    dispatch(g_cpu, 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_cpu.r[2].d[0], 0u);
    EXPECT_EQ(doubles::g_calls, (Calls{"translate 00500010"}));
    EXPECT_EQ(read_file(path), "guarded:10\n");
    g_cpu.pc = 0x00500000;  // the unguarded entry still runs
    dispatch(g_cpu, 0, 0);
    EXPECT_EQ(g_cpu.r[2].d[0], 1u);
}

TEST_F(Dispatch, HeaderFoundModuleWithoutAUnitThereIsAMiss) {
    const std::string path = misses_file();
    // The unit covers only +0x100 to +0x10F of a module that is 0x200 long, so +0x180 is inside
    // the module but in no unit.
    static const UnitInfo units[] = {{0x100, 0x10, &recording_unit, g_all_entries}};
    static const ModuleInfo modules[] = {{"overlay", 0, 0x200, nullptr, 0, units, 1}};
    add_modules(modules, 1);
    // The module has no fixed base and no checks; it is found by this header word in memory
    // together with the size at +44, which equals the module's own 0x200. The offset in the misses
    // file is then counted from the header.
    store<u32>(g_ram + 0x00600000, 0x32524E53);
    store<u32>(g_ram + 0x00600000 + 44, 0x200);
    g_cpu.pc = 0x00600180;
    testing::internal::CaptureStderr();
    dispatch(g_cpu, 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_cpu.r[2].d[0], 0u);
    EXPECT_EQ(g_cpu.pc, 0x00600181u);
    EXPECT_EQ(read_file(path), "overlay:180\n");
}

TEST_F(Dispatch, ReportsFromGeneratedCode) {
    g_cpu.r[4].d[0] = 4;
    g_cpu.r[5].d[0] = 5;
    g_cpu.r[6].d[0] = 6;
    g_cpu.r[7].d[0] = 7;
    g_cpu.r[31].d[0] = 0x00100220;
    g_cpu.r[2].d[0] = 2;
    g_cpu.pc = 0x00100300;
    testing::internal::CaptureStderr();
    probe(g_cpu, 0x00100200);
    breakpoint(g_cpu, 0x00100204);
    trap(g_cpu, 0x00100208);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[probe] 0x00100200 a0 00000004 a1 00000005 a2 00000006 a3 00000007 ra 00100220 v0 00000002\n"
              "[ee] break at 0x00100204 (ra 0x00100220)\n"
              "[ee] trap at 0x00100208 (ra 0x00100220)\n");
    // Probe, break and trap only report: they neither halt nor move pc, so the generated code can
    // carry on after them.
    EXPECT_FALSE(halted());
    EXPECT_EQ(g_cpu.pc, 0x00100300u);

    testing::internal::CaptureStderr();
    bad_entry(g_cpu, 0x00100000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ee] bad entry into unit 0x00100000 for pc 0x00100300\n[ee] halted: bad entry\n");
    EXPECT_EQ(g_cpu.pc, 0x00100301u);

    testing::internal::CaptureStderr();
    // The CPU is already halted by bad_entry, so no second halt line appears, but the reason is
    // replaced. Here pc comes from the address passed in, with bit 0 set, and not from the old pc.
    stop(g_cpu, 0x00100400, "unsupported delay slot");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ee] stopped at 0x00100400: unsupported delay slot\n");
    EXPECT_EQ(g_cpu.pc, 0x00100401u);
    EXPECT_EQ(halt_reason(), "unsupported delay slot");
}

// Hops: units that jump to each other through the dispatcher, as generated code does for targets
// in another unit. r8 counts the hops left; the frame address of each arrival is kept, so that a
// growing host stack shows as a changing address (and would overflow the small stack anyway).
const void *g_first_frame = nullptr;
const void *g_last_frame = nullptr;

[[gnu::noinline]] void note_frame(const void *frame) {
    // The first address is kept and the last one overwritten, so the two differ if the stack moved
    // between the samples.
    if (g_first_frame == nullptr) g_first_frame = frame;
    g_last_frame = frame;
}

template <u32 Next>
void hop_unit(Cpu &c, u32 entry, u32 depth) {
    if (entry != 1u) {
        bad_entry(c, 0);
        return;
    }
    // Charged on each arrival, the last one included, so the budget counts how often units were
    // entered.
    c.budget -= 2;
    if (c.r[8].d[0] == 0) {
        note_frame(__builtin_frame_address(0));
        c.pc = 0x1010u;
        [[clang::musttail]] return dispatch(c, 0u, depth);
    }
    // Sampled with 1000 hops left and again at 0. Both numbers are even, as are the starting
    // counts, so both samples fall in the same unit and have the same frame layout; frames piling
    // up in between would shift the address.
    if (c.r[8].d[0] == 1000) note_frame(__builtin_frame_address(0));
    c.r[8].d[0] -= 1;
    c.pc = Next;
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

const u16 kFirstWordEntry[4096] = {1};

// Runs fn on a thread with a 256 KiB stack.
void on_small_stack(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *p) -> void * {
                      (*static_cast<std::function<void()> *>(p))();
                      return nullptr;
                  },
                  &fn),
              0);
    // The thread uses fn through a pointer to this function's parameter, so it must have finished
    // before this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(Dispatch, TenMillionHopsBetweenUnitsKeepTheStackFlat) {
    const UnitInfo units[] = {
        {0x00200000, 0x4000, &hop_unit<0x00204000>, kFirstWordEntry},
        {0x00204000, 0x4000, &hop_unit<0x00200000>, kFirstWordEntry},
    };
    register_units(units, 2);
    g_cpu.r[8].d[0] = 10'000'000;
    g_cpu.pc = 0x00200000;
    g_cpu.budget = 0;
    on_small_stack([] { dispatch(g_cpu, 0, 0); });
    EXPECT_EQ(g_cpu.r[8].d[0], 0u);
    // Ten million hops make 10,000,001 arrivals, each costing 2 cycles. The budget goes far below
    // zero, and the dispatcher does not stop for that.
    EXPECT_EQ(g_cpu.budget, -20'000'002);
    EXPECT_EQ(g_cpu.pc, 0x1010u);
    EXPECT_EQ(g_first_frame, g_last_frame);
    EXPECT_FALSE(halted());
}

TEST_F(Dispatch, HopsIntoModuleCodeKeepTheStackFlat) {
    const UnitInfo units[] = {{0x00200000, 0x4000, &hop_unit<0x00A00000>, kFirstWordEntry}};
    register_units(units, 1);
    static const UnitInfo module_units[] = {{0x0, 0x100, &hop_unit<0x00200000>, kFirstWordEntry}};
    // Two checks, at +0x00 and +0x80; both words are stored below, as the module would not be
    // taken for present without them.
    static const u32 checks[] = {0x0, 0x3C1C0040, 0x80, 0x0C000000};
    static const ModuleInfo modules[] = {{"hops", 0x00A00000, 0x100, checks, 2, module_units, 1}};
    store<u32>(g_ram + 0x00A00000, 0x3C1C0040);
    store<u32>(g_ram + 0x00A00080, 0x0C000000);
    add_modules_ranked(modules, 1, 1, nullptr);
    g_cpu.r[8].d[0] = 200'000;
    g_cpu.pc = 0x00200000;
    on_small_stack([] { dispatch(g_cpu, 0, 0); });
    EXPECT_EQ(g_cpu.r[8].d[0], 0u);
    EXPECT_EQ(g_cpu.pc, 0x1010u);
    // The last arrival is in the plain unit at 0x00200000, yet base still holds the module's
    // address: entering a unit outside any module leaves it alone.
    EXPECT_EQ(g_cpu.base, 0x00A00000u);
    EXPECT_EQ(g_first_frame, g_last_frame);
    EXPECT_FALSE(halted());
}

}  // namespace
