// The IPU tested on its own: ipu.cpp and its tables are built into the test with scripted
// stand-ins for the DMA channels, the interrupt controller and the frame counter, and the helpers
// that build bitstreams and hand-made macroblocks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ipu_test {

using ps2::s16;
using ps2::s32;
using ps2::u16;
using ps2::u32;
using ps2::u64;
using ps2::u8;

using Quadword = std::array<u8, 16>;

// toIPU: the quadwords the channel still holds; ipu_pull takes the front and fails when it is empty.
extern std::deque<Quadword> g_dma_in;
extern u64 g_pulls;
// fromIPU: how many more output quadwords the channel takes (0: it refuses), and what it took.
extern u64 g_out_room;
extern std::vector<u8> g_taken;
// INTC lines raised, in order.
extern std::vector<u32> g_raised;
// What frame_count() and frames_run() answer.
extern u64 g_frame;

inline constexpr u32 kCmd = 0x10002000;
inline constexpr u32 kCmdHigh = 0x10002004;
inline constexpr u32 kCtrl = 0x10002010;
inline constexpr u32 kBp = 0x10002020;
inline constexpr u32 kTop = 0x10002030;
inline constexpr u32 kTopHigh = 0x10002034;
inline constexpr u32 kFifo32 = 0x10007010;
inline constexpr u32 kResetFifos = 1u << 30;
inline constexpr u32 kBusy = 1u << 31;
inline constexpr u32 kBadCodeBit = 1u << 14;
inline constexpr u32 kStartCodeBit = 1u << 15;
inline constexpr u32 kAlternateScan = 1u << 20;
inline constexpr u32 kIntraVlcFormat = 1u << 21;
inline constexpr u32 kNonLinear = 1u << 22;
inline constexpr u32 kMpeg1 = 1u << 23;
inline constexpr u32 kIpuLine = 8;

// The IPU reset and its FIFOs emptied, IPU_CTRL set to `ctrl`, the stand-ins emptied; fromIPU takes
// everything.
void restart(u32 ctrl = 0);
u32 reg(u32 address);
void command(u32 value);
int interrupts();  // INTC line 8 raised so far

// A bitstream built most significant bit first.
class Bits {
public:
    Bits &put(u32 value, int n);
    // '0' and '1' characters; blanks are skipped.
    Bits &code(const std::string &bits);
    Bits &bytes(const std::vector<u8> &b);
    Bits &append(const Bits &other);
    std::size_t size() const { return bits_.size(); }
    // The stream padded to whole quadwords with `fill` bytes (the partial byte with zero bits).
    std::vector<Quadword> quadwords(u8 fill = 0) const;

private:
    std::vector<bool> bits_;
};

// Hands quadwords to the input FIFO port or queues them on toIPU.
void write_fifo(const std::vector<Quadword> &q);
void queue_dma(const std::vector<Quadword> &q);

// Hand-made macroblocks.
struct Coefficient {
    int run;
    int level;
};
struct Block {
    int dc_differential = 0;  // intra blocks
    std::vector<Coefficient> coefficients;
    bool escape_all = false;  // code every coefficient with the escape
};
struct Stream {
    bool intra = true;
    bool table1 = false;  // B-15 for the intra blocks
    bool mpeg1 = false;
    u32 pattern = 63;  // non-intra macroblocks: coded_block_pattern
    Block blocks[6];   // Y0 Y1 Y2 Y3 Cb Cr
};
void put_dc(Bits &b, bool chroma, int differential);
void put_coefficient(Bits &b, const Coefficient &c, bool table1, bool mpeg1, bool escape);
void put_escape(Bits &b, int run, int level, bool mpeg1);
void put_end_of_block(Bits &b, bool table1);
Bits macroblock(const Stream &s);
// An intra macroblock of several quadwords: every block carries escaped coefficients.
Stream escaped_stream();
// The BDEC command word.
u32 bdec(bool intra, bool reset_dc, bool field_dct, u32 qsc, u32 fb = 0);

// Everything fromIPU took as 16-bit values.
std::vector<s16> taken_values();

// The "ipu" section as saved, field by field.
struct Section {
    std::vector<u8> in;
    u64 bit;
    std::vector<u8> out;
    u64 out_pos;
    u32 ctrl, result, command;
    s32 last;
    u8 busy, decoding, interrupt, starved;
    u32 phase, qsc, count;
    u8 first;
    u8 intra[64], nonintra[64];
    u16 vqclut[16];
    u16 th0, th1;
    s16 dc[3];
};
std::vector<u8> save();
void load(const std::vector<u8> &bytes);
Section section();

// Runs `f` and returns what it printed on standard error.
template <class F>
std::string stderr_of(F &&f);

}  // namespace ipu_test

#include <gtest/gtest.h>

template <class F>
std::string ipu_test::stderr_of(F &&f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
