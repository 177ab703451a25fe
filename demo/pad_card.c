/* The demo's pad and memory-card part, on the EE side: it calls the driver in the demo's IOP module
   (pad_card_iop.c) through an RPC client of the print library. Once, it has the driver read the
   demo's save from the card in slot 1, write the next run count and read it back ("demo: card: run
   %d: ok"); every field it asks for the pad's mode byte and buttons, reports "demo: pad: ok
   (analog, id 73)" once the driver's switch to analog mode shows, and the flat sprite of the
   picture changes colour while Cross is held. Without the module (no disc) both are skipped;
   without a card, the card check is. At fields DEMO_TONE_ON_FIELD and DEMO_TONE_OFF_FIELD it has
   the driver key the tone on and off; the driver checks that it plays ("demo: tone: ok"). */
#include "pad_card.h"

#include <stdint.h>

#include "demo.h"
#include "ee_print.h"

#define PAD_MODE_ANALOG 0x73u
#define PAD_CROSS (1u << 14)
/* The flat sprite's colour (RGBA), as drawn and while Cross is held. */
#define SPRITE_COLOUR 0x80E0E0FFu
#define SPRITE_COLOUR_PRESSED 0x80FF8030u

static struct SifClient g_driver;
static int g_bound;
static int g_analog;
static uint32_t g_buttons;

void run_pad_card_checks(void) {
    if (!g_module_loaded) {
        check_skipped(CHECK_PAD, "no module");
        check_skipped(CHECK_CARD, "no module");
        check_skipped(CHECK_TONE, "no module");
        return;
    }
    g_bound = sif_bind(&g_driver, DEMO_DRIVER_SERVER) == 0;
    if (!g_bound) {
        check(CHECK_PAD, 0);
        check(CHECK_CARD, 0);
        check(CHECK_TONE, 0);
        return;
    }
    uint32_t answer[4] __attribute__((aligned(16))) = {0, 0, 0, 0};
    sif_call(&g_driver, DEMO_DRIVER_CARD, answer, sizeof answer, answer, sizeof answer);
    const int run = (int)answer[0];
    if (run == DEMO_CARD_NO_DEVICE)
        check_skipped(CHECK_CARD, "no device in slot 1");
    else if (run > 0)
        printf("demo: card: run %d: ok\n", run);
    else
        check_word(CHECK_CARD, (uint32_t)run, 1);
}

static int g_tone_field;
static int g_tone_checked;

static void tone_field(void) {
    ++g_tone_field;
    if (g_tone_field != DEMO_TONE_ON_FIELD && g_tone_field != DEMO_TONE_OFF_FIELD) return;
    uint32_t answer[4] __attribute__((aligned(16))) = {0, 0, 0, 0};
    answer[0] = g_tone_field == DEMO_TONE_ON_FIELD ? DEMO_TONE_ON : DEMO_TONE_OFF;
    sif_call(&g_driver, DEMO_DRIVER_TONE, answer, sizeof answer, answer, sizeof answer);
    if (g_tone_field == DEMO_TONE_OFF_FIELD) {
        g_tone_checked = 1;
        check(CHECK_TONE, answer[0] == 1);
    } else if (answer[0] != 1) {
        check(CHECK_TONE, 0);
    }
}

void pad_field(void) {
    if (!g_bound) return;
    tone_field();
    uint32_t answer[4] __attribute__((aligned(16))) = {0, 0, 0, 0};
    sif_call(&g_driver, DEMO_DRIVER_PAD, answer, sizeof answer, answer, sizeof answer);
    g_buttons = answer[1];
    if (answer[0] == PAD_MODE_ANALOG && !g_analog) {
        g_analog = 1;
        printf("demo: pad: ok (analog, id 73)\n");
    }
}

void pad_checks(void) {
    if (g_bound && !g_analog) check(CHECK_PAD, 0);
    if (g_bound && !g_tone_checked) check(CHECK_TONE, 0);
}

uint32_t pad_sprite_colour(void) { return g_buttons & PAD_CROSS ? SPRITE_COLOUR_PRESSED : SPRITE_COLOUR; }
