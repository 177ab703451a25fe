// The SIF libraries of the IOP side, sifman (SIF DMA) and sifcmd (commands and RPC), served on the
// host. The game's IOP modules send DMA and command packets to the EE through them, call the EE's
// RPC servers as clients (a 2 KiB request area of 32 slots, the EE's end packets releasing them),
// and register and serve RPC servers of their own, whose calls sif_rpc.cpp queues and runs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "sif_link.hpp"
#include "system.hpp"
#include "watch.hpp"

namespace ps2::sif {

// Serves each guest call by reading its arguments from the calling CPU's registers and stack,
// acting at once and leaving the result through answer. Bulk data is copied straight into EE
// memory by iop_to_ee, while command packets join one outgoing queue that the EE drains one packet
// at a time. A client's bind or call takes a slot, queues its packet and may block the thread; the
// EE's answer comes back through iop_end, which fills the client record, frees the slot and wakes
// the thread. install_libraries has to run before any client request, because it allocates the
// slots.
std::map<u32, IopBind> g_iop_binds;
// Client record address to the id of the thread blocked on it; filled by wait_for_ee and emptied
// by release_client.
std::map<u32, s32> g_iop_clients;
// Requests handed out by get_next_request under a handle, kept here until exec_request runs them.
std::map<u32, Request> g_taken;
u32 g_next_handle = 0;

namespace {

namespace kernel = iop::kernel;
using iop::Cpu;
using iop::kA0;
using iop::kA1;
using iop::kA2;
using iop::kA3;
using iop::kRa;
using iop::read32;
using iop::write32;
using kernel::answer;
using kernel::arg;

constexpr u32 kAreaBytes = kSlots * kSlotBytes;
constexpr u32 kSlotRecord = 5;           // a slot's record id: slot x 0x10000 + 5
// Emulated time, counted from the first bind attempt; retries do not extend it.
constexpr u64 kBindTimeoutUs = 4'000'000;
constexpr u64 kBindRetryUs = 1000;
constexpr u64 kCompletionDelay = 32;     // IOP cycles before a transfer's completion function runs
constexpr u32 kSif0InterruptAttr = 0x4;  // a transfer that asks for the EE's SIF0 interrupt
constexpr u32 kHandleBase = 0x100040;
constexpr u32 kHandleStep = 64;
constexpr u32 kLastPacket = 0x1FFFC0;    // a client's packet address past this names no packet

// Limits the notice in set_dma_common to one line, however many transfers ask for the interrupt.
bool g_sif0_attr_shown = false;

std::vector<u8> words_to_bytes(std::initializer_list<u32> words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

// --- The request area ------------------------------------------------------------------------------

struct Slot {
    // The packet's address in IOP memory; the record id and rpc id below are also stored inside
    // that packet.
    u32 packet;
    u32 record;
    u32 rpc_id;
};

// Takes a free slot for client `client` whose arrival address is `reply`; writes its record and rpc
// ids into the packet and the packet address and rpc id into the client record.
std::optional<Slot> begin_iop_rpc_packet(u32 client, u32 reply) {
    // kSlots itself stands for "none found", since valid slots end at kSlots - 1.
    u32 slot = kSlots;
    for (u32 i = 0; i < kSlots; ++i) {
        // The search starts after the slot given out last and wraps: with 32 slots and a next slot
        // of 30 it tries 30, 31, 0, 1 and so on, so a slot just freed is not reused at once.
        const u32 at = (g_iop_rpc_next_packet + i) % kSlots;
        if (!g_iop_rpc_packet_busy[at]) {
            slot = at;
            break;
        }
    }
    if (slot == kSlots) {
        std::fprintf(stderr, "[sif:iop-rpc] no free IOP request packet\n");
        return std::nullopt;
    }
    // Without an allocated area there is no packet to write. The check comes before the slot is
    // marked busy, so a refusal leaves the tables unchanged.
    if (g_iop_rpc_packets == 0) return std::nullopt;
    g_iop_rpc_packet_busy[slot] = true;
    // A nonzero reply address lets release_slot free this slot when the EE's result data arrives
    // there, for calls that get no end packet; 0 means that only an answer naming the slot frees
    // it.
    g_iop_rpc_packet_reply[slot] = reply;
    g_iop_rpc_next_packet = (slot + 1) % kSlots;
    const u32 packet = g_iop_rpc_packets + kSlotBytes * slot;
    iop::fill_ram("SIF request packet", packet, 0, kSlotBytes);
    // Slot 3 gets record id 0x30005. The id is odd for every slot, and check_stat_rpc reads that
    // low bit as "still pending".
    const Slot s{packet, slot * 0x10000 + kSlotRecord, g_iop_rpc_id++};
    write32(packet + 16, s.record);
    write32(packet + 24, s.rpc_id);
    // The client record remembers its packet and rpc id, so that iop_end and check_stat_rpc can
    // tell the present request from an older one that used the same slot.
    write32(client + 0, s.packet);
    write32(client + 4, s.rpc_id);
    return s;
}

// The slot whose packet starts at this IOP address, if any.
std::optional<u32> slot_at(u32 address) {
    if (g_iop_rpc_packets == 0) return std::nullopt;
    // Both addresses are masked to IOP memory before they are compared, so mirrored addresses
    // match. With a base of 0x1000 and 64-byte slots, 0x1080 is slot 2, while 0x1084 is inside a
    // slot and gives nothing.
    const u32 base = g_iop_rpc_packets & kIopMask;
    const u32 at = address & kIopMask;
    if (at < base || at - base >= kAreaBytes || (at - base) % kSlotBytes != 0) return std::nullopt;
    return (at - base) / kSlotBytes;
}

bool send_iop_bind(u32 client, u32 sid) {
    // A bind brings back no data, so it has no arrival address, and its slot waits for the end
    // packet.
    const std::optional<Slot> s = begin_iop_rpc_packet(client, 0);
    if (!s) return false;
    // The server address is cleared first, so the client reads as unbound until iop_end stores the
    // answer.
    write32(client + 36, 0);
    write32(client + 8, 0xFFFFFFFF);
    queue_packet(words_to_bytes({kBindBytes, 0, kCmdBind, 0, s->record, s->packet, read32(client + 4), client, sid}));
    return true;
}

// The running thread waits until the EE answers its client.
void wait_for_ee(Cpu &c, u32 client) {
    // Outside a thread there is nothing to block, so the call returns at once without waiting.
    kernel::Thread *t = kernel::current();
    if (t == nullptr) return;
    g_iop_clients[client] = t->id;
    kernel::block(c, kernel::WaitKind::Sif, 0);
}

// The client's call or bind is answered: its thread, if one still waits for it, goes on.
void release_client(u32 client) {
    const auto it = g_iop_clients.find(client);
    if (it == g_iop_clients.end()) return;
    kernel::Thread *t = kernel::thread_by_id(it->second);
    // The entry goes before the thread is checked, so a thread that has ended or been woken some
    // other way leaves nothing stale behind.
    g_iop_clients.erase(it);
    if (t == nullptr || !kernel::waits_on(*t, kernel::WaitKind::Sif, 0)) return;
    kernel::wake(*t, 0);
    kernel::reschedule();
}

// --- sifman -------------------------------------------------------------------------------------------

void zero(Cpu &c) { answer(c, 0); }
void one(Cpu &c) { answer(c, 1); }
// Reports every transfer as ended, which holds because set_dma_common has copied the data before
// it returns an id.
void minus_one(Cpu &c) { answer(c, -1); }

void trace_iop_dma(u32 source, u32 destination, u32 size, u32 attr) {
    // The size comes from the guest, so the count of nonzero bytes is limited to one pass over IOP
    // memory; addresses wrap at its end.
    const u32 span = std::min(size, kIopBytes);
    u32 nonzero = 0;
    for (u32 i = 0; i < span; ++i) nonzero += iop::g_ram[(source + i) & kIopMask] != 0 ? 1 : 0;
    std::fprintf(stderr,
                 "[sif] iop dma 0x%08X -> ee 0x%08X size 0x%X attr 0x%X nonzero %u words %08X %08X %08X %08X\n",
                 source, destination, size, attr, nonzero, read32(source), read32(source + 4), read32(source + 8),
                 read32(source + 12));
}

// Performs the whole list at once, in order. Each 16-byte entry holds source, destination, size
// and attributes. A count of 0 moves nothing but still gets an id, unlike the EE's set_dma, which
// takes 0 as 1. A nonzero function is scheduled as a later guest call and is not run inside this
// one.
void set_dma_common(Cpu &c, u32 function, u32 argument) {
    const u32 list = c.r[kA0];
    const u32 count = c.r[kA1];
    // A list longer than IOP memory is not a list: refused whole, as id 0 (no transfer).
    if (count > kIopBytes / 16) {
        std::fprintf(stderr,
                     "[sif] IOP sceSifSetDma of %u transfers at 0x%08X refused: the list is larger than IOP memory\n",
                     count, list);
        answer(c, 0);
        return;
    }
    bool interrupt = false;
    for (u32 i = 0; i < count; ++i) {
        const u32 entry = list + 16 * i;
        const u32 source = read32(entry);
        const u32 destination = read32(entry + 4);
        const u32 size = read32(entry + 8);
        const u32 attr = read32(entry + 12);
        if (kernel::g_trace_hle) trace_iop_dma(source, destination, size, attr);
        iop_to_ee("sceSifSetDma", "sif:iop_dma", source, destination, size);
        if ((attr & kSif0InterruptAttr) != 0) {
            if (!g_sif0_attr_shown) {
                g_sif0_attr_shown = true;
                std::fprintf(stderr,
                             "[sif] an IOP sceSifSetDma asks for the EE's SIF0 interrupt (attr 0x%X, to EE 0x%08X, ra "
                             "0x%08X), shown once\n",
                             attr, destination, c.r[kRa]);
            }
            // The EE's SIF0 interrupt in order with the packets, bringing nothing.
            g_outgoing.emplace_back();
            interrupt = true;
        }
    }
    answer(c, static_cast<s32>(g_iop_dma_id++));
    if (function != 0)
        kernel::schedule(kernel::now() + kCompletionDelay, {kJobGuestCall, {function, argument, 0, 0}});
    // One pump is enough for several interrupt entries: it sends at most one queued packet, and
    // packet_processed starts the next when the EE has taken it.
    if (interrupt) pump();
}

void set_dma(Cpu &c) { set_dma_common(c, 0, 0); }
void set_dma_intr(Cpu &c) { set_dma_common(c, c.r[kA2], c.r[kA3]); }
// Reads through smflag() rather than g_smflag, so the boot bits stay hidden while a reboot delay
// is running.
void get_smflag(Cpu &c) { answer(c, static_cast<s32>(smflag())); }

void set_smflag(Cpu &c) {
    // Bits are only added here; writing 0 to a bit does not clear it.
    g_smflag |= c.r[kA0];
    answer(c, 0);
}

// --- sifcmd: registers, handlers, commands ----------------------------------------------------------

void get_sreg(Cpu &c) { answer(c, static_cast<s32>(g_sreg[c.r[kA0] & 31])); }

void set_sreg(Cpu &c) {
    // The register number wraps to 0-31, so 33 names register 1; get_sreg masks it in the same
    // way.
    g_sreg[c.r[kA0] & 31] = c.r[kA1];
    answer(c, 0);
}

void add_cmd_handler_export(Cpu &c) {
    add_cmd_handler(c.r[kA0], c.r[kA1], c.r[kA2]);
    answer(c, 0);
}

void remove_cmd_handler(Cpu &c) {
    g_cmd_handlers.erase(c.r[kA0]);
    answer(c, 0);
}

// Sends the command packet of the call's arguments; 1, or 0 when refused.
s32 send_cmd(Cpu &c) {
    const u32 command = c.r[kA0];
    const u32 packet = c.r[kA1];
    const u32 size = c.r[kA2];
    const u32 source = c.r[kA3];
    const u32 destination = arg(c, 4);
    const u32 extra = arg(c, 5);
    // A packet must hold its 16-byte header; anything shorter is refused before any data is moved.
    if (size <= 15) {
        iop::bad_span("sceSifSendCmd packet", packet, size, "refused (shorter than its header)");
        return 0;
    }
    u32 bytes = size;
    if (const u32 room = kIopBytes - (packet & kIopMask); size > room) {
        iop::bad_span("sceSifSendCmd packet", packet, size, "cut to fit");
        bytes = room;
    }
    // The extra data goes ahead of the packet, so it is already in EE memory when the EE handles
    // the command.
    if (extra != 0) iop_to_ee("sceSifSendCmd data", "sif:send_cmd", source, destination, extra);
    // A packet cut short at the end of IOP memory still carries a whole header.
    std::vector<u8> out(std::max(bytes, kHeaderBytes), 0);
    std::memcpy(out.data(), iop::g_ram + (packet & kIopMask), bytes);
    // The first word packs the data size above the packet size: 0x100 bytes of data with a
    // 0x20-byte packet give 0x10020.
    const u32 header[3] = {(extra << 8) | (bytes & 0xFF), destination, command};
    // The header is written over the first three words of the host copy, so the guest's own packet
    // in IOP memory stays as it was. The fourth word is sent as the guest left it.
    std::memcpy(out.data(), header, sizeof header);
    queue_packet(std::move(out));
    return 1;
}

void send_cmd_export(Cpu &c) { answer(c, send_cmd(c)); }

void send_cmd_intr(Cpu &c) {
    const u32 function = arg(c, 6);
    const u32 argument = arg(c, 7);
    const s32 sent = send_cmd(c);
    answer(c, sent);
    // A refused packet runs no completion function; the caller learns of it only from the result
    // 0.
    if (function != 0 && sent != 0)
        kernel::schedule(kernel::now() + kCompletionDelay, {kJobGuestCall, {function, argument, 0, 0}});
}

// --- sifcmd: the IOP as a client of EE servers ------------------------------------------------------

void bind_rpc(Cpu &c) {
    const u32 client = c.r[kA0];
    const u32 sid = c.r[kA1];
    const u32 mode = c.r[kA2];
    if (!send_iop_bind(client, sid)) {
        answer(c, -1);
        return;
    }
    // The deadline is recorded only after a packet was queued. iop_end looks this entry up to
    // choose between another try and giving up.
    g_iop_binds[client] = IopBind{sid, kernel::now() + kernel::usec_to_cycles(kBindTimeoutUs), false};
    answer(c, 0);
    // Bit 0 of the mode means "do not wait": such a caller goes on at once and can poll with
    // check_stat_rpc.
    if ((mode & 1) == 0) wait_for_ee(c, client);
}

void call_rpc(Cpu &c) {
    const u32 client = c.r[kA0];
    const u32 function = c.r[kA1];
    const u32 mode = c.r[kA2];
    const u32 source = c.r[kA3];
    const u32 send_size = arg(c, 4);
    const u32 recv = arg(c, 5);
    const u32 recv_size = arg(c, 6);
    const u32 end_function = arg(c, 7);
    const u32 end_argument = arg(c, 8);
    // The end function and its argument travel in the client record, where iop_end finds them when
    // the EE answers.
    write32(client + 28, end_function);
    write32(client + 32, end_argument);
    if ((mode & 1) != 0) write32(client + 8, 0xFFFFFFFF);

    // The EE server's receive buffer, stored here by iop_end from the bind's answer.
    const u32 buffer = read32(client + 20);
    if (send_size != 0) {
        // Data needs a bound buffer and must fit before the end of EE memory. Refusing here,
        // before a slot is taken, leaves no slot to give back.
        if (buffer == 0 || send_size > kEeBytes - (buffer & kEeMask)) {
            std::fprintf(stderr, "[sif:iop-rpc] reject fn %u client 0x%08X EE buffer 0x%08X send 0x%08X from IOP 0x%08X\n",
                         function, client, buffer, send_size, source);
            answer(c, -1);
            return;
        }
        if (kernel::g_trace_modules) {
            const bool words = send_size >= 4;
            std::fprintf(stderr,
                         "[sif:iop-rpc] fn %u ra 0x%08X client 0x%08X sd 0x%08X send 0x%08X -> EE 0x%08X size 0x%X "
                         "data %08X %08X %08X %08X\n",
                         function, c.r[kRa], client, read32(client + 36), source, buffer, send_size,
                         words ? read32(source) : 0, words ? read32(source + 4) : 0, words ? read32(source + 8) : 0,
                         words ? read32(source + 12) : 0);
        }
        // Data that would run past the end of IOP memory is cut to what lies inside it.
        iop_to_ee("sceSifCallRpc data", "sif:iop_rpc_send", source, buffer, send_size);
    }

    // 1 asks the EE for an end packet, needed when a thread waits or an end function must run. A
    // no-wait call without an end function gets 0.
    const u32 rmode = (mode & 1) == 0 || end_function != 0 ? 1 : 0;
    // With no end packet coming, the arrival of the result at recv is what frees the slot. A call
    // that expects no result has no such address.
    const u32 reply = rmode == 0 && recv_size != 0 ? recv : 0;
    const std::optional<Slot> s = begin_iop_rpc_packet(client, reply);
    if (!s) {
        answer(c, -1);
        return;
    }
    // The data has already been copied, so the packet carries only its size, in the upper 24 bits
    // of the first word. The last word is the server address from the bind.
    queue_packet(words_to_bytes({(send_size << 8) | kCallBytes, buffer, kCmdCall, 0, s->record, s->packet,
                                 read32(client + 4), client, function, send_size, recv, recv_size, rmode,
                                 read32(client + 36)}));
    answer(c, 0);
    if ((mode & 1) == 0) wait_for_ee(c, client);
}

void check_stat_rpc(Cpu &c) {
    const u32 client = c.r[kA0];
    const u32 packet = read32(client);
    // iop_end zeroes the packet address when a request is answered, so 0 here means finished.
    if (packet == 0 || (packet & 0x1FFFFFFF) > kLastPacket) {
        answer(c, 0);
        return;
    }
    // If the ids differ, the slot has been cleared or now serves another request, so this client's
    // own request is over and the answer is 0.
    answer(c, read32(packet + 24) == read32(client + 4) ? static_cast<s32>(read32(packet + 16) & 1) : 0);
}

// --- sifcmd: guest servers --------------------------------------------------------------------------

void register_rpc_export(Cpu &c) {
    register_rpc(c.r[kA0], c.r[kA1], c.r[kA2], c.r[kA3], arg(c, 4), arg(c, 5), arg(c, 6));
    answer(c, 0);
}

void remove_rpc(Cpu &c) {
    const u32 sd = c.r[kA0];
    answer(c, 0);
    // Several guest servers may share one id. The removed one leaves g_guest_servers and the id's
    // order list first, so that the search for a successor below works on the remaining servers.
    const auto it = g_guest_servers.find(sd);
    if (it == g_guest_servers.end()) return;
    const u32 sid = it->second.sid;
    g_guest_servers.erase(it);
    if (const auto order = g_server_order.find(sid); order != g_server_order.end()) {
        std::erase(order->second, sd);
        if (order->second.empty()) g_server_order.erase(order);
    }
    const auto by_id = g_servers.find(sid);
    // The entry that answers for the id is changed only if it is the removed server; a built-in
    // server or another guest server keeps its place.
    if (by_id == g_servers.end() || by_id->second.builtin || by_id->second.sd != sd) return;
    // The next guest server with this id takes over; with none left, the id disappears.
    if (const Server *next = first_guest_server(sid); next != nullptr && next != &by_id->second)
        by_id->second = *next;
    else
        g_servers.erase(by_id);
}

void set_rpc_queue_export(Cpu &c) {
    set_rpc_queue(c.r[kA0], static_cast<s32>(c.r[kA1]));
    answer(c, 0);
}

void get_next_request(Cpu &c) {
    // Indexing creates an empty queue for an address not seen before, so an unknown queue simply
    // answers 0, "no request".
    std::deque<Request> &queue = g_requests[c.r[kA0]];
    if (queue.empty()) {
        answer(c, 0);
        return;
    }
    // Handles are numbers, not pointers to a guest record: the first is 0x100040, the next
    // 0x100080.
    const u32 handle = kHandleBase + kHandleStep * g_next_handle++;
    g_taken[handle] = std::move(queue.front());
    queue.pop_front();
    answer(c, static_cast<s32>(handle));
}

void exec_request(Cpu &c) {
    kernel::Thread *t = kernel::current();
    const auto it = g_taken.find(c.r[kA0]);
    if (t == nullptr || it == g_taken.end()) {
        answer(c, 0);
        return;
    }
    // The request is moved out before its entry is erased, since erasing ends the life of what the
    // iterator points to. Each handle therefore works once; a second use answers 0.
    const Request request = std::move(it->second);
    g_taken.erase(it);
    // The caller's return address is saved under its thread id before start_request sends the
    // thread off to the request with g_exec_stub.
    g_exec_return[t->id] = c.r[kRa];
    start_request(c, *t, request, g_exec_stub);
}

void rpc_loop_export(Cpu &c) {
    // The queue is noted on the thread before the loop begins.
    if (kernel::Thread *t = kernel::current()) t->rpc_queue = c.r[kA0];
    rpc_loop(c);
}

// Copies from EE to IOP memory, the reverse of iop_to_ee, and is finished on return, so the 0
// answered at the end holds even for a copy that was cut.
void get_other_data(Cpu &c) {
    const u32 source = c.r[kA1];
    const u32 destination = c.r[kA2];
    const u32 size = c.r[kA3];
    iop::watch_copy("sceSifGetOtherData", destination, source, size, c.r[kRa]);
    const u32 room = std::min(kIopBytes - (destination & kIopMask), kEeBytes - (source & kEeMask));
    u32 count = size;
    if (size > room) {
        iop::bad_span("sceSifGetOtherData", source, size, "cut to fit");
        count = room;
    }
    std::memcpy(iop::g_ram + (destination & kIopMask), g_ram + (source & kEeMask), count);
    answer(c, 0);
}

void remove_rpc_queue(Cpu &c) {
    // Only the link between queue and thread is removed; requests still waiting in the queue stay
    // in g_requests.
    g_queue_threads.erase(c.r[kA0]);
    answer(c, 0);
}

// One entry of a library's export table: the number under which the handler is defined, and its
// name.
struct Export {
    u32 number;
    const char *name;
    void (*handler)(Cpu &);
};

constexpr Export kSifman[] = {
    {4, "sceSifDma2Init", zero},  {5, "sceSifInit", zero},         {6, "sceSifSetDChain", zero},
    {7, "sceSifSetDma", set_dma}, {8, "sceSifDmaStat", minus_one}, {29, "sceSifCheckInit", one},
    {32, "sceSifSetDmaIntr", set_dma_intr}, {23, "sceSifGetSMFlag", get_smflag}, {24, "sceSifSetSMFlag", set_smflag},
};

constexpr Export kSifcmd[] = {
    {4, "sceSifInitCmd", zero},
    {6, "sceSifGetSreg", get_sreg},
    {7, "sceSifSetSreg", set_sreg},
    {8, "sceSifSetCmdBuffer", zero},
    {10, "sceSifAddCmdHandler", add_cmd_handler_export},
    {11, "sceSifRemoveCmdHandler", remove_cmd_handler},
    {12, "sceSifSendCmd", send_cmd_export},
    {13, "isceSifSendCmd", send_cmd_export},
    {14, "sceSifInitRpc", zero},
    {15, "sceSifBindRpc", bind_rpc},
    {16, "sceSifCallRpc", call_rpc},
    {18, "sceSifCheckStatRpc", check_stat_rpc},
    {17, "sceSifRegisterRpc", register_rpc_export},
    {19, "sceSifSetRpcQueue", set_rpc_queue_export},
    {20, "sceSifGetNextRequest", get_next_request},
    {21, "sceSifExecRequest", exec_request},
    {22, "sceSifRpcLoop", rpc_loop_export},
    {23, "sceSifGetOtherData", get_other_data},
    {24, "sceSifRemoveRpc", remove_rpc},
    {25, "sceSifRemoveRpcQueue", remove_rpc_queue},
    {28, "sceSifSendCmdIntr", send_cmd_intr},
    {29, "isceSifSendCmdIntr", send_cmd_intr},
};

}  // namespace

u32 iop_to_ee(const char *what, const char *watch, u32 source, u32 destination, u32 size) {
    // The copy must fit in both memories, so the smaller remainder decides. A destination of
    // 0x01FFFFF0 leaves 16 bytes of the EE's 32 MiB, and a 64-byte transfer writes just those 16.
    const u32 room = std::min(kIopBytes - (source & kIopMask), kEeBytes - (destination & kEeMask));
    u32 count = size;
    if (size > room) {
        iop::bad_span(what, destination, size, "cut to fit");
        count = room;
    }
    std::memcpy(g_ram + (destination & kEeMask), iop::g_ram + (source & kIopMask), count);
    watch_span(destination & kEeMask, count, watch);
    return count;
}

// --- The EE's answers to IOP clients ------------------------------------------------------------------

void iop_end(const EeBytes &p) {
    const u32 client = p.word(28);
    const u32 answered = p.word(32);
    const u32 server = p.word(36);
    if (g_iop_rpc_packets != 0) {
        const std::optional<u32> own = slot_at(read32(client) & 0x1FFFFFFF);
        // The slot in the client record is freed only if the rpc id matches too, so a late answer
        // to an earlier request does not free the slot of the present one.
        if (own && g_iop_rpc_packet_busy[*own] && p.word(24) == read32(client + 4)) {
            g_iop_rpc_packet_busy[*own] = false;
            g_iop_rpc_packet_reply[*own] = 0;
        }
        // The packet address in the answer is released as well, which covers a client record that
        // has since moved on to another packet.
        release_slot(p.word(20));
    }
    if (answered == kCmdCall) {
        // The end function is called before the record is cleared and the waiting thread is
        // released.
        if (const u32 end_function = read32(client + 28); end_function != 0)
            kernel::call_guest(end_function, read32(client + 32));
    }
    if (answered == kCmdBind) {
        if (const auto it = g_iop_binds.find(client); it != g_iop_binds.end()) {
            IopBind &b = it->second;
            // Server 0 means the EE has no such server yet. Until the deadline the bind is tried
            // again after 1000 microseconds, and the early return leaves the thread asleep.
            if (server == 0 && kernel::now() < b.deadline) {
                if (!b.said) {
                    b.said = true;
                    std::fprintf(stderr, "[sif] IOP bind to EE server 0x%08X (client 0x%08X) waits for the server\n",
                                 b.sid, client);
                }
                kernel::schedule(kernel::now() + kernel::usec_to_cycles(kBindRetryUs), {kJobReply, {1, client, b.sid, 0}});
                return;
            }
            if (server == 0)
                std::fprintf(stderr, "[sif] IOP bind to EE server 0x%08X (client 0x%08X) timed out\n", b.sid, client);
            else if (b.said)
                std::fprintf(stderr, "[sif] IOP bind to EE server 0x%08X (client 0x%08X) bound to 0x%08X\n", b.sid,
                             client, server);
            g_iop_binds.erase(it);
        }
        // After a timeout the server is 0, and the guest sees the failed bind as a server address
        // of 0.
        write32(client + 36, server);
        write32(client + 20, p.word(40));
        write32(client + 24, p.word(44));
    }
    // Clearing the packet address makes check_stat_rpc answer 0; it is done before the thread is
    // woken, so the thread finds a finished record.
    write32(client, 0);
    release_client(client);
}

void retry_iop_bind(u32 client, u32 sid) {
    // An existing entry keeps its first deadline, so retries cannot go on for ever. A missing one
    // is made with a fresh deadline and marked as already announced.
    if (!g_iop_binds.contains(client))
        g_iop_binds[client] = IopBind{sid, kernel::now() + kernel::usec_to_cycles(kBindTimeoutUs), true};
    if (send_iop_bind(client, sid)) return;
    std::fprintf(stderr, "[sif] IOP bind to EE server 0x%08X (client 0x%08X) has no request packet\n", sid, client);
    // With no free slot the bind ends as failed: the server fields are zeroed and the thread is
    // released, as otherwise no answer would ever come to wake it.
    g_iop_binds.erase(client);
    write32(client + 36, 0);
    write32(client + 20, 0);
    write32(client + 24, 0);
    write32(client, 0);
    release_client(client);
}

void install_libraries() {
    // reset() forgets this address, so client calls are refused after a reset until this has run
    // again.
    g_iop_rpc_packets = kernel::kernel_alloc(kAreaBytes);
    g_iop_rpc_next_packet = 0;
    g_iop_rpc_packet_busy.fill(false);
    g_iop_rpc_packet_reply.fill(0);
    kernel::register_hle_library("sifman", 0x101);
    for (const Export &e : kSifman) kernel::def("sifman", e.number, e.name, e.handler);
    kernel::register_hle_library("sifcmd", 0x101);
    for (const Export &e : kSifcmd) kernel::def("sifcmd", e.number, e.name, e.handler);
}

}  // namespace ps2::sif
