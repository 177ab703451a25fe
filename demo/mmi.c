/* Multimedia instructions (mmi.S) on two quadwords whose lanes differ in every position and reach
   the saturation limits; each group of results is checked against its expected digest. */
#include <stdint.h>

#include "demo.h"
#include "expected.h"

void mmi_ops(const uint32_t *in, uint32_t *out);

static const uint32_t kQuadwords[8] __attribute__((aligned(16))) = {
    0x7FFFFFF0u, 0x80000005u, 0x0001FFFFu, 0x12345678u,  // X
    0x00000020u, 0xFFFFFFF0u, 0x00020001u, 0x8765FEDCu,  // Y
};
static uint32_t g_out[64] __attribute__((aligned(16)));

/* A digest of the quadwords first .. last of the output. */
static uint32_t digest(int first, int last) {
    uint32_t d = 0;
    for (int i = 4 * first; i < 4 * (last + 1); ++i) d = d * 16777619u ^ g_out[i];
    return d;
}

void run_mmi_checks(void) {
    mmi_ops(kQuadwords, g_out);
    check_word(CHECK_MMI_ARITHMETIC, digest(0, 1), EXPECT_MMI_ARITHMETIC);
    check_word(CHECK_MMI_SATURATION, digest(2, 3), EXPECT_MMI_SATURATION);
    check_word(CHECK_MMI_PACKING, digest(4, 6), EXPECT_MMI_PACKING);
    check_word(CHECK_MMI_SHIFTS, digest(7, 8), EXPECT_MMI_SHIFTS);
    check_word(CHECK_MMI_COMPARES, digest(9, 11), EXPECT_MMI_COMPARES);
    check_word(CHECK_MMI_MULTIPLY, digest(12, 14), EXPECT_MMI_MULTIPLY);
    check_word(CHECK_MMI_QUADWORD, digest(15, 15), EXPECT_MMI_QUADWORD);
}
