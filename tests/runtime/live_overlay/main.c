/* A guest program whose code the ahead-of-time build cannot have: at its third vblank it copies
   the overlay's bytes into memory, calls into them twice and checks the answers against constants.
   No argument: the overlay goes into the ELF's overlay window at 0x01F00000. "loaded": a copy
   linked for 0x01000000 goes there, outside every segment and window of the program. "settle": into
   the window, like no argument, but the program idles 600 vblanks before it calls in, so that the
   window has settled by then, and calls it directly (a jal the program's analysis sees).

   At 0x000F0000: 0x600DC0DE when every answer was right, else the number of the first wrong one;
   then main returns and the start file calls Exit. */
#include <stdint.h>

#include "overlay.h"

extern const uint8_t overlay_window_bytes[], overlay_window_end[];
extern const uint8_t overlay_loaded_bytes[], overlay_loaded_end[];
/* The window's first byte (program.ld), called as the overlay's entry. */
extern void overlay_window(const struct OverlayApi *api, int32_t n, struct OverlayAnswers *out);

#define INTC_VBLANK_START 2
static volatile uint32_t *const INTC_STAT = (volatile uint32_t *)0x1000F000;
static volatile uint32_t *const g_report = (volatile uint32_t *)0x000F0000;

static __attribute__((noinline)) int32_t twice_plus_one(int32_t value) { return 2 * value + 1; }

static const struct OverlayApi g_api = {twice_plus_one};

static int same(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void wait_vblank(void) {
    *INTC_STAT = 1u << INTC_VBLANK_START;
    while ((*INTC_STAT & (1u << INTC_VBLANK_START)) == 0) {
    }
}

struct Expected {
    int32_t n;
    struct OverlayAnswers answers;
};

static const struct Expected kExpected[] = {
    {10, {55, 111, 436, (int32_t)0xA3476ED5u}},
    {20, {6765, 13531, 956, (int32_t)0xB16F78F5u}},
};

int main(int argc, char **argv) {
    const int loaded = argc > 1 && same(argv[1], "loaded");
    const int settle = argc > 1 && same(argv[1], "settle");
    const uint8_t *from = loaded ? overlay_loaded_bytes : overlay_window_bytes;
    const uint8_t *end = loaded ? overlay_loaded_end : overlay_window_end;
    uint32_t *to = (uint32_t *)(loaded ? 0x01000000u : 0x01F00000u);
    g_report[0] = 0;
    for (int frame = 0; frame < 3; ++frame) wait_vblank();

    const uint32_t *words = (const uint32_t *)from;
    for (uint32_t k = 0; k < (uint32_t)(end - from) / 4; ++k) to[k] = words[k];
    const OverlayEntry entry = (OverlayEntry)(uintptr_t)to;
    if (settle) {
        for (int frame = 0; frame < 600; ++frame) wait_vblank();
    }

    uint32_t result = 0x600DC0DEu;
    uint32_t check = 0;
    for (unsigned i = 0; i < sizeof kExpected / sizeof kExpected[0]; ++i) {
        struct OverlayAnswers got = {0, 0, 0, 0};
        if (settle)
            overlay_window(&g_api, kExpected[i].n, &got);
        else
            entry(&g_api, kExpected[i].n, &got);
        const struct OverlayAnswers *want = &kExpected[i].answers;
        const int32_t pairs[4][2] = {{got.fibonacci, want->fibonacci},
                                     {got.through, want->through},
                                     {got.shapes, want->shapes},
                                     {(int32_t)got.mixed, (int32_t)want->mixed}};
        for (int p = 0; p < 4; ++p) {
            ++check;
            if (pairs[p][0] != pairs[p][1] && result == 0x600DC0DEu) result = check;
        }
    }
    g_report[0] = result;
    return 0;
}
