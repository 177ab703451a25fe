// The "ipu" state section: a command waiting for input resumes after a load where it stopped, and
// damaged sections are refused without touching the IPU.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "ipu.hpp"
#include "ipu_fixture.hpp"

namespace {

using namespace ipu_test;

TEST(IpuState, WaitingBdecResumesAfterALoad) {
    const std::vector<Quadword> q = macroblock(escaped_stream()).quadwords(0xFF);
    const u32 cmd = bdec(true, true, false, 5);

    // The reference run has all its input at once. Its CTRL value is not zero, so a load that lost
    // CTRL would show.
    restart(1u << 16);
    write_fifo(q);
    command(cmd);
    const std::vector<u8> whole = g_taken;
    ASSERT_EQ(whole.size(), 768u);

    // The same command with one quadword stops inside the macroblock, and that is the state saved.
    restart(1u << 16);
    write_fifo({q[0]});
    command(cmd);
    ASSERT_EQ(reg(kCmdHigh), kBusy);
    const std::vector<u8> saved = save();

    restart(0);
    command(0x90010001);  // SETTH: something to be overwritten
    // Drops what was raised so far, so the single interrupt counted at the end is the resumed
    // BDEC's.
    g_raised.clear();
    load(saved);
    EXPECT_EQ(save(), saved) << "a load restores every saved field";
    EXPECT_EQ(reg(kCmdHigh), kBusy);
    queue_dma({q.begin() + 1, q.end()});
    ps2::ipu::dma_started(4);
    // The full 768 bytes are expected after the load, so nothing may have been output before the
    // save.
    EXPECT_EQ(g_taken, whole);
    EXPECT_EQ(interrupts(), 1);
}

// One way to spoil a section: apply changes a field of the decoded copy, and with() writes it back
// into the bytes.
struct Damage {
    const char *name;
    std::function<void(Section &)> apply;
};

// The section's bytes with one field changed.
std::vector<u8> with(const std::vector<u8> &bytes, const std::function<void(Section &)> &apply) {
    // The sizes and unchanged fields come from the live IPU, so `bytes` must have been saved from
    // the state it is in now. apply may change plain fields but must not resize in or out, or the
    // offsets below shift.
    const Section before = section();
    Section s = before;
    apply(s);
    // Offsets follow the section's order; the two byte vectors lie before the fixed fields.
    const std::size_t in_at = 8 + 4;
    // For example, 16 input bytes put bit at 28 and out at 40; with no output, out_pos is then at
    // 40 and the fixed fields start at 48.
    const std::size_t bit_at = in_at + s.in.size();
    const std::size_t out_at = bit_at + 8 + 4;
    const std::size_t out_pos_at = out_at + s.out.size();
    const std::size_t fixed_at = out_pos_at + 8;
    std::vector<u8> b = bytes;
    std::memcpy(&b[bit_at], &s.bit, 8);
    std::memcpy(&b[out_pos_at], &s.out_pos, 8);
    std::size_t at = fixed_at;
    // Copies one field and steps past it, with no padding, so the calls below must keep the
    // section's order and sizes.
    const auto put = [&](const void *p, std::size_t n) {
        std::memcpy(&b[at], p, n);
        at += n;
    };
    put(&s.ctrl, 4);
    put(&s.result, 4);
    put(&s.command, 4);
    put(&s.last, 4);
    put(&s.busy, 1);
    put(&s.decoding, 1);
    put(&s.interrupt, 1);
    put(&s.starved, 1);
    put(&s.phase, 4);
    put(&s.qsc, 4);
    put(&s.count, 4);
    put(&s.first, 1);
    return b;
}

TEST(IpuState, DamagedSectionsAreRefusedAndChangeNothing) {
    // Each entry breaks one field only. The output position stays a whole number of quadwords off,
    // and the quantiser code is one more than its five bits can hold.
    const Damage damages[] = {
        {"output position past the output", [](Section &s) { s.out_pos = s.out.size() + 16; }},
        {"read position past the input", [](Section &s) { s.bit = 8 * s.in.size() + 128; }},
        {"command number 16", [](Section &s) { s.last = 16; }},
        {"command number -2", [](Section &s) { s.last = -2; }},
        {"phase 5", [](Section &s) { s.phase = 5; }},
        {"busy flag 2", [](Section &s) { s.busy = 2; }},
        {"starved flag 255", [](Section &s) { s.starved = 255; }},
        {"first flag 2", [](Section &s) { s.first = 2; }},
        {"quantiser scale code 32", [](Section &s) { s.qsc = 32; }},
        {"count 0x800", [](Section &s) { s.count = 0x800; }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        // A finished BDEC whose output is partly taken, with input left over.
        restart();
        // Five of the 48 output quadwords are taken and the rest stay, so the output position has
        // real output to be checked against.
        g_out_room = 5;
        write_fifo(macroblock(escaped_stream()).quadwords(0xFF));
        Bits more;
        for (int i = 0; i < 40; ++i) more.put(0xA5, 8);
        write_fifo(more.quadwords());
        command(bdec(true, true, false, 2));
        const std::vector<u8> good = save();
        ASSERT_GT(section().out.size(), 0u);
        ASSERT_GT(section().in.size(), 0u);
        // An unchanged copy has to load first; otherwise a throw below could come from a misplaced
        // write and not from the damage.
        ASSERT_NO_THROW(load(with(good, [](Section &) {}))) << "the offsets are right";

        const std::vector<u8> bad = with(good, d.apply);
        ASSERT_NE(bad, good);
        command(0x90010001);
        const std::vector<u8> before = save();
        EXPECT_THROW(load(bad), std::runtime_error);
        EXPECT_EQ(save(), before);
    }
}

TEST(IpuState, BclrPositionBeforeInputIsKept) {
    restart();
    command(0x00000045);  // BCLR: read from bit 69 of the input still to come
    const std::vector<u8> saved = save();
    restart();
    ASSERT_NO_THROW(load(saved));
    // Eight zero bytes cover bits 0-63, and 0x07 has its first 1 at bit 69. Reading from there
    // gives only ones, while a start one bit earlier would put a 0 at the top of TOP.
    write_fifo(Bits().bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}).quadwords());
    EXPECT_EQ(reg(kTop), 0xFFFFFFFFu);
    EXPECT_EQ(reg(kBp), 0x10045u);
}

TEST(IpuState, TruncatedSectionIsRefused) {
    restart();
    write_fifo(Bits().put(0x1234, 16).quadwords());
    const std::vector<u8> good = save();
    // The reset IPU holds no input, unlike the saved one, so a load that applied part of the
    // section before failing would show.
    restart();
    const std::vector<u8> before = save();
    // With 16 input bytes, 4 cuts ahead of the input, 30 cuts through the read position at bytes
    // 28-35, and the last cut drops just the final byte.
    for (const std::size_t cut : {std::size_t{4}, std::size_t{30}, good.size() - 1}) {
        EXPECT_THROW(load({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)}), std::runtime_error) << cut;
        EXPECT_EQ(save(), before) << cut;
    }
}

}  // namespace
