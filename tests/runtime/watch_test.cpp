/*
 * Points the store watch at a small address range, makes CPU stores or reports block spans, and
 * compares the captured stderr text exactly with the expected lines. The range travels from the
 * PS2_WATCH variable through init_watch into g_watch_on, g_watch_base and g_watch_end, so a test
 * must set it before the writes it wants reported. The last two tests leave the watch alone and
 * check how IOP memory writes wrap at the end of their RAM and how their reports are limited.
 */
#include "watch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core_doubles.hpp"
#include "iop.hpp"
#include "ps2/generated.hpp"

namespace {

using namespace ps2;

// Fixes the frame, pc and ra that the report lines print, so whole lines can be compared. The
// watch range is not set here; tests that need one call watch() or assign the globals.
class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::g_frame = 3;
        g_cpu.pc = 0x00200010;
        g_cpu.r[31].w[0] = 0x00200100;
    }
    // Switches the watch on through the environment, as boot does.
    static void watch(const char *value) {
        setenv("PS2_WATCH", value, 1);
        // Swallows the announcement so that it can't mix with the store reports. GoogleTest allows
        // one stderr capture at a time, so this one must end before the test starts its own.
        testing::internal::CaptureStderr();
        init_watch();
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(Watch, InitReadsTheRange) {
    struct Case {
        const char *value;
        bool on;
        u32 base, end;
        const char *out;
    };
    // Values are hexadecimal start and size, and the end is exclusive: 100000,10 gives
    // 0x100000..0x100010. In the 1000,FFFFFFFF row a 32-bit sum would wrap to 0xFFF, yet the end
    // must still come out as the RAM limit.
    const Case cases[] = {
        {"100000,10", true, 0x100000, 0x100010, "[watch] writes to 0x00100000..0x00100010 will print\n"},
        {"80100000,4", true, 0x100000, 0x100004, "[watch] writes to 0x00100000..0x00100004 will print\n"},
        // A range past the end of RAM is cut at 32 MiB.
        {"1FFFFF0,100", true, 0x1FFFFF0, 0x2000000, "[watch] writes to 0x01FFFFF0..0x02000000 will print\n"},
        {"1000,FFFFFFFF", true, 0x1000, 0x2000000, "[watch] writes to 0x00001000..0x02000000 will print\n"},
        {"100000,0", false, 0, 0, ""},
        {"100000", false, 0, 0, ""},
        {"zz,10", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        // Starts each row from off; otherwise a rejected value could inherit true from the row
        // before.
        g_watch_on = false;
        setenv("PS2_WATCH", k.value, 1);
        testing::internal::CaptureStderr();
        init_watch();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.out);
        EXPECT_EQ(g_watch_on, k.on);
        if (k.on) {
            EXPECT_EQ(g_watch_base, k.base);
            EXPECT_EQ(g_watch_end, k.end);
        }
    }
    // Read a second time (the live translator reads it before boot): the range is announced once,
    // and a changed range again.
    g_watch_on = false;
    setenv("PS2_WATCH", "100000,10", 1);
    testing::internal::CaptureStderr();
    init_watch();
    init_watch();
    setenv("PS2_WATCH", "100000,20", 1);
    init_watch();
    // Three calls give two lines, because the second call finds the same range.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] writes to 0x00100000..0x00100010 will print\n"
              "[watch] writes to 0x00100000..0x00100020 will print\n");
    EXPECT_TRUE(g_watch_on);
}

TEST_F(Watch, StoresPrintThroughTheFastAndTheSlowPath) {
    watch("100000,10");
    // Seeds the old value that the first report shows as "was CAFEF00D".
    store<u32>(g_ram + 0x100000, 0xCAFEF00D);
    testing::internal::CaptureStderr();
    st32(0x00100000, 0x11223344);          // fast path
    st64(0x00100008, 0xAAAABBBB55556666);  // only the low word is reported
    st32(0x80100004, 0x77777777);          // kernel-segment alias: slow path, RAM offset
    // Must be read before the quadword store below, which covers 0x100000..0x10000F and puts zero
    // in this word.
    const u32 stored = load<u32>(g_ram + 0x100004);
    st8(0x00100010, 1);   // just past the range
    st32(0x000FFFFC, 2);  // just before it
    Reg128 q{};
    q.w[0] = 0x99;
    // The old value reported here is 11223344 from the first st32, so the order of the stores
    // matters.
    st128(0xA0100000, q);  // a quadword through an alias is watched too
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[watch] frame 3: write 00100000 = 11223344 (was CAFEF00D) via store, pc 0x00200010 ra 0x00200100\n"
        "[watch] frame 3: write 00100008 = 55556666 (was 00000000) via store, pc 0x00200010 ra 0x00200100\n"
        "[watch] frame 3: write 00100004 = 77777777 (was 00000000) via store-slow, pc 0x00200010 ra 0x00200100\n"
        "[watch] frame 3: write 00100000 = 00000099 (was 11223344) via store-slow, pc 0x00200010 ra 0x00200100\n");
    EXPECT_EQ(stored, 0x77777777u);
}

TEST_F(Watch, StoreAtTheEndOfRamIsReportedOnce) {
    watch("1FFFFF0,100");
    testing::internal::CaptureStderr();
    st32(0x01FFFFFE, 0xA1B2C3D4);  // straddles the end: the slow path writes the two bytes inside
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] frame 3: write 01FFFFFE = A1B2C3D4 (was 00000000) via store, pc 0x00200010 ra 0x00200100\n");
    // Little-endian order puts D4 and C3 in the last two bytes of RAM; B2 and A1 fall outside, and
    // the byte after RAM must stay 0.
    EXPECT_EQ(g_ram[kRamSize - 2], 0xD4);
    EXPECT_EQ(g_ram[kRamSize - 1], 0xC3);
    EXPECT_EQ(g_ram[kRamSize], 0);
}

TEST_F(Watch, RegisterLineWithPs2WatchRegs) {
    setenv("PS2_WATCH_REGS", "1", 1);
    watch("100000,10");
    // Gives each register a value that carries its own number, so a wrong pick shows in the text:
    // a0 is r4 and prints A04, sp is r29 and prints A1D. This also replaces the ra from SetUp with
    // A1F.
    for (int r = 0; r < 32; ++r) g_cpu.r[r].w[0] = 0xA00 + r;
    testing::internal::CaptureStderr();
    st16(0x00100002, 0xBEEF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] frame 3: write 00100002 = 0000BEEF (was 00000000) via store, pc 0x00200010 ra 0x00000A1F\n"
              "[watch]   a0-a3 00000A04 00000A05 00000A06 00000A07 s0-s7 00000A10 00000A11 00000A12 00000A13 00000A14 "
              "00000A15 00000A16 00000A17 sp 00000A1D\n");
}

TEST_F(Watch, SpansPrintEachWatchedWord) {
    watch("100000,10");
    // Fills 16 words with 0x1000 plus their offset in the span. The range starts 0x10 bytes in, so
    // its first word reads 0x1010 and only four of the words are reported.
    for (u32 i = 0; i < 64; i += 4) store<u32>(g_ram + 0xFFFF0 + i, 0x1000 + i);
    testing::internal::CaptureStderr();
    watch_span(0x000FFFF0, 64, "dma:spr_to_ram");
    watch_span(0x00100010, 64, "sif:pump");     // after the range
    watch_span(0x000FFF00, 0x100, "sif:pump");  // ends where the range starts
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] frame 3: span from 000FFFF0: word 00100000 = 00001010 via dma:spr_to_ram, pc 0x00200010\n"
              "[watch] frame 3: span from 000FFFF0: word 00100004 = 00001014 via dma:spr_to_ram, pc 0x00200010\n"
              "[watch] frame 3: span from 000FFFF0: word 00100008 = 00001018 via dma:spr_to_ram, pc 0x00200010\n"
              "[watch] frame 3: span from 000FFFF0: word 0010000C = 0000101C via dma:spr_to_ram, pc 0x00200010\n");
}

TEST_F(Watch, SpansNeverReadPastTheEndOfRam) {
    // A watch value set directly (as a library's copy could be) that reaches past the end.
    g_watch_on = true;
    g_watch_base = 0x1FFFFF8;
    // Lies 0x100 past the end of RAM, and the span below runs past it too, so only the words at
    // 0x1FFFFF8 and 0x1FFFFFC may be read. The span start prints as passed, the words as RAM
    // offsets.
    g_watch_end = 0x2000100;
    testing::internal::CaptureStderr();
    watch_span(0x81FFFFF0, 0x1000, "elf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] frame 3: span from 81FFFFF0: word 01FFFFF8 = 00000000 via elf, pc 0x00200010\n"
              "[watch] frame 3: span from 81FFFFF0: word 01FFFFFC = 00000000 via elf, pc 0x00200010\n");
}

TEST_F(Watch, IopFillAndCopyContinueAtTheStart) {
    // Clears the 2 MiB so that the zero checks on either side of the filled bytes mean something.
    std::memset(iop::g_ram, 0, 0x200000);
    testing::internal::CaptureStderr();
    // 0x80 bytes fit before the end at 0x200000; the other 0x80 land at 0..0x7F.
    iop::fill_ram("sif:fill", 0x001FFF80, 0xAB, 0x100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] sif:fill: 0x001FFF80 size 0x100 reaches past the end of memory, written round to the start\n");
    EXPECT_EQ(iop::g_ram[0x1FFF7F], 0);
    EXPECT_EQ(iop::g_ram[0x1FFF80], 0xAB);
    EXPECT_EQ(iop::g_ram[0x1FFFFF], 0xAB);
    EXPECT_EQ(iop::g_ram[0x7F], 0xAB);
    EXPECT_EQ(iop::g_ram[0x80], 0);

    const u8 bytes[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    iop::put_ram("sif:copy", 0xBC000010, bytes, 4);  // inside: no report, address wrapped
    iop::put_ram("sif:copy", 0x001FFFFE, bytes, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] sif:copy: 0x001FFFFE size 0x4 reaches past the end of memory, written round to the start\n");
    EXPECT_EQ(iop::g_ram[0x10], 1);
    EXPECT_EQ(iop::g_ram[0x13], 4);
    EXPECT_EQ(iop::g_ram[0x1FFFFE], 1);
    EXPECT_EQ(iop::g_ram[0x1FFFFF], 2);
    EXPECT_EQ(iop::g_ram[0], 3);
    EXPECT_EQ(iop::g_ram[1], 4);
}

// Ten calls must give exactly eight lines, the eighth with the closing note, so the report count
// has to be at zero when this test begins.
TEST_F(Watch, IopReportsStopAfterTheEighth) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) iop::bad_span("sif:read", 0x1FFFF0, 0x20, "cut");
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string line = "[iop] sif:read: 0x001FFFF0 size 0x20 reaches past the end of memory, cut\n";
    std::string expected;
    for (int i = 0; i < 7; ++i) expected += line;
    expected +=
        "[iop] sif:read: 0x001FFFF0 size 0x20 reaches past the end of memory, cut (further ones are not shown)\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
