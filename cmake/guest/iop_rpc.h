/* IOP modules of our own that serve the EE: the thbase and sifcmd functions an RPC server thread
   uses, with the records they take. The module's imports (.S, IRX_IMPORTS) provide the stubs:
   thbase 4 CreateThread, 6 StartThread, 20 GetThreadId, 24 SleepThread; sifcmd 14 sceSifInitRpc,
   17 sceSifRegisterRpc, 19 sceSifSetRpcQueue, 20 sceSifGetNextRequest, 21 sceSifExecRequest,
   22 sceSifRpcLoop. */
#ifndef KESTREL_IOP_RPC_H
#define KESTREL_IOP_RPC_H

struct thread_param {
    unsigned attr, option;
    void (*entry)(void *);
    unsigned stack_size;
    int priority;
};
/* A server's and a queue's records: the library keeps its own state; the guest only gives room. */
struct server_record {
    unsigned words[24];
};
struct queue_record {
    unsigned words[12];
};

int CreateThread(struct thread_param *param);
int StartThread(int id, void *arg);
int GetThreadId(void);
int SleepThread(void);
void sceSifInitRpc(int mode);
void sceSifSetRpcQueue(struct queue_record *queue, int thread);
void sceSifRegisterRpc(struct server_record *server, unsigned id, void *(*function)(unsigned, void *, int),
                       void *buffer, void *second_function, void *second_buffer, struct queue_record *queue);
void sceSifRpcLoop(struct queue_record *queue);
int sceSifGetNextRequest(struct queue_record *queue);
void sceSifExecRequest(int handle);

#endif
