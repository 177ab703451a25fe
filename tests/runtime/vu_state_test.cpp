// The vector units' state: VU1's reset (also posted to the vector-unit thread), the change
// tracking, TOP and ITOP, the "vu" section and the VU1 text dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ps2/generated.hpp"
#include "queue.hpp"
#include "state.hpp"
#include "vif.hpp"
#include "vu_doubles.hpp"
#include "vu_encode.hpp"
#include "vu_micro.hpp"
#include "vu_thread.hpp"

namespace {

using namespace ps2;
namespace enc = vu_encode;

// Every register of VU1 set to something non-zero.
void scribble_vu1() {
    Vu0Regs &r = *vu::regs(1);
    std::memset(static_cast<void *>(&r), 0x5A, sizeof r);
    // TOP and ITOP are set through their own call, TOP first and ITOP second, because they are not
    // part of the register block filled above.
    vu::set_tops(0x123, 0x321);
}

// Gives each memory its own multiplier and offset (the first bytes are 1, 2, 3 and 4), so a memory
// saved from or restored to the wrong place does not compare equal. The cast to u8 makes each
// pattern repeat after 256 bytes.
void fill_memories() {
    for (std::size_t i = 0; i < sizeof g_vu0_code; ++i) g_vu0_code[i] = static_cast<u8>(i * 3 + 1);
    for (std::size_t i = 0; i < sizeof g_vu0_mem; ++i) g_vu0_mem[i] = static_cast<u8>(i * 5 + 2);
    for (std::size_t i = 0; i < sizeof g_vu1_code; ++i) g_vu1_code[i] = static_cast<u8>(i * 7 + 3);
    for (std::size_t i = 0; i < sizeof g_vu1_mem; ++i) g_vu1_mem[i] = static_cast<u8>(i * 11 + 4);
}

// VU1 as reset leaves it: VF0 = (0, 0, 0, 1.0), everything else zero.
void expect_reset_vu1() {
    Vu0Regs want{};
    // 0x3F800000 is the bit pattern of 1.0f, and w[3] is the W component.
    want.vf[0].w[3] = 0x3F800000;
    EXPECT_TRUE(vu::same_vu0_regs(*vu::regs(1), want));
    EXPECT_EQ(vu::top(), 0u);
    EXPECT_EQ(vu::itop(), 0u);
}

TEST(VuState, ResetClearsVu1AndKeepsMemoriesVu0AndGenerations) {
    fill_memories();
    scribble_vu1();
    g_cpu.vu0.vf[3].w[1] = 0x40000000;
    const std::vector<u8> vu1_code(g_vu1_code, g_vu1_code + sizeof g_vu1_code);
    const std::vector<u8> vu1_mem(g_vu1_mem, g_vu1_mem + sizeof g_vu1_mem);
    // The generations count code changes. A reset leaves micro memory as it was, so neither count
    // may move.
    const u32 generations[2] = {vu::generation(0), vu::generation(1)};
    vu::reset();
    expect_reset_vu1();
    EXPECT_EQ(std::memcmp(g_vu1_code, vu1_code.data(), vu1_code.size()), 0);
    EXPECT_EQ(std::memcmp(g_vu1_mem, vu1_mem.data(), vu1_mem.size()), 0);
    EXPECT_EQ(g_cpu.vu0.vf[3].w[1], 0x40000000u) << "VU0 is not reset";
    EXPECT_EQ(vu::generation(0), generations[0]);
    EXPECT_EQ(vu::generation(1), generations[1]);
}

// A compiled program that leaves a mark in VF5, so that a reset after it shows.
int g_marks = 0;
void leave_mark(Vu0Regs &r, u8 *) {
    ++g_marks;
    r.vf[5].w[0] = 7;
}

TEST(VuState, ResetOnTheEmulationThreadWaitsForTheVectorUnitThread) {
    // A program at 0x40 (one pair with the E bit, its delay slot) with a compiled function.
    u8 image[16384] = {};
    enc::put(image, 0x40, enc::kLowerNop, enc::end(enc::kUpperNop));
    enc::put(image, 0x48, enc::kLowerNop, enc::kUpperNop);
    // The key is computed from the local image, not from g_vu1_code, so the image has to hold the
    // same pairs at the same address as the MPG below uploads. Otherwise the lookup would not find
    // leave_mark and g_marks would stay 0.
    const vu::Program row{vu::program_key(image, vu::reachable(image, 0x3FFF, 0x40), 0x40), leave_mark};
    vu::register_programs(&row, 1);

    gs::queue::render().start(gs::queue::kRingBytes);
    start_vu_thread();
    scribble_vu1();
    // VIF1: MPG of both pairs to 0x40, BASE/OFFSET, MSCAL 0x40; then the reset.
    const u32 words[] = {0x4A020008, enc::kLowerNop, enc::end(enc::kUpperNop), enc::kLowerNop, enc::kUpperNop,
                         0x03000010, 0x02000020, 0x14000008};
    // The MPG and MSCAL addresses count 8-byte pairs: the immediate 8 means byte address 0x40 in
    // both, and the 02 in 0x4A020008 is the number of pairs.
    vif::transfer_words(1, words, 8);
    vu::reset();
    // 0x5A5A5A5A is what scribble_vu1 left. The thread does not run yet, so these three checks
    // cannot race with it and show that vu::reset only posted its work.
    EXPECT_EQ(vu::regs(1)->vf[7].w[2], 0x5A5A5A5Au) << "nothing changes before the thread gets there";
    EXPECT_EQ(vu::top(), 0x123u);
    EXPECT_EQ(g_marks, 0);

    std::thread(run_vu_thread).detach();
    drain_vu_thread();
    // The count shows that the program ran, and the all-zero VF5 in the check below shows that it
    // ran before the reset. In the opposite order the 7 from leave_mark would still be there.
    EXPECT_EQ(g_marks, 1) << "the program posted before the reset ran";
    expect_reset_vu1();
}

TEST(VuState, CodeChangedActsOnTheUnitAndOne) {
    for (const int unit : {0, 1, 2, 3}) {
        const u32 before[2] = {vu::generation(0), vu::generation(1)};
        // Both flags are lowered first, so that a raised one can only come from this call.
        vu::g_scan[0] = vu::g_scan[1] = false;
        vu::code_changed(unit);
        // Only the low bit selects the unit: 2 acts on VU0 and 3 on VU1.
        const int changed = unit & 1;
        EXPECT_EQ(vu::generation(changed), before[changed] + 1) << unit;
        EXPECT_EQ(vu::generation(1 - changed), before[1 - changed]) << unit;
        EXPECT_TRUE(vu::g_scan[changed]) << unit;
        EXPECT_FALSE(vu::g_scan[1 - changed]) << unit;
    }
}

TEST(VuState, ItopOfVu0IsVif0s) {
    vu::set_tops(0x10, 0x77);
    // VIF0: ITOP 0x123, MSCAL 0 (which takes it over; the program is interpreted by the fake).
    const u32 words[] = {0x04000123, 0x14000000};
    vif::transfer_words(0, words, 2);
    EXPECT_EQ(vif::itop(0), 0x123u);
    EXPECT_EQ(vu::itop(0), 0x123u);
    // VU1 keeps the 0x77 set above, although the ITOP went through VIF0. Without an argument,
    // itop() gives VU1's value too.
    EXPECT_EQ(vu::itop(1), 0x77u);
    EXPECT_EQ(vu::itop(), 0x77u);
    EXPECT_EQ(vu::top(), 0x10u);
}

// The 8-byte tag, the 608-byte register block, TOP and ITOP, then VU0's two memories of 4096 bytes
// and VU1's two of 16384: 41584 bytes in all.
constexpr std::size_t kSectionBytes = 8 + 608 + 4 + 4 + 4096 + 4096 + 16384 + 16384;

// Saving and loading share vu::state; passing a Writer instead of a Reader selects the direction.
std::vector<u8> save() {
    state::Writer w;
    vu::state(w);
    return w.take();
}

TEST(VuState, SectionWrittenReadIntoAResetMachineAndWrittenAgainIsIdentical) {
    fill_memories();
    scribble_vu1();
    vu::regs(1)->tpc = 0x1F8;
    const std::vector<u8> first = save();
    ASSERT_EQ(first.size(), kSectionBytes);
    EXPECT_EQ(std::memcmp(first.data(), "vu\0\0\0\0\0\0", 8), 0);
    // The scribble filled the whole struct with 0x5A, padding included, so zeros here show that
    // the padding is written as zeros and not copied from memory. TPC at 592 is the last field
    // before it, which leaves bytes 596 to 607.
    for (std::size_t i = 8 + 596; i < 8 + 608; ++i) EXPECT_EQ(first[i], 0) << "padding byte " << i;
    u32 tpc;
    std::memcpy(&tpc, first.data() + 8 + 592, 4);
    EXPECT_EQ(tpc, 0x1F8u);

    // Registers, VU0's code and VU1's data are wiped, so the final comparison can only hold if the
    // read really brought them back.
    vu::reset();
    std::memset(g_vu0_code, 0, sizeof g_vu0_code);
    std::memset(g_vu1_mem, 0, sizeof g_vu1_mem);
    const u32 generations[2] = {vu::generation(0), vu::generation(1)};
    vu::g_scan[0] = vu::g_scan[1] = false;
    state::Reader r(first.data(), first.size());
    vu::state(r);
    EXPECT_EQ(r.available(), 0u);
    // A load replaces micro memory, so it has to count as a code change on both units; otherwise
    // answers cached for the old code would stay in use.
    EXPECT_EQ(vu::generation(0), generations[0] + 1);
    EXPECT_EQ(vu::generation(1), generations[1] + 1);
    EXPECT_TRUE(vu::g_scan[0] && vu::g_scan[1]);
    EXPECT_EQ(vu::top(), 0x123u);
    EXPECT_EQ(save(), first);
}

TEST(VuState, ShortOrMistaggedSectionIsRefusedAndChangesNothing) {
    fill_memories();
    scribble_vu1();
    std::vector<u8> image = save();
    // The machine is reset after the save, so it differs from the image. A load that stored some
    // registers before noticing the error would show in the comparison below.
    vu::reset();
    const std::vector<u8> machine = save();
    const u32 generation = vu::generation(1);

    // Only the last byte is missing, so the length has to be checked before anything is stored,
    // not when the data runs out.
    state::Reader short_one(image.data(), image.size() - 1);
    EXPECT_THROW(vu::state(short_one), std::runtime_error);
    image[0] = 'x';
    state::Reader mistagged(image.data(), image.size());
    EXPECT_THROW(vu::state(mistagged), std::runtime_error);
    EXPECT_EQ(save(), machine);
    EXPECT_EQ(vu::generation(1), generation);
}

std::vector<std::string> lines_of(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(VuState, TraceDumpOfAKnownVu1State) {
    // The reset gives the zero registers expected below but does not clear g_vu1_mem, so the m000
    // line needs its quadword to be zero when the test starts.
    vu::reset();
    Vu0Regs &r = *vu::regs(1);
    r.vf[1].f[0] = 1.5f;
    r.vf[1].f[1] = -2.0f;
    r.vf[1].f[2] = 0.25f;
    r.vf[1].f[3] = 1e10f;
    const float m[4] = {1.0f, -0.5f, 0.0f, 3.0f};
    // 0x3FF is the last quadword of the 16 KiB memory, which checks that the dump reaches the end.
    std::memcpy(g_vu1_mem + 0x3FF * 16, m, 16);
    const u32 w[4] = {0xDEADBEEF, 0, 0x3F800000, 0x80000000};
    std::memcpy(g_vu1_mem + 0x12 * 16, w, 16);

    // The process id keeps test processes that run at the same time from using the same file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrel-vu-dump-" + std::to_string(::getpid()) + ".txt");
    vu::trace_dump(path.c_str());
    const std::vector<std::string> lines = lines_of(path);
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), 32u + 1024u);
    EXPECT_EQ(lines[0], "vf00 0 0 0 1");
    EXPECT_EQ(lines[1], "vf01 1.5 -2 0.25 1e+10");
    EXPECT_EQ(lines[31], "vf31 0 0 0 0");
    EXPECT_EQ(lines[32], "m000 00000000 00000000 00000000 00000000 | 0 0 0 0");
    // The same four words as hex and then as floats. The hex half keeps the exact bits where the
    // float half rounds, as with DEADBEEF.
    EXPECT_EQ(lines[32 + 0x12], "m012 DEADBEEF 00000000 3F800000 80000000 | -6.25985e+18 0 1 -0");
    EXPECT_EQ(lines[32 + 0x3FF], "m3FF 3F800000 BF000000 00000000 40400000 | 1 -0.5 0 3");

    vu::trace_dump("/nonexistent-folder/vu1.txt");  // cannot be opened: nothing happens
}

}  // namespace
