/* The MPEG stream walker: decodes the intra pictures of an MPEG-1 or MPEG-2 video stream with the
   IPU alone, as a game's film library does. It feeds the stream through DMA channel 4 (toIPU),
   reads the sequence, extension and picture headers with the IPU's own commands (FDEC, VDEC),
   loads the quantiser matrices with SETIQ (the defaults when the stream has none), sets IPU_CTRL
   for each picture and decodes each slice with one IDEC (RGB32 or RGB16 pixels), or each macroblock
   with VDEC and BDEC (16-bit samples), taking the output through DMA channel 3 (fromIPU).

   It is plain C, built into the demo (guest) and into the host tests, which drive the IPU model
   through its registers and a stand-in for the DMA channels; the program it is built into supplies
   the three functions below, everything else goes through them. P and B pictures, field pictures,
   concealment motion vectors and chroma formats other than 4:2:0 are refused. */
#ifndef KESTREL_DEMO_MPEG_WALK_H
#define KESTREL_DEMO_MPEG_WALK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Supplied by the program: a 32-bit read and write of an EE register (IPU, DMA channels 3 and 4,
   the IPU input FIFO at 0x10007010), and one slice command: writes `command` to IPU_CMD and waits
   for the IPU interrupt that ends it; returns 0 when the interrupt came, non-zero when the command
   ended without it or cannot end. */
uint32_t mpeg_walk_read(uint32_t address);
void mpeg_walk_write(uint32_t address, uint32_t value);
int mpeg_walk_slice(uint32_t command);

/* What the walker produces for each macroblock, in macroblock order (left to right, top to bottom)
   within each picture: 16 x 16 RGBA bytes, 16 x 16 little-endian 16-bit pixels, or the 384 16-bit
   samples of BDEC (16 x 16 Y, 8 x 8 Cb, 8 x 8 Cr). */
enum MpegWalkFormat {
    MPEG_WALK_RGB32 = 0,
    MPEG_WALK_RGB16 = 1,
    MPEG_WALK_BDEC = 2,
};

enum MpegWalkError {
    MPEG_WALK_OK = 0,
    MPEG_WALK_STALL = 1,        /* a command did not end: its input or its output's room ran out */
    MPEG_WALK_BAD_CODE = 2,     /* the IPU reported a bad code */
    MPEG_WALK_UNSUPPORTED = 3,  /* a picture or stream the walker does not decode (see above) */
    MPEG_WALK_NO_ROOM = 4,      /* the output area is full, or the stream is too long for one transfer */
    MPEG_WALK_BAD_STREAM = 5,   /* a slice outside its picture, a picture left incomplete, no sequence header */
};

struct MpegWalk {
    /* In: the stream (16-byte aligned; fed as whole quadwords, so it should end with the sequence
       end code and zero padding) and the output area (16-byte aligned). */
    uint32_t stream;
    uint32_t stream_bytes;
    uint32_t output;
    uint32_t output_bytes;
    int format;
    /* Out. */
    uint32_t width, height;        /* of the latest sequence header */
    uint32_t mb_width, mb_height;  /* macroblocks of a coded picture */
    uint32_t frame_bytes;          /* output per picture */
    uint32_t pictures;             /* pictures decoded */
    uint32_t slices;               /* IDEC commands, or slices decoded with BDEC */
    int error;                     /* an MpegWalkError */
};

/* Decodes the whole stream; returns w->error. */
int mpeg_walk(struct MpegWalk *w);

/* The IPU's colour conversion of one pixel, computed here from the samples: rgb = R, G, B. */
void mpeg_walk_rgb(uint32_t y, uint32_t cb, uint32_t cr, uint8_t rgb[3]);

/* Compares one picture of RGB32 or RGB16 output (macroblock order, mb_width macroblocks a row)
   with the conversion of a 4:2:0 reference frame (width x height Y, then Cb and Cr at half size):
   returns the number of pixels where a channel differs by more than `tolerance` (in RGB16's 5-bit
   units there) or the alpha is not the full one (0x80, bit 15). */
uint32_t mpeg_walk_compare(const uint8_t *picture, int format, uint32_t mb_width, const uint8_t *reference,
                           uint32_t width, uint32_t height, uint32_t tolerance);

#ifdef __cplusplus
}
#endif

#endif
