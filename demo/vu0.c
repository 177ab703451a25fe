/* VU0 in macro mode, as a game's vector maths uses it from the EE: a matrix transform and its
   perspective divide, fixed-point conversions, clipping, the MAC and status flags, a cross product,
   the random unit, VU0 data memory through VLQI and VSQI, and the moves between the EE's and
   VU0's registers.

   Each kernel is one asm statement that loads what it needs, computes, and stores its results, so
   that nothing depends on what VU0 holds between statements (the compiler knows nothing of VU0's
   registers). The inputs are chosen so that the results are exact and can be worked out by hand,
   except the one quotient that shows the console's truncation: 1 / 3 is 0x3EAAAAAA on VU0, where
   IEEE rounding gives 0x3EAAAAAB. */
#include "demo.h"
#include "expected.h"

#define QUAD __attribute__((aligned(16)))

/* VU0 data memory as the EE sees it. Quadwords 0x40 and up are the demo's; VIF0's unpacks use
   lower ones. */
#define VU0_DATA 0x11004000u
#define VU0_QUADWORD 0x40u

static int same(const uint32_t *got, const uint32_t *want, int count) {
    for (int k = 0; k < count; ++k)
        if (got[k] != want[k]) return 0;
    return 1;
}

/* The matrix by columns (column k is what input lane k contributes); its last row copies z into w,
   as a projection does. */
static float vu0_matrix[16] QUAD = {
    1.0f, 2.0f, 0.0f, 0.0f,    /* x */
    0.0f, 1.0f, 3.0f, 0.0f,    /* y */
    2.0f, 0.0f, 1.0f, 1.0f,    /* z */
    10.0f, 20.0f, 30.0f, 0.0f, /* w */
};
static float vu0_points[8] QUAD = {1.0f, 2.0f, 4.0f, 1.0f, -2.0f, 0.5f, 2.0f, 1.0f};

/* M v through the accumulator (VMULAx, VMADDAy, VMADDAz, VMADDw), then the perspective divide:
   Q = 1 / w (VDIV of vf0.w, which is always 1.0), VWAITQ, and VMULq. */
static void transform(const float *point, uint32_t *out, uint32_t *projected) {
    __asm__ volatile(
        "lqc2           $vf1, 0(%0)\n\t"
        "lqc2           $vf2, 16(%0)\n\t"
        "lqc2           $vf3, 32(%0)\n\t"
        "lqc2           $vf4, 48(%0)\n\t"
        "lqc2           $vf5, 0(%1)\n\t"
        "vmulax.xyzw    $ACC, $vf1, $vf5\n\t"
        "vmadday.xyzw   $ACC, $vf2, $vf5\n\t"
        "vmaddaz.xyzw   $ACC, $vf3, $vf5\n\t"
        "vmaddw.xyzw    $vf6, $vf4, $vf5\n\t"
        "sqc2           $vf6, 0(%2)\n\t"
        "vdiv           $Q, $vf0w, $vf6w\n\t"
        "vwaitq\n\t"
        "vmulq.xyzw     $vf7, $vf6, $Q\n\t"
        "sqc2           $vf7, 0(%3)"
        :
        : "r"(vu0_matrix), "r"(point), "r"(out), "r"(projected)
        : "memory");
}

static void check_transform(void) {
    static uint32_t out[8] QUAD, projected[8] QUAD;
    static const uint32_t want[8] = EXPECT_VU0_MATRIX;
    static const uint32_t want_projected[8] = EXPECT_VU0_PERSPECTIVE;
    transform(vu0_points, out, projected);
    transform(vu0_points + 4, out + 4, projected + 4);
    check(CHECK_VU0_MATRIX, same(out, want, 8));
    check(CHECK_VU0_PERSPECTIVE, same(projected, want_projected, 8));
}

/* Q = 1 / 3 read through CFC2, and 3 Q, which is exact. */
static float vu0_thirds[4] QUAD = {1.0f, 3.0f, 0.0f, 0.0f};

static void check_truncation(void) {
    static uint32_t product[4] QUAD;
    uint32_t q;
    __asm__ volatile(
        "lqc2           $vf1, 0(%1)\n\t"
        "vdiv           $Q, $vf1x, $vf1y\n\t"
        "vwaitq\n\t"
        "cfc2           %0, $vi22\n\t"
        "vmulq.xyzw     $vf2, $vf1, $Q\n\t"
        "sqc2           $vf2, 0(%2)"
        : "=r"(q)
        : "r"(vu0_thirds), "r"(product)
        : "memory");
    const uint32_t got[2] = {q, product[1]};
    static const uint32_t want[2] = EXPECT_VU0_TRUNCATION;
    check(CHECK_VU0_TRUNCATION, same(got, want, 2));
}

/* VFTOI4 of floats, VITOF0 of integers. */
static float vu0_to_fixed[4] QUAD = {1.5f, -2.25f, 100.0f, 0.0625f};
static int32_t vu0_to_float[4] QUAD = {7, -3, 0, 65536};

static void check_fixed(void) {
    static uint32_t out[8] QUAD;
    __asm__ volatile(
        "lqc2           $vf1, 0(%0)\n\t"
        "vftoi4.xyzw    $vf2, $vf1\n\t"
        "sqc2           $vf2, 0(%2)\n\t"
        "lqc2           $vf3, 0(%1)\n\t"
        "vitof0.xyzw    $vf4, $vf3\n\t"
        "sqc2           $vf4, 16(%2)"
        :
        : "r"(vu0_to_fixed), "r"(vu0_to_float), "r"(out)
        : "memory");
    static const uint32_t want[8] = EXPECT_VU0_FIXED;
    check(CHECK_VU0_FIXED, same(out, want, 8));
}

/* Two VCLIPs from a cleared clip word: the first judgement moves up six bits. */
static float vu0_clip_points[8] QUAD = {2.0f, -3.0f, 0.5f, 1.0f, -0.5f, 4.0f, -4.0f, 2.0f};

static void check_clip(void) {
    uint32_t clip;
    __asm__ volatile(
        "ctc2           $zero, $vi18\n\t"
        "lqc2           $vf1, 0(%1)\n\t"
        "vclipw.xyz     $vf1, $vf1w\n\t"
        "lqc2           $vf2, 16(%1)\n\t"
        "vclipw.xyz     $vf2, $vf2w\n\t"
        "cfc2           %0, $vi18"
        : "=r"(clip)
        : "r"(vu0_clip_points)
        : "memory");
    check_word(CHECK_VU0_CLIP, clip, EXPECT_VU0_CLIP);
}

/* MAC and status after a subtraction with zero and negative lanes, then after an addition with
   neither: the current flags follow the last result, the sticky ones stay. */
static float vu0_flag_inputs[8] QUAD = {1.0f, 2.0f, -3.0f, 4.0f, 1.0f, 5.0f, 0.0f, 4.0f};

static void check_flags(void) {
    uint32_t got[4];
    __asm__ volatile(
        "ctc2           $zero, $vi16\n\t"
        "lqc2           $vf1, 0(%4)\n\t"
        "lqc2           $vf2, 16(%4)\n\t"
        "vsub.xyzw      $vf3, $vf1, $vf2\n\t"
        "cfc2           %0, $vi17\n\t"
        "cfc2           %1, $vi16\n\t"
        "vaddw.xyzw     $vf4, $vf0, $vf0\n\t"
        "cfc2           %2, $vi17\n\t"
        "cfc2           %3, $vi16"
        : "=&r"(got[0]), "=&r"(got[1]), "=&r"(got[2]), "=&r"(got[3])
        : "r"(vu0_flag_inputs)
        : "memory");
    static const uint32_t want[4] = EXPECT_VU0_FLAGS;
    check(CHECK_VU0_FLAGS, same(got, want, 4));
}

/* VMR32 rotates the lanes by one: x from y, ..., w from x. */
static float vu0_lanes[4] QUAD = {1.0f, 2.0f, 3.0f, 4.0f};

static void check_rotate(void) {
    static uint32_t out[4] QUAD;
    __asm__ volatile(
        "lqc2           $vf1, 0(%0)\n\t"
        "vmr32.xyzw     $vf2, $vf1\n\t"
        "sqc2           $vf2, 0(%1)"
        :
        : "r"(vu0_lanes), "r"(out)
        : "memory");
    static const uint32_t want[4] = EXPECT_VU0_ROTATE;
    check(CHECK_VU0_ROTATE, same(out, want, 4));
}

/* a x b with VOPMULA and VOPMSUB (the second with the operands swapped); w is left alone, here
   the 1.0 that VMOVE copied from vf0. */
static float vu0_cross_inputs[8] QUAD = {1.0f, 2.0f, 3.0f, 7.0f, 4.0f, 5.0f, 6.0f, 9.0f};

static void check_cross(void) {
    static uint32_t out[4] QUAD;
    __asm__ volatile(
        "lqc2           $vf1, 0(%0)\n\t"
        "lqc2           $vf2, 16(%0)\n\t"
        "vmove.xyzw     $vf3, $vf0\n\t"
        "vopmula.xyz    $ACC, $vf1, $vf2\n\t"
        "vopmsub.xyz    $vf3, $vf2, $vf1\n\t"
        "sqc2           $vf3, 0(%1)"
        :
        : "r"(vu0_cross_inputs), "r"(out)
        : "memory");
    static const uint32_t want[4] = EXPECT_VU0_CROSS;
    check(CHECK_VU0_CROSS, same(out, want, 4));
}

/* VRINIT from a lane (23 bits kept), one VRNEXT into every lane, VRGET into w alone, and R read
   back through CFC2. */
static uint32_t vu0_seed[4] QUAD = {0xFFC00001u, 0, 0, 0};

static void check_random(void) {
    static uint32_t out[9] QUAD;
    uint32_t r;
    __asm__ volatile(
        "lqc2           $vf1, 0(%1)\n\t"
        "vrinit         $R, $vf1x\n\t"
        "vrnext.xyzw    $vf2, $R\n\t"
        "vmove.xyzw     $vf3, $vf1\n\t"
        "vrget.w        $vf3, $R\n\t"
        "sqc2           $vf2, 0(%2)\n\t"
        "sqc2           $vf3, 16(%2)\n\t"
        "cfc2           %0, $vi20"
        : "=r"(r)
        : "r"(vu0_seed), "r"(out)
        : "memory");
    out[8] = r;
    static const uint32_t want[9] = EXPECT_VU0_RANDOM;
    check(CHECK_VU0_RANDOM, same(out, want, 9));
}

/* Two quadwords stored with VSQI and loaded back with VLQI from VU0_QUADWORD on: each uses vi1
   before its increment, so vi1 ends two further on. The EE sees the stores in VU0 data memory. */
static float vu0_stored[8] QUAD = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};

static void check_data_memory(void) {
    static uint32_t loaded[8] QUAD;
    uint32_t vi1;
    __asm__ volatile(
        "ctc2           %1, $vi1\n\t"
        "lqc2           $vf1, 0(%2)\n\t"
        "lqc2           $vf2, 16(%2)\n\t"
        "vsqi.xyzw      $vf1, ($vi1++)\n\t"
        "vsqi.xyzw      $vf2, ($vi1++)\n\t"
        "viaddi         $vi1, $vi1, -2\n\t"
        "vlqi.xyzw      $vf3, ($vi1++)\n\t"
        "vlqi.xyzw      $vf4, ($vi1++)\n\t"
        "sqc2           $vf3, 0(%3)\n\t"
        "sqc2           $vf4, 16(%3)\n\t"
        "cfc2           %0, $vi1"
        : "=r"(vi1)
        : "r"(VU0_QUADWORD), "r"(vu0_stored), "r"(loaded)
        : "memory");
    const uint32_t *stored = (const uint32_t *)vu0_stored;
    const volatile uint32_t *memory = (const volatile uint32_t *)(VU0_DATA + 16u * VU0_QUADWORD);
    int ok = vi1 == VU0_QUADWORD + 2 && same(loaded, stored, 8);
    for (int k = 0; k < 8; ++k) ok = ok && memory[k] == stored[k];
    check(CHECK_VU0_DATA_MEMORY, ok);
}

/* A quadword through vf5 and back with QMTC2 and QMFC2 (128 bits each way); QMTC2 to vf0 changes
   nothing, so it reads back as (0, 0, 0, 1.0). */
static uint32_t vu0_moved[4] QUAD = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};

static void check_transfers(void) {
    static uint32_t out[8] QUAD;
    __asm__ volatile(
        "lq             $8, 0(%0)\n\t"
        "qmtc2          $8, $vf5\n\t"
        "qmfc2          $9, $vf5\n\t"
        "sq             $9, 0(%1)\n\t"
        "qmtc2.i        $8, $vf0\n\t"
        "qmfc2.i        $10, $vf0\n\t"
        "sq             $10, 16(%1)"
        :
        : "r"(vu0_moved), "r"(out)
        : "$8", "$9", "$10", "memory");
    static const uint32_t want[8] = EXPECT_VU0_TRANSFERS;
    check(CHECK_VU0_TRANSFERS, same(out, want, 8));
}

void run_vu0_checks(void) {
    check_transform();
    check_truncation();
    check_fixed();
    check_clip();
    check_flags();
    check_rotate();
    check_cross();
    check_random();
    check_data_memory();
    check_transfers();
}
