/* The demo's microprograms: where they sit in micro memory, where they start, and the data-memory
   layout they share with the EE. The code itself is written at build time by demo/vu_code_gen.cpp
   (a host program using the micro-code encoder) into vu_code.c beside the demo's build, with each
   unit's micro-memory image (vu1_draw.bin, vu1_fill.bin and vu0_call.bin in build/demo/vu/).

   This header is read by the guest (C) and by the host generator (C++). */
#ifndef KESTREL_DEMO_VU_PROGRAMS_H
#define KESTREL_DEMO_VU_PROGRAMS_H

#include <stdint.h>

/* VU1: the draw program and the fill program, both uploaded by one VIF1 MPG each; byte addresses
   in micro memory (MPG and MSCAL take them divided by 8). */
#define DEMO_VU1_DRAW_ENTRY 0x0100u
#define DEMO_VU1_FILL_ENTRY 0x0400u
/* VU0: the program VCALLMS starts. */
#define DEMO_VU0_CALL_ENTRY 0x0040u

/* The draw program's input, at TOP (quadwords): the matrix by columns (0-3), the GIF tag (4), then
   per vertex its colour (RGBAQ as integers) and its position (x, y, z, 1.0). ITOP holds the vertex
   count. It writes the packet at TOP + DEMO_VU1_DRAW_OUT and kicks it. The chain double-buffers
   with BASE and OFFSET below. */
#define DEMO_VU1_BASE 0x000u
#define DEMO_VU1_OFFSET 0x100u
#define DEMO_VU1_DRAW_OUT 0x80u

/* The draw program's bars: corner (x, y), width, height and the colours of the corners top-left,
   top-right, bottom-left, bottom-right (0xRRGGBB); each bar is two Gouraud triangles of corners
   0 1 2 and 1 3 2 (DEMO_VU1_BAR_CORNERS), at depth DEMO_VU1_BAR_Z. One start of the draw program per
   bar and field. */
struct DemoBar {
    uint32_t x, y, width, height;
    uint32_t colours[4];
};
#define DEMO_VU1_BAR_COUNT 3
#define DEMO_VU1_BARS                                           \
    {                                                           \
        {36, 1, 120, 7, {0x2040E0, 0x20E0E0, 0x2040E0, 0x20E0E0}},  \
        {92, 52, 64, 7, {0xE02080, 0xE0E020, 0x802080, 0x80E020}},  \
        {2, 62, 14, 54, {0x40E040, 0x40E040, 0xE08020, 0xE08020}},  \
    }
#define DEMO_VU1_BAR_VERTICES 6
#define DEMO_VU1_BAR_CORNERS {0, 1, 2, 1, 3, 2}
#define DEMO_VU1_BAR_Z 5u

/* The fill program writes DEMO_VU1_FILL_COUNT pairs of quadwords from DEMO_VU1_FILL_AT: the loop
   counter (counting down from DEMO_VU1_FILL_COUNT) in every lane as an integer, then a vector that
   starts at (2, 2, 2, 3) and doubles in each pass, stored after doubling. */
#define DEMO_VU1_FILL_AT 0x3C0u
#define DEMO_VU1_FILL_COUNT 4u

/* The code: pairs of words (lower first), to be uploaded at the entry's address. */
extern const uint32_t demo_vu1_draw_code[];
extern const uint32_t demo_vu1_draw_pairs;
extern const uint32_t demo_vu1_fill_code[];
extern const uint32_t demo_vu1_fill_pairs;
extern const uint32_t demo_vu0_call_code[];
extern const uint32_t demo_vu0_call_pairs;

#endif
