/* 64-bit division helpers for guest programs, which the compiler calls for long long division.
   Debian's libgcc for mipsel is built for MIPS32r2 and uses CLZ and MUL, whose encodings the R5900
   reads as multimedia instructions (MADD1) or not at all, so guest programs get these instead,
   compiled for the R5900 like the rest of the program. Division by zero is undefined in C; the
   unsigned forms then give all ones and keep the dividend as remainder. Divisors of one word (the
   common case) take a few hundred guest instructions; wider ones go bit by bit. */

typedef unsigned long long u64;
typedef long long s64;

u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);

/* Leading zero bits of a non-zero word, without CLZ. */
static int leading_zeros(unsigned x) {
    int n = 0;
    if (x <= 0x0000FFFFu) { n += 16; x <<= 16; }
    if (x <= 0x00FFFFFFu) { n += 8; x <<= 8; }
    if (x <= 0x0FFFFFFFu) { n += 4; x <<= 4; }
    if (x <= 0x3FFFFFFFu) { n += 2; x <<= 2; }
    if (x <= 0x7FFFFFFFu) n += 1;
    return n;
}

/* (high:low) / d for high < d, d a non-zero word: the quotient fits a word. Long division in
   digits of 16 bits, each quotient digit estimated by one 32-by-16 DIVU from the divisor shifted
   until its top bit is set, then corrected (at most twice). Products and sums wrap modulo 2^32 by
   design: every value kept is known to fit. */
static unsigned divide_words(unsigned high, unsigned low, unsigned d, unsigned *remainder) {
    const unsigned b = 0x10000u;
    const int s = leading_zeros(d);
    d <<= s;
    const unsigned d1 = d >> 16, d0 = d & 0xFFFFu;
    const unsigned n32 = s == 0 ? high : (high << s) | (low >> (32 - s));
    const unsigned n10 = low << s;
    const unsigned n1 = n10 >> 16, n0 = n10 & 0xFFFFu;

    unsigned q1 = n32 / d1, rest = n32 - q1 * d1;
    while (q1 >= b || q1 * d0 > b * rest + n1) {
        --q1;
        rest += d1;
        if (rest >= b) break;
    }
    const unsigned n21 = n32 * b + n1 - q1 * d;
    unsigned q0 = n21 / d1;
    rest = n21 - q0 * d1;
    while (q0 >= b || q0 * d0 > b * rest + n0) {
        --q0;
        rest += d1;
        if (rest >= b) break;
    }
    *remainder = (n21 * b + n0 - q0 * d) >> s;
    return q1 * b + q0;
}

static u64 udivmod(u64 n, u64 d, u64 *remainder) {
    if (d == 0) {
        *remainder = n;
        return ~0ull;
    }
    if ((d >> 32) == 0) {
        /* A divisor of one word: DIVU for the high word, then the rest in two 16-bit digits. */
        const unsigned b = (unsigned)d, high = (unsigned)(n >> 32);
        if (high == 0) {
            *remainder = (unsigned)n % b;
            return (unsigned)n / b;
        }
        const unsigned qh = high / b;
        unsigned r;
        const unsigned ql = divide_words(high % b, (unsigned)n, b, &r);
        *remainder = r;
        return (u64)qh << 32 | ql;
    }
    /* A divisor of more than one word: the quotient fits a word, found bit by bit. */
    u64 q = 0, r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) {
            r -= d;
            q |= 1ull << bit;
        }
    }
    *remainder = r;
    return q;
}

u64 __udivdi3(u64 n, u64 d) {
    u64 r;
    return udivmod(n, d, &r);
}

u64 __umoddi3(u64 n, u64 d) {
    u64 r;
    udivmod(n, d, &r);
    return r;
}

/* Signed forms truncate toward zero; the remainder takes the dividend's sign. Magnitudes go through
   unsigned arithmetic so that the most negative value needs no special case. */
s64 __divdi3(s64 n, s64 d) {
    u64 un = n < 0 ? 0 - (u64)n : (u64)n;
    u64 ud = d < 0 ? 0 - (u64)d : (u64)d;
    u64 r;
    u64 q = udivmod(un, ud, &r);
    return (s64)((n < 0) != (d < 0) ? 0 - q : q);
}

s64 __moddi3(s64 n, s64 d) {
    u64 un = n < 0 ? 0 - (u64)n : (u64)n;
    u64 ud = d < 0 ? 0 - (u64)d : (u64)d;
    u64 r;
    udivmod(un, ud, &r);
    return (s64)(n < 0 ? 0 - r : r);
}
