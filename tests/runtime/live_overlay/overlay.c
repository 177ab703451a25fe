/* The overlay: code the live_overlay program copies into memory at run time, linked on its own
   for the address it runs at (overlay.ld), so the program's ahead-of-time build has none of it.
   Its entry is the first function of its bytes; it reaches the program only through the pointer
   it is handed. */
#include "overlay.h"

static __attribute__((noinline)) int32_t fibonacci(int32_t n) {
    int32_t a = 0, b = 1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}

static __attribute__((noinline)) int32_t shape(int32_t k, int32_t x) {
    /* Cases of different kinds, so the switch becomes a table of addresses in the overlay. */
    switch (k) {
        case 0: return x + 7;
        case 1: return x * 3;
        case 2: return x << 4;
        case 3: return x ^ 0x55;
        case 4: return x - 9;
        case 5: return x * x;
        case 6: return (x << 2) | 1;
        case 7: return ~x;
        default: return 1;
    }
}

static __attribute__((noinline)) uint32_t mixed(uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i <= n; ++i) {
        h ^= i;
        h *= 16777619u;
        h ^= h >> 13;
    }
    return h;
}

__attribute__((section(".text.entry"))) void overlay_entry(const struct OverlayApi *api, int32_t n,
                                                           struct OverlayAnswers *out) {
    out->fibonacci = fibonacci(n);
    out->through = api->twice_plus_one(out->fibonacci);
    int32_t sum = 0;
    for (int32_t k = 0; k <= n; ++k) sum += shape(k, n);
    out->shapes = sum;
    out->mixed = mixed((uint32_t)n);
}
