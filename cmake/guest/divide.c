/* 64-bit division helpers for guest programs, which the compiler calls for long long division.
   Debian's libgcc for mipsel is built for MIPS32r2 and uses CLZ and MUL, whose encodings the R5900
   reads as multimedia instructions (MADD1) or not at all, so guest programs get these instead,
   compiled for the R5900 like the rest of the program. Division by zero is undefined in C; the
   unsigned forms then give all ones and keep the dividend as remainder. */

typedef unsigned long long u64;
typedef long long s64;

u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);

static u64 udivmod(u64 n, u64 d, u64 *remainder) {
    if (d == 0) {
        *remainder = n;
        return ~0ull;
    }
    if ((n >> 32) == 0 && (d >> 32) == 0) {
        unsigned a = (unsigned)n, b = (unsigned)d;
        *remainder = a % b;
        return a / b;
    }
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
