// The demo's microprograms, written with the micro-code encoder: read by the build-time generator
// (demo/vu_code_gen.cpp) and by the tests that run them. Entries and data layout: vu_programs.h.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/vu_encode.hpp"
#include "vu_programs.h"

namespace demo_vu {

using namespace vu_encode;

using namespace vu_encode;

struct Pair {
    u32 lo, hi;
};
using Program = std::vector<Pair>;

inline u32 float_bits(float f) {
    u32 w;
    std::memcpy(&w, &f, 4);
    return w;
}

// Branch offsets count pairs from the pair after the branch.
inline int back_to(std::size_t target, std::size_t branch) {
    return static_cast<int>(target) - static_cast<int>(branch) - 1;
}

// VU1, at DEMO_VU1_DRAW_ENTRY: transforms ITOP vertices from TOP by the matrix there, divides by w,
// converts to 12.4 fixed point and kicks a GIF packet of the tag and colour/position pairs.
// vi1 input, vi2 vertices left, vi3 output pointer, vi4 vertex pointer, vi5 packet start.
inline Program draw_program() {
    Program p = {
        {xtop(1), kUpperNop},
        {xitop(2), kUpperNop},
        {lq(kXyzw, 1, 1, 0), kUpperNop},
        {lq(kXyzw, 2, 1, 1), kUpperNop},
        {lq(kXyzw, 3, 1, 2), kUpperNop},
        {lq(kXyzw, 4, 1, 3), kUpperNop},
        {lq(kXyzw, 5, 1, 4), kUpperNop},
        {iaddiu(3, 1, DEMO_VU1_DRAW_OUT), kUpperNop},
        {iaddiu(5, 1, DEMO_VU1_DRAW_OUT), kUpperNop},
        {iaddiu(4, 1, 5), kUpperNop},
        {sqi(kXyzw, 5, 3), kUpperNop},
    };
    const std::size_t loop = p.size();
    p.insert(p.end(), {
                          {lqi(kXyzw, 7, 4), kUpperNop},
                          {lqi(kXyzw, 8, 4), kUpperNop},
                          {kLowerNop, mulabc(kXyzw, 1, 8, 0)},
                          {kLowerNop, maddabc(kXyzw, 2, 8, 1)},
                          {kLowerNop, maddabc(kXyzw, 3, 8, 2)},
                          {kLowerNop, maddbc(kXyzw, 9, 4, 8, 3)},
                          {div(0, 3, 9, 3), kUpperNop},
                          {kWaitq, kUpperNop},
                          {kLowerNop, mulq(kXyzw, 9, 9)},
                          {kLowerNop, ftoi(1, kXyzw, 10, 9)},
                          // The counter changes two pairs before the branch reads it.
                          {iaddi(2, 2, 31), kUpperNop},
                          {sqi(kXyzw, 7, 3), kUpperNop},
                          {sqi(kXyzw, 10, 3), kUpperNop},
                      });
    p.push_back({ibne(2, 0, back_to(loop, p.size())), kUpperNop});
    p.insert(p.end(), {
                          {kLowerNop, kUpperNop},
                          {xgkick(5), kUpperNop},
                          {kLowerNop, end(kUpperNop)},
                          {kLowerNop, kUpperNop},
                      });
    return p;
}

// VU1, at DEMO_VU1_FILL_ENTRY: fills DEMO_VU1_FILL_COUNT pairs of quadwords from DEMO_VU1_FILL_AT
// (see demo/vu_programs.h). vi1 pointer, vi2 counter, vf1 the doubling vector, vf2 the counter.
inline Program fill_program() {
    Program p = {
        {float_bits(2.0f), imm(kUpperNop)},
        {iaddiu(1, 0, DEMO_VU1_FILL_AT), addi(kXyzw, 1, 0)},
        {iaddiu(2, 0, DEMO_VU1_FILL_COUNT), kUpperNop},
    };
    const std::size_t loop = p.size();
    p.insert(p.end(), {
                          {mfir(kXyzw, 2, 2), add(kXyzw, 1, 1, 1)},
                          {iaddi(2, 2, 31), kUpperNop},
                          {sqi(kXyzw, 2, 1), kUpperNop},
                          {sqi(kXyzw, 1, 1), kUpperNop},
                      });
    p.push_back({ibne(2, 0, back_to(loop, p.size())), kUpperNop});
    p.insert(p.end(), {
                          {kLowerNop, kUpperNop},
                          {kLowerNop, end(kUpperNop)},
                          {kLowerNop, kUpperNop},
                      });
    return p;
}

// VU0, at DEMO_VU0_CALL_ENTRY, started by VCALLMS. In: vf1 (a vector), vf5 (a point), vf6 (w the
// clip bound). Out: vf2 = 3 vf1 (added up in a loop), Q = vf2.w / vf1.z, vf3 = Q vf1, vf4 = P in
// every lane with P = the sum of vf2's lanes (ESUM, read with MFP), vi1 = clip flags of CLIPw of vf5
// against vf6.w, ANDed with 0x3F (FCAND: 1 when any bit is set).
inline Program vu0_program() {
    Program p = {
        {iaddiu(1, 0, 3), sub(kXyzw, 2, 2, 2)},
    };
    const std::size_t loop = p.size();
    p.insert(p.end(), {
                          {iaddi(1, 1, 31), add(kXyzw, 2, 2, 1)},
                          {kLowerNop, kUpperNop},
                      });
    p.push_back({ibne(1, 0, back_to(loop, p.size())), kUpperNop});
    p.insert(p.end(), {
                          {kLowerNop, kUpperNop},
                          {div(2, 3, 1, 2), kUpperNop},
                          {efu_op(0x76, 2, 0), kUpperNop},
                          {kWaitq, kUpperNop},
                          {kWaitp, mulq(kXyzw, 3, 1)},
                          {mfp(kXyzw, 4), clip_op(5, 6)},
                          // The clip flags reach FCAND four pairs later.
                          {kLowerNop, kUpperNop},
                          {kLowerNop, kUpperNop},
                          {kLowerNop, kUpperNop},
                          {kLowerNop, kUpperNop},
                          {fcand(0x3F), kUpperNop},
                          {kLowerNop, end(kUpperNop)},
                          {kLowerNop, kUpperNop},
                      });
    return p;
}

// Writes a program's pairs into a micro-memory image from byte address entry.
inline void place(std::uint8_t *image, u32 entry, const Program &p) {
    for (std::size_t k = 0; k < p.size(); ++k) put(image, entry + static_cast<u32>(8 * k), p[k].lo, p[k].hi);
}

}  // namespace demo_vu
