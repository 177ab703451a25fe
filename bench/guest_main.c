/* The benchmark as a guest program: argv[1] is the seed and argv[2] the number of rounds, both
   decimal; the digest and BENCH_DONE go to BENCH_RESULT_ADDRESS before the start file calls Exit. */
#include "bench.h"

static uint32_t decimal(const char *text) {
    uint32_t v = 0;
    while (*text >= '0' && *text <= '9') v = v * 10u + (uint32_t)(*text++ - '0');
    return v;
}

int main(int argc, char **argv) {
    volatile uint32_t *result = (volatile uint32_t *)BENCH_RESULT_ADDRESS;
    result[1] = 0;
    if (argc < 3) return 1;
    result[0] = bench_run(decimal(argv[1]), decimal(argv[2]));
    result[1] = BENCH_DONE;
    return 0;
}
