/* Integer kernels in C: table-driven CRC-32, sorting, string search, recursion, 32-bit division and
   a switch that the compiler turns into a jump table. The expected answers were computed from the
   same C code built for the host. */
#include <stdint.h>

#include "demo.h"
#include "expected.h"

/* The state wraps modulo 2^32. Multiplier and increment are both odd, so the lowest bit merely
   alternates; callers that need small values therefore shift the high bits down. */
static uint32_t lcg(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

/* Reflected, byte-at-a-time form: the low byte of the running CRC, mixed with the input byte,
   picks the table entry. The table is rebuilt on each call, so no set-up call is needed. Length 0
   gives 0, because the two inversions cancel. */
static uint32_t crc32_of(const uint8_t *data, uint32_t length) {
    static uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static uint8_t g_bytes[8192];
static int32_t g_words[700];
static char g_text[4096];

static uint32_t crc_check(void) {
    uint32_t s = 0x1234;
    for (uint32_t i = 0; i < sizeof g_bytes; ++i) g_bytes[i] = (uint8_t)(lcg(&s) >> 24);
    return crc32_of(g_bytes, sizeof g_bytes);
}

/* For 700 words the gaps run 350, 175, 87, 43, 21, 10, 5, 2, 1. The last pass is a plain insertion
   sort, which is what guarantees the order; the wider ones only shorten its moves. With n below 2
   nothing happens. */
static void shell_sort(int32_t *v, int n) {
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            const int32_t x = v[i];
            int j = i;
            while (j >= gap && v[j - gap] > x) {
                v[j] = v[j - gap];
                j -= gap;
            }
            v[j] = x;
        }
    }
}

/* A digest of the sorted words that also fails when they are out of order. */
static uint32_t sort_check(void) {
    uint32_t s = 0xC0FFEE;
    const int n = (int)(sizeof g_words / sizeof g_words[0]);
    /* The cast binds before the shift, so the sign is kept and the words cover both negative and
       positive values. */
    for (int i = 0; i < n; ++i) g_words[i] = (int32_t)lcg(&s) >> 3;
    shell_sort(g_words, n);
    uint32_t digest = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && g_words[i - 1] > g_words[i]) return 0;
        digest = digest * 31u + (uint32_t)g_words[i];
    }
    return digest;
}

/* Occurrences of a pattern in generated text, found the plain way. */
static uint32_t search_check(void) {
    uint32_t s = 77;
    const int n = (int)sizeof g_text;
    for (int i = 0; i < n; ++i) g_text[i] = (char)('a' + (lcg(&s) >> 16) % 4);
    static const char pattern[] = "abcab";
    const int m = (int)sizeof pattern - 1;
    uint32_t found = 0, positions = 0;
    /* Advancing by one counts overlapping matches: "abcabcab" would match at 0 and at 3. */
    for (int i = 0; i + m <= n; ++i) {
        int k = 0;
        while (k < m && g_text[i + k] == pattern[k]) ++k;
        if (k == m) {
            ++found;
            positions += (uint32_t)i;
        }
    }
    return found << 20 ^ positions;
}

static uint32_t ackermann(uint32_t m, uint32_t n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

static uint32_t fibonacci(uint32_t n) { return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2); }

/* ackermann(2, n) is 2n + 3, so this is 603 * 1000 + 6765 = 609765. The nesting deepens with n and
   runs on the worker's 0x8000-byte stack. */
static uint32_t recursion_check(void) { return ackermann(2, 300) * 1000u + fibonacci(20); }

/* Signed and unsigned division and remainder by values the compiler cannot see. */
static uint32_t division_check(void) {
    uint32_t s = 99, digest = 0;
    for (int i = 0; i < 200; ++i) {
        const uint32_t a = lcg(&s);
        /* Shifts of 0 to 28 vary the divisor's size, so quotients range from tiny to large. */
        uint32_t b = lcg(&s) >> (i % 29);
        if (b == 0) b = 7;
        const int32_t sa = (int32_t)a;
        int32_t sb = (int32_t)b * ((i & 1) ? -1 : 1);
        /* Dividing the most negative int32_t by -1 overflows, so that divisor is replaced. */
        if (sb == -1) sb = 3;
        digest = digest * 33u + a / b + a % b + (uint32_t)(sa / sb) + (uint32_t)(sa % sb);
    }
    return digest;
}

/* Every case yields 0 to 7, so the result is a valid next state; state 7 takes the default. */
static uint32_t step(uint32_t state, uint32_t input) {
    switch (state) {
    case 0: return input & 1 ? 3 : 1;
    case 1: return (input + 2) & 7;
    case 2: return input % 3;
    case 3: return (input >> 1) & 7;
    case 4: return 7 - (input & 7);
    case 5: return (input * 5) & 7;
    case 6: return input & 4 ? 0 : 5;
    default: return 6;
    }
}

static uint32_t jump_table_check(void) {
    uint32_t s = 5, state = 0, digest = 0;
    for (int i = 0; i < 1000; ++i) {
        state = step(state, lcg(&s) >> 27);
        digest = digest * 8u + state;
    }
    return digest;
}

/* Each check seeds its own generator, so their order is free, but changing a seed, size or loop
   count changes the matching EXPECT_ value. */
void run_integer_checks(void) {
    check_word(CHECK_CRC32, crc_check(), EXPECT_CRC32);
    check_word(CHECK_SORT, sort_check(), EXPECT_SORT);
    check_word(CHECK_SEARCH, search_check(), EXPECT_SEARCH);
    check_word(CHECK_RECURSION, recursion_check(), EXPECT_RECURSION);
    check_word(CHECK_DIVISION, division_check(), EXPECT_DIVISION);
    check_word(CHECK_JUMP_TABLE, jump_table_check(), EXPECT_JUMP_TABLE);
}
