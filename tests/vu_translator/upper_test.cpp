// Upper instructions: the exact texts of each form, the encodings without an operation, and the
// operand names.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/vu_encode.hpp"
#include "vu_translator/instructions.hpp"
#include "vu_translator/rows.hpp"

namespace {

using namespace ps2::tarnwick;
using vu_rows::u32;

// Each row supplies its own unit and flag setting, so one table can mix forms. The comparison runs
// on the described text, not the structs, so a failure prints the fields line by line beside the
// row's name.
void check(const std::vector<vu_rows::UpperRow> &rows) {
    for (const vu_rows::UpperRow &row : rows) {
        const Upper got = upper(row.hi, row.emit_flags, row.vu0);
        EXPECT_EQ(vu_rows::describe(got), vu_rows::describe(row.want)) << row.name;
    }
}

TEST(VuTransUpper, VectorArithmeticForm) { check(vu_rows::vector_arithmetic_rows()); }
TEST(VuTransUpper, VectorValueForm) { check(vu_rows::vector_value_rows()); }
TEST(VuTransUpper, PerLaneForm) { check(vu_rows::per_lane_rows()); }
TEST(VuTransUpper, ClipAndEncodingsWithoutAnOperation) { check(vu_rows::special_upper_rows()); }

// The reference is a default Upper: no text, no commit, dest_reg -1 and no shadow reads. Flags are
// requested throughout, so an encoding without an operation must stay empty even then.
TEST(VuTransUpper, EveryEncodingWithoutAnOperationIsEmpty) {
    const std::string empty = vu_rows::describe(Upper{});
    for (const bool vu0 : {false, true}) {
        for (u32 f = 0x30; f < 0x3C; ++f)
            EXPECT_EQ(vu_rows::describe(upper(vu_encode::upper(f, 15, 1, 2, 3), true, vu0)), empty) << f;
        for (u32 x = 0x2F; x < 0x80; ++x)
            EXPECT_EQ(vu_rows::describe(upper(vu_encode::upper_special(x, 15, 2, 3), true, vu0)), empty) << x;
        // 0x2B lies below the range of the loop above, so it needs a check of its own.
        EXPECT_EQ(vu_rows::describe(upper(vu_encode::upper_special(0x2B, 15, 2, 3), true, vu0)), empty);
    }
}

// kAcc is 32, one past the last vf number, and must map to its own names. For vf0 the lanes print
// as constants: x, y and z are 0 and w is the bit pattern of 1.0.
TEST(VuTransUpper, OperandNames) {
    EXPECT_EQ(shadow(5), "n5");
    EXPECT_EQ(shadow(kAcc), "nacc");
    EXPECT_EQ(raw(31), "r.vf[31]");
    EXPECT_EQ(raw(kAcc), "r.acc");
    EXPECT_EQ(vf(7, 2), "r.vf[7].w[2]");
    EXPECT_EQ(vf(0, 0), "0u");
    EXPECT_EQ(vf(0, 2), "0u");
    EXPECT_EQ(vf(0, 3), "0x3F800000u");
    EXPECT_EQ(vreg(9), "vload(r.vf[9])");
    EXPECT_EQ(vreg(0), "v4u{0u, 0u, 0u, 0x3F800000u}");
}

}  // namespace
