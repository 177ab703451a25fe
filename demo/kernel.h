/* The EE kernel services the demo uses (their calls come with the guest programs' library,
   cmake/guest/ee_kernel.S) and their parameter blocks, laid out as the kernel reads them. */
#ifndef KESTREL_DEMO_KERNEL_H
#define KESTREL_DEMO_KERNEL_H

#include <stdint.h>

struct ThreadParams {
    int32_t status;
    void (*entry)(void *argument);
    void *stack;
    int32_t stack_size;
    void *gp;
    int32_t initial_priority;
    int32_t current_priority;
    uint32_t attributes;
    uint32_t option;
};

struct SemaParams {
    int32_t count;
    int32_t max_count;
    int32_t initial_count;
    int32_t waiting_threads;
    uint32_t attributes;
    uint32_t option;
};

/* Interrupt controller causes: the GS, the vertical blank's start. */
#define INTC_GS 0
#define INTC_VBLANK_START 2
#define INTC_IPU 8

/* SetGsCrt's video modes. */
#define GS_MODE_NTSC 2

void Exit(int code) __attribute__((noreturn));
int AddIntcHandler(int cause, int (*handler)(int cause, void *argument), int position, void *argument);
int EnableIntc(int cause);
int DisableIntc(int cause);
int CreateThread(struct ThreadParams *params);
int StartThread(int thread, void *argument);
void ExitThread(void) __attribute__((noreturn));
int GetThreadId(void);
int CreateSema(struct SemaParams *params);
int SignalSema(int sema);
int iSignalSema(int sema);
int WaitSema(int sema);
int PollSema(int sema);
void SetGsCrt(int interlace, int mode, int field);
int GsPutIMR(uint32_t imr);

#endif
