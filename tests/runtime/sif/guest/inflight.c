/* The saved-state fixture: threads that are in the middle of something when a machine state is
   saved. One waits on a semaphore, one receives from a message box, one serves server 0x4002 by hand
   and, once it has taken a request with sceSifGetNextRequest, holds it until the semaphore `hold` is
   signalled, and one serves 0x4003 whose server function waits on the semaphore `gate` inside
   sceSifExecRequest. What each saw stays in the module's data for the test to read. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel inflight");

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
struct mbx_param {
    unsigned attr, option;
};
struct server_record {
    unsigned words[24];
};
struct queue_record {
    unsigned words[12];
};

/* thbase, thsemap, thmsgbx and sifcmd: inflight_imports.S. */
int CreateThread(struct thread_param *param);
int StartThread(int id, void *arg);
int GetThreadId(void);
int SleepThread(void);
int CreateSema(struct sema_param *param);
int WaitSema(int sema);
int CreateMbx(struct mbx_param *param);
int ReceiveMbx(void **message, int mbx);
void sceSifInitRpc(int mode);
void sceSifSetRpcQueue(struct queue_record *queue, int thread);
void sceSifRegisterRpc(struct server_record *server, unsigned id, void *(*function)(unsigned, void *, int),
                       void *buffer, void *second_function, void *second_buffer, struct queue_record *queue);
int sceSifGetNextRequest(struct queue_record *queue);
void sceSifExecRequest(int handle);

int sema, hold, gate, mbx;
int sema_result = 1;
int mbx_result = 1;
void *message;
int taken_handle;
int taken_done;
int exec_returns;

struct server_record taker_server, slow_server;
struct queue_record taker_queue, slow_queue;
unsigned taker_buffer[16], slow_buffer[16];

/* Adds the function number to the first word sent and answers the data. */
static void *echo(unsigned function, void *data, int size) {
    (void)size;
    ((unsigned *)data)[0] += function;
    return data;
}

static void *slow_echo(unsigned function, void *data, int size) {
    WaitSema(gate);
    return echo(function, data, size);
}

static void waiter(void *arg) {
    (void)arg;
    sema_result = WaitSema(sema);
    SleepThread();
}

static void receiver(void *arg) {
    (void)arg;
    mbx_result = ReceiveMbx(&message, mbx);
    SleepThread();
}

static void taker(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(&taker_queue, GetThreadId());
    sceSifRegisterRpc(&taker_server, 0x4002, echo, taker_buffer, 0, 0, &taker_queue);
    for (;;) {
        const int handle = sceSifGetNextRequest(&taker_queue);
        if (handle == 0) {
            SleepThread();
            continue;
        }
        taken_handle = handle;
        WaitSema(hold);
        sceSifExecRequest(handle);
        ++taken_done;
    }
}

static void slow(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(&slow_queue, GetThreadId());
    sceSifRegisterRpc(&slow_server, 0x4003, slow_echo, slow_buffer, 0, 0, &slow_queue);
    for (;;) {
        const int handle = sceSifGetNextRequest(&slow_queue);
        if (handle == 0) {
            SleepThread();
            continue;
        }
        sceSifExecRequest(handle);
        ++exec_returns;
    }
}

static void start(void (*entry)(void *)) {
    struct thread_param param = {0x02000000, 0, entry, 0x800, 40};
    StartThread(CreateThread(&param), 0);
}

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct sema_param closed = {0, 0, 0, 1};
    struct mbx_param box = {0, 0};
    sema = CreateSema(&closed);
    hold = CreateSema(&closed);
    gate = CreateSema(&closed);
    mbx = CreateMbx(&box);
    sceSifInitRpc(0);
    start(waiter);
    start(receiver);
    start(taker);
    start(slow);
    return 0;
}
