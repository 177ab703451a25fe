/*
 * Fills static buffers with pseudo-random data, runs integer kernels over them and folds the
 * results into one 32-bit digest. bench_run builds the CRC table first, then derives each kernel's
 * input from the seed and the round number. Buffers are refilled before they are read, so rounds
 * are linked only through the digest.
 */
#include "bench.h"

enum { kBytes = 1 << 16, kWords = 16384, kSide = 48, kText = 1 << 15 };

static uint8_t g_bytes[kBytes];
static int32_t g_words[kWords];
static int32_t g_a[kSide * kSide], g_b[kSide * kSide], g_c[kSide * kSide];
static char g_text[kText];
static uint32_t g_crc_table[256];

/* Steps a linear congruential generator modulo 2^32. Its low bits repeat after short periods, so
   callers shift them out. */
static uint32_t next(uint32_t *s) {
    *s = *s * 1664525u + 1013904223u;
    return *s;
}

static uint32_t crc32(const uint8_t *p, uint32_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) crc = g_crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static void quicksort(int32_t *v, int lo, int hi) {
    while (lo < hi) {
        const int32_t pivot = v[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (v[i] < pivot) ++i;
            while (v[j] > pivot) --j;
            /* Values equal to the pivot are swapped too, so both indexes move on and the loop ends
               even when all values are the same. */
            if (i <= j) {
                const int32_t t = v[i];
                v[i++] = v[j];
                v[j--] = t;
            }
        }
        /* Recurse into the smaller part, loop on the larger: the depth stays logarithmic. */
        if (j - lo < hi - i) {
            quicksort(v, lo, j);
            lo = i;
        } else {
            quicksort(v, i, hi);
            hi = j;
        }
    }
}

static uint32_t sort_digest(uint32_t seed) {
    uint32_t s = seed;
    /* The shift leaves at most 0x7FFFFFFF, so the cast fits and values run from -0x40000000 to
       0x3FFFFFFF. */
    for (int i = 0; i < kWords; ++i) g_words[i] = (int32_t)(next(&s) >> 1) - 0x40000000;
    quicksort(g_words, 0, kWords - 1);
    uint32_t d = 0;
    for (int i = 0; i < kWords; ++i) d = d * 31u + (uint32_t)g_words[i];
    return d;
}

static uint32_t matrix_digest(uint32_t seed) {
    uint32_t s = seed;
    for (int i = 0; i < kSide * kSide; ++i) {
        g_a[i] = (int32_t)(next(&s) >> 20) - 2048;
        g_b[i] = (int32_t)(next(&s) >> 20) - 2048;
    }
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            int32_t sum = 0;
            /* Entries lie in -2048 to 2047, so a sum's magnitude is at most 48 * 2048 * 2048 =
               201326592 and fits in 32 bits. */
            for (int k = 0; k < kSide; ++k) sum += g_a[r * kSide + k] * g_b[k * kSide + c];
            g_c[r * kSide + c] = sum;
        }
    }
    uint32_t d = 0;
    for (int i = 0; i < kSide * kSide; ++i) d = d * 33u ^ (uint32_t)g_c[i];
    return d;
}

static uint32_t search_digest(uint32_t seed) {
    uint32_t s = seed;
    for (int i = 0; i < kText; ++i) g_text[i] = (char)('a' + (next(&s) >> 16) % 5);
    static const char *const patterns[] = {"abcde", "aaa", "edcba", "cabbage", "bead"};
    uint32_t d = 0;
    for (int p = 0; p < 5; ++p) {
        const char *pattern = patterns[p];
        int m = 0;
        while (pattern[m] != 0) ++m;
        /* The text has no terminator, so this bound keeps i + k inside it. Overlapping matches
           count: "aaaa" holds "aaa" twice. */
        for (int i = 0; i + m <= kText; ++i) {
            int k = 0;
            while (k < m && g_text[i + k] == pattern[k]) ++k;
            if (k == m) d = d * 7u + (uint32_t)i;
        }
    }
    return d;
}

static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

uint32_t bench_run(uint32_t seed, uint32_t rounds) {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        /* Works from the low bit up: n = 128 is shifted seven times to 1, then becomes 0xEDB88320. */
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crc_table[n] = c;
    }
    uint32_t digest = seed;
    for (uint32_t r = 0; r < rounds; ++r) {
        uint32_t s = seed + r;
        for (int i = 0; i < kBytes; ++i) g_bytes[i] = (uint8_t)(next(&s) >> 24);
        digest = digest * 3u ^ crc32(g_bytes, kBytes);
        digest = digest * 3u ^ sort_digest(seed ^ r);
        digest = digest * 3u ^ matrix_digest(seed + 7 * r);
        digest = digest * 3u ^ search_digest(seed * 5 + r);
        /* The argument cycles through 20 to 23, which bounds the recursion's cost. */
        digest = digest * 3u ^ fib(20 + r % 4);
    }
    return digest;
}
