/* An RPC server module in C: two threads serve the EE's calls with one server function, which adds
   the function number to the first word it was sent and answers the data. One thread serves server
   0x4000 through sceSifRpcLoop; the other serves 0x4001 by hand, taking each request with
   sceSifGetNextRequest and running it with sceSifExecRequest, keeping the first handles and counting
   the returns, and sleeps when nothing waits. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel echo");

/* thbase and sifcmd: echo_imports.S. */
#include "cmake/guest/iop_rpc.h"

struct server_record loop_server, exec_server;
struct queue_record loop_queue, exec_queue;
unsigned loop_buffer[64], exec_buffer[64];
int exec_returns;
int calls;
int handles[4];

static void *echo(unsigned function, void *data, int size) {
    (void)size;
    ((unsigned *)data)[0] += function;
    ++calls;
    return data;
}

static void serve_loop(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(&loop_queue, GetThreadId());
    sceSifRegisterRpc(&loop_server, 0x4000, echo, loop_buffer, 0, 0, &loop_queue);
    sceSifRpcLoop(&loop_queue);
}

static void serve_by_hand(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(&exec_queue, GetThreadId());
    sceSifRegisterRpc(&exec_server, 0x4001, echo, exec_buffer, 0, 0, &exec_queue);
    for (;;) {
        const int handle = sceSifGetNextRequest(&exec_queue);
        if (handle == 0) {
            SleepThread();
            continue;
        }
        if (exec_returns < 4) handles[exec_returns] = handle;
        sceSifExecRequest(handle);
        ++exec_returns;
    }
}

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    sceSifInitRpc(0);
    struct thread_param loop = {0x02000000, 0, serve_loop, 0x800, 40};
    struct thread_param by_hand = {0x02000000, 0, serve_by_hand, 0x800, 40};
    StartThread(CreateThread(&loop), 0);
    StartThread(CreateThread(&by_hand), 0);
    return 0;
}
