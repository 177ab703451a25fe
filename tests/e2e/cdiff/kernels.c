/* See kernels.h. Built for the host with the test program and for the guest with guest_libc.c. */
#include "kernels.h"

/* A linear congruential generator: the same stream on both sides. */
static uint32_t next(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    /* The new state itself is the output. Multiplier and increment are both odd, so the lowest bit
       simply alternates, and callers wanting a few good bits take them from the top. */
    return *state;
}

/* FNV-1a over words: the digest every kernel returns. */
static uint32_t mix(uint32_t h, uint32_t v) {
    /* Bytes are taken by shifting, lowest first, so the digest does not depend on how either
       machine stores a word. */
    for (int i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xFFu;
        h *= 16777619u;
    }
    return h;
}

/* ---- CRC-32 ---------------------------------------------------------------------------------- */

static uint32_t crc_table[256];
static uint8_t crc_data[1500];

uint32_t k_crc32(uint32_t seed) {
    /* The table and the buffer are refilled on every call, so the result depends on the seed
       alone. Entry 128 shifts down seven times to 1, and the eighth step gives 0xEDB88320. */
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    uint32_t state = seed;
    for (uint32_t i = 0; i < sizeof crc_data; ++i) crc_data[i] = (uint8_t)(next(&state) >> 24);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < sizeof crc_data; ++i) crc = crc_table[(crc ^ crc_data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

/* ---- sorting --------------------------------------------------------------------------------- */

static int32_t sort_data[300];

/* Sorts a[0..n-1] in place, ascending. The index is signed because j reaches -1 when v belongs in
   front, and that is tested before a[j] is read. */
static void insertion_sort(int32_t *a, int32_t n) {
    for (int32_t i = 1; i < n; ++i) {
        const int32_t v = a[i];
        int32_t j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

/* Sorts a[lo..hi], both ends included. Ranges of ten or more elements are partitioned; what is
   left, nine at most, goes to insertion_sort at the end. */
static void quick_sort(int32_t *a, int32_t lo, int32_t hi) {
    while (hi - lo > 8) {
        /* The pivot is copied by value because the swaps below may move the element it came from. */
        const int32_t pivot = a[lo + (hi - lo) / 2];
        int32_t i = lo, j = hi;
        /* The scans need no bounds test: at first the pivot itself stops them, later the elements
           already swapped to either side do. */
        while (i <= j) {
            while (a[i] < pivot) ++i;
            while (a[j] > pivot) --j;
            /* Elements equal to the pivot are swapped too, and both indices move on, otherwise two
               equal elements would keep the loop going for ever. */
            if (i <= j) {
                const int32_t t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        /* Recurse into the smaller part, loop over the larger. */
        if (j - lo < hi - i) {
            /* The part recursed into is never more than half the range, so 300 elements nest just
               a few calls deep. */
            quick_sort(a, lo, j);
            lo = i;
        } else {
            quick_sort(a, i, hi);
            hi = j;
        }
    }
    insertion_sort(a + lo, hi - lo + 1);
}

uint32_t k_sort(uint32_t seed) {
    uint32_t state = seed;
    const int32_t n = 300;
    /* Shifts of 0 to 6 places mix large and small magnitudes of both signs. */
    for (int32_t i = 0; i < n; ++i) sort_data[i] = (int32_t)next(&state) >> (int32_t)(i % 7);
    quick_sort(sort_data, 0, n - 1);
    uint32_t h = 2166136261u;
    for (int32_t i = 0; i < n; ++i) {
        if (i > 0 && sort_data[i - 1] > sort_data[i]) return 0; /* not sorted */
        h = mix(h, (uint32_t)sort_data[i]);
    }
    return h;
}

/* ---- recursion ------------------------------------------------------------------------------- */

/* Work remains after the call, so no compiler turns it into a loop, and no level is inlined into
   the one above, so that there are as many calls as levels. */
__attribute__((noinline)) static uint32_t walk(uint32_t n, uint32_t acc) {
    /* Volatile forces both words into the stack frame and back out after the call, so a frame
       damaged while deeper levels ran changes the digest. */
    volatile uint32_t kept[2];
    kept[0] = n;
    kept[1] = acc;
    if (n == 0) return acc;
    const uint32_t r = walk(n - 1, acc * 31u + n);
    /* For depth 1, walk(0, 7 * 31 + 1) returns 218, and (218 ^ 8) + 1 gives 211. Depth 0 returns
       the initial 7. */
    return (r ^ (kept[0] + kept[1])) + 1u;
}

uint32_t k_recursion(uint32_t depth) { return walk(depth, 7u); }

/* ---- a switch state machine ------------------------------------------------------------------ */

enum { kStart, kNumber, kWord, kSpace, kPunct, kString, kEscape, kComment, kDone };

static uint8_t states_text[800];

uint32_t k_states(uint32_t seed) {
    static const char alphabet[] = "ab0 9x\"\\#\n.,;z 7";
    uint32_t state = seed;
    /* The alphabet has exactly 16 characters, one for each value of the top four bits, so its
       terminating zero is never picked and ch == 0 can only mean the end of the text. */
    for (uint32_t i = 0; i < sizeof states_text; ++i) states_text[i] = (uint8_t)alphabet[next(&state) >> 28];
    uint32_t numbers = 0, words = 0, strings = 0, comments = 0, value = 0, h = 2166136261u;
    int s = kStart;
    /* One turn runs past the text with ch = 0, so that a number still open at the end is counted
       and mixed in. */
    for (uint32_t i = 0; i <= sizeof states_text && s != kDone; ++i) {
        const uint8_t ch = i < sizeof states_text ? states_text[i] : 0;
        switch (s) {
            case kStart:
            case kSpace:
            case kPunct:
                if (ch == 0)
                    s = kDone;
                else if (ch >= '0' && ch <= '9')
                    s = kNumber, value = ch - '0';
                else if (ch >= 'a' && ch <= 'z')
                    s = kWord, ++words;
                else if (ch == '"')
                    s = kString, ++strings;
                else if (ch == '#')
                    s = kComment, ++comments;
                else if (ch == ' ' || ch == '\n')
                    s = kSpace;
                else
                    s = kPunct;
                break;
            case kNumber:
                if (ch >= '0' && ch <= '9') {
                    /* Long digit runs wrap modulo 2^32, which unsigned arithmetic defines. */
                    value = value * 10u + (ch - '0');
                } else {
                    ++numbers;
                    h = mix(h, value);
                    s = ch == 0 ? kDone : kStart;
                    /* The loop's ++i undoes this, so the same character is read again in kStart.
                       At the final zero there is nothing to read again. */
                    if (ch != 0) --i; /* the character starts the next token */
                }
                break;
            case kWord:
                /* Digits continue a word, so "b07" is one word and adds no number. */
                if (!(ch >= 'a' && ch <= 'z') && !(ch >= '0' && ch <= '9')) {
                    s = ch == 0 ? kDone : kStart;
                    if (ch != 0) --i;
                }
                break;
            case kString:
                if (ch == '\\')
                    s = kEscape;
                else if (ch == '"')
                    s = kStart;
                else if (ch == 0)
                    s = kDone;
                else
                    h = mix(h, ch);
                break;
            /* Whatever follows the backslash is dropped from the digest, and an escaped quote does
               not close the string. */
            case kEscape: s = ch == 0 ? kDone : kString; break;
            case kComment:
                if (ch == '\n')
                    s = kStart;
                else if (ch == 0)
                    s = kDone;
                break;
            default: s = kDone; break;
        }
    }
    return mix(mix(mix(mix(h, numbers), words), strings), comments);
}

/* ---- 64-bit arithmetic ----------------------------------------------------------------------- */

uint32_t k_arith64(uint32_t seed) {
    uint32_t state = seed;
    uint64_t acc = 0x0123456789ABCDEFull;
    int64_t sacc = -5;
    uint32_t h = 2166136261u;
    for (int i = 0; i < 60; ++i) {
        const uint64_t a = ((uint64_t)next(&state) << 32) | next(&state);
        const uint64_t b = ((uint64_t)next(&state) << 32) | next(&state);
        /* Halving a first keeps sa within 0 to 2^63 - 1, so negating it cannot overflow. */
        const int64_t sa = (int64_t)(a >> 1) * ((i & 1) ? -1 : 1);
        acc = acc * 6364136223846793005ull + b;
        /* In round 0 the shift is 0 and acc cancels to zero; the next line then adds the lowest
           bit of a, moved to bit 63. */
        acc ^= acc >> (i % 64);
        acc += a << (63 - i % 64);
        /* The shift rounds down while the division rounds toward zero: -5 >> 3 is -1, but -5 / 3
           is also -1 and -1 / 3 is 0. The sum stays well inside 64 bits. */
        sacc = (sacc >> 3) + (sa >> (i % 61)) / 3;
        /* Setting the lowest bit keeps the divisor from being zero. */
        const uint64_t d = (b >> (i % 40)) | 1u;
        const uint64_t q = a / d, r = a % d;
        /* The signed divisor lies between 1 and 2^62, so it is never 0 or -1 and no quotient
           overflows. */
        const int64_t sq = sa / (int64_t)((d >> 2) + 1), sr = sa % (int64_t)((d >> 2) + 1);
        h = mix(h, (uint32_t)acc);
        h = mix(h, (uint32_t)(acc >> 32));
        h = mix(h, (uint32_t)(uint64_t)sacc);
        h = mix(h, (uint32_t)q ^ (uint32_t)(q >> 32));
        h = mix(h, (uint32_t)r ^ (uint32_t)(r >> 32));
        h = mix(h, (uint32_t)(uint64_t)sq ^ (uint32_t)((uint64_t)sr >> 32));
        /* Three comparisons land in bits 0 to 2; the first is unsigned and the second signed. */
        h = mix(h, (a < b) + 2u * (sa < (int64_t)b) + 4u * (a == b));
    }
    /* Division by divisors of every width from 1 to 64 bits, of dividends wide and narrow, signed
       and unsigned: each path of the guest's division helper. */
    for (int w = 1; w <= 64; ++w) {
        const uint64_t r64 = ((uint64_t)next(&state) << 32) | next(&state);
        /* Keeps w random bits and sets the highest, so d is exactly w bits wide and not zero: w =
           3 gives 4 to 7. */
        const uint64_t d = (w == 64 ? r64 : r64 >> (64 - w)) | (1ull << (w - 1));
        const uint64_t n = ((uint64_t)next(&state) << 32) | next(&state);
        for (int k = 0; k < 4; ++k) {
            /* For k = 2 the remainder is the largest possible, d - 1, and the quotient n >> 40, as
               long as the product fits, which it does up to w = 40. Beyond that it wraps. */
            const uint64_t x = k == 0 ? n : k == 1 ? n >> 17 : k == 2 ? d * (n >> 40) + (d - 1) : ~0ull;
            h = mix(h, (uint32_t)(x / d) ^ (uint32_t)((x / d) >> 32));
            h = mix(h, (uint32_t)(x % d) ^ (uint32_t)((x % d) >> 32));
            /* The divisor is odd, hence not zero. It is negative just for odd k, where sx is n >>
               17 or -1, so the overflowing INT64_MIN / -1 cannot arise. */
            const int64_t sx = (int64_t)x, sd = (int64_t)(d >> 1 | 1) * ((k & 1) ? -1 : 1);
            h = mix(h, (uint32_t)(uint64_t)(sx / sd) ^ (uint32_t)((uint64_t)(sx % sd) >> 7));
        }
    }
    return h;
}

/* ---- 32-bit division ------------------------------------------------------------------------- */

uint32_t k_divide(uint32_t seed) {
    uint32_t state = seed;
    uint32_t h = 2166136261u;
    for (int i = 0; i < 200; ++i) {
        const uint32_t a = next(&state);
        /* The growing shift gives divisors of every width; at i % 32 == 31 a single bit is left,
           which may be 0. */
        uint32_t b = next(&state) >> (i % 32);
        if (b == 0) b = 7;
        int32_t sa = (int32_t)a;
        /* Negated as unsigned, since negating INT32_MIN as a signed value would overflow. */
        int32_t sb = (int32_t)((i & 1) ? 0u - b : b);
        if (sa == INT32_MIN && sb == -1) sb = 3; /* the one quotient C leaves undefined */
        h = mix(h, a / b);
        h = mix(h, a % b);
        h = mix(h, (uint32_t)(sa / sb));
        h = mix(h, (uint32_t)(sa % sb));
        h = mix(h, a / 10u + a % 1000u); /* constant divisors: multiplications on most compilers */
        /* The remainder takes the sign of sa, not of -13, so -20 % -13 is -7. */
        h = mix(h, (uint32_t)(sa / 7 + sa % -13));
        h = mix(h, a * b + (uint32_t)sa * (uint32_t)(sb >> 16));
    }
    return h;
}

/* ---- function pointers ----------------------------------------------------------------------- */

typedef uint32_t (*Op)(uint32_t, uint32_t);

static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t op_sub(uint32_t a, uint32_t b) { return a - b; }
static uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ b * 3u; }
/* The second mask covers b & 31 == 0: both shifts are then 0 and the result is a, where a shift by
   32 would be undefined. */
static uint32_t op_rot(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> ((32 - (b & 31)) & 31)); }
static uint32_t op_mul(uint32_t a, uint32_t b) { return a * (b | 1u); }

/* The pick functions reduce modulo 5 to index this table, so its length and their divisor must
   change together. */
static const Op ops[] = {op_add, op_sub, op_xor, op_rot, op_mul};

/* Applies f across the values, handing itself a different operation each step. */
static uint32_t fold(uint32_t (*pick)(uint32_t), const uint32_t *values, int n, uint32_t acc) {
    for (int i = 0; i < n; ++i) acc = ops[pick(values[i])](acc, values[i]);
    return acc;
}

static uint32_t pick_low(uint32_t v) { return v % 5u; }
static uint32_t pick_high(uint32_t v) { return (v >> 24) % 5u; }

uint32_t k_pointers(uint32_t seed) {
    uint32_t state = seed;
    uint32_t values[64];
    for (int i = 0; i < 64; ++i) values[i] = next(&state);
    uint32_t (*const picks[])(uint32_t) = {pick_low, pick_high};
    uint32_t h = 2166136261u;
    /* Each round starts one value later and folds 56 of them; the last reaches index 7 + 55 = 62,
       inside the array. The running digest is the starting accumulator. */
    for (int round = 0; round < 8; ++round) h = mix(h, fold(picks[round & 1], values + round, 64 - 8, h));
    return h;
}

/* ---- packed structures ----------------------------------------------------------------------- */

struct __attribute__((packed)) Record {
    /* Without padding the fields sit at offsets 0, 1, 5, 7, 15 and 17, and a record takes 21
       bytes. */
    uint8_t tag;
    uint32_t a;
    uint16_t b;
    uint64_t c;
    int16_t d;
    int32_t e;
};

/* 3 + 40 * 21 = 843 bytes. The first three are never written and enter the digest as zeros. */
static uint8_t packed_bytes[3 + 40 * sizeof(struct Record)];

uint32_t k_packed(uint32_t seed) {
    uint32_t state = seed;
    /* Three bytes in, so that no field of any record is aligned as its type wants. */
    struct Record *records = (struct Record *)(packed_bytes + 3);
    for (int i = 0; i < 40; ++i) {
        records[i].tag = (uint8_t)i;
        records[i].a = next(&state);
        records[i].b = (uint16_t)next(&state);
        records[i].c = ((uint64_t)next(&state) << 32) | next(&state);
        records[i].d = (int16_t)(next(&state) >> 16);
        records[i].e = (int32_t)next(&state);
    }
    uint32_t h = 2166136261u;
    for (int i = 0; i < 40; ++i) {
        /* 7 and 40 share no factor, so every record is visited once, in the order 0, 7, 14, 21,
           28, 35, 2 and so on. */
        struct Record *r = &records[(i * 7) % 40];
        r->a += r->b;
        /* Uses a as just updated, so this must stay after the addition. */
        r->c ^= (uint64_t)r->a << 13;
        /* d is sign-extended before the unsigned subtraction, which may wrap: d = -1 adds 1 to e. */
        r->e = (int32_t)((uint32_t)r->e - (uint32_t)(int32_t)r->d);
        h = mix(h, r->a);
        h = mix(h, (uint32_t)r->c ^ (uint32_t)(r->c >> 32));
        h = mix(h, (uint32_t)r->e + (uint32_t)(int32_t)r->d + r->tag);
    }
    /* Every byte as stored: the layout itself must agree. */
    for (uint32_t i = 0; i < sizeof packed_bytes; ++i) h = mix(h, packed_bytes[i]);
    return h;
}

/* ---- bits and narrow types ------------------------------------------------------------------- */

static uint32_t popcount(uint32_t v) {
    uint32_t n = 0;
    /* Each turn clears the lowest set bit: 1100, 1000, 0 gives 2. */
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

static uint32_t leading_zeros(uint32_t v) {
    uint32_t n = 0;
    /* Zero has no set bit to stop the loop below. */
    if (v == 0) return 32;
    while (!(v & 0x80000000u)) {
        v <<= 1;
        ++n;
    }
    return n;
}

uint32_t k_bits(uint32_t seed) {
    uint32_t state = seed;
    uint32_t h = 2166136261u;
    int8_t s8 = 0;
    int16_t s16 = 0;
    uint16_t u16 = 0;
    for (int i = 0; i < 150; ++i) {
        const uint32_t v = next(&state) >> (i % 29);
        /* Reverses the bytes: 0x11223344 becomes 0x44332211. */
        const uint32_t swapped = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
        /* The sum is formed as int and cut back to 8 bits, so 127 + 1 becomes -128. */
        s8 = (int8_t)(s8 + (int8_t)v);
        s16 = (int16_t)(s16 - (int16_t)(v >> 3));
        u16 = (uint16_t)(u16 * 3u + (uint16_t)v);
        /* The shift binds tighter than the OR. A bit count is at most 32, so it stays clear of the
           zero count from bit 8 up. */
        h = mix(h, popcount(v) | leading_zeros(v) << 8);
        h = mix(h, swapped);
        h = mix(h, (uint32_t)(int32_t)s8 ^ (uint32_t)(int32_t)s16 << 8 ^ u16);
        h = mix(h, (uint32_t)((int32_t)v >> (i % 32)));
        h = mix(h, v > 0x7FFFFFFFu ? 1u : (int32_t)v < -5 ? 2u : 3u);
    }
    return h;
}
