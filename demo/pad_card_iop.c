/* The demo module's own pad and memory-card driver, as a game's IOP driver is: it drives the SIO2
   port through its registers and IOP DMA channels 11 (requests in) and 12 (replies out), and serves
   the EE demo through an RPC server of its own (DEMO_DRIVER_SERVER) on a thread of its own.

   Function DEMO_DRIVER_PAD: the first call switches the pad in port 1 to analog mode, locked
   (0x43 into config mode, 0x44, 0x43 out of it); every call polls it with 0x42 and answers the
   mode byte and the buttons (1 = held).
   Function DEMO_DRIVER_CARD: reads the demo's save from the card in slot 1, writes the next run
   count and reads it back; answers the run count or a DEMO_CARD_... failure. The save is the demo's
   own layout, not a card file system: a header page (magic, name, run count, checksum) and a data
   page at the start of block DEMO_SAVE_BLOCK.
   Function DEMO_DRIVER_TONE: keys the demo's tone on or checks and keys it off (tone_iop.c). */
#include "pad_card.h"

/* thbase and sifcmd: pad_card_imports.S. */
#include "cmake/guest/iop_rpc.h"

#define REG(address) (*(volatile unsigned *)(address))
#define SIO2_SEND3(i) REG(0xBF808200u + 4u * (i))
#define SIO2_CONTROL REG(0xBF808268u)
#define SIO2_STATUS REG(0xBF80826Cu)
#define DMA_MADR(channel) REG(0xBF801500u + 0x10u * ((channel)-7u))
#define DMA_BCR(channel) REG(0xBF801504u + 0x10u * ((channel)-7u))
#define DMA_CHCR(channel) REG(0xBF801508u + 0x10u * ((channel)-7u))
#define CHCR_START 0x01000000u
#define CHCR_FROM_RAM 0x00000001u
/* Bit 16 + packet: the packet found no device. */
#define STATUS_NO_DEVICE 0x10000u

#define PORT_PAD1 0u
#define PORT_CARD1 2u

#define PAGE_DATA 512u
#define PAGE_SPARE 16u
#define PIECE 128u
#define PAGES_PER_BLOCK 16u

static unsigned char g_request[PIECE + 8] __attribute__((aligned(16)));
static unsigned char g_reply[PIECE + 8] __attribute__((aligned(16)));

/* One packet: `n` request bytes from g_request, `m` reply bytes into g_reply. 0, or
   DEMO_CARD_NO_DEVICE when the packet found no device. */
static int transfer(unsigned port, unsigned n, unsigned m) {
    SIO2_SEND3(0) = port | n << 8 | m << 18;
    SIO2_SEND3(1) = 0;
    DMA_MADR(11) = (unsigned)g_request;
    DMA_BCR(11) = 1u << 16 | (n + 3) / 4;
    DMA_CHCR(11) = CHCR_START | CHCR_FROM_RAM;
    DMA_MADR(12) = (unsigned)g_reply;
    DMA_BCR(12) = 1u << 16 | (m + 3) / 4;
    DMA_CHCR(12) = CHCR_START;
    /* Empty both FIFOs, then run the transfer. */
    SIO2_CONTROL = 0xC | 1;
    return SIO2_STATUS & STATUS_NO_DEVICE ? DEMO_CARD_NO_DEVICE : 0;
}

static void request(const unsigned char *bytes, unsigned n) {
    for (unsigned i = 0; i < sizeof g_request; ++i) g_request[i] = i < n ? bytes[i] : 0;
}

/* --- The pad -------------------------------------------------------------------------------- */

static int g_pad_set_up;

static void pad_command(const unsigned char *bytes, unsigned n) {
    request(bytes, n);
    transfer(PORT_PAD1, n, n);
}

static void pad(unsigned *answer) {
    if (!g_pad_set_up) {
        static const unsigned char enter[5] = {0x01, 0x43, 0x00, 0x01, 0x00};
        static const unsigned char analog[9] = {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
        static const unsigned char leave[9] = {0x01, 0x43, 0x00, 0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        pad_command(enter, sizeof enter);
        pad_command(analog, sizeof analog);
        pad_command(leave, sizeof leave);
        g_pad_set_up = 1;
    }
    static const unsigned char poll[9] = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    request(poll, sizeof poll);
    if (transfer(PORT_PAD1, sizeof poll, sizeof poll) != 0) {
        answer[0] = 0;
        answer[1] = 0;
        return;
    }
    answer[0] = g_reply[1];
    answer[1] = ~(g_reply[3] | (unsigned)g_reply[4] << 8) & 0xFFFFu;
}

/* --- The card ------------------------------------------------------------------------------- */

/* 0x21, 0x22 or 0x23 with a page number. */
static int card_seek(unsigned char command, unsigned page) {
    const unsigned char bytes[9] = {0x81, command, page, page >> 8, page >> 16, page >> 24, 0, 0, 0};
    request(bytes, sizeof bytes);
    return transfer(PORT_CARD1, sizeof bytes, sizeof bytes);
}

static int card_erase(unsigned block) {
    if (card_seek(0x21, block * PAGES_PER_BLOCK) != 0) return DEMO_CARD_NO_DEVICE;
    static const unsigned char erase[4] = {0x81, 0x82, 0, 0};
    request(erase, sizeof erase);
    return transfer(PORT_CARD1, sizeof erase, sizeof erase);
}

/* A page's 512 data bytes and 16 spare bytes (0xFF), in pieces of at most 128 bytes. */
static int card_write(unsigned page, const unsigned char *data) {
    if (card_seek(0x22, page) != 0) return DEMO_CARD_NO_DEVICE;
    for (unsigned at = 0; at < PAGE_DATA + PAGE_SPARE; at += PIECE) {
        const unsigned k = PAGE_DATA + PAGE_SPARE - at < PIECE ? PAGE_DATA + PAGE_SPARE - at : PIECE;
        unsigned char check = 0;
        g_request[0] = 0x81;
        g_request[1] = 0x42;
        g_request[2] = (unsigned char)k;
        for (unsigned i = 0; i < k; ++i) {
            const unsigned char b = at + i < PAGE_DATA ? data[at + i] : 0xFF;
            g_request[3 + i] = b;
            check ^= b;
        }
        g_request[3 + k] = check;
        g_request[4 + k] = 0;
        if (transfer(PORT_CARD1, k + 5, k + 5) != 0) return DEMO_CARD_NO_DEVICE;
    }
    return 0;
}

/* A page's 512 data bytes; each piece's XOR byte must match its bytes. */
static int card_read(unsigned page, unsigned char *data) {
    if (card_seek(0x23, page) != 0) return DEMO_CARD_NO_DEVICE;
    for (unsigned at = 0; at < PAGE_DATA; at += PIECE) {
        static const unsigned char read[3] = {0x81, 0x43, PIECE};
        request(read, sizeof read);
        if (transfer(PORT_CARD1, PIECE + 6, PIECE + 6) != 0) return DEMO_CARD_NO_DEVICE;
        unsigned char check = 0;
        for (unsigned i = 0; i < PIECE; ++i) {
            data[at + i] = g_reply[4 + i];
            check ^= g_reply[4 + i];
        }
        if (g_reply[4 + PIECE] != check) return DEMO_CARD_BAD_CHECK;
    }
    return 0;
}

struct Header {
    unsigned magic;
    char name[24];
    unsigned run;
    unsigned checksum;
    unsigned char rest[PAGE_DATA - 36];
};

static unsigned data_byte(unsigned run, unsigned i) { return (run * 31u + i * 7u) & 0xFFu; }

static unsigned checksum(const struct Header *h, const unsigned char *data) {
    unsigned sum = h->magic ^ h->run;
    for (unsigned i = 0; i < sizeof h->name; ++i) sum = sum * 33u + (unsigned char)h->name[i];
    for (unsigned i = 0; i < PAGE_DATA; ++i) sum = sum * 33u + data[i];
    return sum;
}

static const char kName[24] = "kestrel demo save";

static int card_run(void) {
    static struct Header header;
    static unsigned char data[PAGE_DATA];
    const unsigned first = DEMO_SAVE_BLOCK * PAGES_PER_BLOCK;
    int r = card_read(first, (unsigned char *)&header);
    if (r != 0) return r;
    unsigned earlier = 0;
    if (header.magic == DEMO_SAVE_MAGIC) {
        if ((r = card_read(first + 1, data)) != 0) return r;
        if (header.checksum != checksum(&header, data)) return DEMO_CARD_BAD_SAVE;
        earlier = header.run;
    }

    /* The next run's save: erase the block, write data then header, read both back. */
    const unsigned run = earlier + 1;
    for (unsigned i = 0; i < PAGE_DATA; ++i) data[i] = (unsigned char)data_byte(run, i);
    for (unsigned i = 0; i < sizeof header; ++i) ((unsigned char *)&header)[i] = 0;
    header.magic = DEMO_SAVE_MAGIC;
    for (unsigned i = 0; i < sizeof kName; ++i) header.name[i] = kName[i];
    header.run = run;
    header.checksum = checksum(&header, data);
    if (card_erase(DEMO_SAVE_BLOCK) != 0 || card_write(first + 1, data) != 0 ||
        card_write(first, (const unsigned char *)&header) != 0)
        return DEMO_CARD_FAILED;

    static struct Header back;
    if (card_read(first, (unsigned char *)&back) != 0 || card_read(first + 1, data) != 0) return DEMO_CARD_FAILED;
    if (back.magic != DEMO_SAVE_MAGIC || back.run != run || back.checksum != checksum(&back, data))
        return DEMO_CARD_BAD_SAVE;
    for (unsigned i = 0; i < PAGE_DATA; ++i)
        if (data[i] != data_byte(run, i)) return DEMO_CARD_BAD_SAVE;
    return (int)run;
}

/* --- The server ----------------------------------------------------------------------------- */

static struct server_record g_server;
static struct queue_record g_queue;
static unsigned g_buffer[16] __attribute__((aligned(16)));

static void *serve(unsigned function, void *data, int size) {
    (void)size;
    unsigned *words = data;
    if (function == DEMO_DRIVER_PAD)
        pad(words);
    else if (function == DEMO_DRIVER_CARD)
        words[0] = (unsigned)card_run();
    else if (function == DEMO_DRIVER_TONE)
        words[0] = tone_call(words[0]);
    return data;
}

static void server_thread(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(&g_queue, GetThreadId());
    sceSifRegisterRpc(&g_server, DEMO_DRIVER_SERVER, serve, g_buffer, 0, 0, &g_queue);
    sceSifRpcLoop(&g_queue);
}

void pad_card_driver_start(void) {
    tone_set_up();
    sceSifInitRpc(0);
    struct thread_param param = {0x02000000, 0, server_thread, 0x1000, 40};
    StartThread(CreateThread(&param), 0);
}
