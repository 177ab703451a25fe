/* The answers the demo's kernels must give. The C kernels' values come from the same sources built
   for the host (at -O0 and -O2, and under the undefined-behaviour sanitizer, all alike); the
   assembly kernels' from host code that follows the R5900's documented instruction behaviour. */
#ifndef KESTREL_DEMO_EXPECTED_H
#define KESTREL_DEMO_EXPECTED_H

/* integer.c */
#define EXPECT_CRC32 0xFE250F31u
#define EXPECT_SORT 0x66CB54A7u
#define EXPECT_SEARCH 0x0040245Du
#define EXPECT_RECURSION 0x00094DE5u /* 603 * 1000 + 6765 */
#define EXPECT_DIVISION 0x51A3A9C3u
#define EXPECT_JUMP_TABLE 0x1D04B0E4u

/* wide.c, wide.S */
#define EXPECT_C64 0x70849EF7u
#define EXPECT_REGISTERS64 0x0E22CCBAu
#define EXPECT_UNALIGNED_C 0xCF1866B2u
#define EXPECT_UNALIGNED_WORDS 0x55887232u
#define EXPECT_UNALIGNED_DOUBLES 0x45E906AEu

/* mmi.c, mmi.S */
#define EXPECT_MMI_ARITHMETIC 0x7B6B686Au
#define EXPECT_MMI_SATURATION 0x26A4AE7Fu
#define EXPECT_MMI_PACKING 0x60AB02B6u
#define EXPECT_MMI_SHIFTS 0xD4FB6CFAu
#define EXPECT_MMI_COMPARES 0xCDBC8DCCu
#define EXPECT_MMI_MULTIPLY 0x5CBE34B0u
#define EXPECT_MMI_QUADWORD 0x424210A7u

/* fpu.c: from host code that does each operation with the EE's arithmetic (ps2/fpu.hpp), since the
   host's IEEE arithmetic rounds differently */
#define EXPECT_FPU_PHYSICS 0x44169B94u
#define EXPECT_FPU_MATRIX 0x93A18ABEu
#define EXPECT_FPU_NORMALISE 0x689D71BAu

/* vu0.c: worked by hand; every result is exact but the quotient 1 / 3, which VU0 truncates */
#define EXPECT_VU0_MATRIX                                                                                      \
    {0x41980000u, 0x41C00000u, 0x42200000u, 0x40800000u, /* (19, 24, 40, 4) */                                \
     0x41400000u, 0x41840000u, 0x42060000u, 0x40000000u} /* (12, 16.5, 33.5, 2) */
#define EXPECT_VU0_PERSPECTIVE                                                                                 \
    {0x40980000u, 0x40C00000u, 0x41200000u, 0x3F800000u, /* (4.75, 6, 10, 1) */                               \
     0x40C00000u, 0x41040000u, 0x41860000u, 0x3F800000u} /* (6, 8.25, 16.75, 1) */
#define EXPECT_VU0_TRUNCATION {0x3EAAAAAAu, 0x3F7FFFFFu} /* Q = 1 / 3, and 3 Q */
#define EXPECT_VU0_FIXED                                                                                       \
    {24u, 0xFFFFFFDCu, 1600u, 1u,                        /* 16 (1.5, -2.25, 100, 0.0625) */                    \
     0x40E00000u, 0xC0400000u, 0u, 0x47800000u}          /* (7, -3, 0, 65536) */
#define EXPECT_VU0_CLIP 0x264u /* (x above, y below) << 6 | (y above, z below) */
#define EXPECT_VU0_FLAGS {0x69u, 0xC3u, 0u, 0xC0u} /* MAC and status after each operation */
#define EXPECT_VU0_ROTATE {0x40000000u, 0x40400000u, 0x40800000u, 0x3F800000u} /* (2, 3, 4, 1) */
#define EXPECT_VU0_CROSS {0xC0400000u, 0x40C00000u, 0xC0400000u, 0x3F800000u} /* (-3, 6, -3, 1) */
#define EXPECT_VU0_RANDOM                                                                                      \
    {0x3F800003u, 0x3F800003u, 0x3F800003u, 0x3F800003u, 0xFFC00001u, 0u, 0u, 0x3F800003u, 3u}
#define EXPECT_VU0_TRANSFERS                                                                                   \
    {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u, 0u, 0u, 0u, 0x3F800000u}

#endif
