// Recording stand-ins for everything around the EE hardware registers, the timers and the DMA
// controller: the devices that receive DMA data (VIF0, VIF1, GIF, IPU, scratchpad users), the GS
// privileged registers, SIF, the vector units, the kernel's wake-up and the vector-unit thread's
// drain. The clock and the state stream are the real ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace doubles {

// Calls in order: "gs.reset", "gif.vif1_idle", "vif.transfer 1 4", "ipu.dma_started 4", ...
extern std::vector<std::string> g_calls;

// Data that reached a receiver, quadwords (or words) in the order they arrived.
struct Received {
    int path_or_unit;
    std::vector<std::uint32_t> words;
    bool tag_words;  // from vif::transfer_words
};
// The first kKeep transfers of GIF and VIF are kept; all are counted.
inline constexpr std::size_t kKeep = 4096;
extern std::vector<Received> g_gif;
extern std::vector<Received> g_vif;
extern std::uint64_t g_gif_quadwords;
extern std::uint64_t g_gif_transfers;

// Whether a VIF unit reports a stall after the data it has just taken.
extern bool g_vif_stalled[2];
// Answer of kernel::interruptible().
extern bool g_interruptible;
extern int g_wake_idle;
extern int g_drains;
// GS privileged registers by address, as read_privileged returns them.
extern std::map<std::uint32_t, std::uint64_t> g_gs_regs;
// The next byte value that gs::read_image produces (it counts up).
extern std::uint8_t g_image_byte;
// Output quadwords the IPU's read_fifo hands out, first in the front.
extern std::vector<std::vector<std::uint8_t>> g_ipu_out;

// A machine fresh from hw::reset at cycle 0 with an empty event list, logs emptied.
void fresh();
// Moves the clock forward without touching the slice.
void advance(std::uint64_t cycles);
// Guest memory helpers (EE RAM offsets and scratchpad offsets).
void put_words(std::uint32_t ram_offset, const std::vector<std::uint32_t> &words);
std::uint32_t ram_word(std::uint32_t ram_offset);
// A DMA tag quadword: id, qwc, irq, addr, and the upper two words.
std::vector<std::uint32_t> tag(std::uint32_t id, std::uint32_t qwc, std::uint32_t addr = 0, bool irq = false,
                               std::uint32_t w2 = 0, std::uint32_t w3 = 0);

// All GIF words received on path 3, back to back.
std::vector<std::uint32_t> gif_words();
// Number of calls that begin with `prefix`.
int count_calls(const std::string &prefix);

}  // namespace doubles
