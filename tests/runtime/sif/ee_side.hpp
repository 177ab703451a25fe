// The EE's side of the SIF link, played from host code for the link's tests: what the game's SIF
// library does through system calls and what its SIF0 interrupt handler does with each packet.
// It writes transfer lists and packets into EE memory, calls set_dma, moves the EE clock and
// brings the IOP up to it through ps2::sync_iop, and takes the packets the link delivers to the
// receive buffer one at a time, acknowledging each with packet_processed.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace sif_test {

using ps2::s32;
using ps2::u32;
using ps2::u64;
using ps2::u8;

// EE memory the helper uses: the receive buffer the init packet announces, the transfer lists,
// and the area where packets and send data are placed one after another.
inline constexpr u32 kRecv = 0x00100000;
inline constexpr u32 kList = 0x00110000;
inline constexpr u32 kSendArea = 0x00120000;

// One SIF DMA transfer: EE source, IOP destination (or 0x1E000, 0, 0xDEADBEF0), size word.
struct Transfer {
    u32 source;
    u32 destination;
    u32 size;
};

// A packet the EE received.
struct Packet {
    std::vector<u8> bytes;
    u32 word(u32 offset) const;
    u32 command() const { return word(8); }
};

// A fresh machine: EE memory and clock at 0, the EE hardware cleared, the IOP booted (with the
// link), the send area empty.
void boot();

// Places bytes or words in the send area; their EE address.
u32 put(const void *data, u32 size);
u32 put_words(const std::vector<u32> &words);
void put_word(u32 ee_address, u32 value);
u32 word(u32 ee_address);

// Writes the list at kList and calls set_dma with its length; the transfer id.
u32 dma(const std::vector<Transfer> &list);
// Places a packet and sends it to the command buffer with a transfer of its size (or `size`).
u32 send(const std::vector<u32> &words, std::optional<u32> size = std::nullopt);
// The init packet that announces kRecv as the receive buffer.
void init();

// Moves the EE clock forward and runs ps2::sync_iop (the IOP catch-up, then the pump).
void advance(u64 ee_cycles);
// The same by IOP cycles (8 EE cycles each).
void advance_iop(u64 iop_cycles);

// Whether a packet waits in the receive buffer with its SIF0 interrupt raised.
bool delivered();
// The delivered packet, taken as the game's handler takes it: read, interrupt acknowledged,
// packet_processed called (which may deliver the next one at once).
std::optional<Packet> next();
// next() until nothing more is delivered.
std::vector<Packet> take();

// An EE RPC client: the address of its record and what its bind answered.
struct Client {
    u32 address = 0;
    u32 server = 0;
    u32 buff = 0;
    u32 cbuff = 0;
};
// The packets of a bind and of a call from a client, as the EE's library writes them.
std::vector<u32> bind_words(u32 client, u32 id);
std::vector<u32> call_words(const Client &c, u32 function, u32 send_size, u32 recv, u32 recv_size, u32 mode = 0);
// Binds and takes the answer; a client whose server field is 0 when the bind waits.
Client bind(u32 client, u32 id);
// A call as the EE's library makes it: the send data to the server's buffer, then the call
// packet, in one set_dma.
void call(const Client &c, u32 function, const std::vector<u8> &data, u32 recv, u32 recv_size);

// The EE's end packet for a bind or call an IOP client sent (`p`), naming the server and its two
// buffers, as the EE's SIF library answers; sent to the command buffer.
void answer(const Packet &p, u32 server = 0, u32 buff = 0, u32 cbuff = 0);

// The end packets among `packets` that answer `client`.
std::vector<Packet> ends_for(const std::vector<Packet> &packets, u32 client);

}  // namespace sif_test
