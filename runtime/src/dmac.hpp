// The EE's DMA controller: ten channels that move data between memory and the VIFs, the GIF, the
// IPU, the SIF and the scratchpad. A transfer is carried out completely when the game starts it:
// the data reaches the receiving device and the channel's D_STAT flag is raised before the store
// that started it returns. Only a stalled VIF, the memory FIFO drain catching up with its filler,
// and the IPU channels (which the IPU drives one quadword at a time) leave a channel running.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::dmac {

inline constexpr int kChannels = 10;
enum ChannelId : int {
    kVif0 = 0,
    kVif1 = 1,
    kGif = 2,
    kFromIpu = 3,
    kToIpu = 4,
    kSif0 = 5,
    kSif1 = 6,
    kSif2 = 7,
    kFromSpr = 8,
    kToSpr = 9,
};

// One channel as the "dmac" state section holds it, byte for byte.
struct Channel {
    u32 chcr;  // DIR, MOD, ASP, TTE, TIE, STR, and the upper half of the last tag read
    u32 madr;
    u32 qwc;
    u32 tadr;
    u32 asr[2];  // the call stack of call and ret tags
    u32 sadr;    // scratchpad address
    u8 stalled;  // stopped because its VIF stalled
    u8 end_after_stall;
    u8 end_tag;  // the tag in CHCR ended the chain at the start; toIPU: the end tag has been read
    u8 pad;
};
static_assert(sizeof(Channel) == 32, "saved states hold channel records byte for byte");

extern Channel g_channels[kChannels];

// The channel and controller registers 0x10008000-0x1000E06F (D_STAT is the hardware file's).
bool owns(u32 address);
u32 read(u32 address);
void write(u32 address, u32 value);
// D_ENABLEW: bit 16 holds every channel start until it is cleared again.
void enable_write(u32 value);
// The VIF's stall on this channel has cleared: the transfer goes on.
void resume(int n);
// BC0T/BC0F: every channel selected in D_PCR bits 0-9 has its D_STAT flag set.
bool cpcond0();

// The IPU's side of channels 4 and 3: the next input quadword (false when there is none), one
// output quadword (false when the channel does not take it), and up to n output quadwords (the
// count taken).
bool ipu_pull(u8 *out);
bool ipu_push(const u8 *in);
u64 ipu_push_many(const u8 *data, u64 n);

// Zeroes the channels and the controller registers; the start counts stay. Called by hw::reset.
void reset();
// Prints the channels' start counts at the end of a run.
void stats();
// The "dmac" state section: the ten channel records and the seven controller registers.
void state(state::Stream &s);

}  // namespace ps2::dmac
