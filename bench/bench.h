/* The CPU benchmark's workload: integer-heavy C kernels (CRC-32, quicksort, matrix multiply,
   string search, recursion) built both for the host and for the guest, so that the time of the
   translated guest code can be compared with the same program compiled natively. Only fixed-width
   types and defined behaviour, so both builds compute the same digest. */
#ifndef KESTREL_BENCH_BENCH_H
#define KESTREL_BENCH_BENCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every kernel `rounds` times on data made from `seed`; returns a digest of all results. */
uint32_t bench_run(uint32_t seed, uint32_t rounds);

#ifdef __cplusplus
}
#endif

/* Where the guest program leaves its digest and a word that says it finished. */
#define BENCH_RESULT_ADDRESS 0x000F0100u
#define BENCH_DONE 0xBE7C4D0Eu

#endif
