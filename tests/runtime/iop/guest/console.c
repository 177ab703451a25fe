/* The console fixture: a module whose start prints a line, a talker thread that prints with
   putchar and printf (eight arguments, so four of them from the stack, and a line made of two
   calls), and a ticker thread that waits for three vblank starts and prints after each, while a
   vblank-start handler prints through Kprintf from interrupt context. The test compares the
   "[iop-tty]" lines with the expected transcript. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel console");

struct thread_param {
    unsigned attr, option;
    void (*entry)(void *);
    unsigned stack_size;
    int priority;
};

/* console_imports.S */
int CreateThread(struct thread_param *param);
int StartThread(int id, void *arg);
int printf(const char *format, ...);
int putchar(int c);
int Kprintf(const char *format, ...);
int WaitVblankStart(void);
int RegisterVblankHandler(int edge, int priority, int (*handler)(void *), void *arg);

#define TICKS 3

int handler_calls;

static int on_vblank(void *arg) {
    (void)arg;
    Kprintf("handler call %d\n", ++handler_calls);
    return 1;
}

static void ticker(void *arg) {
    (void)arg;
    for (int i = 1; i <= TICKS; ++i) {
        WaitVblankStart();
        printf("tick %d of %d\n", i, TICKS);
    }
    printf("ticker done\n");
}

static void talker(void *arg) {
    (void)arg;
    for (const char *p = "putchar"; *p != 0; ++p) putchar(*p);
    putchar('\n');
    printf("%s|%5d|%-4x|%c|%08X|%ld|%p|100%%\n", "mixed", 42, 0xab, 'z', 0xBEEF, -7L, (void *)0x1234);
    printf("part one, ");
    printf("part %s\r\n", "two");
}

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct thread_param t = {0x02000000, 0, ticker, 0x800, 20};
    struct thread_param s = {0x02000000, 0, talker, 0x800, 30};
    printf("%s: start\n", "kestrel console");
    RegisterVblankHandler(0, 0, on_vblank, 0);
    StartThread(CreateThread(&t), 0);
    StartThread(CreateThread(&s), 0);
    return 0; /* stays resident */
}
