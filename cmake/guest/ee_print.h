/* The EE guest programs' print library: printf onto the runner's standard error through the IOP's
   FILEIO server, and the SIF RPC client it is built on (bind a server, call a function), which works
   for any server. It speaks the synchronous FILEIO protocol an IOP boot starts with. Every call
   waits for its reply; call it from thread context, not from an interrupt handler. */
#ifndef KESTREL_EE_PRINT_H
#define KESTREL_EE_PRINT_H

#include <stdarg.h>

/* An RPC client: what its bind answered. */
struct SifClient {
    unsigned server; /* 0 until bound, or when the bind found no server */
    unsigned buffer; /* where its call data goes */
    unsigned second_buffer;
};

/* The FILEIO, IOPHEAP and LOADFILE servers of the IOP. */
#define SIF_FILEIO 0x80000001u
#define SIF_IOPHEAP 0x80000003u
#define SIF_LOADFILE 0x80000006u

/* Sets up the link once (its SIF0 handler, the receive buffer, the init packet); later calls do
   nothing. The other functions call it themselves. */
void sif_start(void);
/* Binds the server id: 0 when a server answered, -1 when the bind came back without one. */
int sif_bind(struct SifClient *client, unsigned server);
/* Calls a function of a bound server: the request block goes to the server's buffer, then the call
   packet, in one transfer; waits for the end packet. `reply` receives `reply_size` bytes. */
int sif_call(struct SifClient *client, unsigned function, const void *request, unsigned request_size, void *reply,
             unsigned reply_size);

/* FILEIO's write on a descriptor (1 is the console): what the server answers. */
int fileio_write(int fd, const void *data, unsigned size);
/* printf with %d, %u, %x, %X, %s, %c and %%, numbers with an optional width ("%8u", "%08X"); the text
   goes out in one write on descriptor 1. Answers the number of characters. */
int printf(const char *format, ...);
int vprintf(const char *format, va_list args);

#endif
