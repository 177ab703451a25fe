/* The demo's main thread: it starts the picture, sets up a vblank handler and two semaphores,
   hands the kernels to a worker thread of lower priority, waits for the worker and then for
   DEMO_FIELDS vblank fields, sending a picture in each, and leaves its status word at
   DEMO_STATUS_ADDRESS before the start file calls Exit. */
#include <stdint.h>

#include "demo.h"
#include "kernel.h"

#define HANDLER_ARGUMENT ((void *)0x0DE70AD0)

static volatile uint32_t *const g_status = (volatile uint32_t *)DEMO_STATUS_ADDRESS;
static uint32_t g_first_failure;

void check(int number, int passed) {
    if (!passed && g_first_failure == 0) g_first_failure = (uint32_t)number;
}

void check_word(int number, uint32_t got, uint32_t expected) { check(number, got == expected); }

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
    work->ran = 1;
    SignalSema(work->done_sema);
}

static uint8_t g_worker_stack[0x8000] __attribute__((aligned(16)));

int main(int argc, char **argv) {
    *g_status = DEMO_RUNNING;
    check(CHECK_ARGUMENTS, argc >= 1 && argv[0] != 0 && argv[0][0] != 0);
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
    check(CHECK_WORKER_RAN, !work.ran);
    WaitSema(work.done_sema);
    check(CHECK_WORKER_RAN, work.ran);
    check(CHECK_WORKER_ID, work.thread_id == thread);

    /* One picture per field, each sent when the vblank handler wakes this thread; none after the
       last field, so that the last FINISH arrives before the checks. */
    while (g_fields < DEMO_FIELDS) {
        WaitSema(g_field_sema);
        if (g_fields < DEMO_FIELDS) graphics_field();
    }
    check(CHECK_FIELDS, g_fields >= DEMO_FIELDS);
    check(CHECK_HANDLER_ARGUMENT, g_bad_handler_calls == 0);
    graphics_checks();

    *g_status = g_first_failure == 0 ? DEMO_SUCCESS : g_first_failure;
    return 0;
}
