/* Code discovery fixture: a switch that compiles to a jump table, and a function that no call
   reaches, only a pointer kept in data. Also divides 64-bit numbers, so the program links the
   division helpers. Nothing here is run by the recompiler's tests; the code only has to look like
   a compiler's. */

volatile int g_sink;
volatile long long g_wide = 1000000007LL;

__attribute__((noinline)) int step(int x) {
    g_sink = x;
    return x + 1;
}

__attribute__((noinline)) static int only_by_pointer(int x) {
    g_sink = x * 3;
    return x ^ 0x55;
}

int (*volatile g_callback)(int) = only_by_pointer;

__attribute__((noinline)) int dispatch(int x) {
    switch (x) {
        case 0: return step(1);
        case 1: return step(2) + 5;
        case 2: g_sink = 3; return 7;
        case 3: return step(x * 7) - 1;
        case 4: g_sink = x; return step(9);
        case 5: return step(step(x));
        case 6: g_sink = 6; return 12;
        case 7: return step(3) * 3;
        case 8: g_sink = 8; return step(8) << 2;
        case 9: return -step(9);
        default: return -1;
    }
}

int main(int argc, char **argv) {
    (void)argv;
    int total = 0;
    for (int i = 0; i < 12; ++i) total += dispatch(i);
    total += g_callback(total);
    long long wide = g_wide;
    unsigned long long uwide = (unsigned long long)wide;
    total += (int)(wide / (argc + 1)) + (int)(wide % (argc + 2));
    total += (int)(uwide / (unsigned)(argc + 3)) + (int)(uwide % (unsigned)(argc + 4));
    return total;
}
