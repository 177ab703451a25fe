/* Integer C kernels compiled twice: for the host into the test program, and for the guest at -O0
   and -O2, whose translated code must give the same answers. Each takes a seed and returns a
   32-bit digest of everything it computed. Only fixed-width types and defined behaviour are used,
   so that both compilers must agree. */
#ifndef KESTREL_TESTS_E2E_CDIFF_KERNELS_H
#define KESTREL_TESTS_E2E_CDIFF_KERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t k_crc32(uint32_t seed);      /* table-driven CRC-32 of a generated buffer */
uint32_t k_sort(uint32_t seed);       /* quicksort and insertion sort of signed words */
uint32_t k_recursion(uint32_t depth); /* a non-tail recursion `depth` calls deep */
uint32_t k_states(uint32_t seed);     /* a switch-driven tokenizer state machine */
uint32_t k_arith64(uint32_t seed);    /* 64-bit multiply, shifts, compares, division */
uint32_t k_divide(uint32_t seed);     /* 32-bit signed and unsigned division and remainder */
uint32_t k_pointers(uint32_t seed);   /* calls through tables of function pointers */
uint32_t k_packed(uint32_t seed);     /* unaligned fields of packed structures */
uint32_t k_bits(uint32_t seed);       /* bit counting, rotation, byte swaps, narrow types */

#ifdef __cplusplus
}
#endif

#endif
