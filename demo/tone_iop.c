/* The demo module's tone, as a game's sound driver makes one: one ADPCM block holding one period of
   a square wave (28 samples) with the loop-start, loop-end and repeat flags, uploaded into sound
   RAM through IOP DMA channel 4, played by voice 0 of core 0 at PITCH 0x955 (48 frames a period:
   1,000 Hz at 48,000 frames a second). The module's start sets the chip up, so it plays silence
   until the key on; the driver's RPC server (pad_card_iop.c) keys the voice on and off. */
#include "pad_card.h"

#define SPU(offset) (*(volatile unsigned short *)(0xBF900000u + (offset)))
#define DMA4_MADR (*(volatile unsigned *)0xBF8010C0u)
#define DMA4_BCR (*(volatile unsigned *)0xBF8010C4u)
#define DMA4_CHCR (*(volatile unsigned *)0xBF8010C8u)
#define CHCR_START 0x01000000u
#define CHCR_FROM_RAM 0x00000001u

/* Voice 0's registers, its address registers and core 0's. */
#define VOLL 0x000u
#define VOLR 0x002u
#define PITCH 0x004u
#define ADSR1 0x006u
#define ADSR2 0x008u
#define ENVX 0x00Au
#define VMIXL 0x188u
#define VMIXR 0x190u
#define KON0 0x1A0u
#define KOFF0 0x1A4u
#define TSA_HIGH 0x1A8u
#define TSA_LOW 0x1AAu
#define SSA_HIGH 0x1C0u
#define SSA_LOW 0x1C2u
#define NAX_HIGH 0x1C8u
#define NAX_LOW 0x1CAu
#define MVOLL 0x760u
#define MVOLR 0x762u

/* The block's sound address (a word address, clear of the chip's own areas). */
#define TONE_ADDRESS 0x5000u
#define FLAGS 0x0700u /* loop start, repeat, loop end; shift 0, filter 0 */

static unsigned short g_block[8] __attribute__((aligned(16)));
static int g_ready;

static unsigned nax(void) { return (unsigned)SPU(NAX_HIGH) << 16 | SPU(NAX_LOW); }

void tone_set_up(void) {
    /* 14 samples of +7 (28672), then 14 of -7: nibbles 7 and 9, four to a word, low first. */
    g_block[0] = FLAGS;
    for (unsigned w = 0; w < 7; ++w) g_block[1 + w] = w < 3 ? 0x7777u : w == 3 ? 0x9977u : 0x9999u;
    SPU(TSA_HIGH) = TONE_ADDRESS >> 16;
    SPU(TSA_LOW) = TONE_ADDRESS & 0xFFFFu;
    DMA4_MADR = (unsigned)g_block;
    DMA4_BCR = 1u << 16 | sizeof g_block / 4;
    DMA4_CHCR = CHCR_START | CHCR_FROM_RAM;
    for (int i = 0; i < 100000 && (DMA4_CHCR & CHCR_START); ++i) {
    }

    SPU(SSA_HIGH) = TONE_ADDRESS >> 16;
    SPU(SSA_LOW) = TONE_ADDRESS & 0xFFFFu;
    SPU(PITCH) = 0x0955;
    SPU(ADSR1) = 0x00FF; /* fastest attack, full sustain (the slowest decay never steps) */
    SPU(ADSR2) = 0x1FCA; /* sustain held; a linear release of about 40 ms */
    SPU(VOLL) = 0x3FFF;
    SPU(VOLR) = 0x3FFF;
    SPU(VMIXL) = 1;
    SPU(VMIXR) = 1;
    SPU(MVOLL) = 0x3FFF;
    SPU(MVOLR) = 0x3FFF;
    g_ready = 1;
}

/* DEMO_TONE_ON keys the voice on; DEMO_TONE_OFF checks that it plays (ENVX above 0, NAX moving)
   and keys it off. Answers 1 when all is well. */
unsigned tone_call(unsigned what) {
    if (what == DEMO_TONE_ON) {
        if (!g_ready) tone_set_up();
        SPU(KON0) = 1;
        return 1;
    }
    if (what != DEMO_TONE_OFF || !g_ready) return 0;
    const unsigned env = SPU(ENVX);
    const unsigned first = nax();
    int moved = 0;
    for (int i = 0; i < 200000 && !moved; ++i) moved = nax() != first;
    SPU(KOFF0) = 1;
    return env > 0 && env < 0x8000u && moved;
}
