/* The demo's picture: NTSC output of a small 32-bit frame buffer shown 1:1, and one chain of GIF
   packets per field sent through DMA channel 2 (path 3). The chain sets up drawing context 1,
   clears the frame with a sprite and draws a Gouraud triangle (PACKED with PRIM from the tag), a
   flat sprite (REGLIST), two triangles sharing an edge, an alpha-blended quad over them and a
   sprite textured from a 4-bit texture through its 32-bit CLUT (loaded by TEX0 with CLD 1) and a
   sprite showing the last picture of the MPEG clip (uploaded by mpeg.c), then ends with a LABEL
   and a FINISH. The texture and the CLUT are uploaded once, before the first
   chain, as IMAGE packets on path 3. A GS interrupt handler counts the FINISH interrupts; every
   chain must bring exactly one, and SIGLBLID must hold the label. The picture is the same in every
   field. At the end a small rectangle of the textured sprite is read back through the GIF FIFO
   (BUSDIR and TRXDIR, then 128-bit reads) and compared with the colours it must have. */
#include <stdint.h>

#include "demo.h"
#include "kernel.h"

/* GS privileged registers. */
#define GS_PMODE 0x12000000u
#define GS_DISPFB1 0x12000070u
#define GS_DISPLAY1 0x12000080u
#define GS_CSR 0x12001000u
#define GS_BUSDIR 0x12001040u
#define GS_IMR 0x12001010u
#define GS_LBLID 0x12001084u /* the high half of SIGLBLID */

#define CSR_FINISH 0x2u
#define IMR_ALL_MASKED 0x7F00u
#define IMR_FINISH 0x0200u

/* DMA channel 2 (GIF). */
#define D2_CHCR 0x1000A000u
#define D2_QWC 0x1000A020u
#define D2_TADR 0x1000A030u
#define CHCR_CHAIN_FROM_MEMORY 0x105u /* DIR 1, MOD 1 (chain), STR */
#define CHCR_STR 0x100u
#define DMA_CNT 1u
#define DMA_END 7u

/* GS registers by A+D address. */
#define GS_PRIM 0x00u
#define GS_RGBAQ 0x01u
#define GS_UV 0x03u
#define GS_XYZ2 0x05u
#define GS_TEX0_1 0x06u
#define GS_XYOFFSET_1 0x18u
#define GS_PRMODECONT 0x1Au
#define GS_SCISSOR_1 0x40u
#define GS_ALPHA_1 0x42u
#define GS_TEST_1 0x47u
#define GS_FRAME_1 0x4Cu
#define GS_ZBUF_1 0x4Eu
#define GS_BITBLTBUF 0x50u
#define GS_TRXPOS 0x51u
#define GS_TRXREG 0x52u
#define GS_TRXDIR 0x53u
#define GS_FINISH 0x61u
#define GS_LABEL 0x62u
#define AD 0xEu

#define FLG_PACKED 0u
#define FLG_REGLIST 1u
#define FLG_IMAGE 2u

#define PRIM_TRIANGLE 3u
#define PRIM_STRIP 4u
#define PRIM_SPRITE 6u
#define PRIM_IIP 0x08u
#define PRIM_TME 0x10u
#define PRIM_ABE 0x40u
#define PRIM_FST 0x100u

#define PSM_CT32 0x00u
#define PSM_T4 0x14u

/* TEST: depth test on (ZTE) with ZTST 1 (always) or 2 (greater or equal). */
#define TEST_Z_ALWAYS (1u << 16 | 1u << 17)
#define TEST_Z_GEQUAL (1u << 16 | 2u << 17)

/* The frame buffer: CT32 at block 0, 3 x 64 pixels wide; the Z buffer after its 12 pages. */
#define FRAME_WIDTH_UNITS 3u
#define ZBUF_PAGE 12u
/* Drawing coordinates are offset so that the frame's corner lies at GS position (1024, 1024). */
#define ORIGIN 1024u

#define DEMO_LABEL 0x1234ABCDu

/* The texture: 8 x 8 texels of 4 bits at block 800 (past the Z buffer), index (u + v) mod 16; its
   CLUT: 16 colours of 32 bits at block 900, laid out as the GS reads a 16-entry CLUT (two rows of
   eight). Colour i runs from orange towards blue. */
#define TEXTURE_BLOCK 800u
#define CLUT_BLOCK 900u
#define TEXTURE_SIZE 8u
#define TEXTURE_LOG2 3u
/* The textured sprite, each texel 4 x 4 pixels. */
#define TEXTURED_X 124u
#define TEXTURED_Y 64u
#define TEXTURED_SIZE 32u
/* Read back: 8 x 2 pixels from (2, 2) inside the sprite, texels 0, 0, 1, 1, 1, 1, 2, 2 of row 0. */
#define READBACK_X (TEXTURED_X + 2u)
#define READBACK_Y (TEXTURED_Y + 2u)
#define READBACK_WIDTH 8u
#define READBACK_HEIGHT 2u
#define READBACK_QUADWORDS (READBACK_WIDTH * READBACK_HEIGHT * 4u / 16u)

void gs_put64(uint32_t address, uint32_t low, uint32_t high);
void gs_read_fifo(void *out, int quadwords);

static volatile uint32_t *reg32(uint32_t address) { return (volatile uint32_t *)address; }

static volatile int g_finishes;
static int g_chains;

/* INTC cause 0: counts FINISH and acknowledges it; an acknowledgement can bring back a FINISH
   that arrived meanwhile, so it looks again. */
static int on_gs(int cause, void *argument) {
    (void)cause;
    (void)argument;
    while (*reg32(GS_CSR) & CSR_FINISH) {
        ++g_finishes;
        *reg32(GS_CSR) = CSR_FINISH;
    }
    return 0;
}

/* The chain: DMA tags and GIF packets, quadword by quadword. */
static uint64_t g_chain[2 * 96] __attribute__((aligned(16)));
static int g_used;
static int g_dma_tag;

static void quad(uint64_t lo, uint64_t hi) {
    g_chain[2 * g_used] = lo;
    g_chain[2 * g_used + 1] = hi;
    ++g_used;
}

static void dma_begin(void) {
    g_dma_tag = g_used;
    quad(0, 0);
}

static void dma_end(uint32_t id) { g_chain[2 * g_dma_tag] = (uint64_t)(g_used - g_dma_tag - 1) | (uint64_t)id << 28; }

static void gif_tag(uint32_t nloop, int eop, int pre, uint32_t prim, uint32_t flg, uint32_t nreg, uint64_t regs) {
    quad((uint64_t)nloop | (uint64_t)(eop != 0) << 15 | (uint64_t)(pre != 0) << 46 | (uint64_t)prim << 47 |
             (uint64_t)flg << 58 | (uint64_t)(nreg & 0xF) << 60,
         regs);
}

static void ad(uint32_t reg, uint64_t value) { quad(value, reg); }

static void rgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    quad((uint64_t)r | (uint64_t)g << 32, (uint64_t)b | (uint64_t)a << 32);
}

static void xyz2(uint32_t x, uint32_t y, uint32_t z) { quad((uint64_t)((ORIGIN + x) << 4) | (uint64_t)((ORIGIN + y) << 4) << 32, z); }

static uint64_t xyz_value(uint32_t x, uint32_t y, uint32_t z) {
    return (uint64_t)((ORIGIN + x) << 4) | (uint64_t)((ORIGIN + y) << 4) << 16 | (uint64_t)z << 32;
}

static uint64_t blitbuf(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return (uint64_t)sbp | (uint64_t)sbw << 16 | (uint64_t)spsm << 24 | (uint64_t)dbp << 32 | (uint64_t)dbw << 48 |
           (uint64_t)dpsm << 56;
}

static uint64_t trxpos(uint32_t ssax, uint32_t ssay, uint32_t dsax, uint32_t dsay) {
    return (uint64_t)ssax | (uint64_t)ssay << 16 | (uint64_t)dsax << 32 | (uint64_t)dsay << 48;
}

static uint64_t trxreg(uint32_t width, uint32_t height) { return (uint64_t)width | (uint64_t)height << 32; }

/* A host-to-local transfer: its registers, then the data as an IMAGE packet. */
static void image(uint32_t dbp, uint32_t dpsm, uint32_t width, uint32_t height, const uint64_t *data, int quadwords) {
    gif_tag(4, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_BITBLTBUF, blitbuf(0, 0, 0, dbp, 1, dpsm));
    ad(GS_TRXPOS, trxpos(0, 0, 0, 0));
    ad(GS_TRXREG, trxreg(width, height));
    ad(GS_TRXDIR, 0);
    gif_tag((uint32_t)quadwords, 1, 0, 0, FLG_IMAGE, 0, 0);
    for (int i = 0; i < quadwords; ++i) quad(data[2 * i], data[2 * i + 1]);
}

static uint32_t clut_colour(uint32_t i) { return (255u - 16u * i) | (64u + 8u * i) << 8 | (16u * i) << 16; }

/* The texture and its CLUT, once, before the first picture. */
static void build_uploads(void) {
    static uint64_t texture[TEXTURE_SIZE * TEXTURE_SIZE / 16] __attribute__((aligned(16)));
    static uint64_t clut[16 / 2] __attribute__((aligned(16)));
    uint8_t *texels = (uint8_t *)texture;
    for (uint32_t v = 0; v < TEXTURE_SIZE; ++v)
        for (uint32_t u = 0; u < TEXTURE_SIZE; u += 2)
            texels[(v * TEXTURE_SIZE + u) / 2] = (uint8_t)(((u + v) & 15) | ((u + 1 + v) & 15) << 4);
    uint32_t *colours = (uint32_t *)clut;
    for (uint32_t i = 0; i < 16; ++i) colours[i] = clut_colour(i) | 0x80000000u;

    g_used = 0;
    dma_begin();
    image(TEXTURE_BLOCK, PSM_T4, TEXTURE_SIZE, TEXTURE_SIZE, texture, (int)(sizeof texture / 16));
    image(CLUT_BLOCK, PSM_CT32, 8, 2, clut, (int)(sizeof clut / 16));
    dma_end(DMA_END);
}

/* The transfer that brings the read-back rectangle to the GIF FIFO. */
static void build_readback(void) {
    g_used = 0;
    dma_begin();
    gif_tag(4, 1, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_BITBLTBUF, blitbuf(0, FRAME_WIDTH_UNITS, PSM_CT32, 0, 0, 0));
    ad(GS_TRXPOS, trxpos(READBACK_X, READBACK_Y, 0, 0));
    ad(GS_TRXREG, trxreg(READBACK_WIDTH, READBACK_HEIGHT));
    ad(GS_TRXDIR, 1);
    dma_end(DMA_END);
}

static void build_chain(void) {
    g_used = 0;

    dma_begin();
    /* Context 1: frame and Z buffers, scissor, offset, depth test (greater or equal), attributes
       from PRIM. */
    gif_tag(6, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_FRAME_1, (uint64_t)FRAME_WIDTH_UNITS << 16);
    ad(GS_ZBUF_1, ZBUF_PAGE);
    ad(GS_SCISSOR_1, (uint64_t)(DEMO_PICTURE_WIDTH - 1) << 16 | (uint64_t)(DEMO_PICTURE_HEIGHT - 1) << 48);
    ad(GS_XYOFFSET_1, (uint64_t)(ORIGIN << 4) | (uint64_t)(ORIGIN << 4) << 32);
    ad(GS_TEST_1, TEST_Z_ALWAYS);
    ad(GS_PRMODECONT, 1);
    /* The whole frame cleared by a sprite at depth 0, whatever the depth buffer holds. */
    gif_tag(1, 1, 1, PRIM_SPRITE, FLG_PACKED, 3, 0x551);
    rgbaq(0x10, 0x18, 0x30, 0x80);
    xyz2(0, 0, 0);
    xyz2(DEMO_PICTURE_WIDTH, DEMO_PICTURE_HEIGHT, 0);
    dma_end(DMA_CNT);

    dma_begin();
    /* From here on the depth test keeps what is nearer. */
    gif_tag(1, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_TEST_1, TEST_Z_GEQUAL);
    /* A Gouraud triangle. */
    gif_tag(1, 1, 1, PRIM_TRIANGLE | PRIM_IIP, FLG_PACKED, 6, 0x515151);
    rgbaq(0xFF, 0x00, 0x00, 0x80);
    xyz2(10, 10, 1);
    rgbaq(0x00, 0xFF, 0x00, 0x80);
    xyz2(70, 20, 1);
    rgbaq(0x00, 0x00, 0xFF, 0x80);
    xyz2(30, 60, 1);
    /* A flat sprite as a register list: PRIM, RGBAQ, XYZ2, XYZ2; pink, another colour while Cross is held. */
    gif_tag(1, 1, 0, 0, FLG_REGLIST, 4, 0x5510);
    quad(PRIM_SPRITE, 0x3F80000000000000ull | pad_sprite_colour());
    quad(xyz_value(90, 10, 1), xyz_value(150, 50, 1));
    /* Two flat triangles sharing the edge from (80, 70) to (20, 110). */
    gif_tag(2, 1, 1, PRIM_TRIANGLE, FLG_PACKED, 4, 0x5551);
    rgbaq(0x20, 0xC0, 0x40, 0x80);
    xyz2(20, 70, 1);
    xyz2(80, 70, 1);
    xyz2(20, 110, 1);
    rgbaq(0x20, 0xA0, 0xE0, 0x80);
    xyz2(80, 70, 1);
    xyz2(80, 110, 1);
    xyz2(20, 110, 1);
    dma_end(DMA_CNT);

    dma_begin();
    /* A quarter-opaque white quad blended over them: (Cs - Cd) x As + Cd. */
    gif_tag(1, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_ALPHA_1, 0u << 0 | 1u << 2 | 0u << 4 | 1u << 6);
    gif_tag(4, 0, 1, PRIM_STRIP | PRIM_ABE, FLG_PACKED, 2, 0x51);
    rgbaq(0xFF, 0xFF, 0xFF, 0x20);
    xyz2(40, 60, 2);
    rgbaq(0xFF, 0xFF, 0xFF, 0x20);
    xyz2(120, 60, 2);
    rgbaq(0xFF, 0xFF, 0xFF, 0x20);
    xyz2(40, 100, 2);
    rgbaq(0xFF, 0xFF, 0xFF, 0x20);
    xyz2(120, 100, 2);
    /* The textured sprite: texture colour alone (DECAL, RGB only), the CLUT loaded by this TEX0. */
    gif_tag(1, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_TEX0_1, (uint64_t)TEXTURE_BLOCK | 1ull << 14 | (uint64_t)PSM_T4 << 20 | (uint64_t)TEXTURE_LOG2 << 26 |
                      (uint64_t)TEXTURE_LOG2 << 30 | 1ull << 35 | (uint64_t)CLUT_BLOCK << 37 |
                      (uint64_t)PSM_CT32 << 51 | 1ull << 61);
    gif_tag(1, 0, 1, PRIM_SPRITE | PRIM_TME | PRIM_FST, FLG_PACKED, 5, 0x53531);
    rgbaq(0x80, 0x80, 0x80, 0x80);
    quad(0, 0);
    xyz2(TEXTURED_X, TEXTURED_Y, 3);
    quad((uint64_t)(TEXTURE_SIZE * 16) | (uint64_t)(TEXTURE_SIZE * 16) << 32, 0);
    xyz2(TEXTURED_X + TEXTURED_SIZE, TEXTURED_Y + TEXTURED_SIZE, 3);
    /* The last picture of the MPEG clip (mpeg.c) in the top-left corner, above everything. */
    gif_tag(1, 0, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_TEX0_1, (uint64_t)MPEG_TEXTURE_BLOCK | 1ull << 14 | (uint64_t)PSM_CT32 << 20 | 5ull << 26 | 5ull << 30 |
                      1ull << 35);
    gif_tag(1, 0, 1, PRIM_SPRITE | PRIM_TME | PRIM_FST, FLG_PACKED, 5, 0x53531);
    rgbaq(0x80, 0x80, 0x80, 0x80);
    quad(0, 0);
    xyz2(0, 0, 6);
    quad((uint64_t)(MPEG_TEXTURE_SIZE * 16) | (uint64_t)(MPEG_TEXTURE_SIZE * 16) << 32, 0);
    xyz2(MPEG_TEXTURE_SIZE, MPEG_TEXTURE_SIZE, 6);
    /* The chain's end: its label, then FINISH. */
    gif_tag(2, 1, 0, 0, FLG_PACKED, 1, AD);
    ad(GS_LABEL, (uint64_t)0xFFFFFFFFu << 32 | DEMO_LABEL);
    ad(GS_FINISH, 0);
    dma_end(DMA_END);
}

static void send_built(void) {
    /* The DMA reads the chain from memory: every store of it comes before the start. */
    __asm__ volatile("" ::: "memory");
    *reg32(D2_QWC) = 0;
    *reg32(D2_TADR) = (uint32_t)g_chain;
    *reg32(D2_CHCR) = CHCR_CHAIN_FROM_MEMORY;
    check(CHECK_GS_DMA, (*reg32(D2_CHCR) & CHCR_STR) == 0);
}

static void send_chain(void) {
    build_chain();
    send_built();
    ++g_chains;
}

void graphics_start(void) {
    SetGsCrt(0, GS_MODE_NTSC, 0);
    const int handler = AddIntcHandler(INTC_GS, on_gs, 0, 0);
    EnableIntc(INTC_GS);
    check(CHECK_GS_HANDLER, handler > 0);
    GsPutIMR(IMR_ALL_MASKED & ~IMR_FINISH);
    check_word(CHECK_GS_IMR, *reg32(GS_IMR), IMR_ALL_MASKED & ~IMR_FINISH);

    /* Circuit 1 only (with its CRT mode bits and the alpha of the merge circuit set as the console
       expects); a 32-bit frame buffer at block 0 shown pixel for pixel. */
    gs_put64(GS_PMODE, 0xFF25, 0);
    gs_put64(GS_DISPFB1, FRAME_WIDTH_UNITS << 9, 0);
    gs_put64(GS_DISPLAY1, 0, (DEMO_PICTURE_WIDTH - 1) | (DEMO_PICTURE_HEIGHT - 1) << 12);
    build_uploads();
    send_built();
    vif_start();
    send_chain();
    vif_draw();
    vu_micro_start();
    vif_unpacks();
}

void graphics_field(void) {
    send_chain();
    vif_draw();
    vu_micro_field();
}

void graphics_checks(void) {
    vif_unpack_checks();
    vu_micro_checks();
    /* The last chain's FINISH comes 1000 cycles after it was sent; give it time. */
    for (int i = 0; i < 100000 && g_finishes < g_chains; ++i) __asm__ volatile("");
    check_word(CHECK_GS_FINISH, (uint32_t)g_finishes, (uint32_t)g_chains);
    check_word(CHECK_GS_LABEL, *reg32(GS_LBLID), DEMO_LABEL);

    /* The textured sprite read back: two rows of texels 0, 0, 1, 1, 1, 1, 2, 2, each the CLUT's
       colour with the vertex alpha. */
    static uint32_t back[READBACK_QUADWORDS * 4] __attribute__((aligned(16)));
    static const uint32_t expected[READBACK_WIDTH] = {0x800040FFu, 0x800040FFu, 0x801048EFu, 0x801048EFu,
                                                      0x801048EFu, 0x801048EFu, 0x802050DFu, 0x802050DFu};
    build_readback();
    send_built();
    *reg32(GS_BUSDIR) = 1;
    gs_read_fifo(back, (int)READBACK_QUADWORDS);
    *reg32(GS_BUSDIR) = 0;
    for (uint32_t i = 0; i < READBACK_WIDTH * READBACK_HEIGHT; ++i)
        check_word(CHECK_GS_READBACK, back[i], expected[i % READBACK_WIDTH]);
}
