/* What the live_overlay program and its overlay share: the overlay's entry, at the first byte of
   its bytes, and what the program hands it. */
#ifndef LIVE_OVERLAY_H
#define LIVE_OVERLAY_H

#include <stdint.h>

struct OverlayApi {
    /* A function of the program, reached only through this pointer. */
    int32_t (*twice_plus_one)(int32_t value);
};

/* The answers of one call. */
struct OverlayAnswers {
    int32_t fibonacci;  /* fibonacci(n), by a call inside the overlay */
    int32_t through;    /* twice_plus_one(fibonacci(n)), through the program */
    int32_t shapes;     /* the sum of shape(k, n) over k = 0 .. n: a switch on k, by a jump table */
    uint32_t mixed;     /* a loop of shifts, multiplies and exclusive ors over n */
};

typedef void (*OverlayEntry)(const struct OverlayApi *api, int32_t n, struct OverlayAnswers *out);

#endif
