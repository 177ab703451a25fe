/* The demo's MPEG part: its 32 x 32 clip (mpeg.S) decoded by the IPU with the stream walker
   (mpeg_walk.c), the stream fed through DMA channel 4 and the RGB32 pixels taken through channel 3,
   each slice's IDEC ended by the IPU interrupt (INTC cause 8) that a handler turns into a semaphore
   signal. Every picture must match the conversion of ffmpeg's decoding of it within 2 per channel;
   besides its check lines the part prints "demo: mpeg: 3 frames: ok".
   The last picture is uploaded to GS memory (an IMAGE transfer on path 3), where graphics.c shows
   it as a textured sprite in the top-left corner of every frame. */
#include <stdint.h>

#include "demo.h"
#include "ee_print.h"
#include "kernel.h"
#include "mpeg_walk.h"

#define CLIP_SIZE 32u
#define CLIP_PICTURES 3u
#define CLIP_FRAME_BYTES (CLIP_SIZE * CLIP_SIZE * 3u / 2u)
#define CLIP_MACROBLOCKS ((CLIP_SIZE / 16u) * (CLIP_SIZE / 16u))

#define INTC_STAT 0x1000F000u
#define IPU_CMD 0x10002000u
#define IPU_CTRL 0x10002010u
#define IPU_CTRL_BUSY (1u << 31)
#define IPU_CTRL_BAD_CODE (1u << 14)

/* DMA channel 2 (GIF), as graphics.c drives it. */
#define D2_CHCR 0x1000A000u
#define D2_QWC 0x1000A020u
#define D2_TADR 0x1000A030u
#define CHCR_CHAIN_FROM_MEMORY 0x105u
#define CHCR_STR 0x100u

extern const uint8_t mpeg_clip[];
extern const uint32_t mpeg_clip_size;
extern const uint8_t mpeg_reference[];

static volatile uint32_t *reg32(uint32_t address) { return (volatile uint32_t *)address; }

static int g_ipu_sema = -1;
static volatile uint32_t g_ipu_interrupts;

static int on_ipu(int cause, void *argument) {
    (void)cause;
    (void)argument;
    ++g_ipu_interrupts;
    iSignalSema(g_ipu_sema);
    return 0;
}

uint32_t mpeg_walk_read(uint32_t address) { return *reg32(address); }

void mpeg_walk_write(uint32_t address, uint32_t value) { *reg32(address) = value; }

/* Every IPU command raises the interrupt when it ends; the line is enabled only around a slice, and
   what the header commands left in INTC_STAT is cleared first. */
int mpeg_walk_slice(uint32_t command) {
    *reg32(INTC_STAT) = 1u << INTC_IPU;
    EnableIntc(INTC_IPU);
    *reg32(IPU_CMD) = command;
    const uint32_t ctrl = *reg32(IPU_CTRL);
    int result = 0;
    if ((ctrl & (IPU_CTRL_BUSY | IPU_CTRL_BAD_CODE)) == IPU_CTRL_BAD_CODE)
        result = -1; /* ended on a bad code, without the interrupt */
    else
        WaitSema(g_ipu_sema);
    DisableIntc(INTC_IPU);
    return result;
}

static uint8_t g_pictures[CLIP_PICTURES * CLIP_MACROBLOCKS * 1024u] __attribute__((aligned(16)));
static uint32_t g_texture[CLIP_SIZE * CLIP_SIZE] __attribute__((aligned(16)));
static uint64_t g_upload[2 * 8] __attribute__((aligned(16)));

/* The last picture, macroblock by macroblock into a 32 x 32 raster, then one IMAGE transfer. */
static void upload_last_picture(const uint8_t *picture) {
    for (uint32_t y = 0; y < CLIP_SIZE; ++y)
        for (uint32_t x = 0; x < CLIP_SIZE; ++x) {
            const uint8_t *p = picture + ((y / 16) * (CLIP_SIZE / 16) + x / 16) * 1024u + ((y % 16) * 16 + x % 16) * 4;
            g_texture[y * CLIP_SIZE + x] = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        }
    const uint32_t quadwords = sizeof g_texture / 16;
    uint64_t *q = g_upload;
    /* cnt: the GIF tags and registers; then refe: the pixels where they are, and the chain's end. */
    *q++ = 6u | 1ull << 28;
    *q++ = 0;
    *q++ = 4u | 1ull << 60; /* A+D, four registers */
    *q++ = 0xE;
    *q++ = (uint64_t)MPEG_TEXTURE_BLOCK << 32 | 1ull << 48; /* BITBLTBUF: CT32, 64 pixels wide */
    *q++ = 0x50;
    *q++ = 0; /* TRXPOS */
    *q++ = 0x51;
    *q++ = CLIP_SIZE | (uint64_t)CLIP_SIZE << 32; /* TRXREG */
    *q++ = 0x52;
    *q++ = 0; /* TRXDIR: host to local */
    *q++ = 0x53;
    *q++ = quadwords | 1ull << 15 | 2ull << 58; /* IMAGE, end of packet */
    *q++ = 0;
    *q++ = quadwords | (uint64_t)(uint32_t)g_texture << 32; /* refe */
    *q++ = 0;
    __asm__ volatile("" ::: "memory");
    *reg32(D2_QWC) = 0;
    *reg32(D2_TADR) = (uint32_t)g_upload;
    *reg32(D2_CHCR) = CHCR_CHAIN_FROM_MEMORY;
    check(CHECK_MPEG_UPLOAD, (*reg32(D2_CHCR) & CHCR_STR) == 0);
}

void run_mpeg_checks(void) {
    struct SemaParams params = {0, 255, 0, 0, 0, 0};
    g_ipu_sema = CreateSema(&params);
    const int handler = AddIntcHandler(INTC_IPU, on_ipu, 0, 0);
    check(CHECK_MPEG_HANDLER, g_ipu_sema >= 0 && handler > 0);

    struct MpegWalk walk = {0};
    walk.stream = (uint32_t)mpeg_clip;
    walk.stream_bytes = mpeg_clip_size;
    walk.output = (uint32_t)g_pictures;
    walk.output_bytes = sizeof g_pictures;
    walk.format = MPEG_WALK_RGB32;
    check_word(CHECK_MPEG_WALK, (uint32_t)mpeg_walk(&walk), MPEG_WALK_OK);
    check_word(CHECK_MPEG_PICTURES, walk.pictures, CLIP_PICTURES);
    check_word(CHECK_MPEG_INTERRUPTS, g_ipu_interrupts, walk.slices);

    uint32_t differing = 0;
    for (uint32_t i = 0; i < walk.pictures && i < CLIP_PICTURES; ++i)
        differing += mpeg_walk_compare(g_pictures + i * walk.frame_bytes, MPEG_WALK_RGB32, walk.mb_width,
                                       mpeg_reference + i * CLIP_FRAME_BYTES, CLIP_SIZE, CLIP_SIZE, 2);
    const int frames_ok = walk.pictures == CLIP_PICTURES && differing == 0;
    check(CHECK_MPEG_FRAMES, frames_ok);
    /* The part's own line beside the check's: how many pictures came out right. */
    printf("demo: mpeg: %u frames: %s\n", (unsigned)walk.pictures, frames_ok ? "ok" : "FAILED");
    upload_last_picture(g_pictures + (CLIP_PICTURES - 1) * CLIP_MACROBLOCKS * 1024u);
}
