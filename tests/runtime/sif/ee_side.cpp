/*
 * Packets and send data are laid one after another in EE memory, described in a transfer list and
 * handed to set_dma. What the link sends back lands in one receive buffer, which next() empties
 * and releases so that the following packet can come. A test calls boot() first, then init()
 * before it expects any delivery. The send position and the request counters are shared by all
 * helpers, so the order in which packets are built and placed matters.
 */
#include "runtime/sif/ee_side.hpp"

#include <cstring>

#include "clock.hpp"
#include "hw.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/harness.hpp"
#include "sif_link.hpp"
#include "system.hpp"

namespace sif_test {

namespace {

namespace sif = ps2::sif;

// Used both as the bit number in the DMAC status register (mask 0x20) and as the channel to
// acknowledge.
constexpr u32 kSif0 = 5;
u32 g_next = kSendArea;
// boot() leaves this counter and the RPC id running, so their values depend on the tests that ran
// before in the same process.
u32 g_next_record = 1;
u32 g_next_rpc_id = 1;

}  // namespace

u32 Packet::word(u32 offset) const {
    u32 v = 0;
    // A read past the end gives 0, so an interrupt without a packet has command 0 and matches no
    // command filter.
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

void boot() {
    std::memset(ps2::g_ram, 0, ps2::kRamSize);
    ps2::g_base = 0;
    ps2::g_given = 0;
    ps2::g_cpu.budget = 0;
    ps2::g_events.clear();
    ps2::g_iop_synced = 0;
    ps2::hw::reset();
    iop_test::boot();
    g_next = kSendArea;
}

u32 put(const void *data, u32 size) {
    const u32 at = g_next;
    std::memcpy(ps2::g_ram + at, data, size);
    // Rounding up to 16 keeps each start address aligned: 20 bytes advance by 32. Size 0 advances
    // nothing, so the next put() returns the same address.
    g_next += (size + 15) & ~15u;
    return at;
}

u32 put_words(const std::vector<u32> &words) { return put(words.data(), static_cast<u32>(4 * words.size())); }

void put_word(u32 ee_address, u32 value) { std::memcpy(ps2::g_ram + (ee_address & sif::kEeMask), &value, 4); }

u32 word(u32 ee_address) {
    u32 v;
    std::memcpy(&v, ps2::g_ram + (ee_address & sif::kEeMask), 4);
    return v;
}

u32 dma(const std::vector<Transfer> &list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Each list overwrites the one before. Entries take 16 bytes, so 4096 fit before the send
        // area begins at 0x00120000.
        const u32 at = kList + 16 * static_cast<u32>(i);
        put_word(at, list[i].source);
        put_word(at + 4, list[i].destination);
        put_word(at + 8, list[i].size);
        put_word(at + 12, 0);
    }
    return sif::set_dma(kList, static_cast<u32>(list.size()));
}

u32 send(const std::vector<u32> &words, std::optional<u32> size) {
    const u32 at = put_words(words);
    return dma({{at, sif::kCommandBuffer, size.value_or(static_cast<u32>(4 * words.size()))}});
}

void init() { send({16 + 4, 0, sif::kCmdInit, 0, kRecv}); }

void advance(u64 ee_cycles) {
    ps2::g_base += ee_cycles;
    ps2::sync_iop();
}

void advance_iop(u64 iop_cycles) { advance(8 * iop_cycles); }

bool delivered() { return (ps2::hw::read32(ps2::hw::kDmacStat) & (1u << kSif0)) != 0; }

std::optional<Packet> next() {
    if (!delivered()) return std::nullopt;
    Packet p;
    // Only the low byte is the packet's size; the bits above it hold the data size. A 300-byte
    // packet would therefore read as 44 bytes.
    const u32 size = word(kRecv) & 0xFF;
    p.bytes.assign(ps2::g_ram + kRecv, ps2::g_ram + kRecv + size);
    // Cleared, so that an interrupt that brings no packet reads as an empty one.
    std::memset(ps2::g_ram + kRecv, 0, 256);
    // The acknowledgement must come before packet_processed, which may deliver the next packet at
    // once and raise the interrupt again. In the other order that new interrupt would be cleared
    // and its packet never seen.
    ps2::hw::dmac_ack(kSif0);
    sif::packet_processed();
    return p;
}

std::vector<Packet> take() {
    std::vector<Packet> packets;
    while (std::optional<Packet> p = next()) packets.push_back(std::move(*p));
    return packets;
}

std::vector<u32> bind_words(u32 client, u32 id) {
    // The sixth word is the packet's own EE address, taken from g_next in advance. It is right
    // only if these words are the next thing placed in the send area.
    return {sif::kBindBytes, 0, sif::kCmdBind, 0, g_next_record++, g_next, g_next_rpc_id++, client, id};
}

std::vector<u32> call_words(const Client &c, u32 function, u32 send_size, u32 recv, u32 recv_size, u32 mode) {
    // Eight bytes of send data with a 56-byte packet give 0x838. As in bind_words, g_next must
    // still be where the packet will go.
    return {(send_size << 8) | sif::kCallBytes,
            c.buff,
            sif::kCmdCall,
            0,
            g_next_record++,
            g_next,
            g_next_rpc_id++,
            c.address,
            function,
            send_size,
            recv,
            recv_size,
            mode,
            c.server};
}

Client bind(u32 client, u32 id) {
    Client c;
    c.address = client;
    send(bind_words(client, id));
    // take() empties the link, so packets for other clients that were waiting are lost to the
    // caller.
    for (const Packet &p : ends_for(take(), client)) {
        if (p.word(32) != sif::kCmdBind) continue;
        c.server = p.word(36);
        c.buff = p.word(40);
        c.cbuff = p.word(44);
    }
    return c;
}

void call(const Client &c, u32 function, const std::vector<u8> &data, u32 recv, u32 recv_size) {
    const u32 size = static_cast<u32>(data.size());
    // The data is placed before call_words runs, so that g_next already points at the packet's
    // place: 8 bytes at 0x120020 put the packet at 0x120030.
    const u32 source = size != 0 ? put(data.data(), size) : g_next;
    const u32 packet = put_words(call_words(c, function, size, recv, recv_size));
    std::vector<Transfer> list;
    // The data goes first in the list so that it is in the server's buffer when the command is
    // handled. A client without a buffer sends the packet alone.
    if (c.buff != 0) list.push_back({source, c.buff, size});
    list.push_back({packet, sif::kCommandBuffer, sif::kCallBytes});
    dma(list);
}

void answer(const Packet &p, u32 server, u32 buff, u32 cbuff) {
    // The record, packet address, RPC id and client go back unchanged, so the sender can match the
    // answer to its request, followed by the command being answered.
    send({sif::kEndBytes, 0, sif::kCmdEnd, 0, p.word(16), p.word(20), p.word(24), p.word(28), p.command(), server, buff,
          cbuff});
}

std::vector<Packet> ends_for(const std::vector<Packet> &packets, u32 client) {
    std::vector<Packet> ends;
    for (const Packet &p : packets)
        if (p.command() == sif::kCmdEnd && p.word(28) == client) ends.push_back(p);
    return ends;
}

}  // namespace sif_test
