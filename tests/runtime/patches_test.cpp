/*
 * Loads patch lists from text files or assigns them directly, runs them against emulated memory
 * and checks which bytes changed. Loading appends entries to g_options.patches;
 * apply_patches(true) then makes the boot pass and apply_patches(false) a vblank pass, both
 * writing into g_ram. The expected results hang on that shared list, on the memory contents before
 * the pass and, for pokes, on g_frames, so the fixture resets all three before its tests. Faulty
 * files are judged by the message on stderr and by the list staying as it was.
 */
#include "patches.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.hpp"
#include "ps2/memory.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;

std::string data(const char *name) {
    return std::string(KESTREL_SOURCE_DIR) + "/tests/runtime/data/" + name;
}

// The argument is an offset into g_ram, not a guest address: what a patch writes to 0x80100000 is
// read back here at 0x100000.
u32 ram32(u32 a) { return load<u32>(g_ram + a); }
u64 ram64(u32 a) { return load<u64>(g_ram + a); }

class Patches : public ::testing::Test {
protected:
    void SetUp() override {
        // load_patches appends, so entries left by an earlier test would upset the size and index
        // checks.
        g_options.patches.clear();
        // This clears the first 2 MiB, which covers the offsets used below. A test that touches
        // higher memory has to clear it itself.
        std::memset(g_ram, 0, 0x200000);
        g_frames = 0;
    }
};

TEST_F(Patches, KindsApplyAtBootAtVblankOrBoth) {
    ASSERT_TRUE(load_patches(data("patches_kinds.txt")));
    ASSERT_EQ(g_options.patches.size(), 7u);
    // The launcher's boot entry and an 8-digit address are read exactly.
    EXPECT_EQ(g_options.patches[0].kind, 2);
    EXPECT_EQ(g_options.patches[0].address, 0x000FFF04u);
    EXPECT_EQ(g_options.patches[6].address, 0x80100000u);

    // A non-zero background shows how wide a write was: bytes a patch leaves alone still read EE.
    // The halfword at 0xFFF04 lies outside both filled ranges.
    const auto fill = [] {
        std::memset(g_ram + 0x10000, 0xEE, 0x20);
        std::memset(g_ram + 0x100000, 0xEE, 8);
    };
    fill();
    apply_patches(true);
    EXPECT_EQ(load<u16>(g_ram + 0xFFF04), 1);
    EXPECT_EQ(ram32(0x10000), 0x11111111u);
    EXPECT_EQ(ram32(0x10004), 0xEEEEEEEEu) << "kind 1 is not a boot patch";
    EXPECT_EQ(ram64(0x10008), 0xEEEEEEEE34ABCDEFull) << "size 4 writes the low 32 bits only";
    // A one-byte write changes the lowest byte of the word, since memory is little-endian, and
    // leaves the other three at EE.
    EXPECT_EQ(ram32(0x10010), 0xEEEEEE5Au) << "kind 7 applies like kind 2";
    EXPECT_EQ(ram64(0x10018), 0x0102030405060708ull) << "size 3 writes all 64 bits";
    EXPECT_EQ(ram32(0x100000), 0xEEEEEEEEu);

    // Filling again wipes out the boot pass's results, so what is read next comes from the vblank
    // pass alone.
    fill();
    apply_patches(false);
    EXPECT_EQ(ram32(0x10000), 0xEEEEEEEEu) << "kind 0 is not a vblank patch";
    EXPECT_EQ(ram32(0x10004), 0xEEEEFFFFu);
    EXPECT_EQ(ram64(0x10008), 0xEEEEEEEE34ABCDEFull);
    EXPECT_EQ(ram32(0x10010), 0xEEEEEE5Au);
    EXPECT_EQ(ram64(0x10018), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(ram32(0x100000), 0xCAFEF00Du) << "the kernel-segment address reaches RAM";
}

TEST_F(Patches, ConditionSkipsTheFollowingEntries) {
    ASSERT_TRUE(load_patches(data("patches_conditions.txt")));
    // The word at 0x20000 is not BEEF: the next two entries are skipped and the third applies. The
    // condition on 0x20002 (0 there) holds; the one on 0x20006 fails and its count runs past the
    // end of the list, which ends the pass.
    apply_patches(true);
    EXPECT_EQ(ram32(0x20010), 0u);
    EXPECT_EQ(ram32(0x20014), 0u);
    EXPECT_EQ(ram32(0x20018), 3u);
    EXPECT_EQ(ram32(0x2001C), 0u);
    EXPECT_EQ(ram32(0x20020), 0u);

    // With both guards met everything behind them applies, up to the last condition (0x20004 is
    // not 77), which skips the final entry.
    store<u16>(g_ram + 0x20000, 0xBEEF);
    store<u16>(g_ram + 0x20006, 0x1234);
    // The first pass already left 3 here. Without clearing it, the check for 3 below would hold
    // even if the second pass wrote nothing.
    std::memset(g_ram + 0x20018, 0, 4);
    apply_patches(false);
    EXPECT_EQ(ram32(0x20010), 1u);
    EXPECT_EQ(ram32(0x20014), 2u);
    EXPECT_EQ(ram32(0x20018), 3u);
    EXPECT_EQ(ram32(0x2001C), 4u);
    EXPECT_EQ(ram32(0x20020), 0u);
}

TEST_F(Patches, NestedConditionsAndTheListEnd) {
    // The members run kind, size, address, value, while the text files put the address before the
    // size. For kind 3 the size is the number of entries to skip when the memory does not equal
    // the value. Memory is all zero here, so a condition on value 0 holds and the others fail.
    g_options.patches = {
        {3, 2, 0x30000, 0},    // holds (0)
        {3, 1, 0x30002, 9},    // fails: skips the next
        {2, 4, 0x30010, 1},    // skipped
        {2, 4, 0x30014, 2},    // applies
        {3, 1, 0x30004, 5},    // fails, skips the next, whose own condition is not read
        {3, 100, 0x30006, 7},  // skipped (would skip all the rest)
        {2, 4, 0x30018, 3},    // applies
        {3, 200, 0x30008, 1},  // fails as the last entries: the pass ends
        {2, 4, 0x3001C, 4},
    };
    apply_patches(true);
    EXPECT_EQ(ram32(0x30010), 0u);
    // The failed condition on 0x30004 skips one entry, the condition with count 100. Had that one
    // been evaluated, it would have failed too and this write would be missing.
    EXPECT_EQ(ram32(0x30014), 2u);
    EXPECT_EQ(ram32(0x30018), 3u);
    EXPECT_EQ(ram32(0x3001C), 0u);
}

TEST_F(Patches, FieldsMaySpreadOverLinesAndFilesAppendInOrder) {
    ASSERT_TRUE(load_patches(data("patches_layout.txt")));
    ASSERT_TRUE(load_patches(data("patches_kinds.txt")));
    // Three entries come from the layout file and seven from the kinds file.
    ASSERT_EQ(g_options.patches.size(), 10u);
    const Patch &third = g_options.patches[2];
    EXPECT_EQ(third.kind, 0);
    EXPECT_EQ(third.address, 0x30008u);
    EXPECT_EQ(third.size, 4);
    EXPECT_EQ(third.value, ~0ull) << "\"-1\" reads as scanf reads it";
    // Index 3 is the first entry of the second file, the same address that stands at index 0 when
    // that file is loaded alone.
    EXPECT_EQ(g_options.patches[3].address, 0x000FFF04u);
    apply_patches(true);
    EXPECT_EQ(ram32(0x30000), 1u);
    EXPECT_EQ(ram32(0x30004), 2u);
    // The stored value has all 64 bits set, but size 4 writes the low 32.
    EXPECT_EQ(ram32(0x30008), 0xFFFFFFFFu);
}

TEST_F(Patches, KindAndSizeWrapAndWideAddressesNarrow) {
    const std::string path = testing::TempDir() + "patches_wrap.txt";
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Kind and size keep 8 bits: 258 - 256 = 2 and 260 - 256 = 4. The address keeps 32 bits, so
    // 180100000 loses its leading 1 and becomes 80100000.
    std::fputs("258 180100000 260 1\n", f);
    std::fclose(f);
    ASSERT_TRUE(load_patches(path));
    ASSERT_EQ(g_options.patches.size(), 1u);
    EXPECT_EQ(g_options.patches[0].kind, 2);
    EXPECT_EQ(g_options.patches[0].size, 4);
    EXPECT_EQ(g_options.patches[0].address, 0x80100000u);
}

TEST_F(Patches, BadFilesAreReportedAndNotUsed) {
    struct Case {
        const char *text;
        const char *message;
    };
    // Blank lines count towards the reported line number, as the first case shows. The last value
    // needs 65 bits and is refused, unlike an address that is merely wider than 32 bits.
    const Case cases[] = {
        {"2 10000 4 1\n\n2 10004 4 x1\n", "line 3: 'x1' is not a hexadecimal value"},
        {"2 10000 4 1\n2 1000g 4 1\n", "line 2: '1000g' is not a hexadecimal address"},
        {"0x2 10000 4 1\n", "line 1: '0x2' is not a decimal kind"},
        {"2 10000 four 1\n", "line 1: 'four' is not a decimal size"},
        {"2 10000 4 1 // note\n", "line 1: '//' is not a decimal kind"},
        {"2 10000 4 1\n2 10004\n", "line 2: the last entry has 2 of the four fields"},
        {"2 10000 4 10000000000000000\n", "line 1: '10000000000000000' is not a hexadecimal value"},
    };
    const std::string path = testing::TempDir() + "patches_bad.txt";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        // Starting from one known entry catches both ways of going wrong: a partly appended file
        // would make the size 2, a cleared list 0.
        g_options.patches = {{1, 4, 0x40000, 7}};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_patches(path));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[patch] " + path + " " + c.message), std::string::npos) << err;
        EXPECT_NE(err.find("the patch file is not used."), std::string::npos) << err;
        // Nothing of the file is kept, not even the entries before the fault.
        EXPECT_EQ(g_options.patches.size(), 1u);
    }

    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_patches(data("patches_bad_value.txt")));
    // Matching from the file name onwards keeps the check independent of the source directory.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("patches_bad_value.txt line 3: 'zz'"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_patches(data("no_such_patches.txt")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[patch] cannot open the patch file "), std::string::npos);
    EXPECT_EQ(g_options.patches.size(), 1u);

    // An empty file is a valid list of no patches.
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(" \n\n", f);
    std::fclose(f);
    EXPECT_TRUE(load_patches(path));
    // The single entry is still the one assigned in the last round of the loop, so loading an
    // empty list neither adds to the list nor clears it.
    EXPECT_EQ(g_options.patches.size(), 1u);
}

// A binary file given as a patch file: the bad token is shown escaped and cut, so no control byte
// reaches the terminal.
TEST(Hostile, ABinaryPatchFileIsEchoedEscapedAndCut) {
    const std::string path = testing::TempDir() + "patches_binary.bin";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seven special bytes and 300 letters make the 307 bytes that the message reports.
    const std::string token = "\x1B[2J\x07\\\xFF" + std::string(300, 'A');
    std::fwrite(token.data(), 1, token.size(), f);
    std::fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_patches(path));
    const std::string err = testing::internal::GetCapturedStderr();
    // The cut counts bytes of the token before escaping: 7 special bytes plus 33 letters are 40.
    // The backslash is escaped as well, so a literal one cannot be mistaken for the start of an
    // escape.
    EXPECT_EQ(err, "[patch] " + path + " line 1: '\\x1B[2J\\x07\\x5C\\xFF" + std::string(33, 'A') +
                       "... (307 bytes)' is not a decimal kind; the patch file is not used.\n");
    for (char c : err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

TEST_F(Patches, WritesPassTheWriteWatch) {
    // The first write falls inside the watched range and must be logged; the second lies outside
    // it and must not be.
    g_options.patches = {{2, 4, 0x50000, 0x12345678}, {2, 2, 0x60000, 1}};
    set_watch(true, 0x50000, 0x50010);
    testing::internal::CaptureStderr();
    apply_patches(true);
    const std::string err = testing::internal::GetCapturedStderr();
    // SetUp does not reset the watch, so it is switched off here before later tests write to
    // memory.
    set_watch(false, 0, 0);
    EXPECT_NE(err.find("write 00050000 = 12345678 (was 00000000) via store"), std::string::npos) << err;
    EXPECT_EQ(err.find("00060000"), std::string::npos) << err;
    EXPECT_EQ(ram32(0x50000), 0x12345678u);
}

TEST_F(Patches, PokesApplyAtTheirFramesOnly) {
    ::setenv("PS2_POKE", "10:10000:4:DEADBEEF;junk;20:10004:2:ABCD1234;;30:10008:8:1122334455667788;40:1000", 1);
    g_options.patches = {{0, 4, 0x10010, 9}};
    testing::internal::CaptureStderr();
    apply_patches(true);  // the boot pass never pokes
    EXPECT_EQ(ram32(0x10000), 0u);
    EXPECT_EQ(ram32(0x10010), 9u);
    // Running to 45 passes frame 40, whose poke has too few fields, so the exact log comparison
    // below also proves that this entry does nothing.
    for (u64 n = 1; n <= 45; ++n) {
        // Clearing the poked bytes before every pass makes a poke that fires on a wrong frame
        // visible. The range ends just before 0x10010, so the boot patch's 9 survives.
        std::memset(g_ram + 0x10000, 0, 0x10);
        g_frames = n;
        apply_patches(false);
        EXPECT_EQ(ram32(0x10000), n == 10 ? 0xDEADBEEFu : 0u) << "frame " << n;
        // Size 2 stores the low half of ABCD1234, although the log line prints the full value.
        EXPECT_EQ(ram32(0x10004), n == 20 ? 0x1234u : 0u) << "frame " << n;
        // A poke never writes 64 bits.
        EXPECT_EQ(ram64(0x10008), n == 30 ? 0x55667788ull : 0u) << "frame " << n;
        EXPECT_EQ(ram32(0x10010), 9u) << "a boot patch is not a vblank patch";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[poke] frame 10: 00010000 = DEADBEEF\n"
              "[poke] frame 20: 00010004 = ABCD1234\n"
              "[poke] frame 30: 00010008 = 1122334455667788\n");
}

}  // namespace
