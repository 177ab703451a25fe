/* 64-bit arithmetic and unaligned access: in C, where the compiler splits 64-bit values into
   register pairs and reaches packed fields with LWL/LWR and SWL/SWR, and through the R5900's own
   64-bit registers and doubleword instructions (wide.S). */
#include <stdint.h>

#include "demo.h"
#include "expected.h"

/* wide.S */
void wide_registers(const uint64_t *in, uint64_t *out);
void unaligned_words(uint8_t *buffer, uint32_t *out);
void unaligned_doubles(uint8_t *buffer, uint64_t *out);

static uint32_t fold(uint64_t v) { return (uint32_t)v ^ (uint32_t)(v >> 32); }

static uint32_t c64_check(void) {
    uint64_t s = 0x0123456789ABCDEFull, digest = 0;
    for (int i = 0; i < 300; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        /* The shift runs from 0 to 39, so divisors of many sizes come up; setting bit 0 keeps d
           from being zero. */
        const uint64_t d = (s >> (i % 40)) | 1;
        const int64_t signed_s = (int64_t)s;
        int64_t signed_d = (int64_t)(d >> 1) * ((i & 2) ? -1 : 1) + 3;
        /* Zero cannot divide, and -1 would overflow on the most negative dividend, so both become
           5. With d >> 1 equal to 3 and a negative sign, -3 + 3 gives 0 and lands here. */
        if (signed_d == 0 || signed_d == -1) signed_d = 5;
        /* Rotating the digest by 7 before each XOR makes it depend on the order of the rounds too. */
        digest = (digest << 7 | digest >> 57) ^ s / d ^ s % d ^ (uint64_t)(signed_s / signed_d) ^
                 (uint64_t)(signed_s % signed_d) ^ (uint64_t)(signed_s >> (i % 63)) ^ (s > d ? 1u : 0u) ^
                 (uint64_t)(signed_s < signed_d);
    }
    return fold(digest);
}

/* Packed, the fields sit at offsets 0, 1, 5 and 7 and a record takes 15 bytes, so successive
   elements bring value and wide to every alignment. */
struct __attribute__((packed)) Record {
    uint8_t tag;
    uint32_t value;
    uint16_t half;
    uint64_t wide;
};

static struct Record g_records[64];

static uint32_t unaligned_c_check(void) {
    uint32_t s = 4242;
    for (int i = 0; i < 64; ++i) {
        g_records[i].tag = (uint8_t)i;
        g_records[i].value = s = s * 69069u + 1u;
        g_records[i].half = (uint16_t)(s >> 7);
        g_records[i].wide = (uint64_t)s << 29 ^ (uint64_t)i << 60;
    }
    uint32_t digest = 0;
    /* Reading starts after all 64 records are stored, so a store that spills into a neighbour can
       show in the digest. */
    for (int i = 63; i >= 0; --i) {
        digest = digest * 131u + g_records[i].tag + g_records[i].value + g_records[i].half + fold(g_records[i].wide);
    }
    return digest;
}

/* The second value has bit 31 set under a zero upper half, so sign-extending its low word gives a
   different number. */
static const uint64_t kInputs[2] __attribute__((aligned(8))) = {0x8123456789ABCDEFull, 0x00000000FEDCBA98ull};
static uint64_t g_results[8] __attribute__((aligned(8)));
static uint8_t g_buffer[48] __attribute__((aligned(16)));
static uint32_t g_words_out[8];
static uint64_t g_doubles_out[8] __attribute__((aligned(8)));

static uint32_t fold_all(const uint64_t *v, int n) {
    uint32_t digest = 0;
    for (int i = 0; i < n; ++i) digest = digest * 37u + fold(v[i]);
    return digest;
}

void run_wide_checks(void) {
    check_word(CHECK_C64, c64_check(), EXPECT_C64);
    wide_registers(kInputs, g_results);
    check_word(CHECK_REGISTERS64, fold_all(g_results, 8), EXPECT_REGISTERS64);
    check_word(CHECK_UNALIGNED_C, unaligned_c_check(), EXPECT_UNALIGNED_C);
    for (int i = 0; i < 48; ++i) g_buffer[i] = (uint8_t)(i * 7 + 1);
    unaligned_words(g_buffer, g_words_out);
    uint32_t words = 0;
    for (int i = 0; i < 8; ++i) words = words * 37u + g_words_out[i];
    /* The buffer is folded in as well as the loaded words, so bytes the routine stores count
       towards the result. */
    for (int i = 0; i < 48; ++i) words = words * 3u + g_buffer[i];
    check_word(CHECK_UNALIGNED_WORDS, words, EXPECT_UNALIGNED_WORDS);
    for (int i = 0; i < 48; ++i) g_buffer[i] = (uint8_t)(i * 13 + 5);
    unaligned_doubles(g_buffer, g_doubles_out);
    uint32_t doubles = fold_all(g_doubles_out, 8);
    for (int i = 0; i < 48; ++i) doubles = doubles * 3u + g_buffer[i];
    check_word(CHECK_UNALIGNED_DOUBLES, doubles, EXPECT_UNALIGNED_DOUBLES);
}
