// A VU1 transform loop exact in both value models, shared by the interpreter tests and the VU
// benchmark. Data: vi1 the input row, vi2 the output row, vi3 the vertex count; the matrix rows at
// quadwords base .. base + 3. Per vertex: ACC = rows 0-2 by x, y, z, vf2 = ACC + row 3 by w,
// Q = 1 / w, vf4 = FTOI4 of vf2 x Q, vf5 = MAX(vf3, vf2); both are stored (vi2 += 2).
// Four set-up pairs, 13 per vertex, the E-bit pair and its delay slot.
#pragma once

#include <utility>
#include <vector>

#include "vu_encode.hpp"

namespace vu_encode {

inline std::vector<std::pair<u32, u32>> transform_loop(u32 base) {
    return {{lq(kXyzw, 10, 0, base), kUpperNop},
            {lq(kXyzw, 11, 0, base + 1), kUpperNop},
            {lq(kXyzw, 12, 0, base + 2), kUpperNop},
            {lq(kXyzw, 13, 0, base + 3), kUpperNop},
            {lqi(kXyzw, 1, 1), kUpperNop},  // loop:
            {kLowerNop, mulabc(kXyzw, 10, 1, 0)},
            {kLowerNop, maddabc(kXyzw, 11, 1, 1)},
            {kLowerNop, maddabc(kXyzw, 12, 1, 2)},
            {kLowerNop, maddbc(kXyzw, 2, 13, 1, 3)},
            {div(0, 3, 2, 3), kUpperNop},
            {kWaitq, kUpperNop},
            {iaddi(3, 3, 0x1F), mulq(kXyzw, 3, 2)},
            {kLowerNop, ftoi(1, kXyzw, 4, 3)},
            {kLowerNop, max_op(kXyzw, 5, 3, 2)},
            {sqi(kXyzw, 4, 2), kUpperNop},
            {ibne(3, 0, -12), kUpperNop},
            {sqi(kXyzw, 5, 2), kUpperNop},  // the delay slot runs every time
            {kLowerNop, end(kUpperNop)},
            {kLowerNop, kUpperNop}};
}
inline double transform_loop_pairs(unsigned vertices) { return 4 + 13.0 * vertices + 2; }

}  // namespace vu_encode
