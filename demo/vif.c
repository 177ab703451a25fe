/* The demo's VIF part. VIF0 unpacks two blocks into VU0 data memory (a V4-32 block, and a V3-16
   block written with a skipping write cycle in STMOD 1, added to the ROW registers), which are read
   back through the memory map and compared with constants. Each field, a VIF1 chain draws part of
   the picture through DIRECT: it masks path 3, stops on a NOP with the interrupt bit (the VIF1
   interrupt handler checks STAT and cancels the stall with FBRST STC), draws a sprite, opens a HUD
   part with MARK 0x8001 (left anchor) for a sprite that comes out at three quarters of its width,
   closes it and unmasks path 3. A path 3 sprite sent while the chain stands is held until then and
   drawn over the DIRECT one. */
#include <stdint.h>

#include "demo.h"
#include "kernel.h"

#define INTC_VIF1 5

#define VIF1_STAT 0x10003C00u
#define VIF1_FBRST 0x10003C10u
#define STAT_STALLED 0x2u
#define STAT_VIS 0x400u
#define STAT_INT 0x800u
#define FBRST_STC 0x8u

#define D0_CHCR 0x10008000u
#define D1_CHCR 0x10009000u
#define D2_CHCR 0x1000A000u
#define D_QWC 0x20u
#define D_TADR 0x30u
#define CHCR_CHAIN_FROM_MEMORY 0x105u
#define CHCR_STR 0x100u
#define DMA_END 7u

#define VU0_MEMORY 0x11004000u

/* VIF commands. */
#define VIF_NOP 0x00000000u
#define VIF_STCYCL(cl, wl) (0x01000000u | (wl) << 8 | (cl))
#define VIF_STMOD(m) (0x05000000u | (m))
#define VIF_MSKPATH3(on) (0x06000000u | ((on) ? 0x8000u : 0u))
#define VIF_MARK(v) (0x07000000u | (v))
#define VIF_STROW 0x30000000u
#define VIF_DIRECT(q) (0x50000000u | (q))
#define VIF_IRQ 0x80000000u
/* UNPACK: VN and VL, NUM, address. */
#define VIF_UNPACK(vn, vl, num, addr) (0x60000000u | (vn) << 26 | (vl) << 24 | (num) << 16 | (addr))

/* GS registers and drawing, as in graphics.c. */
#define GS_XYOFFSET_1 0x18u
#define PRIM_SPRITE 6u
#define ORIGIN 1024u
#define FLG_PACKED 0u
#define AD 0xEu

static volatile uint32_t *reg32(uint32_t address) { return (volatile uint32_t *)address; }

/* Words of a DMA chain of one END tag, built quadword by quadword. */
struct Chain {
    uint32_t *words;
    int used;
};

static void word(struct Chain *c, uint32_t w) { c->words[c->used++] = w; }

static void quad(struct Chain *c, uint64_t lo, uint64_t hi) {
    word(c, (uint32_t)lo);
    word(c, (uint32_t)(lo >> 32));
    word(c, (uint32_t)hi);
    word(c, (uint32_t)(hi >> 32));
}

/* Fills the last quadword with NOPs and writes the END tag in front. */
static void chain_end(struct Chain *c) {
    while (c->used % 4 != 0) word(c, VIF_NOP);
    c->words[-4] = (uint32_t)(c->used / 4) | DMA_END << 28;
    c->words[-3] = 0;
    c->words[-2] = 0;
    c->words[-1] = 0;
}

static void gif_tag(struct Chain *c, uint32_t nloop, int eop, uint32_t prim, uint32_t nreg, uint64_t regs) {
    quad(c, (uint64_t)nloop | (uint64_t)(eop != 0) << 15 | (uint64_t)(prim != 0) << 46 | (uint64_t)prim << 47 |
                (uint64_t)FLG_PACKED << 58 | (uint64_t)(nreg & 0xF) << 60,
         regs);
}

/* A flat sprite: 4 quadwords. */
static void sprite(struct Chain *c, uint32_t rgb, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t z) {
    gif_tag(c, 1, 1, PRIM_SPRITE, 3, 0x551);
    quad(c, (uint64_t)(rgb & 0xFF) | (uint64_t)((rgb >> 8) & 0xFF) << 32, (uint64_t)((rgb >> 16) & 0xFF) | 0x80ull << 32);
    quad(c, (uint64_t)((ORIGIN + x0) << 4) | (uint64_t)((ORIGIN + y0) << 4) << 32, z);
    quad(c, (uint64_t)((ORIGIN + x1) << 4) | (uint64_t)((ORIGIN + y1) << 4) << 32, z);
}

static void start(uint32_t chcr, const uint32_t *tag) {
    __asm__ volatile("" ::: "memory");
    *reg32(chcr + D_QWC) = 0;
    *reg32(chcr + D_TADR) = (uint32_t)tag;
    *reg32(chcr) = CHCR_CHAIN_FROM_MEMORY;
}

/* ---- VIF0 unpacks ---- */

static uint32_t g_vif0[4 * 8] __attribute__((aligned(16)));

static const uint32_t kRow[4] = {0x100, 0x200, 0x300, 0x400};

void vif_unpacks(void) {
    struct Chain c = {g_vif0 + 4, 0};
    /* A V4-32 block of two quadwords at 0x10. */
    word(&c, VIF_STCYCL(4, 4));
    word(&c, VIF_UNPACK(3u, 0u, 2u, 0x10u));
    for (uint32_t i = 0; i < 8; ++i) word(&c, 0x11110000u + i);
    /* ROW, STMOD 1 and a cycle that writes one quadword and skips one: a V3-16 block of two
       elements at 0x20 and 0x22, each lane the signed halfword plus its ROW register. */
    word(&c, VIF_STROW);
    for (int i = 0; i < 4; ++i) word(&c, kRow[i]);
    word(&c, VIF_STMOD(1));
    word(&c, VIF_STCYCL(2, 1));
    word(&c, VIF_UNPACK(2u, 1u, 2u, 0x20u));
    word(&c, 0x00020001u);  /* 1, 2 */
    word(&c, 0x0004FFFDu);  /* -3, 4 */
    word(&c, 0x00068005u);  /* -32763, 6 */
    word(&c, VIF_STMOD(0));
    chain_end(&c);
    start(D0_CHCR, g_vif0);
    check(CHECK_VIF0_DMA, (*reg32(D0_CHCR) & CHCR_STR) == 0);
}

void vif_unpack_checks(void) {
    static const uint32_t expected[4][5] = {
        /* quadword, x, y, z, w */
        {0x10, 0x11110000u, 0x11110001u, 0x11110002u, 0x11110003u},
        {0x11, 0x11110004u, 0x11110005u, 0x11110006u, 0x11110007u},
        {0x20, 0x101u, 0x202u, 0x2FDu, 0x400u},
        {0x22, 0x104u, 0xFFFF8205u, 0x306u, 0x400u},
    };
    for (int k = 0; k < 4; ++k) {
        const volatile uint32_t *q = (const volatile uint32_t *)(VU0_MEMORY + 16u * expected[k][0]);
        for (int j = 0; j < 4; ++j) {
            if (k < 2)
                check_word(CHECK_VIF0_V4, q[j], expected[k][1 + j]);
            else
                check_word(CHECK_VIF0_V3, q[j], expected[k][1 + j]);
        }
    }
    /* The skipped quadword stays as it was. */
    const volatile uint32_t *skipped = (const volatile uint32_t *)(VU0_MEMORY + 16u * 0x21u);
    check(CHECK_VIF0_V3, skipped[0] == 0 && skipped[3] == 0);
}

/* ---- VIF1 DIRECT, PATH3 masking and the HUD part ---- */

static uint32_t g_vif1[4 * 16] __attribute__((aligned(16)));
static uint32_t g_path3[4 * 6] __attribute__((aligned(16)));
static volatile int g_stalls;
static volatile int g_bad_stalls;

static int on_vif1(int cause, void *argument) {
    (void)argument;
    const uint32_t stat = *reg32(VIF1_STAT);
    if (cause != INTC_VIF1 || (stat & (STAT_VIS | STAT_INT)) != (STAT_VIS | STAT_INT) || (stat & 3u) != STAT_STALLED)
        ++g_bad_stalls;
    ++g_stalls;
    *reg32(VIF1_FBRST) = FBRST_STC;
    return 0;
}

static void build_vif1(void) {
    struct Chain c = {g_vif1 + 4, 0};
    word(&c, VIF_MSKPATH3(1));
    word(&c, VIF_NOP | VIF_IRQ);
    word(&c, VIF_NOP);
    word(&c, VIF_DIRECT(4u));
    sprite(&c, 0x2080F0, 126, 100, 156, 118, 4);
    word(&c, VIF_MARK(0x8001u));
    word(&c, VIF_NOP);
    word(&c, VIF_NOP);
    word(&c, VIF_DIRECT(6u));
    /* The HUD packet names the offset it draws with, so that the squeeze knows the left edge. */
    gif_tag(&c, 1, 0, 0, 1, AD);
    quad(&c, (uint64_t)(ORIGIN << 4) | (uint64_t)(ORIGIN << 4) << 32, GS_XYOFFSET_1);
    /* 32 pixels wide from x 84: drawn from 63 to 87. */
    sprite(&c, 0xF0F060, 84, 104, 116, 116, 4);
    word(&c, VIF_MARK(0u));
    word(&c, VIF_MSKPATH3(0));
    chain_end(&c);

    struct Chain p = {g_path3 + 4, 0};
    sprite(&p, 0x4020E0, 136, 104, 146, 114, 5);
    chain_end(&p);
}

void vif_start(void) {
    const int handler = AddIntcHandler(INTC_VIF1, on_vif1, 0, 0);
    check(CHECK_VIF1_HANDLER, handler > 0);
    build_vif1();
}

void vif_draw(void) {
    const int before = g_stalls;
    /* The chain stops at its interrupt bit; the path 3 sprite sent meanwhile is held. */
    DisableIntc(INTC_VIF1);
    start(D1_CHCR, g_vif1);
    check(CHECK_VIF1_STALL, (*reg32(D1_CHCR) & CHCR_STR) != 0 && (*reg32(VIF1_STAT) & 3u) == STAT_STALLED);
    start(D2_CHCR, g_path3);
    EnableIntc(INTC_VIF1);
    for (int i = 0; i < 100000 && g_stalls == before; ++i) __asm__ volatile("");
    check(CHECK_VIF1_HANDLER, g_stalls == before + 1 && g_bad_stalls == 0);
    check(CHECK_VIF1_DONE, (*reg32(D1_CHCR) & CHCR_STR) == 0 && (*reg32(VIF1_STAT) & 3u) == 0);
}
