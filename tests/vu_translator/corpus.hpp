// The differential corpus: VU0 and VU1 microprograms, hand-written and seeded random, whose images
// the build translates ahead of time and compiles into vu_diff_test, which runs each compiled and
// interpreted from the same registers and data. The list is a pure function of this code, so the
// build step (vu_corpus) and the test see the same programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ps2/vu_ops.hpp"

namespace vu_corpus {

using u32 = std::uint32_t;

// What a row checks beyond "compiled and interpreted agree".
enum class Check {
    kAgree,        // compared whole
    kMaxZeros,     // MAX and MINI of opposite zeros: compiled keeps the first operand
    kEmptyDest,    // an upper instruction without lanes: the interpreter clears MAC and status bits 0-3
    kUnreadFlags,  // flag updates nothing reads are left out of the compiled program
    kNoReaders,    // no flag reader in the program, one elsewhere in micro memory
    kEndless,      // loops forever: the pair limit and the halt, not compared
};

struct Case {
    std::string name;
    int unit = 1;
    u32 entry = 0;
    std::vector<std::uint8_t> code;  // the unit's whole micro memory
    std::uint64_t key = 0;
    u32 seed = 0;  // registers and data
    Check check = Check::kAgree;
};

// Every program, in a fixed order, without two of one (unit, key).
std::vector<Case> corpus();

// The registers and data memory a case starts from: nonzero floats in vf1-vf31, ACC, Q, I and the
// data rows, small values in vi1-vi4, a GIF packet at quadword 900 (VU1).
void seed(ps2::Vu0Regs &r, std::uint8_t *mem, u32 quadwords, u32 seed);

// The image file name the vector units record a program under.
std::string image_name(const Case &c);

}  // namespace vu_corpus
