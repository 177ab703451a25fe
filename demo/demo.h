/* The bundled demo program: a guest program of our own that exercises the machine the way a game
   does (threads, semaphores, a vblank interrupt handler) and checks answers of integer, 64-bit,
   unaligned-access, multimedia and single-precision kernels against constants compiled in, and
   sends the GS a small picture every field. It ends by storing its status word at
   DEMO_STATUS_ADDRESS and calling Exit.

   The status word is DEMO_SUCCESS when every check passed, otherwise the number of the first check
   that failed. Each part of the demo lives in a file of its own and owns a range of check numbers,
   so that a part added later takes the next range and leaves the others' numbers alone.

   Every check is also reported on the IOP console (through the print library's printf and the
   IOP's FILEIO server), named after its CHECK_ name below in lower case without the prefix:
   "demo: crc32: ok", or "demo: crc32: FAILED (got 0x..., expected 0x...)" for a word compared.
   A check number made more than once (in a loop, or in every field) prints its first result and
   then only its first failure. The last line is "demo: status %08X" with the status word. */
#ifndef KESTREL_DEMO_DEMO_H
#define KESTREL_DEMO_DEMO_H

#include <stdint.h>

/* Between the kernel's handler stacks (below 0x00080000) and the program (from 0x00100000). */
#define DEMO_STATUS_ADDRESS 0x000F0000u
#define DEMO_SUCCESS 0x600DC0DEu
/* Written while the demo runs, before any check has been judged. */
#define DEMO_RUNNING 0xFFFFFFFFu

/* The demo's IOP module (demo/iop/module.c) on its disc, and what the module's start answers: low
   bits other than 1 say it stays resident, as its pad and card driver must. */
#define DEMO_MODULE_PATH "cdrom0:\\DEMO.IRX;1"
#define DEMO_MODULE_RESULT 0x0DE30000u

/* The vblank fields the demo waits for before it ends. */
#define DEMO_FIELDS 30

/* The picture: a 32-bit frame buffer shown pixel for pixel. */
#define DEMO_PICTURE_WIDTH 160u
#define DEMO_PICTURE_HEIGHT 120u

enum {
    /* main.c: start-up, threads, semaphores and the vblank handler */
    CHECK_ARGUMENTS = 1,
    CHECK_SEMAPHORES = 2,
    CHECK_HANDLER = 3,
    CHECK_THREAD = 4,
    CHECK_WORKER_RAN = 5,
    CHECK_WORKER_ID = 6,
    CHECK_FIELDS = 7,
    CHECK_HANDLER_ARGUMENT = 8,
    /* integer.c: integer kernels in C */
    CHECK_CRC32 = 20,
    CHECK_SORT = 21,
    CHECK_SEARCH = 22,
    CHECK_RECURSION = 23,
    CHECK_DIVISION = 24,
    CHECK_JUMP_TABLE = 25,
    /* wide.c and wide.S: 64-bit arithmetic and unaligned access */
    CHECK_C64 = 40,
    CHECK_REGISTERS64 = 41,
    CHECK_UNALIGNED_C = 42,
    CHECK_UNALIGNED_WORDS = 43,
    CHECK_UNALIGNED_DOUBLES = 44,
    /* mmi.c and mmi.S: multimedia instructions */
    CHECK_MMI_ARITHMETIC = 60,
    CHECK_MMI_SATURATION = 61,
    CHECK_MMI_PACKING = 62,
    CHECK_MMI_SHIFTS = 63,
    CHECK_MMI_COMPARES = 64,
    CHECK_MMI_MULTIPLY = 65,
    CHECK_MMI_QUADWORD = 66,
    /* fpu.c: single-precision kernels and the flags of FCR31 */
    CHECK_FPU_PHYSICS = 80,
    CHECK_FPU_MATRIX_EXACT = 81,
    CHECK_FPU_MATRIX = 82,
    CHECK_FPU_DIVISION = 83,
    CHECK_FPU_SQRT = 84,
    CHECK_FPU_RSQRT = 85,
    CHECK_FPU_NORMALISE = 86,
    CHECK_FPU_FLAGS_CLEAR = 87,
    CHECK_FPU_SQRT_NEGATIVE = 88,
    CHECK_FPU_FLAGS_INVALID = 89,
    CHECK_FPU_DIVIDE_BY_ZERO = 90,
    CHECK_FPU_FLAGS_DIVIDE = 91,
    CHECK_FPU_OVERFLOW = 92,
    CHECK_FPU_FLAGS_OVERFLOW = 93,
    CHECK_FPU_CONVERT = 94,
    CHECK_FPU_TRUNCATE = 95,
    CHECK_FPU_ZEROS = 96,
    /* graphics.c: the picture's set-up, its DMA chain and the GS interrupts it brings */
    CHECK_GS_HANDLER = 100,
    CHECK_GS_IMR = 101,
    CHECK_GS_DMA = 102,
    CHECK_GS_FINISH = 103,
    CHECK_GS_LABEL = 104,
    CHECK_GS_READBACK = 105,
    /* vif.c: VIF0 unpacks, VIF1 DIRECT with its stall, PATH3 masking and a HUD part */
    CHECK_VIF0_DMA = 120,
    CHECK_VIF0_V4 = 121,
    CHECK_VIF0_V3 = 122,
    CHECK_VIF1_HANDLER = 123,
    CHECK_VIF1_STALL = 124,
    CHECK_VIF1_DONE = 125,
    /* module.c: an IOP module of the demo's own, loaded from its disc */
    CHECK_MODULE = 140,
    /* vu0.c: VU0 in macro mode */
    CHECK_VU0_MATRIX = 141,
    CHECK_VU0_PERSPECTIVE = 142,
    CHECK_VU0_TRUNCATION = 143,
    CHECK_VU0_FIXED = 144,
    CHECK_VU0_CLIP = 145,
    CHECK_VU0_FLAGS = 146,
    CHECK_VU0_ROTATE = 147,
    CHECK_VU0_CROSS = 148,
    CHECK_VU0_RANDOM = 149,
    CHECK_VU0_DATA_MEMORY = 150,
    CHECK_VU0_TRANSFERS = 151,
    /* pad_card.c: the module's pad and card driver (pad_card_iop.c); their lines carry what was
       seen: "demo: pad: ok (analog, id 73)", "demo: card: run 1: ok" */
    CHECK_PAD = 160,
    CHECK_CARD = 161,
    /* pad_card.c and tone_iop.c: the tone on the sound chip plays between its key on and off */
    CHECK_TONE = 162,
    /* mpeg.c: the IPU decodes the demo's MPEG clip */
    CHECK_MPEG_HANDLER = 180,
    CHECK_MPEG_WALK = 181,
    CHECK_MPEG_PICTURES = 182,
    CHECK_MPEG_INTERRUPTS = 183,
    CHECK_MPEG_FRAMES = 184,
    CHECK_MPEG_UPLOAD = 185,
    /* vu_micro.c: the demo's microprograms on VU1 (from VIF1) and VU0 (from VCALLMS) */
    CHECK_VU1_PROGRAMS = 220,
    CHECK_VU1_DRAWS = 221,
    CHECK_VU1_FILL = 222,
    CHECK_VU0_PROGRAM = 223,
    CHECK_VU0_CALL = 224,
    CHECK_VU0_CALL_FLAGS = 225,
};

/* Records the check (the first failing number is kept) and reports it; call them with a CHECK_
   name, which becomes the name printed. */
#define check(number, passed) demo_check((number), #number, (passed))
#define check_word(number, got, expected) demo_check_word((number), #number, (got), (expected))
void demo_check(int number, const char *name, int passed);
void demo_check_word(int number, const char *name, uint32_t got, uint32_t expected);
/* Reports a check that cannot be made in this run: "demo: <name>: skipped (<why>)". */
#define check_skipped(number, why) demo_check_skipped(#number, (why))
void demo_check_skipped(const char *name, const char *why);

/* The kernel sets of each part; each returns nothing and reports through check(). */
void run_integer_checks(void);
void run_wide_checks(void);
void run_mmi_checks(void);
void run_fpu_checks(void);
void run_vu0_checks(void);
/* module.c: the IOP module from the disc (skipped when the demo runs without its disc). */
void run_module_check(void);
/* Set by run_module_check when the module was loaded and started. */
extern int g_module_loaded;
/* pad_card.c: the card check, once (after the module check); the pad, each field; the pad check at
   the end; the flat sprite's colour (RGBA), which Cross held changes. */
void run_pad_card_checks(void);
void pad_field(void);
void pad_checks(void);
uint32_t pad_sprite_colour(void);

/* graphics.c: the display set-up and the first picture; one picture; the checks at the end. */
void graphics_start(void);
void graphics_field(void);
void graphics_checks(void);

/* vif.c: VIF0's unpacks and their checks; the VIF1 handler; the VIF1 part of each picture. */
void vif_unpacks(void);
void vif_unpack_checks(void);
void vif_start(void);
void vif_draw(void);

/* vu_micro.c: uploads the microprograms and runs the VU0 one (once, before the first field's VU1
   part); the VU1 part of each picture (after vif_draw); the checks at the end. */
void vu_micro_start(void);
void vu_micro_field(void);
void vu_micro_checks(void);

/* mpeg.c: decodes the clip, checks its pictures and uploads the last one, 32 x 32 CT32 pixels at
   GS block MPEG_TEXTURE_BLOCK (64 pixels wide), before the first picture is sent. */
#define MPEG_TEXTURE_BLOCK 1024u
#define MPEG_TEXTURE_SIZE 32u
void run_mpeg_checks(void);

#endif
