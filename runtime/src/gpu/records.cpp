/*
 * Turns a pixel format code, base pointer and buffer width into the five addressing words that the
 * compute program reads, starting from 32-bit defaults that each format's case overrides.
 */
#include "gpu/records.hpp"

#include "gs.hpp"

namespace ps2::gs::gpu {

void fmt_words(u32 psm, u32 bp, u32 bw, u32 *out) {
    u32 table = kTableOff32, bits = 0x56, mask = 0xFFFFFFFF;
    switch (psm) {
    case kCt24: mask = 0xFFFFFF; break;
    case kCt16: table = kTableOff16, bits = 0x266, mask = 0xFFFF; break;
    case kCt16s: table = kTableOff16s, bits = 0x266, mask = 0xFFFF; break;
    case kT8: table = kTableOff8, bits = 0x367, mask = 0xFF; break;
    case kT4: table = kTableOff4, bits = 0x777, mask = 0xF; break;
    case kT8h: bits = 0xC056, mask = 0xFF; break;
    case kT4hl: bits = 0xC056, mask = 0xF; break;
    case kT4hh: bits = 0xE056, mask = 0xF; break;
    case kZ32: table = kTableOffZ32; break;
    case kZ24: table = kTableOffZ32, mask = 0xFFFFFF; break;
    case kZ16: table = kTableOffZ16, bits = 0x266, mask = 0xFFFF; break;
    case kZ16s: table = kTableOffZ16s, bits = 0x266, mask = 0xFFFF; break;
    default: break;
    }
    // The width in pixels becomes pages: 10 units of kT8 give 640 >> 7 = 5, while 1 unit gives 0
    // and is raised to 1.
    const u32 per_row = (bw * 64) >> (bits & 15);
    out[0] = bp * 256;
    out[1] = per_row < 1 ? 1 : per_row;
    out[2] = table;
    out[3] = bits;
    out[4] = mask;
}

}  // namespace ps2::gs::gpu
