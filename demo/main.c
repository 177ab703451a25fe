/* The demo's main thread: it starts the picture, sets up a vblank handler and two semaphores,
   hands the kernels to a worker thread of lower priority, waits for the worker and then for
   DEMO_FIELDS vblank fields, sending a picture in each, and leaves its status word at
   DEMO_STATUS_ADDRESS before the start file calls Exit. Checks are reported here (demo.h). */
#include <stdint.h>

#include "demo.h"
#include "ee_print.h"
#include "kernel.h"

#define HANDLER_ARGUMENT ((void *)0x0DE70AD0)

static volatile uint32_t *const g_status = (volatile uint32_t *)DEMO_STATUS_ADDRESS;
static uint32_t g_first_failure;

/* ---- Checks and their lines ---- */

/* Per check number: whether its first result and whether a failure have been printed. */
#define REPORTED_NUMBERS 1024
static uint32_t g_reported[REPORTED_NUMBERS / 32];
static uint32_t g_failure_reported[REPORTED_NUMBERS / 32];

/* Marks the number's bit in `bits`; answers whether it was clear. Numbers past the table always
   answer 1. */
static int first_time(uint32_t *bits, int number) {
    if (number < 0 || number >= REPORTED_NUMBERS) return 1;
    const uint32_t bit = 1u << (number % 32);
    if (bits[number / 32] & bit) return 0;
    bits[number / 32] |= bit;
    return 1;
}

/* "CHECK_FPU_SQRT" is printed as "fpu_sqrt". */
static const char *check_name(const char *name, char *out, unsigned size) {
    static const char prefix[] = "CHECK_";
    unsigned skip = 0;
    while (skip < sizeof prefix - 1 && name[skip] == prefix[skip]) ++skip;
    if (skip < sizeof prefix - 1) skip = 0;
    unsigned n = 0;
    for (const char *c = name + skip; *c != 0 && n + 1 < size; ++c)
        out[n++] = *c >= 'A' && *c <= 'Z' ? (char)(*c - 'A' + 'a') : *c;
    out[n] = 0;
    return out;
}

static void report(int number, const char *name, int passed, int compared, uint32_t got, uint32_t expected) {
    if (!passed && g_first_failure == 0) g_first_failure = (uint32_t)number;
    const int first = first_time(g_reported, number);
    if (passed ? !first : !first_time(g_failure_reported, number)) return;
    char text[48];
    check_name(name, text, sizeof text);
    if (passed)
        printf("demo: %s: ok\n", text);
    else if (compared)
        printf("demo: %s: FAILED (got 0x%08X, expected 0x%08X)\n", text, got, expected);
    else
        printf("demo: %s: FAILED\n", text);
}

void demo_check(int number, const char *name, int passed) { report(number, name, passed, 0, 0, 0); }

void demo_check_word(int number, const char *name, uint32_t got, uint32_t expected) {
    report(number, name, got == expected, 1, got, expected);
}

void demo_check_skipped(const char *name, const char *why) {
    char text[48];
    printf("demo: %s: skipped (%s)\n", check_name(name, text, sizeof text), why);
}

/* Written by the vblank handler, read by the main thread. */
static volatile int g_fields;
static volatile int g_bad_handler_calls;
static int g_field_sema = -1;

static int on_vblank(int cause, void *argument) {
    if (cause != INTC_VBLANK_START || argument != HANDLER_ARGUMENT) ++g_bad_handler_calls;
    ++g_fields;
    iSignalSema(g_field_sema);
    return 0;
}

struct Work {
    int done_sema;
    volatile int ran;
    volatile int thread_id;
};

/* The worker runs while the main thread waits for it: the kernels, then a signal back. */
static void worker(void *argument) {
    struct Work *work = argument;
    work->thread_id = GetThreadId();
    run_integer_checks();
    run_wide_checks();
    run_mmi_checks();
    run_fpu_checks();
    run_module_check();
    run_vu0_checks();
    run_pad_card_checks();
    work->ran = 1;
    SignalSema(work->done_sema);
}

static uint8_t g_worker_stack[0x8000] __attribute__((aligned(16)));

int main(int argc, char **argv) {
    *g_status = DEMO_RUNNING;
    check(CHECK_ARGUMENTS, argc >= 1 && argv[0] != 0 && argv[0][0] != 0);
    run_mpeg_checks();
    /* The first picture is sent before the first vblank. */
    graphics_start();

    struct SemaParams field_params = {0, 255, 0, 0, 0, 0};
    struct SemaParams done_params = {0, 1, 0, 0, 0, 0};
    g_field_sema = CreateSema(&field_params);
    struct Work work = {CreateSema(&done_params), 0, 0};
    check(CHECK_SEMAPHORES, g_field_sema >= 0 && work.done_sema >= 0 && work.done_sema != g_field_sema);

    const int handler = AddIntcHandler(INTC_VBLANK_START, on_vblank, 0, HANDLER_ARGUMENT);
    EnableIntc(INTC_VBLANK_START);
    check(CHECK_HANDLER, handler > 0);

    struct ThreadParams params = {0, worker, g_worker_stack, sizeof g_worker_stack, 0, 1, 0, 0, 0};
    const int thread = CreateThread(&params);
    check(CHECK_THREAD, thread > 0 && StartThread(thread, &work) == thread);
    /* The worker has a lower priority: it runs only once this thread waits. */
    const int ran_before_the_wait = work.ran;
    WaitSema(work.done_sema);
    check(CHECK_WORKER_RAN, !ran_before_the_wait && work.ran);
    check(CHECK_WORKER_ID, work.thread_id == thread);

    /* One picture per field, each sent when the vblank handler wakes this thread; none after the
       last field, so that the last FINISH arrives before the checks. */
    while (g_fields < DEMO_FIELDS) {
        WaitSema(g_field_sema);
        pad_field();
        if (g_fields < DEMO_FIELDS) graphics_field();
    }
    check(CHECK_FIELDS, g_fields >= DEMO_FIELDS);
    check(CHECK_HANDLER_ARGUMENT, g_bad_handler_calls == 0);
    graphics_checks();
    pad_checks();

    *g_status = g_first_failure == 0 ? DEMO_SUCCESS : g_first_failure;
    printf("demo: status %08X\n", *g_status);
    return 0;
}
