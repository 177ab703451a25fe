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

#endif
