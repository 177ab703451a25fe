// Register access and data helpers shared by the DMA controller's tests.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "dmac.hpp"
#include "hw.hpp"
#include "hw_doubles.hpp"
#include "ps2/memory.hpp"
#include "state.hpp"

namespace dma {

using namespace ps2;

// Indexed by channel number. The gaps between channels are uneven (0x1000 up to channel 3, then
// 0x400 in places), so a base cannot be computed from the number.
constexpr u32 kBase[10] = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                           0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};
enum : u32 { kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40, kAsr1 = 0x50, kSadr = 0x80 };
constexpr u32 kDStat = 0x1000E010;
constexpr u32 kPcr = 0x1000E020;
constexpr u32 kSqwc = 0x1000E030;
constexpr u32 kCtrl = 0x1000E000;
constexpr u32 kRbsr = 0x1000E040;
constexpr u32 kRbor = 0x1000E050;
constexpr u32 kEnableW = 0x1000F590;

// CHCR values.
constexpr u32 kFromMemory = 0x1;
constexpr u32 kChain = 0x4;
constexpr u32 kInterleave = 0x8;
constexpr u32 kTte = 0x40;
constexpr u32 kTie = 0x80;
constexpr u32 kStr = 0x100;

inline u32 get(int n, u32 offset) { return hw::read32(kBase[n] + offset); }
inline void set(int n, u32 offset, u32 value) { hw::write32(kBase[n] + offset, value); }
inline bool running(int n) { return (get(n, kChcr) & kStr) != 0; }
// The flag of channel n is bit n of the status word, so channel 2 finishing reads as 0x4.
inline bool flagged(int n) { return (hw::read32(kDStat) >> n) & 1; }

// Quadwords whose first word says where they came from.
inline std::vector<u32> data(u32 first, u32 quadwords) {
    std::vector<u32> w;
    // data(1, 2) gives 1, 0x101, 0x201, 0x301, 2, 0x102, 0x202, 0x302. Adjoining runs join up:
    // data(1, 1) followed by data(2, 1) equals data(1, 2), so a test can compare a split transfer
    // with a single run.
    for (u32 i = 0; i < quadwords; ++i) {
        const u32 id = first + i;
        w.insert(w.end(), {id, id + 0x100, id + 0x200, id + 0x300});
    }
    return w;
}

inline std::vector<u32> cat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Copies without wrapping, so offset plus size must stay within the scratchpad.
inline void spr_words(u32 offset, const std::vector<u32> &words) {
    std::memcpy(g_spr + offset, words.data(), words.size() * 4);
}
inline u32 spr_word(u32 offset) {
    u32 w;
    std::memcpy(&w, g_spr + offset, 4);
    return w;
}

inline std::vector<u32> spr_words_at(u32 offset, u32 count) {
    std::vector<u32> w(count);
    std::memcpy(w.data(), g_spr + offset, 4 * count);
    return w;
}

// Joins one unit's transfers in arrival order. The piece boundaries are lost, so tests that care
// about them look at g_vif directly.
inline std::vector<u32> vif_words(int unit) {
    std::vector<u32> all;
    for (const auto &r : doubles::g_vif)
        if (r.path_or_unit == unit) all.insert(all.end(), r.words.begin(), r.words.end());
    return all;
}

inline std::vector<u8> save_dmac() {
    state::Writer w;
    dmac::state(w);
    return w.take();
}

// Throws what the reader throws; the tests of damaged sections depend on that.
inline void load_dmac(const std::vector<u8> &bytes) {
    state::Reader r(bytes.data(), bytes.size());
    dmac::state(r);
}

}  // namespace dma
