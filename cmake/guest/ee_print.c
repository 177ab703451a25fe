/* The print library of the EE guest programs (see ee_print.h). The link is driven as the EE's own
   SIF library drives it: packets go to the IOP's command buffer by SIF DMA (system call 119), the
   IOP's packets arrive one at a time in a receive buffer with the SIF0 DMA interrupt, and a DMAC
   handler takes each one, acknowledges it with the interrupt form of SifSetDChain and wakes the
   waiting thread through a semaphore. */
#include "ee_print.h"

#include <stdint.h>

/* The system calls this library needs (ee_kernel.S). */
struct EeSema {
    int count, max_count, init_count, wait_threads;
    unsigned attr, option;
};
int CreateSema(struct EeSema *params);
int WaitSema(int sema);
int iSignalSema(int sema);
int AddDmacHandler(int channel, int (*handler)(int, void *), int position, void *argument);
int EnableDmac(int channel);
unsigned SifSetDma(const void *list, unsigned count);
void iSifSetDChain(void);

#define DMAC_SIF0 5
#define COMMAND_BUFFER 0x1E000u
#define CMD_INIT 0x80000002u
#define CMD_END 0x80000008u
#define CMD_BIND 0x80000009u
#define CMD_CALL 0x8000000Au

struct Transfer {
    uint32_t source, destination, size, attr;
};

static uint32_t g_receive[128] __attribute__((aligned(64)));
static uint32_t g_packet[16] __attribute__((aligned(16)));
static struct Transfer g_list[2] __attribute__((aligned(16)));
static int g_started;
static int g_sema = -1;
static uint32_t g_record;
static uint32_t g_rpc_id;
/* The client waiting for its end packet and what that packet said. */
static struct SifClient *volatile g_waiting;
static volatile uint32_t g_end[12];

static int on_sif0(int channel, void *argument) {
    (void)channel;
    (void)argument;
    const uint32_t command = g_receive[2];
    if (command == CMD_END && g_waiting != 0 && g_receive[7] == (uint32_t)(uintptr_t)g_waiting) {
        for (int i = 0; i < 12; ++i) g_end[i] = g_receive[i];
        g_waiting = 0;
        iSignalSema(g_sema);
    }
    /* Taken: the next packet may come now. */
    iSifSetDChain();
    return 0;
}

static void send(const struct Transfer *list, unsigned count) { SifSetDma(list, count); }

static void send_packet(unsigned words) {
    g_list[0].source = (uint32_t)(uintptr_t)g_packet;
    g_list[0].destination = COMMAND_BUFFER;
    g_list[0].size = 4 * words;
    g_list[0].attr = 0;
    send(g_list, 1);
}

void sif_start(void) {
    if (g_started) return;
    g_started = 1;
    struct EeSema params = {0, 1, 0, 0, 0, 0};
    g_sema = CreateSema(&params);
    AddDmacHandler(DMAC_SIF0, on_sif0, -1, 0);
    EnableDmac(DMAC_SIF0);
    g_packet[0] = 20;
    g_packet[1] = 0;
    g_packet[2] = CMD_INIT;
    g_packet[3] = 0;
    g_packet[4] = (uint32_t)(uintptr_t)g_receive;
    send_packet(5);
}

/* The words +16 to +28 every request carries: record id, packet address, rpc id, client. */
static void fill_ids(struct SifClient *client) {
    g_packet[4] = ++g_record;
    g_packet[5] = (uint32_t)(uintptr_t)g_packet;
    g_packet[6] = ++g_rpc_id;
    g_packet[7] = (uint32_t)(uintptr_t)client;
    g_waiting = client;
}

int sif_bind(struct SifClient *client, unsigned server) {
    sif_start();
    client->server = 0;
    g_packet[0] = 36;
    g_packet[1] = 0;
    g_packet[2] = CMD_BIND;
    g_packet[3] = 0;
    fill_ids(client);
    g_packet[8] = server;
    send_packet(9);
    WaitSema(g_sema);
    client->server = g_end[9];
    client->buffer = g_end[10];
    client->second_buffer = g_end[11];
    return client->server != 0 ? 0 : -1;
}

int sif_call(struct SifClient *client, unsigned function, const void *request, unsigned request_size, void *reply,
             unsigned reply_size) {
    sif_start();
    if (client->server == 0) return -1;
    g_packet[0] = (request_size << 8) | 56;
    g_packet[1] = client->buffer;
    g_packet[2] = CMD_CALL;
    g_packet[3] = 0;
    fill_ids(client);
    g_packet[8] = function;
    g_packet[9] = request_size;
    g_packet[10] = (uint32_t)(uintptr_t)reply;
    g_packet[11] = reply_size;
    g_packet[12] = 0;
    g_packet[13] = client->server;
    /* The request block first (to the data marker for a built-in server), then the call. */
    unsigned count = 0;
    if (request_size != 0 && client->buffer != 0) {
        g_list[count].source = (uint32_t)(uintptr_t)request;
        g_list[count].destination = client->buffer;
        g_list[count].size = request_size;
        g_list[count].attr = 0;
        ++count;
    }
    g_list[count].source = (uint32_t)(uintptr_t)g_packet;
    g_list[count].destination = COMMAND_BUFFER;
    g_list[count].size = 56;
    g_list[count].attr = 0;
    send(g_list, count + 1);
    WaitSema(g_sema);
    return 0;
}

/* --- FILEIO and printf ----------------------------------------------------------------------------- */

static struct SifClient g_fileio;

int fileio_write(int fd, const void *data, unsigned size) {
    if (g_fileio.server == 0 && sif_bind(&g_fileio, SIF_FILEIO) != 0) return -1;
    uint32_t request[4] __attribute__((aligned(16))) = {(uint32_t)fd, (uint32_t)(uintptr_t)data, size, 0};
    uint32_t result[4] __attribute__((aligned(16))) = {0, 0, 0, 0};
    sif_call(&g_fileio, 3, request, 12, result, 4);
    return (int)result[0];
}

struct Text {
    char chars[256];
    unsigned length;
};

static void put(struct Text *t, char c) {
    if (t->length < sizeof t->chars - 1) t->chars[t->length++] = c;
}

/* A number (with a minus sign when `negative`) in at least `width` characters, padded on the left
   with `pad`: spaces before the sign, zeros after it. */
static void put_number(struct Text *t, uint32_t value, int negative, unsigned base, const char *digits, unsigned width,
                       char pad) {
    char reversed[12];
    unsigned n = 0;
    do {
        reversed[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    const unsigned length = n + (negative ? 1u : 0u);
    if (pad == ' ')
        for (unsigned i = length; i < width; ++i) put(t, ' ');
    if (negative) put(t, '-');
    if (pad == '0')
        for (unsigned i = length; i < width; ++i) put(t, '0');
    while (n > 0) put(t, reversed[--n]);
}

int vprintf(const char *format, va_list args) {
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    struct Text t;
    t.length = 0;
    for (const char *p = format; *p != 0; ++p) {
        if (*p != '%' || p[1] == 0) {
            put(&t, *p);
            continue;
        }
        /* A width for numbers, its leading 0 asking for zeros ("%08X"). */
        char pad = ' ';
        unsigned width = 0;
        if (p[1] == '0') {
            pad = '0';
            ++p;
        }
        while (p[1] >= '0' && p[1] <= '9') {
            if (width < 100) width = width * 10 + (unsigned)(p[1] - '0');
            ++p;
        }
        if (p[1] == 0) break;
        switch (*++p) {
            case 'd': {
                const int v = va_arg(args, int);
                put_number(&t, v < 0 ? 0u - (uint32_t)v : (uint32_t)v, v < 0, 10, lower, width, pad);
                break;
            }
            case 'u': put_number(&t, va_arg(args, unsigned), 0, 10, lower, width, pad); break;
            case 'x': put_number(&t, va_arg(args, unsigned), 0, 16, lower, width, pad); break;
            case 'X': put_number(&t, va_arg(args, unsigned), 0, 16, upper, width, pad); break;
            case 'c': put(&t, (char)va_arg(args, int)); break;
            case 's': {
                const char *s = va_arg(args, const char *);
                for (s = s != 0 ? s : "(null)"; *s != 0; ++s) put(&t, *s);
                break;
            }
            default: put(&t, *p); break; /* %% and anything unknown */
        }
    }
    t.chars[t.length] = 0;
    if (t.length != 0) fileio_write(1, t.chars, t.length);
    return (int)t.length;
}

int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}
