/* The demo's microprograms (demo/vu_programs.h; their code is written at build time).

   VU1: one VIF1 chain uploads the draw and the fill program with MPG. Each field, another VIF1
   chain sets BASE and OFFSET and starts the draw program DEMO_VU1_CALLS times, each time after
   UNPACKing its input (a matrix, a GIF tag and six vertices: one bar of two Gouraud triangles) to
   the other half of the double buffer and setting ITOP to the vertex count; the program kicks each
   bar on path 1. Path 1 carries only the bars, which lie where nothing else of the picture is drawn
   after the frame's clear. The chain then starts the fill program, whose results the EE reads back
   through the memory map at the end, with the last two packets the draw program built.

   VU0: VIF0 uploads its program with MPG; the EE sets its inputs with macro instructions, starts it
   with VCALLMS and reads its results with QMFC2 and CFC2. */
#include <stdint.h>

#include "demo.h"
#include "vu_programs.h"

#define QUAD __attribute__((aligned(16)))

#define D0_CHCR 0x10008000u
#define D1_CHCR 0x10009000u
#define D_QWC 0x20u
#define D_TADR 0x30u
#define CHCR_CHAIN_FROM_MEMORY 0x105u
#define CHCR_STR 0x100u
#define DMA_END 7u

#define VU0_CODE 0x11000000u
#define VU1_CODE 0x11008000u
#define VU1_DATA 0x1100C000u

/* VIF commands. */
#define VIF_NOP 0x00000000u
#define VIF_STCYCL(cl, wl) (0x01000000u | (wl) << 8 | (cl))
#define VIF_OFFSET(q) (0x02000000u | (q))
#define VIF_BASE(q) (0x03000000u | (q))
#define VIF_ITOP(n) (0x04000000u | (n))
#define VIF_MSCAL(pc) (0x14000000u | (pc) / 8u)
#define VIF_MPG(pc, pairs) (0x4A000000u | (pairs) << 16 | (pc) / 8u)
/* UNPACK V4-32 at TOPS + q. */
#define VIF_UNPACK_V4_32_TOPS(q, n) (0x6C000000u | (n) << 16 | 0x8000u | (q))

/* The GS's coordinate origin, as in graphics.c, and the bars' depth. */
#define ORIGIN 1024u
#define BAR_Z DEMO_VU1_BAR_Z

/* The draw program's GIF tag: six vertices, EOP, PRIM a Gouraud triangle from the tag, PACKED
   RGBAQ and XYZ2. */
#define BAR_VERTICES ((uint32_t)DEMO_VU1_BAR_VERTICES)
#define TAG_LOW (BAR_VERTICES | 0x8000u)
#define TAG_HIGH (1u << 14 | 0xBu << 15 | 2u << 28)
#define TAG_REGS 0x51u

#define DEMO_VU1_CALLS DEMO_VU1_BAR_COUNT

static volatile uint32_t *reg32(uint32_t address) { return (volatile uint32_t *)address; }

/* Words of a DMA chain of one END tag, built word by word after the tag's quadword. */
struct Chain {
    uint32_t *words;
    int used;
};

static void word(struct Chain *c, uint32_t w) { c->words[c->used++] = w; }

static void words4(struct Chain *c, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    word(c, x);
    word(c, y);
    word(c, z);
    word(c, w);
}

static uint32_t bits(float f) {
    union {
        float f;
        uint32_t w;
    } u = {f};
    return u.w;
}

/* Whole numbers as floats (signed: the unsigned conversion needs a library the demo lacks). */
static void floats4(struct Chain *c, int x, int y, int z, int w) {
    words4(c, bits((float)x), bits((float)y), bits((float)z), bits((float)w));
}

static void send(uint32_t chcr, struct Chain *c) {
    while (c->used % 4 != 0) word(c, VIF_NOP);
    c->words[-4] = (uint32_t)(c->used / 4) | DMA_END << 28;
    c->words[-3] = c->words[-2] = c->words[-1] = 0;
    __asm__ volatile("" ::: "memory");
    *reg32(chcr + D_QWC) = 0;
    *reg32(chcr + D_TADR) = (uint32_t)(c->words - 4);
    *reg32(chcr) = CHCR_CHAIN_FROM_MEMORY;
}

static void wait_done(uint32_t chcr) {
    for (int i = 0; i < 1000000 && (*reg32(chcr) & CHCR_STR) != 0; ++i) __asm__ volatile("");
}

/* MPG: the code starts on a doubleword of the chain. */
static void mpg(struct Chain *c, uint32_t entry, const uint32_t *code, uint32_t pairs) {
    if (c->used % 2 == 0) word(c, VIF_NOP);
    word(c, VIF_MPG(entry, pairs));
    for (uint32_t k = 0; k < 2 * pairs; ++k) word(c, code[k]);
}

static int same_code(uint32_t at, const uint32_t *code, uint32_t pairs) {
    const volatile uint32_t *m = (const volatile uint32_t *)at;
    for (uint32_t k = 0; k < 2 * pairs; ++k)
        if (m[k] != code[k]) return 0;
    return 1;
}

/* ---- VU1 ---- */

static const struct DemoBar kBars[DEMO_VU1_BAR_COUNT] = DEMO_VU1_BARS;
static const uint32_t kCorners[BAR_VERTICES] = DEMO_VU1_BAR_CORNERS;

static uint32_t corner_x(const struct DemoBar *b, uint32_t corner) { return (corner & 1) ? b->width : 0; }
static uint32_t corner_y(const struct DemoBar *b, uint32_t corner) { return (corner & 2) ? b->height : 0; }

static uint32_t g_vu1_upload[4 + 4 * 48] QUAD;
static uint32_t g_vu1_field[4 + 4 * 64 * DEMO_VU1_CALLS] QUAD;
static int g_vu1_starts;

static void vu1_upload(void) {
    struct Chain c = {g_vu1_upload + 4, 0};
    mpg(&c, DEMO_VU1_DRAW_ENTRY, demo_vu1_draw_code, demo_vu1_draw_pairs);
    mpg(&c, DEMO_VU1_FILL_ENTRY, demo_vu1_fill_code, demo_vu1_fill_pairs);
    send(D1_CHCR, &c);
    wait_done(D1_CHCR);
    check(CHECK_VU1_PROGRAMS, same_code(VU1_CODE + DEMO_VU1_DRAW_ENTRY, demo_vu1_draw_code, demo_vu1_draw_pairs) &&
                                  same_code(VU1_CODE + DEMO_VU1_FILL_ENTRY, demo_vu1_fill_code, demo_vu1_fill_pairs));
}

static void bar_input(struct Chain *c, const struct DemoBar *b) {
    word(c, VIF_UNPACK_V4_32_TOPS(0u, 5u + 2u * BAR_VERTICES));
    /* The matrix by columns: x and y scaled by 2 and moved to the bar's place, w 2; the program's
       divide by w brings them back to whole pixels. */
    floats4(c, 2, 0, 0, 0);
    floats4(c, 0, 2, 0, 0);
    floats4(c, 0, 0, 2, 0);
    floats4(c, (int)(2u * (ORIGIN + b->x)), (int)(2u * (ORIGIN + b->y)), 0, 2);
    words4(c, TAG_LOW, TAG_HIGH, TAG_REGS, 0);
    for (uint32_t k = 0; k < BAR_VERTICES; ++k) {
        const uint32_t corner = kCorners[k], rgb = b->colours[corner];
        words4(c, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF, 0x80);
        floats4(c, (int)corner_x(b, corner), (int)corner_y(b, corner), (int)BAR_Z, 1);
    }
    word(c, VIF_ITOP(BAR_VERTICES));
    word(c, VIF_MSCAL(DEMO_VU1_DRAW_ENTRY));
    ++g_vu1_starts;
}

void vu_micro_field(void) {
    struct Chain c = {g_vu1_field + 4, 0};
    word(&c, VIF_BASE(DEMO_VU1_BASE));
    word(&c, VIF_OFFSET(DEMO_VU1_OFFSET));
    word(&c, VIF_STCYCL(4u, 4u));
    for (int k = 0; k < DEMO_VU1_CALLS; ++k) bar_input(&c, &kBars[k]);
    word(&c, VIF_MSCAL(DEMO_VU1_FILL_ENTRY));
    send(D1_CHCR, &c);
    wait_done(D1_CHCR);
}

/* The packet the draw program built for a bar, in VU1 data memory at quadword q. */
static int bar_packet(uint32_t q, const struct DemoBar *b) {
    const volatile uint32_t *m = (const volatile uint32_t *)(VU1_DATA + 16u * q);
    int ok = m[0] == TAG_LOW && m[1] == TAG_HIGH && m[2] == TAG_REGS;
    for (uint32_t k = 0; k < BAR_VERTICES; ++k) {
        const uint32_t corner = kCorners[k], rgb = b->colours[corner];
        const volatile uint32_t *v = m + 4 + 8 * k;
        ok = ok && v[0] == (rgb >> 16 & 0xFF) && v[1] == (rgb >> 8 & 0xFF) && v[2] == (rgb & 0xFF) && v[3] == 0x80;
        ok = ok && v[4] == (ORIGIN + b->x + corner_x(b, corner)) * 16u &&
             v[5] == (ORIGIN + b->y + corner_y(b, corner)) * 16u && v[6] == BAR_Z * 16u && v[7] == 16u;
    }
    return ok;
}

static void vu1_checks(void) {
    /* Each field's chain starts at BASE: the last bar went to the first buffer, the one before it
       to the second. */
    check(CHECK_VU1_DRAWS,
          g_vu1_starts >= 64 && bar_packet(DEMO_VU1_BASE + DEMO_VU1_DRAW_OUT, &kBars[DEMO_VU1_CALLS - 1]) &&
              bar_packet(DEMO_VU1_BASE + DEMO_VU1_OFFSET + DEMO_VU1_DRAW_OUT, &kBars[DEMO_VU1_CALLS - 2]));
    /* Per pass: the counter in every lane, then (2, 2, 2, 3) doubled once more. */
    const volatile uint32_t *m = (const volatile uint32_t *)(VU1_DATA + 16u * DEMO_VU1_FILL_AT);
    uint32_t scale = 0x40800000u; /* 4.0 */
    for (uint32_t k = 0; k < DEMO_VU1_FILL_COUNT; ++k, m += 8, scale += 0x00800000u) {
        const uint32_t n = DEMO_VU1_FILL_COUNT - k;
        for (int lane = 0; lane < 4; ++lane) check_word(CHECK_VU1_FILL, m[lane], n);
        for (int lane = 0; lane < 3; ++lane) check_word(CHECK_VU1_FILL, m[4 + lane], scale);
        check_word(CHECK_VU1_FILL, m[7], scale + 0x00400000u); /* 1.5 times as much */
    }
}

/* ---- VU0 ---- */

static uint32_t g_vu0_upload[4 + 4 * 24] QUAD;
/* vf1, vf5 and vf6 are made from these by doubling: (1, 2, 4, 8), (10, -1, 3, 1), (0, 0, 0, 4). */
static float g_vu0_halves[12] QUAD = {0.5f, 1.0f, 2.0f, 4.0f, 5.0f, -0.5f, 1.5f, 0.5f, 0.0f, 0.0f, 0.0f, 2.0f};

static void vu0_call(void) {
    struct Chain c = {g_vu0_upload + 4, 0};
    mpg(&c, DEMO_VU0_CALL_ENTRY, demo_vu0_call_code, demo_vu0_call_pairs);
    send(D0_CHCR, &c);
    wait_done(D0_CHCR);
    check(CHECK_VU0_PROGRAM, same_code(VU0_CODE + DEMO_VU0_CALL_ENTRY, demo_vu0_call_code, demo_vu0_call_pairs));

    static uint32_t out[8] QUAD;
    uint32_t vi1, q;
    __asm__ volatile(
        "lqc2           $vf7, 0(%2)\n\t"
        "lqc2           $vf8, 16(%2)\n\t"
        "lqc2           $vf9, 32(%2)\n\t"
        "vadd.xyzw      $vf1, $vf7, $vf7\n\t"
        "vadd.xyzw      $vf5, $vf8, $vf8\n\t"
        "vadd.xyzw      $vf6, $vf9, $vf9\n\t"
        "vcallms        0x40\n\t"
        "qmfc2.i        $8, $vf3\n\t"
        "qmfc2          $9, $vf4\n\t"
        "sq             $8, 0(%3)\n\t"
        "sq             $9, 16(%3)\n\t"
        "cfc2           %0, $vi1\n\t"
        "cfc2           %1, $vi22"
        : "=r"(vi1), "=r"(q)
        : "r"(g_vu0_halves), "r"(out)
        : "$8", "$9", "memory");
    /* vf3 = Q (1, 2, 4, 8) with Q = 24 / 4; vf4 = P in every lane, P = 3 (1 + 2 + 4 + 8). */
    static const uint32_t want[8] = {0x40C00000u, 0x41400000u, 0x41C00000u, 0x42400000u,
                                     0x42340000u, 0x42340000u, 0x42340000u, 0x42340000u};
    int ok = 1;
    for (int k = 0; k < 8; ++k) ok = ok && out[k] == want[k];
    check(CHECK_VU0_CALL, ok);
    /* x beyond +w: FCAND sets vi1; Q 6.0. */
    check_word(CHECK_VU0_CALL_FLAGS, vi1, 1u);
    check_word(CHECK_VU0_CALL_FLAGS, q, 0x40C00000u);
}

void vu_micro_start(void) {
    vu0_call();
    vu1_upload();
    vu_micro_field();
}

void vu_micro_checks(void) { vu1_checks(); }
