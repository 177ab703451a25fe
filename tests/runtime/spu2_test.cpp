// The SPU2 through its registers, DMA and batch job: the register map, key on and off, the IRQ
// address check, transfers and sound input, ENDX, the "spu2" section, traces and the batch rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "runtime/spu2_fixture.hpp"
#include "state.hpp"

namespace {

using namespace spu2_test;
namespace hw = ps2::iop::hw;

using Spu2 = Chip;

bool irq_raised() { return (hw::g_istat >> hw::kLineSpu2) & 1; }
u32 irq_bits() { return spu2::read(kWindow + 0x7C2, 2); }

TEST_F(Spu2, RegisterMap) {
    struct Row {
        const char *what;
        u32 address;  // from the window's start
        u32 written;
        u32 read_back;
    };
    const Row rows[] = {
        {"VOLL below 0x8000", 0x010, 0x1234, 0x1234},
        {"VOLXL follows", 0x01C, 0xFFFF, 0x2468},  // VOLXL ignores writes
        {"VOLR in sweep mode", 0x012, 0x8123, 0x8123},
        {"VOLXR unchanged by a sweep write", 0x01E, 0x5555, 0},
        {"PITCH", 0x014, 0x0955, 0x0955},
        {"ADSR1", 0x016, 0x80FF, 0x80FF},
        {"ADSR2", 0x018, 0x1FC0, 0x1FC0},
        {"ENVX", 0x01A, 0x0123, 0x0123},
        {"core 1 voice 23 PITCH", 0x400 + 0x174, 0x3FFF, 0x3FFF},
        {"SSA high keeps 4 bits", 0x1C0 + 12, 0xFFF5, 0x0005},
        {"SSA low", 0x1C2 + 12, 0xABCD, 0xABCD},
        {"LSAX high", 0x1C4 + 12, 0x000E, 0x000E},
        {"LSAX low", 0x1C6 + 12, 0x0100, 0x0100},
        {"ATTR", 0x19A, 0x8041, 0x8041},
        {"IRQA high", 0x19C, 0x123F, 0x000F},
        {"IRQA low", 0x19E, 0xFFF0, 0xFFF0},
        {"TSA high", 0x1A8, 0x0010, 0x0000},
        {"TSA low", 0x1AA, 0x2000, 0x2000},
        {"ADMAS", 0x1B0, 0x0001, 0x0001},
        {"PMON into the shadow", 0x180, 0x00FE, 0x00FE},
        {"VMIXL", 0x188, 0xFFFF, 0xFFFF},
        {"KON reads its shadow", 0x1A2, 0x0000, 0x0000},
        {"ESA", 0x2E0, 0x000F, 0x000F},
        {"EEA", 0x33C, 0x000F, 0x000F},
        {"STATX is not stored", 0x344, 0x1234, 0x0000},  // ATTR bit 15 just rose
        {"core 0 MVOLL", 0x760, 0x3FFF, 0x3FFF},
        {"core 0 EVOLR", 0x766, 0x1111, 0x1111},
        {"core 0 AVOLL", 0x768, 0x2222, 0x2222},
        {"core 0 BVOLR", 0x76E, 0x3333, 0x3333},
        {"core 0 IIR_ALPHA", 0x774, 0x4444, 0x4444},
        {"core 1 MVOLR", 0x78A, 0x5555, 0x5555},
        {"core 1 IN_COEF_R", 0x7AE, 0x6666, 0x6666},
        {"SPDIF_OUT", 0x7C0, 0x0101, 0x0101},
        {"SPDIF_MODE", 0x7C6, 0x0202, 0x0202},
        {"SPDIF_MEDIA", 0x7C8, 0x0303, 0x0303},
        {"an unknown register above the master blocks", 0x7D0, 0x7777, 0},
        {"0x7C2 without an IRQ", 0x7C2, 0xFFFF, 0},
    };
    for (const Row &r : rows) spu2::write(kWindow + r.address, r.written, 2);
    for (const Row &r : rows) EXPECT_EQ(spu2::read(kWindow + r.address, 2), r.read_back) << r.what;

    // The master block's coefficients live in the core's shadow at 0x3E0 on.
    EXPECT_EQ(get(0x3E4), 0x4444u);
    // Voice addresses put together from their halves.
    EXPECT_EQ(voice_address_of(1, 0), 0x5ABCDu);
    EXPECT_EQ(voice_address_of(1, 4), 0xE0100u);
    // Width 4: two halfwords, the second in the high half.
    spu2::write(kWindow + 0x19C, 0x00340002, 4);
    EXPECT_EQ(spu2::read(kWindow + 0x19C, 4), 0x00340002u);
    // Bytes: a read gives the addressed byte of its halfword; a write is reported once and ignored.
    EXPECT_EQ(spu2::read(kWindow + 0x014, 1), 0x55u);
    EXPECT_EQ(spu2::read(kWindow + 0x015, 1), 0x09u);
    testing::internal::CaptureStderr();
    spu2::write(kWindow + 0x015, 0xFF, 1);
    spu2::write(kWindow + 0x014, 0xFF, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu2] an 8-bit write to 0x1F900015 is not modelled: ignored\n");
    EXPECT_EQ(get(0x014), 0x0955u);
}

TEST_F(Spu2, StatxCountsSixteenReadsAfterAttrBit15) {
    EXPECT_EQ(get(0x344), 0x80u);
    reg(0x19A, 0x8000);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(get(0x344), 0u) << i;
    EXPECT_EQ(get(0x344), 0x80u);
    reg(0x19A, 0x8000);  // bit 15 did not rise
    EXPECT_EQ(get(0x344), 0x80u);
}

TEST_F(Spu2, DataWritesAndTransfers) {
    // DATA writes store at TSA and wrap it at 20 bits.
    reg(0x1A8, 0xF);
    reg(0x1AA, 0xFFFF);
    reg(0x1AC, 0x1234);
    reg(0x1AC, 0x5678);
    EXPECT_EQ(spu2::ram()[0xFFFFF], 0x1234);
    EXPECT_EQ(spu2::ram()[0], 0x5678);
    EXPECT_EQ(get(0x1AA), 1u);

    // A DMA of 0 words moves nothing and still completes 0x40 cycles later.
    kernel::g_events.clear();
    spu2::dma(0, 0x1000, 0, true, 4);
    ASSERT_EQ(kernel::g_events.size(), 1u);
    EXPECT_EQ(kernel::g_events[0].time, 0x40u);
    EXPECT_EQ(kernel::g_events[0].job.kind, kernel::kJobDmaDone);
    EXPECT_EQ(kernel::g_events[0].job.args[0], 4u);
    EXPECT_EQ(get(0x1AA), 1u);

    // Into sound RAM at TSA and back out of it on core 1's channel.
    for (u32 i = 0; i < 16; ++i) iop::g_ram[0x1000 + i] = static_cast<u8>(0xA0 + i);
    reg(0x1A8, 0, 1);
    reg(0x1AA, 0x3000, 1);
    spu2::dma(1, 0x1000, 4, true, 7);
    EXPECT_EQ(spu2::ram()[0x3000], 0xA1A0);
    EXPECT_EQ(spu2::ram()[0x3007], 0xAFAE);
    EXPECT_EQ(get(0x1AA, 1), 0x3008u);
    reg(0x1AA, 0x3002, 1);
    spu2::dma(1, 0x1FFFFC, 2, false, 7);  // round the end of IOP RAM
    EXPECT_EQ(iop::g_ram[0x1FFFFC], 0xA4);
    EXPECT_EQ(iop::g_ram[0x000003], 0xAB);
    EXPECT_EQ(get(0x1AA, 1), 0x3006u);
    // Completions: 0x40 + words / 4 after the start, for 0, 4 and 2 words.
    std::vector<std::pair<u64, u32>> done;
    for (const kernel::Event &e : kernel::events_in_order()) done.emplace_back(e.time, e.job.args[0]);
    EXPECT_EQ(done, (std::vector<std::pair<u64, u32>>{{0x40, 4}, {0x40, 7}, {0x41, 7}}));
}

TEST_F(Spu2, HugeTransferIntoSoundRamReturnsAtOnce) {
    for (u32 i = 0; i < iop::kRamBytes; i += 2) {
        iop::g_ram[i] = static_cast<u8>(i >> 1);
        iop::g_ram[i + 1] = static_cast<u8>(i >> 9);
    }
    reg(0x1AA, 0x10);
    // Through the channel registers: 0xFFFF blocks of 0xFFFF words.
    iop::write32(0x1F8010C0, 0x0);
    iop::write32(0x1F8010C4, 0xFFFFFFFF);
    iop::write32(0x1F8010C8, hw::kChcrBusy | hw::kChcrFromRam);
    const u64 words = 0xFFFFull * 0xFFFF;
    // Sound word a holds IOP halfword (a - 0x10) of every pass; TSA moved by the whole count.
    for (u32 a : {0x10u, 0x11u, 0x12345u, 0xFFFFFu, 0x0u, 0xFu})
        EXPECT_EQ(spu2::ram()[a], static_cast<u16>((a - 0x10) & 0xFFFFF)) << std::hex << a;
    EXPECT_EQ(get(0x1A8) << 16 | get(0x1AA), static_cast<u32>((0x10 + words * 2) & 0xFFFFF));
    bool completion = false;
    for (const kernel::Event &e : kernel::g_events)
        if (e.job.kind == kernel::kJobDmaDone) completion = e.time == words / 4 + 0x40 && e.job.args[0] == 4;
    EXPECT_TRUE(completion);
}

TEST_F(Spu2, KeyOnAndOff) {
    flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 1);
    for (int v = 0; v < 24; ++v) {
        voice_address(v, 0, 0x3000);
        voice(v, 0x4, 0x1000);
        voice(v, 0x6, 0x000F);
        voice(v, 0x8, 0x1FC0);
    }
    // One 32-bit write keys on voices 0-15 (low half) and 16-23 (high half); a key off in the
    // same batch period cancels voice 5's key on.
    spu2::write(kWindow + 0x1A0, 0x00FFFFFF, 4);
    key_off(1u << 5);
    run_batch();
    for (int v = 0; v < 24; ++v) EXPECT_EQ(get(v * 0x10 + 0xA) != 0, v != 5) << "voice " << v;
    // A key off of a playing voice releases it; the envelope carries on from where it was.
    key_off(1u << 7);
    run_batch();
    EXPECT_EQ(get(7 * 0x10 + 0xA), 0u);
    EXPECT_NE(get(6 * 0x10 + 0xA), 0u);
}

TEST_F(Spu2, IrqChecks) {
    flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 1);
    struct Row {
        const char *what;
        u32 irqa;
        void (*access)();
        bool fires;
    };
    const Row rows[] = {
        {"a DATA write", 0x5000,
         [] {
             reg(0x1AA, 0x5000);
             reg(0x1AC, 1);
         },
         true},
        {"a DMA write over the address", 0x5003,
         [] {
             reg(0x1AA, 0x5000);
             spu2::dma(0, 0x1000, 2, true, 4);  // 4 words from 0x5000
         },
         true},
        {"a DMA write ending before it", 0x5004,
         [] {
             reg(0x1AA, 0x5000);
             spu2::dma(0, 0x1000, 2, true, 4);
         },
         false},
        {"a DMA read", 0x5000,
         [] {
             reg(0x1AA, 0x5000);
             spu2::dma(0, 0x1000, 2, false, 4);
         },
         false},
        {"a voice starting on the block", 0x3004,
         [] {
             voice_address(0, 0, 0x3000);
             key_on(1);
             run_batch();
         },
         true},
        {"an input frame", 0x2000,
         [] {
             reg(0x1B0, 1);
             spu2::dma(0, 0x1000, 256, true, 4);
             run_batch();
         },
         true},
        {"an output ring", 0x1220,  // core 0's dry right ring of the first batch
         [] { run_batch(); }, true},
    };
    for (const Row &r : rows) {
        SetUp();
        flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 1);
        reg(0x19C, r.irqa >> 16);
        reg(0x19E, r.irqa & 0xFFFF);
        reg(0x19A, 0x40);
        r.access();
        EXPECT_EQ(irq_raised(), r.fires) << r.what;
        EXPECT_EQ(irq_bits(), r.fires ? 4u : 0u) << r.what;
    }

    // Both cores armed at one address: core 0 fires first, one core per check.
    SetUp();
    for (int c = 0; c < 2; ++c) {
        reg(0x19E, 0x6000, c);
        reg(0x19A, 0x40, c);
    }
    reg(0x1AA, 0x6000);
    reg(0x1AC, 1);
    EXPECT_EQ(irq_bits(), 4u);
    reg(0x1AA, 0x6000);
    reg(0x1AC, 1);
    EXPECT_EQ(irq_bits(), 12u);
    // ATTR without bit 6 clears the core's flag; set again, it fires again.
    hw::g_istat = 0;
    reg(0x19A, 0);
    reg(0x19A, 0x40);
    EXPECT_EQ(irq_bits(), 8u);
    reg(0x1AA, 0x6000);
    reg(0x1AC, 1);
    EXPECT_TRUE(irq_raised());
}

TEST_F(Spu2, EndxLooksAheadForALoopEnd) {
    flat_block(0x3000, 0, 1);
    flat_block(0x3000 + 8 * 4095, kLoopEnd, 1);
    flat_block(0x40000 + 8 * 4096, kLoopEnd, 1);
    voice_address(2, 0, 0x3000);             // the loop end is the 4096th block
    voice_address(3, 0, 0x40000);            // the 4097th: too far
    voice_address(4, 8, 0x3000 + 8 * 4095);  // NAX wins over SSA
    voice_address(4, 0, 0x9000);
    EXPECT_EQ(get(0x340), 0b10100u);
    // It stays 1 after the data changed, until ENDX is written.
    flat_block(0x3000 + 8 * 4095, 0, 1);
    flat_block(0x3000, 0, 1);
    EXPECT_EQ(get(0x340), 0b10100u);
    reg(0x340, 0);
    EXPECT_EQ(get(0x340), 0u);
    EXPECT_EQ(get(0x342), 0u);
}

TEST_F(Spu2, SoundInputQueue) {
    // 3072 bytes on channel 4 with ADMAS bit 0: two 1024-byte pieces are read at once (512 frames
    // waiting), the third and the completion after eight batches have taken 256 frames.
    for (u32 k = 0; k < 1536; ++k) {  // halfword k holds k
        iop::g_ram[0x10000 + 2 * k] = static_cast<u8>(k);
        iop::g_ram[0x10000 + 2 * k + 1] = static_cast<u8>(k >> 8);
    }
    reg(0x1B0, 1);
    spu2::dma(0, 0x10000, 768, true, 4);
    auto completion_queued = [] {
        for (const kernel::Event &e : kernel::g_events)
            if (e.job.kind == kernel::kJobDmaDone) return true;
        return false;
    };
    EXPECT_FALSE(completion_queued());
    // Piece 1: left = bytes 0-511, right = 512-1023.
    EXPECT_EQ(spu2::ram()[0x2000], 0x0000);
    EXPECT_EQ(spu2::ram()[0x2000 + 0x200], 256);
    EXPECT_EQ(spu2::ram()[0x2000 + 255], 255);
    EXPECT_EQ(spu2::ram()[0x2000 + 256], 512);  // piece 2
    for (int b = 0; b < 7; ++b) run_batch();
    EXPECT_FALSE(completion_queued());
    EXPECT_EQ(spu2::ram()[0x2000], 0x0000);
    const u64 t = run_batch();
    EXPECT_TRUE(completion_queued());
    EXPECT_EQ(spu2::ram()[0x2000], 1024);  // piece 3 after the 256 consumed frames
    // The input reaches the output: core 0's input rings and the mix.
    EXPECT_EQ(ring(0, 0, t)[0], 224);
    EXPECT_EQ(ring(0, 1, t)[31], 511);
    EXPECT_NE(out[2 * 32 * 7 + 1], 0);

    // ADMAS 0 discards the waiting frames: the next batch is silent.
    reg(0x1B0, 0);
    out.clear();
    run_batch();
    EXPECT_EQ(out, std::vector<s16>(64, 0));

    // A stopped channel drops its queue without a completion.
    reg(0x1B0, 1);
    spu2::dma(0, 0x10000, 768, true, 4);
    spu2::dma_stop(0);
    for (int b = 0; b < 10; ++b) run_batch();
    EXPECT_FALSE(completion_queued());
}

TEST_F(Spu2, BatchesKeepTheirSpacing) {
    reg(0x1B0, 0);  // the first access schedules the batch
    EXPECT_EQ(batch_time(), 0x6000u);
    run_to(36864000);
    EXPECT_EQ(calls.size(), 1500u);
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](u32 n) { return n == 32; }));
    // An IOP that catches up late still gets every batch at its own time.
    kernel::g_now = kernel::g_target = 2 * 36864000 - 5;
    iop::run(8);
    EXPECT_EQ(calls.size(), 2999u);
    run_to(2 * 36864000);
    EXPECT_EQ(calls.size(), 3000u);
    // After a soft reset emptied the queue, the next access schedules it anew.
    kernel::g_events.clear();
    spu2::restart_ticks();
    get(0x1B0);
    EXPECT_EQ(batch_time(), kernel::g_now + 0x6000);
}

TEST_F(Spu2, OutputRingsAtTheirAddresses) {
    // Core 0: input (left 0x111, right 0x222), voices 1 and 3, dry sums; reverb on with a work
    // area so the wet sums reach rings 6 and 7.
    for (u32 i = 0; i < 32; ++i) {
        iop::g_ram[0x1000 + 2 * i] = 0x11;
        iop::g_ram[0x1000 + 2 * i + 1] = 0x01;
        iop::g_ram[0x1040 + 2 * i] = 0x22;
        iop::g_ram[0x1040 + 2 * i + 1] = 0x02;
    }
    reg(0x1B0, 1);
    spu2::dma(0, 0x1000, 32, true, -1);
    flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 2);
    play(1, 0x3000, 0x1000);
    play(3, 0x3000, 0x1000);
    reg(0x19A, 0x80);
    reg(0x198, 0x300);
    reg(0x18C, 0x2);
    reg(0x194, 0x8);
    reg(0x2E0, 0xF);
    reg(0x33C, 0xF);
    const u64 t = run_batch();
    EXPECT_EQ(t, 0x6000u);
    EXPECT_EQ(ring(0, 0, t), std::vector<s16>(32, 0x111));
    EXPECT_EQ(ring(0, 1, t), std::vector<s16>(32, 0x222));
    for (u32 r = 2; r < 8; ++r) EXPECT_NE(ring(0, r, t)[5], 0) << "ring " << r;
    // Voices 1 and 3 play alike; both are dry, voice 1 is wet left and voice 3 wet right.
    const s32 side = (0x7FFE * ring(0, 2, t)[5]) >> 15;
    EXPECT_EQ(ring(0, 3, t), ring(0, 2, t));
    EXPECT_EQ(ring(0, 4, t)[5], 2 * side);
    EXPECT_EQ(ring(0, 5, t)[5], 2 * side);
    EXPECT_EQ(ring(0, 6, t)[5], side);
    EXPECT_EQ(ring(0, 7, t)[5], side);
    // Core 1's input rings carry core 0's output after the master volume.
    EXPECT_EQ(ring(1, 0, t)[5], out[2 * 5]);
    EXPECT_EQ(ring(1, 1, t)[5], out[2 * 5 + 1]);
    EXPECT_EQ(ring(1, 4, t), std::vector<s16>(32, 0));
    // The next batch writes 32 words further on.
    const u64 t2 = run_batch();
    EXPECT_EQ(static_cast<u32>(t2 / 0x300) & 0x1E0, 0x40u);
    EXPECT_NE(ring(0, 2, t2)[0], 0);
}

TEST_F(Spu2, StateRoundTripAndDamage) {
    // A voice running towards a loop end without repeat, two blocks ahead of it, and a queued
    // sound-input transfer.
    flat_block(0x3000, 0, 3);
    flat_block(0x3008, kLoopEnd, 3);
    play(0, 0x3000, 0x0800);
    for (u32 i = 0; i < 3072; ++i) iop::g_ram[0x10000 + i] = static_cast<u8>(i * 7);
    reg(0x1B0, 2, 1);
    spu2::dma(1, 0x10000, 768, true, 7);
    reg(0x2E0, 0x1234);
    master(0x14, 0x4321, 1);
    run_batch();

    state::Writer first;
    spu2::state(first);
    const auto saved_events = kernel::g_events;
    const u64 saved_now = kernel::g_now;
    // The uninterrupted run: the voice reaches its loop end and stops.
    out.clear();
    for (int b = 0; b < 3; ++b) run_batch();
    const std::vector<s16> expected = out;
    EXPECT_EQ(get(0x340) & 1, 1u);

    // Loaded into a chip fresh from reset (block-end flags cleared), it does the same.
    spu2::reset();
    kernel::g_events = saved_events;
    kernel::g_now = kernel::g_target = saved_now;
    state::Reader reader(first.buffer().data(), first.buffer().size());
    spu2::state(reader);
    EXPECT_EQ(reader.available(), 0u);
    state::Writer second;
    spu2::state(second);
    EXPECT_EQ(second.buffer(), first.buffer());
    out.clear();
    for (int b = 0; b < 3; ++b) run_batch();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(get(0x340) & 1, 1u);

    // Damaged sections are refused.
    const std::size_t voices = 8 + 4 + 0x200000;
    const std::size_t core0 = voices + 24 * 188;
    const std::size_t core1 = core0 + 2089 + 1024 + 24 * 188;
    const std::size_t transfer = core1 + 2089;  // core 1's one queued transfer
    struct Damage {
        const char *what;
        std::size_t offset;
        u32 value;
    };
    const Damage rows[] = {
        {"sound RAM of 0xFFFFF words", 8, 0xFFFFF},
        {"sound RAM of 0x100001 words", 8, 0x100001},
        {"a transfer count past the data", core0 + 2085, 0x01000000},
        {"counter 0x1C000", voices + 0xB8, 0x1C000},
        {"block 0x100000", voices + 0x28, 0x100000},
        {"phase 5", voices + 0x34, 5},
        {"input_pos 512", core0 + 2077, 512},
        {"input_count 513", core0 + 2081, 513},
        {"irqa 0x100000", core0 + 4, 0x100000},
        {"a transfer on channel 5", transfer + 8, 5},
    };
    {
        // The rows' offsets are right: the undamaged values sit there.
        const u8 *b = first.buffer().data();
        u32 count = 0, channel = 0;
        std::memcpy(&count, b + core1 + 2085, 4);
        std::memcpy(&channel, b + transfer + 8, 4);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(channel, 7u);
    }
    state::Writer before;
    spu2::state(before);
    for (const Damage &d : rows) {
        std::vector<u8> bad = first.buffer();
        std::memcpy(bad.data() + d.offset, &d.value, 4);
        state::Reader r(bad.data(), bad.size());
        EXPECT_THROW(spu2::state(r), std::runtime_error) << d.what;
    }
    // A refused load changed nothing.
    state::Writer third;
    spu2::state(third);
    EXPECT_EQ(third.buffer(), before.buffer());
}

TEST_F(Spu2, TracesAndVoiceDump) {
    setenv("PS2_TRACE_SPU2", "1", 1);
    testing::internal::CaptureStderr();
    reg(0x19A, 0x0040);
    master(0x02, 0x3FFF, 1);
    voice(2, 0x0, 0x8044);
    reg(0x1AC, 7);  // DATA is not traced
    reg(0x19E, 0x0001);
    reg(0x1AA, 1);
    reg(0x1AC, 7);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines,
              "[spu2] 0.000 s core 0 reg 0x19A = 0x0040\n"
              "[spu2] 0.000 s core 1 master reg 0x02 = 0x3FFF\n"
              "[spu2] voice volume sweep L 0x8044 (voice 2)\n"
              "[spu2] 0.000 s core 0 reg 0x19E = 0x0001\n"
              "[spu2] 0.000 s core 0 reg 0x1AA = 0x0001\n"
              "[spu2] core 0 irq at 0x00001 (access 0x00001+1) time 0\n");

    flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 1);
    voice_address(5, 0, 0x3000);
    voice(5, 0x4, 0x0100);
    voice(5, 0x6, 0x7C00);  // the slowest attack: the envelope stays 0
    voice(5, 0x6, 0x7C00, 1);
    key_on(1u << 5, 1);  // core 1 voice 5 does not exist at 0x3000: its SSA is 0
    key_on(1u << 5);
    run_batch();
    testing::internal::CaptureStderr();
    spu2::dump_voices();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu2] core 0 master volume 3FFF 3FFF dry 7FFF 7FFF wet 0000 0000 input 7FFF 7FFF attr 0040 admas 0000\n"
              "[spu2] core 0 registers from 0x180: 19A=0040 19E=0001 1A0=0020 1AA=0001 1AC=0007\n"
              "[spu2] core 1 master volume 3FFF 3FFF dry 7FFF 7FFF wet 0000 0000 input 7FFF 7FFF attr 0000 admas 0000\n"
              "[spu2] core 1 registers from 0x180: 1A0=0020\n"
              "[spu2] core 0 voice 5 phase 1 ssa 0x03000 lsax 0x03000 block 0x03000 flags 7 next 0x03000 pitch 0x0100 "
              "env 0 end 0\n"
              "[spu2] core 1 voice 5 phase 1 ssa 0x00000 lsax 0x00000 block 0x00000 flags 0 next 0x00010 pitch 0x0000 "
              "env 0 end 0\n");
}

}  // namespace
