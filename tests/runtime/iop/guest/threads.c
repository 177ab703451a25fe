/* The thread library fixture: two threads of one priority take turns through a semaphore and an
   event flag, the second resting in DelayThread each round, while an alarm ticks every millisecond
   five times. What they did stays in the module's data for the test to read: the turns of each,
   the order of the turns, the flag's bits as each wait saw them, the alarm's calls and a marker
   when the second thread is done. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel threads");

struct thread_param {
    unsigned attr, option;
    void (*entry)(void *);
    unsigned stack_size;
    int priority;
};
struct sema_param {
    unsigned attr, option;
    int initial, max;
};
struct event_param {
    unsigned attr, option, bits;
};
struct sys_clock {
    unsigned low, high;
};

/* thbase, thsemap and thevent: threads_imports.S. */
int CreateThread(struct thread_param *param);
int StartThread(int id, void *arg);
int DelayThread(int microseconds);
int SetAlarm(struct sys_clock *time, unsigned (*handler)(void *), void *arg);
int CreateSema(struct sema_param *param);
int SignalSema(int id);
int WaitSema(int id);
int CreateEventFlag(struct event_param *param);
int SetEventFlag(int id, unsigned bits);
int WaitEventFlag(int id, unsigned pattern, int mode, unsigned *result);

#define ROUNDS 8
#define ALARM_CALLS 5
#define ONE_MS 36864

int sema, flag;
int a_turns, b_turns, alarm_calls, b_done, failures;
char order[2 * ROUNDS + 1];
int order_at;
unsigned seen_bits[ROUNDS];

static void thread_a(void *arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        if (WaitSema(sema) != 0) ++failures;
        order[order_at++] = 'A';
        ++a_turns;
        SetEventFlag(flag, 1);
    }
}

static void thread_b(void *arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        /* AND on bit 0, clearing it once met. */
        if (WaitEventFlag(flag, 1, 0x10, &seen_bits[i]) != 0) ++failures;
        order[order_at++] = 'B';
        ++b_turns;
        DelayThread(100);
        SignalSema(sema);
    }
    b_done = 0x600D;
}

static unsigned tick(void *arg) {
    (void)arg;
    ++alarm_calls;
    return alarm_calls < ALARM_CALLS ? ONE_MS : 0;
}

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct sema_param sp = {0, 0, 1, 1};
    struct event_param ep = {0, 0, 0};
    struct thread_param a = {0x02000000, 0, thread_a, 0x800, 30};
    struct thread_param b = {0x02000000, 0, thread_b, 0x800, 30};
    struct sys_clock first = {ONE_MS, 0};
    sema = CreateSema(&sp);
    flag = CreateEventFlag(&ep);
    StartThread(CreateThread(&a), 0);
    StartThread(CreateThread(&b), 0);
    SetAlarm(&first, tick, 0);
    return 0; /* stays resident */
}
