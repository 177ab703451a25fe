// Lower instructions: every instruction's exact text and facts, the encodings without a
// translation, and the shared text pieces.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "runtime/vu_encode.hpp"
#include "vu_translator/instructions.hpp"
#include "vu_translator/rows.hpp"

namespace {

using namespace ps2::tarnwick;
using vu_rows::u32;

TEST(VuTransLower, ExactTextOfEveryInstruction) {
    for (const vu_rows::LowerRow &row : vu_rows::lower_rows()) {
        const Lower got = lower(row.lo, row.pc, row.vu0 ? vu_rows::kVu0Mask : vu_rows::kVu1Mask, row.vu0);
        EXPECT_EQ(vu_rows::describe(got), vu_rows::describe(row.want)) << row.name;
    }
}

// The encodings without a translation, as ranges; everything else translates.
struct Range {
    u32 first, last;
};
bool in(const std::vector<Range> &ranges, u32 v) {
    for (const Range &r : ranges)
        if (v >= r.first && v <= r.last) return true;
    return false;
}

TEST(VuTransLower, UntranslatableMajorsFunctionsAndIndices) {
    const std::vector<Range> majors = {{0x02, 0x03}, {0x06, 0x07}, {0x0A, 0x0F}, {0x19, 0x19}, {0x1D, 0x1F},
                                       {0x22, 0x23}, {0x26, 0x27}, {0x2A, 0x2B}, {0x30, 0x3F}, {0x41, 0x7F}};
    const std::vector<Range> functions = {{0x00, 0x2F}, {0x33, 0x33}, {0x36, 0x3B}};
    const std::vector<Range> indices = {{0x00, 0x2F}, {0x32, 0x33}, {0x44, 0x63}, {0x65, 0x67},
                                        {0x6A, 0x6B}, {0x6D, 0x6F}, {0x77, 0x77}, {0x7F, 0x7F}};
    // Every field set, so that nothing translates only because a register or lane is 0.
    const u32 fields = 15u << 21 | 7u << 16 | 9u << 11;
    const auto check = [](u32 lo, bool untranslatable, const char *what, u32 code) {
        const Lower l = lower(lo, 0x80, 0x3FFF, false);
        EXPECT_EQ(l.ok, untranslatable ? 0 : 1) << what << " 0x" << std::hex << code;
        if (untranslatable) EXPECT_EQ(vu_rows::describe(l), vu_rows::describe(Lower{.ok = 0})) << what << code;
    };
    for (u32 m = 0; m < 0x80; ++m)
        if (m != 0x40) check(m << 25 | fields | 0x123, in(majors, m), "major", m);
    for (u32 f = 0; f < 0x3C; ++f) check(0x80000000u | fields | 5u << 6 | f, in(functions, f), "function", f);
    for (u32 x = 0; x < 0x80; ++x) check(vu_encode::lower_special(x, 15, 7, 9), in(indices, x), "index", x);
}

TEST(VuTransLower, LaneMaskCopyAndStore) {
    EXPECT_EQ(lane_mask(0), "v4u{0u, 0u, 0u, 0u}");
    EXPECT_EQ(lane_mask(4), "v4u{0u, 0xFFFFFFFFu, 0u, 0u}");
    EXPECT_EQ(lane_mask(9), "v4u{0xFFFFFFFFu, 0u, 0u, 0xFFFFFFFFu}");
    EXPECT_EQ(lanes_copy(0, "r.vf[1]", "q"), "");
    EXPECT_EQ(lanes_copy(15, "r.vf[1]", "q"), "std::memcpy(&r.vf[1], q, 16); ");
    EXPECT_EQ(lanes_copy(6, "r.vf[1]", "p + 16"),
              "vstore(r.vf[1], vsel(vload(r.vf[1]), vload_ptr(p + 16), v4u{0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u})); ");
    EXPECT_EQ(lanes_store(0, "q", "r.vf[2]"), "");
    EXPECT_EQ(lanes_store(15, "q", "r.vf[2]"), "std::memcpy(q, &r.vf[2], 16); ");
    EXPECT_EQ(lanes_store(7, "q", "r.vf[2]"),
              "std::memcpy(q + 4, &r.vf[2].w[1], 4); std::memcpy(q + 8, &r.vf[2].w[2], 4); "
              "std::memcpy(q + 12, &r.vf[2].w[3], 4); ");
    EXPECT_EQ(label(0), "L_0000");
    EXPECT_EQ(label(0x3FF8), "L_3FF8");
    EXPECT_EQ(label(0xab0), "L_0AB0");
}

TEST(VuTransLower, ReplaceAllNeverSearchesWhatItInserted) {
    struct Case {
        std::string text, from, to, want;
    };
    const Case cases[] = {
        // The replacement holds the pattern: replaced once per occurrence, not again and again.
        {"r.vi[3] + r.vi[3]", "r.vi[3]", "(bi == 3 ? bk : r.vi[3])",
         "(bi == 3 ? bk : r.vi[3]) + (bi == 3 ? bk : r.vi[3])"},
        // A replacement that forms a new occurrence with the text after it is not searched again.
        {"abb", "ab", "a", "ab"},
        {"vu::interpret(1, x); vu::interpret(1, y);", "vu::interpret(", "fl.flush_q(r); vu::interpret(",
         "fl.flush_q(r); vu::interpret(1, x); fl.flush_q(r); vu::interpret(1, y);"},
        // Occurrences that overlap: left to right, each search after the last replacement.
        {"aaaa", "aa", "b", "bb"},
        {"set_vi(r, 0, 1u); ", "set_vi(r, 0, ", "drop_vi(", "drop_vi(1u); "},
        {"", "x", "y", ""},
        {"no match", "r.tpc = ", "z", "no match"},
        {"xx", "x", "", ""},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.want) << c.text << " / " << c.from;
    }
}

}  // namespace
