/* A guest program that runs frame after frame doing the same work in RAM each time, until the
   runner's frame limit stops it: for the tests of state files, quick saves and recordings. Its
   vblank handler wakes the main thread once per field; with the argument "handler" the handler
   does the frame's work itself, so the program spends its vblanks inside an interrupt handler.

   At 0x000F0000: the magic word 0x600DC0DE once running, then the frames seen and a checksum of
   the work buffer. */
#include <stdint.h>

struct SemaParams {
    int32_t count;
    int32_t max_count;
    int32_t initial_count;
    int32_t wait_threads;
    uint32_t attr;
    uint32_t option;
};

int AddIntcHandler(int cause, int (*handler)(int cause, void *argument), int position, void *argument);
int EnableIntc(int cause);
int CreateSema(struct SemaParams *params);
int iSignalSema(int sema);
int WaitSema(int sema);

#define INTC_VBLANK_START 2
static volatile uint32_t *const INTC_STAT = (volatile uint32_t *)0x1000F000;
#define WORDS 4096
#define ROUNDS 24

static volatile uint32_t *const g_report = (volatile uint32_t *)0x000F0000;
static uint32_t g_buffer[WORDS];
static uint32_t g_seed = 12345;
static int g_sema = -1;
static int g_in_handler = 0;

/* One frame's work: a few passes of a linear congruential walk over the buffer. */
static void frame_work(void) {
    uint32_t sum = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < WORDS; ++i) {
            g_seed = g_seed * 1103515245u + 12345u;
            g_buffer[i] ^= g_seed >> 7;
            sum += g_buffer[i];
        }
    }
    g_report[1] += 1;
    g_report[2] = sum;
}

static int on_vblank(int cause, void *argument) {
    (void)cause;
    (void)argument;
    if (g_in_handler) {
        /* The frame's work, then wait inside the handler for the next vblank to begin. */
        *INTC_STAT = 1u << INTC_VBLANK_START;
        frame_work();
        while ((*INTC_STAT & (1u << INTC_VBLANK_START)) == 0) {
        }
    } else {
        iSignalSema(g_sema);
    }
    return 0;
}

static int same(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

int main(int argc, char **argv) {
    g_in_handler = argc > 1 && same(argv[1], "handler");
    struct SemaParams params = {0, 255, 0, 0, 0, 0};
    g_sema = CreateSema(&params);
    g_report[0] = 0x600DC0DEu;
    g_report[1] = 0;
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0, 0);
    EnableIntc(INTC_VBLANK_START);
    for (;;) {
        if (g_in_handler) {
            /* Nothing to do between the handler's runs but wait for the next one. */
            for (volatile int spin = 0; spin < 1000; ++spin) {
            }
        } else {
            WaitSema(g_sema);
            frame_work();
        }
    }
    return 0;
}
