// The frame digest that recordings and replays compare: a mixing step, a hash of byte blocks and
// the digest of the machine at one frame (one slice of RAM, the scratchpad, the EE registers, the
// clock and the frame number). Every constant and order here is part of the recording format: a
// change makes every stored recording report a difference.
#include <cstring>

#include "clock.hpp"
#include "ps2/cpu.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "vblank.hpp"

namespace ps2::quick {

u32 g_slices = kDigestSlices;

u64 mix(u64 a, u64 b) {
    const u64 x = (a ^ b) * kDigestK;
    return x ^ (x >> 29);
}

u64 hash_bytes(const void *data, u64 n) {
    const auto *bytes = static_cast<const u8 *>(data);
    u64 lane[4] = {1, 2, 3, 4};
    u64 at = 0;
    for (; at + 32 <= n; at += 32) {
        for (int i = 0; i < 4; ++i) {
            u64 word = 0;
            std::memcpy(&word, bytes + at + 8 * i, 8);  // little-endian host
            lane[i] = (lane[i] ^ word) * kDigestK;
            lane[i] ^= lane[i] >> 31;
        }
    }
    u64 h = n;
    for (; at < n; ++at) h = mix(h, bytes[at]);
    for (u64 l : lane) h = mix(h, l);
    return h;
}

u64 frame_digest() {
    const u64 frame = frame_count();
    const u64 slice = kRamSize / g_slices;
    u64 d = hash_bytes(PS2_RAM + (frame % g_slices) * slice, slice);
    const Cpu &c = g_cpu;
    d = mix(d, hash_bytes(PS2_SPR, kScratchpadSize));
    d = mix(d, hash_bytes(c.r, sizeof c.r));
    d = mix(d, hash_bytes(&c.hi, sizeof c.hi));
    d = mix(d, hash_bytes(&c.lo, sizeof c.lo));
    d = mix(d, hash_bytes(c.f, sizeof c.f));
    d = mix(d, c.sa);
    d = mix(d, c.pc & ~kUnwind);
    d = mix(d, now());
    d = mix(d, frame);
    return d;
}

}  // namespace ps2::quick
