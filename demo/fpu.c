/* Single-precision kernels on the EE's FPU: a small physics step, matrix products, division and
   square roots, conversions, and the flags of FCR31 read back. The expected answers are the
   console's, not IEEE's: the EE truncates sums and products, rounds quotients and roots to
   nearest, has no infinity (the largest magnitude takes its place) and raises no exception, but
   sets cause and sticky bits in FCR31. The constants were worked out with that arithmetic,
   operation by operation in the order this file does them, from the inputs as the compiler stores
   them: for the R5900 it turns decimal literals into floats toward zero.

   The inputs are in writable tables, so that the compiler cannot fold the arithmetic with its own
   rules. Products go through mul(), which keeps the operands in the order written: the EE's
   multiplier can come out one unit lower depending on its second operand, and the compiler would
   otherwise be free to swap them. */
#include "demo.h"
#include "expected.h"

static uint32_t bits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

static float from_bits(uint32_t u) {
    union {
        float f;
        uint32_t u;
    } v;
    v.u = u;
    return v.f;
}

/* FCR31 as CFC1 reads it once `after` has been computed. */
static uint32_t flags_after(float after) {
    uint32_t v;
    __asm__ volatile("cfc1 %0, $31" : "=r"(v) : "f"(after));
    return v;
}

static void clear_flags(void) { __asm__ volatile("ctc1 $zero, $31"); }

/* SQRT.S takes its operand from the ft field; the GNU assembler would put it in fs, as other MIPS
   processors read it, so the word is written out: SQRT.S $f0, $f12. */
static float ee_sqrt(float x) {
    register float in __asm__("$f12") = x;
    register float out __asm__("$f0");
    __asm__(".word 0x460C0004" : "=f"(out) : "f"(in));
    return out;
}

static float ee_rsqrt(float a, float b) {
    float r;
    __asm__("rsqrt.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
    return r;
}

static float mul(float a, float b) {
    float r;
    __asm__("mul.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
    return r;
}

/* a0 * b0 + a1 * b1 + a2 * b2 + a3 * b3 through the accumulator, as vector code on the EE does it:
   MULA.S, two MADDA.S and a MADD.S. */
static float dot4(float a0, float b0, float a1, float b1, float a2, float b2, float a3, float b3) {
    float r;
    __asm__("mula.s %1, %2\n\tmadda.s %3, %4\n\tmadda.s %5, %6\n\tmadd.s %0, %7, %8"
            : "=f"(r)
            : "f"(a0), "f"(b0), "f"(a1), "f"(b1), "f"(a2), "f"(b2), "f"(a3), "f"(b3));
    return r;
}

static uint32_t mix(uint32_t h, float f) { return (h ^ bits(f)) * 0x01000193u; }

/* Physics: four particles under gravity with drag, bouncing on the floor, 120 steps of 1/60 s. */
struct Particle {
    float x, y, vx, vy;
};
struct Particle fpu_particles[4] = {
    {0.0f, 10.0f, 1.5f, 0.0f},
    {-3.25f, 2.0f, -0.75f, 4.5f},
    {7.0f, 0.5f, 0.0f, -1.0f},
    {1.0e-3f, 25.0f, 12.0f, 6.0f},
};
float fpu_step[4] = {1.0f / 60.0f, -9.8f, 0.995f, -0.5f}; /* dt, gravity, drag, bounce */

static uint32_t physics(void) {
    const float dt = fpu_step[0], gravity = fpu_step[1], drag = fpu_step[2], bounce = fpu_step[3];
    for (int step = 0; step < 120; ++step) {
        for (int i = 0; i < 4; ++i) {
            struct Particle *p = &fpu_particles[i];
            p->vy = p->vy + mul(gravity, dt);
            p->vx = mul(p->vx, drag);
            p->vy = mul(p->vy, drag);
            p->x = p->x + mul(p->vx, dt);
            p->y = p->y + mul(p->vy, dt);
            if (p->y < 0.0f) {
                p->y = -p->y;
                p->vy = mul(p->vy, bounce);
            }
        }
    }
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 4; ++i) {
        h = mix(h, fpu_particles[i].x);
        h = mix(h, fpu_particles[i].y);
        h = mix(h, fpu_particles[i].vx);
        h = mix(h, fpu_particles[i].vy);
    }
    return h;
}

/* Matrices: out = a * b, each element summed from k = 0 up, with MUL.S and ADD.S, or with the
   accumulator. */
static void multiply(float out[4][4], const float a[4][4], const float b[4][4]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s = s + mul(a[i][k], b[k][j]);
            out[i][j] = s;
        }
    }
}

static void multiply_acc(float out[4][4], const float a[4][4], const float b[4][4]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i][j] = dot4(a[i][0], b[0][j], a[i][1], b[1][j], a[i][2], b[2][j], a[i][3], b[3][j]);
}

/* Small integers: every product and sum is exact, whatever the rounding. */
float fpu_whole_a[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {-1, 0, 2, -3}, {9, -8, 7, -6}};
float fpu_whole_b[4][4] = {{2, 0, 1, 0}, {0, 3, 0, 1}, {1, 1, -1, 2}, {4, -2, 0, 5}};
/* A rotation by 30 degrees about z with a translation, and a scaled view. */
float fpu_turn[4][4] = {
    {0.8660254f, -0.5f, 0.0f, 0.0f},
    {0.5f, 0.8660254f, 0.0f, 0.0f},
    {0.0f, 0.0f, 1.0f, 0.0f},
    {12.5f, -3.75f, 40.0f, 1.0f},
};
float fpu_view[4][4] = {
    {1.7320508f, 0.0f, 0.0f, 0.0f},
    {0.0f, 1.7320508f, 0.0f, 0.0f},
    {0.0f, 0.0f, -1.002002f, -1.0f},
    {0.0f, 0.0f, -0.2002002f, 0.0f},
};

static int matrices(uint32_t *hash) {
    static const float whole[4][4] = {
        {21, 1, -2, 28},
        {49, 9, -2, 60},
        {-12, 8, -3, -11},
        {1, -5, 2, -24},
    };
    float c[4][4], d[4][4];
    multiply(c, fpu_whole_a, fpu_whole_b);
    int exact = 1;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) exact &= bits(c[i][j]) == bits(whole[i][j]);
    multiply(c, fpu_turn, fpu_view);
    multiply_acc(d, c, fpu_turn);
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) h = mix(h, d[i][j]);
    *hash = h;
    return exact;
}

/* Division and roots: v holds 1, 3, 2, -4, 4, 0. */
float fpu_values[6] = {1.0f, 3.0f, 2.0f, -4.0f, 4.0f, 0.0f};
/* Vectors to normalise with a root and a divide, the way a game lights a surface. */
float fpu_vectors[3][3] = {{3.0f, 4.0f, 12.0f}, {-1.5f, 0.25f, 2.0f}, {1.0e-3f, -7.0f, 0.5f}};

static uint32_t normalise(void) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 3; ++i) {
        const float *v = fpu_vectors[i];
        const float length = ee_sqrt(mul(v[0], v[0]) + mul(v[1], v[1]) + mul(v[2], v[2]));
        const float inverse = fpu_values[0] / length;
        h = mix(h, mul(v[0], inverse));
        h = mix(h, mul(v[1], inverse));
        h = mix(h, mul(v[2], inverse));
        h = mix(h, ee_rsqrt(fpu_values[0], length));
    }
    return h;
}

int32_t fpu_integers[2] = {16777219, -7};
/* The largest magnitude that IEEE calls finite; the EE has one binade more. */
uint32_t fpu_largest_finite = 0x7F7FFFFFu;

void run_fpu_checks(void) {
    const float *v = fpu_values;
    check_word(CHECK_FPU_PHYSICS, physics(), EXPECT_FPU_PHYSICS);
    uint32_t hash;
    check(CHECK_FPU_MATRIX_EXACT, matrices(&hash));
    check_word(CHECK_FPU_MATRIX, hash, EXPECT_FPU_MATRIX);

    /* Quotients and roots are rounded to nearest: 1/3 ends in ...AB, where truncation gives ...AA. */
    clear_flags();
    check_word(CHECK_FPU_DIVISION, bits(v[0] / v[1]), 0x3EAAAAABu);
    check_word(CHECK_FPU_SQRT, bits(ee_sqrt(v[2])), 0x3FB504F3u);
    check_word(CHECK_FPU_RSQRT, bits(ee_rsqrt(v[0], v[4])), 0x3F000000u);
    check_word(CHECK_FPU_NORMALISE, normalise(), EXPECT_FPU_NORMALISE);
    check_word(CHECK_FPU_FLAGS_CLEAR, flags_after(0.0f), 0x01000001u); /* bits 0 and 24 read as 1 */

    /* The root of a negative number is that of its magnitude, with the invalid flag. */
    float r = ee_sqrt(v[3]);
    check_word(CHECK_FPU_SQRT_NEGATIVE, bits(r), 0x40000000u);
    check_word(CHECK_FPU_FLAGS_INVALID, flags_after(r), 0x01020041u);

    /* Dividing by zero gives the largest magnitude and the divide flag. */
    clear_flags();
    r = v[0] / v[5];
    check_word(CHECK_FPU_DIVIDE_BY_ZERO, bits(r), 0x7FFFFFFFu);
    check_word(CHECK_FPU_FLAGS_DIVIDE, flags_after(r), 0x01010021u);

    /* Overflow: a product beyond the largest binade. */
    clear_flags();
    r = mul(from_bits(fpu_largest_finite), v[4]);
    check_word(CHECK_FPU_OVERFLOW, bits(r), 0x7FFFFFFFu);
    check_word(CHECK_FPU_FLAGS_OVERFLOW, flags_after(r), 0x01008011u);

    /* Conversions truncate: 2^24 + 3 becomes 2^24 + 2, -7 / 2 as a float goes to -3 as an integer. */
    clear_flags();
    check_word(CHECK_FPU_CONVERT, bits((float)fpu_integers[0]), 0x4B800001u);
    check_word(CHECK_FPU_TRUNCATE, (uint32_t)(int32_t)((float)fpu_integers[1] / v[2]), (uint32_t)-3);

    /* Both zeros compare equal. */
    check(CHECK_FPU_ZEROS, -v[5] == v[5]);
}
