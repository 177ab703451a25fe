/*
 * Expands the packed data of an UNPACK command into quadwords of vector-unit memory.
 * unpack_words() gives the size of that data and must agree with what unpack() reads, since the
 * interpreter finds the next command by it. unpack() sends plain transfers through a table of
 * loops specialised by format, and those that use masks, ROW arithmetic, filling or the V4-5
 * format through unpack_general(). Both routes decode with element() and wrap each quadword
 * address with the caller's mask. Only the general route changes the registers, and of them only
 * ROW.
 */
#include "vif_unpack.hpp"

#include <algorithm>
#include <cstring>

namespace ps2::vif {

namespace {

u32 num_of(u32 command) {
    const u32 n = (command >> 16) & 0xFF;
    return n == 0 ? 256 : n;
}
u32 vl_of(u32 command) { return (command >> 24) & 3; }
u32 vn_of(u32 command) { return (command >> 26) & 3; }
bool usn_of(u32 command) { return (command >> 14) & 1; }
bool masked_of(u32 command) { return (command >> 28) & 1; }
bool v45(u32 command) { return vl_of(command) == 3 && vn_of(command) == 3; }

// Indexed by VL. The last entry serves VL 3 with VN 0 to 2; with VN 3 it is V4-5, which is decoded
// separately.
constexpr u32 kComponentBits[4] = {32, 16, 8, 16};

// CL and WL of a CYCLE register: WL 0 means 256, and a CYCLE of 0 writes as CL = WL.
struct Cycle {
    u32 cl;
    u32 wl;
};
Cycle cycle_of(u32 cycle) {
    // A CYCLE of 0x0104 gives CL 4 and WL 1: one quadword written out of every four.
    u32 wl = (cycle >> 8) & 0xFF;
    if (wl == 0) wl = 256;
    const u32 cl = cycle == 0 ? wl : (cycle & 0xFF);
    return {cl, wl};
}

u32 element_bits(u32 command) { return v45(command) ? 16 : kComponentBits[vl_of(command)] * (vn_of(command) + 1); }

// Component `bit` bits into the data, `bits` wide, extended to 32 bits.
u32 component(const u32 *data, u64 bit, u32 bits, bool usn) {
    // One word is enough, because a component starts at a multiple of its own width and so never
    // crosses into the next word.
    const u32 word = data[bit / 32];
    const u32 shift = static_cast<u32>(bit % 32);
    // Full words leave here because a shift by 32 below would be undefined.
    if (bits == 32) return word;
    const u32 raw = (word >> shift) & ((1u << bits) - 1);
    if (usn) return raw;
    const u32 sign = 1u << (bits - 1);
    // Sign extension without a branch: for 8 bits, 0xFE becomes 0x7E, and subtracting 0x80 gives
    // 0xFFFFFFFE.
    return (raw ^ sign) - sign;
}

// The four lanes of element `index`.
void element(u32 command, const u32 *data, u64 index, u32 out[4]) {
    const u64 bit = index * element_bits(command);
    if (v45(command)) {
        const u32 v = component(data, bit, 16, true);
        // Three 5-bit fields move to the top of a byte and the last bit becomes 0x80: 0x801F gives
        // 0xF8, 0, 0, 0x80.
        out[0] = (v << 3) & 0xF8;
        out[1] = (v >> 2) & 0xF8;
        out[2] = (v >> 7) & 0xF8;
        out[3] = (v >> 8) & 0x80;
        return;
    }
    const u32 bits = kComponentBits[vl_of(command)];
    const bool usn = usn_of(command);
    const u32 vn = vn_of(command);
    u32 c[4] = {};
    for (u32 k = 0; k <= vn; ++k) c[k] = component(data, bit + u64{k} * bits, bits, usn);
    switch (vn) {
        case 0: out[0] = out[1] = out[2] = out[3] = c[0]; break;
        case 1: out[0] = c[0], out[1] = c[1], out[2] = c[0], out[3] = c[1]; break;
        case 2: out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = 0; break;
        default: std::memcpy(out, c, 16); break;
    }
}

template <int Bits, int N, bool Usn>
void unpack_fast(u8 *mem, u32 qmask, u32 address, u32 wl, u32 skip, const u32 *data, u32 num) {
    constexpr u32 kVn = N - 1;
    constexpr u32 kVl = Bits == 32 ? 0 : Bits == 16 ? 1 : 2;
    // Rebuilds a command word from the template arguments, so that element() decodes with
    // constants. Only its format bits matter.
    constexpr u32 kCommand = 0x60000000u | kVn << 26 | kVl << 24 | u32{Usn} << 14;
    u32 written = 0;
    for (u32 i = 0; i < num; ++i) {
        u32 lanes[4];
        element(kCommand, data, i, lanes);
        std::memcpy(mem + 16ull * (address & qmask), lanes, 16);
        ++address;
        // `skip` is CL - WL. With CL 4 and WL 1 the writes go to start, start + 4, start + 8 and
        // so on.
        if (skip != 0 && ++written == wl) {
            written = 0;
            address += skip;
        }
    }
}

#define KESTREL_FAST_ROW(bits) \
    unpack_fast<bits, 1, false>, unpack_fast<bits, 1, true>, unpack_fast<bits, 2, false>, unpack_fast<bits, 2, true>, \
        unpack_fast<bits, 3, false>, unpack_fast<bits, 3, true>, unpack_fast<bits, 4, false>, unpack_fast<bits, 4, true>

}  // namespace

// The order must match the index in unpack(): VL, then VN, then the unsigned bit. The last two
// entries stand at V4-5, which unpack() never sends here.
const FastUnpack kFastUnpack[32] = {KESTREL_FAST_ROW(32), KESTREL_FAST_ROW(16), KESTREL_FAST_ROW(8), KESTREL_FAST_ROW(16)};

#undef KESTREL_FAST_ROW

u64 unpack_words(u32 command, u32 cycle) {
    const u64 num = num_of(command);
    const Cycle c = cycle_of(cycle);
    // When CL is below WL, only the first CL writes of each cycle read data. With CL 1, WL 4 and
    // NUM 6 that is 1 + 1 = 2 elements. The total is then rounded up to whole words.
    const u64 elements = c.cl >= c.wl ? num : (num / c.wl) * c.cl + std::min<u64>(num % c.wl, c.cl);
    return (element_bits(command) * elements + 31) / 32;
}

bool unpack_fast_applies(u32 command, const UnpackRegs &regs) {
    const Cycle c = cycle_of(regs.cycle);
    return !masked_of(command) && !v45(command) && regs.mode == 0 && c.cl >= c.wl;
}

// Handles every combination. `c` is the write's position in its cycle, while `next` advances only
// on writes that read data.
void unpack_general(u32 command, u32 start, UnpackRegs &regs, const u32 *data, u8 *mem, u32 qmask) {
    const Cycle cy = cycle_of(regs.cycle);
    const u32 num = num_of(command);
    const bool masked = masked_of(command);
    u32 address = start;
    u32 c = 0;
    u64 next = 0;  // the next element to read
    for (u32 n = 0; n < num; ++n) {
        const bool fill = cy.cl < cy.wl && c >= cy.cl;
        u32 lanes[4] = {};
        if (!fill) element(command, data, next++, lanes);
        // Mask rows and COL go by position in the cycle, and positions from 3 on share the last
        // one.
        const u32 r = std::min<u32>(c, 3);
        u8 *q = mem + 16ull * (address & qmask);
        for (u32 j = 0; j < 4; ++j) {
            u32 selector = masked ? (regs.mask >> (8 * r + 2 * j)) & 3 : 0;
            // A fill write has no data, so lanes that would take data take ROW instead. ROW itself
            // stays unchanged, whatever the mode.
            if (fill && selector == 0) selector = 1;
            u32 value;
            switch (selector) {
                case 0:
                    switch (regs.mode) {
                        case 1: value = lanes[j] + regs.row[j]; break;
                        case 2: value = regs.row[j] = regs.row[j] + lanes[j]; break;
                        case 3: value = regs.row[j] = lanes[j]; break;
                        default: value = lanes[j]; break;
                    }
                    break;
                case 1: value = regs.row[j]; break;
                case 2: value = regs.col[r]; break;
                default: continue;  // the lane keeps what memory holds
            }
            std::memcpy(q + 4 * j, &value, 4);
        }
        if (++c == cy.wl) {
            c = 0;
            // With CL 4 and WL 2 the last write of a cycle advances by 3, giving quadwords 0, 1,
            // 4, 5. When filling, the addresses stay consecutive.
            address += cy.cl >= cy.wl ? 1 + cy.cl - cy.wl : 1;
        } else {
            address += 1;
        }
    }
}

void unpack(u32 command, u32 start, UnpackRegs &regs, const u32 *data, u8 *mem, u32 qmask) {
    if (!unpack_fast_applies(command, regs)) {
        unpack_general(command, start, regs, data, mem, qmask);
        return;
    }
    const Cycle c = cycle_of(regs.cycle);
    const u32 index = ((vl_of(command) * 4 + vn_of(command)) * 2) + (usn_of(command) ? 1 : 0);
    // The subtraction cannot go below zero, because unpack_fast_applies() has required CL to be at
    // least WL.
    kFastUnpack[index](mem, qmask, start, c.wl, c.cl - c.wl, data, num_of(command));
}

}  // namespace ps2::vif
