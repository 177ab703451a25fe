/* The module manager's and the timers' fixture. Its start keeps its arguments, rests in
   DelayThread for a millisecond and returns 0x5A0 (it stays resident); a hard-timer handler and an
   interrupt handler note the IOP time of each call. What they saw stays in the module's data for
   the test to read. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel starter");

int DelayThread(int microseconds);  /* thbase #33, starter_imports.S */
unsigned GetSystemTimeLow(void);    /* thbase #43 */

#define CALLS 16

int started_argc;
char started_arg[32];
int start_done;
unsigned start_result = 0x5A0;

int timer_calls;
unsigned timer_times[CALLS];
unsigned timer_args[CALLS];
unsigned timer_answer; /* what the timer handler answers: the next compare, or 0 to stop */

int irq_calls;
unsigned irq_times[CALLS];

int _start(int argc, char **argv) {
    started_argc = argc;
    if (argc > 1) {
        char *out = started_arg;
        for (const char *a = argv[1]; out < started_arg + sizeof started_arg - 1 && (*out++ = *a++) != 0;) {
        }
    }
    DelayThread(1000);
    start_done = 1;
    return start_result;
}

unsigned timer_handler(unsigned arg) {
    if (timer_calls < CALLS) {
        timer_times[timer_calls] = GetSystemTimeLow();
        timer_args[timer_calls] = arg;
    }
    ++timer_calls;
    return timer_answer;
}

int irq_handler(unsigned arg) {
    (void)arg;
    if (irq_calls < CALLS) irq_times[irq_calls] = GetSystemTimeLow();
    ++irq_calls;
    return 1; /* keep the line enabled */
}
