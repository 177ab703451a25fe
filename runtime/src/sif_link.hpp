// The SIF link from the inside: its state, the packet formats both ways, the RPC servers (built-in
// host functions and the guest servers of the game's IOP modules), and what the IOP side of the
// link builds on. The EE's face of the link is sif.hpp; the SIF sources (runtime/src/sif*.cpp)
// and their tests share this header. Everything runs on the emulation thread, without locks.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iop/kernel.hpp"
#include "sif.hpp"

namespace ps2::sif {

// --- Addresses, command ids and job kinds --------------------------------------------------------

inline constexpr u32 kEeBytes = 0x2000000;
inline constexpr u32 kEeMask = 0x1FFFFFF;
inline constexpr u32 kIopBytes = 0x200000;
inline constexpr u32 kIopMask = 0x1FFFFF;

// IOP addresses an EE transfer can name besides plain IOP memory: the command buffer (register 2
// reads it), the reset request and the data marker, which records where the data of the next
// built-in call lies instead of copying it.
inline constexpr u32 kCommandBuffer = 0x1E000;
inline constexpr u32 kResetRequest = 0;
inline constexpr u32 kDataMarker = 0xDEADBEF0;
// What a bind to a built-in server answers: its id XOR kBuiltinKey as the server, the data marker
// as its buffer and this as its second buffer.
inline constexpr u32 kBuiltinKey = 0xACACACAC;
inline constexpr u32 kSecondMarker = 0xDEADCAFE;

// Command ids of the packets in both directions.
inline constexpr u32 kCmdSetReg = 0x80000001;
inline constexpr u32 kCmdInit = 0x80000002;
inline constexpr u32 kCmdReset = 0x80000003;
inline constexpr u32 kCmdEnd = 0x80000008;
inline constexpr u32 kCmdBind = 0x80000009;
inline constexpr u32 kCmdCall = 0x8000000A;
inline constexpr u32 kCmdOtherData = 0x8000000C;
inline constexpr u32 kCmdFileResult = 0x80000011;

// The header of every command packet; the low byte of word 0 is the packet's size.
inline constexpr u32 kHeaderBytes = 16;
inline constexpr u32 kEndBytes = 48;
inline constexpr u32 kBindBytes = 36;
inline constexpr u32 kCallBytes = 56;

// Timed IOP jobs of the link: a deferred guest call (argument 0 the function, 1 its a0), and a
// built-in call's reply (argument 0 = 0) or the retry of an IOP client's bind (argument 0 = 1).
inline constexpr u32 kJobGuestCall = 11;
inline constexpr u32 kJobReply = 12;

// Built-in replies leave this long after their call, in IOP time.
inline constexpr u64 kReplyDelayUs = 50;
// An EE bind waits this long for its server (EE cycles: 4 seconds).
inline constexpr u64 kBindWait = 0x46500000;
// The boot bits of register 4 read clear this long after a reset request, in IOP time.
inline constexpr u64 kBootDelayUs = 2000;
inline constexpr u32 kBootBits = 0x70000;

// --- Records ---------------------------------------------------------------------------------------

// The first 56 bytes of a call packet, as they arrive.
struct Call {
    u32 size_word;  // packet size in bits 0-7, size of the data sent with it above
    u32 extra;      // where that data went
    u32 command;
    u32 option;
    u32 record;  // the sender's record id, packet address, rpc id and client: copied into the
    u32 packet;  // end packet unchanged
    u32 rpc_id;
    u32 client;
    u32 function;
    u32 send_size;
    u32 recv;
    u32 recv_size;
    u32 mode;
    u32 server;
};
static_assert(sizeof(Call) == kCallBytes, "a call is the first 56 bytes of its packet");

// A built-in server: called with the function number, the EE address of the send data (the data
// marker's), the send size, the receive address (EE, masked) and the receive size. It reads and
// writes EE memory itself; true lets the reply go, false holds it until complete_call.
using Handler = std::function<bool(u32 function, u32 send, u32 send_size, u32 recv, u32 recv_size)>;

struct Server {
    bool builtin = false;
    Handler handler;
    u32 sd = 0;     // IOP address of the guest's server record
    u32 sid = 0;    // server id
    u32 func = 0;   // guest server function
    u32 buff = 0;   // guest receive buffer
    u32 cfunc = 0;  // the guest's second function (kept only)
    u32 cbuff = 0;  // the guest's second buffer (sent in bind replies)
    u32 qd = 0;     // IOP address of the guest's request queue record
};

// A call waiting for a guest server's thread: the call, the length handed to the server function
// and a snapshot of its send data.
struct Request {
    Call call{};
    u32 size = 0;
    std::vector<u8> data;
};

// An EE bind waiting for its server: the end packet (all but the server fields) and the EE cycle
// after which it is answered with server 0.
struct PendingBind {
    std::array<u32, kEndBytes / 4> reply{};
    u64 deadline = 0;
};

struct CmdHandler {
    u32 func = 0;
    u32 data = 0;
};

// --- State -----------------------------------------------------------------------------------------

// The four registers: 1 and 3 written by the EE, 4 kept by the IOP side (2 is a constant).
extern u32 g_mainaddr;
extern u32 g_msflag;
extern u32 g_smflag;
// IOP cycle before which the boot bits of register 4 read clear; 0 = no boot pending.
extern u64 g_boot_end;
// EE address (masked) of the last block sent to the data marker.
extern u32 g_data_addr;
// EE address (masked) of the EE's receive buffer; 0 until the init command names it.
extern u32 g_ee_recv;
// The EE has taken the last packet delivered.
extern bool g_processed;
// The id the next set_dma answers, and the EE cycle at which the latest transfer ends.
extern u32 g_ee_dma_id;
extern u64 g_ee_dma_done;
// IOP -> EE packets in order; an empty one is a SIF0 interrupt without data.
extern std::deque<std::vector<u8>> g_outgoing;

// Built-in servers, and guest servers by id where no built-in one holds the id.
extern std::map<u32, Server> g_servers;
// Every guest registration by server record address, and the registrations of each id in order.
extern std::map<u32, Server> g_guest_servers;
extern std::map<u32, std::vector<u32>> g_server_order;
extern std::map<u32, PendingBind> g_binds;
// Calls being served, per key in arrival order: built-in calls keyed by server id, guest calls by
// the call's server field. Each is known by its client (an EE client has one call in flight).
extern std::map<u32, std::deque<Call>> g_held_calls;
// Built-in calls whose replies are due, oldest first.
extern std::deque<Call> g_hle_replies;
// Calls waiting for a guest server's thread, by queue record address, and each queue's thread.
extern std::map<u32, std::deque<Request>> g_requests;
extern std::map<u32, s32> g_queue_threads;
extern std::map<u32, CmdHandler> g_cmd_handlers;
extern std::array<u32, 32> g_sreg;
// Counts for the whole run: command packets by id, dropped ones by id, binds by server id.
extern std::map<u32, u64> g_ee_commands;
extern std::map<u32, u64> g_unhandled_commands;
extern std::map<u32, u64> g_ee_binds;

// The kernel-area stubs that enter rpc_loop, rpc_finish and exec_finish, and the return address of
// each thread inside sceSifExecRequest.
extern u32 g_loop_stub;
extern u32 g_finish_stub;
extern u32 g_exec_stub;
extern std::map<s32, u32> g_exec_return;

// The IOP clients' request area: 32 slots of 64 bytes at g_iop_rpc_packets (0 = none yet), the slot
// where the next search starts, and per slot whether it is in use and the receive address whose
// arrival releases it (0 = none).
inline constexpr u32 kSlots = 32;
inline constexpr u32 kSlotBytes = 64;
extern u32 g_iop_rpc_packets;
extern u32 g_iop_rpc_next_packet;
extern std::array<bool, kSlots> g_iop_rpc_packet_busy;
extern std::array<u32, kSlots> g_iop_rpc_packet_reply;
// The next rpc id of an IOP client call and the next id of the IOP's own sceSifSetDma.
extern u32 g_iop_rpc_id;
extern u32 g_iop_dma_id;

// IOP clients of EE servers. A bind waits for its server until `deadline` (IOP cycles), retried
// every millisecond while the EE answers server 0; `said` tells whether its waiting line is out.
struct IopBind {
    u32 sid = 0;
    u64 deadline = 0;
    bool said = false;
};
// Binds waiting by client record, the threads blocked until the EE answers their client, the
// requests taken with sceSifGetNextRequest by handle, and the counter of handles (never reset).
extern std::map<u32, IopBind> g_iop_binds;
extern std::map<u32, s32> g_iop_clients;
extern std::map<u32, Request> g_taken;
extern u32 g_next_handle;

// The FILEIO protocol (true: asynchronous), its result block, and the version LOADFILE and FILEIO
// answer, which an IOP replacement image may bring (kept across IOP resets).
extern bool g_fileio_async;
extern u32 g_fileio_result;
extern std::array<char, 4> g_loadfile_version;

// --- The link ----------------------------------------------------------------------------------------

// Clears the link: registers, queues, servers, requests, handlers, the request area and the IOP
// ids; keeps the statistics, the LOADFILE version and the request-handle counter.
void reset();
// Appends a packet for the EE, then pumps.
void queue_packet(std::vector<u8> packet);
// Register 4 with the boot-bit rule.
u32 smflag();

// EE bytes the link reads. In place when [address, address + size) lies inside EE RAM (address
// taken modulo 32 MiB); otherwise a copy read modulo 32 MiB, reported once.
class EeBytes {
public:
    EeBytes(u32 address, u32 size);
    const u8 *data() const { return data_; }
    u32 word(u32 offset) const;

private:
    const u8 *data_;
    std::vector<u8> copy_;
};
// A word of EE memory read modulo 32 MiB, without a report (for traces and first looks).
u32 ee_word(u32 address);

// An EE transfer to `destination` in IOP memory frees the request slot it starts, or the slot of a
// no-wait call whose receive address it is (clearing that packet's record and rpc id words).
void release_slot(u32 destination);

// --- Command packets and RPC --------------------------------------------------------------------------

// Interprets the command packet that an EE transfer of `size` bytes sent to the command buffer.
void interpret(u32 address, u32 size);
// Registers a built-in server under `id` (replacing any entry) and answers a bind that waits for it.
void register_hle_server(u32 id, Handler handler);
// Sends at once the end packet of a held call of built-in server `id`: the one of `client`, or
// without it the oldest. Nothing happens when there is none.
void complete_call(u32 id, std::optional<u32> client = std::nullopt);
// While a built-in handler runs: the client record of the call it serves.
u32 serving_client();
// How many packets with this id were dropped for want of a handler.
u64 unhandled_commands(u32 command);

// What sceSifRegisterRpc does: fills the guest's server record, chains it into its queue, records
// the server and answers an EE bind that waits for the id.
void register_rpc(u32 sd, u32 sid, u32 func, u32 buff, u32 cfunc, u32 cbuff, u32 qd);
// What sceSifSetRpcQueue does: the queue record's thread and its cleared words.
void set_rpc_queue(u32 qd, s32 thread);
// What sceSifAddCmdHandler does: a guest handler for a command id, replacing one.
void add_cmd_handler(u32 command, u32 func, u32 data);
// The guest server that answers binds of `id`, or null.
const Server *first_guest_server(u32 id);

// Guest servers at work. rpc_loop serves the running thread's queue (the loop stub's function);
// start_request enters a server function on the thread with ra at `return_address`;
// finish_request sends the reply of the call the thread served.
void rpc_loop(iop::Cpu &cpu);
void start_request(iop::Cpu &cpu, iop::kernel::Thread &t, const Request &request, u32 return_address);
void finish_request(iop::Cpu &cpu, iop::kernel::Thread &t);

// The IOP boot's part of the link: the reset, the job kinds and the three stubs.
void install();

// --- The IOP side (sif_iop.cpp) ------------------------------------------------------------------------

// The EE's end packet for an IOP client (command 0x80000008 arriving at the command buffer).
void iop_end(const EeBytes &p);
// Job 12 with argument 0 = 1: the bind of client `client` to EE server `sid` is sent again.
void retry_iop_bind(u32 client, u32 sid);
// The request area and the sifman and sifcmd exports, registered in table order.
void install_libraries();
// The built-in LOADFILE, FILEIO and IOPHEAP servers (sif_servers.cpp).
void install_servers();

// Copies IOP memory into EE memory at once: the most that fits both, with a "cut to fit" report
// naming `what` when cut, the span reported to the write watch as `watch`. The count copied.
u32 iop_to_ee(const char *what, const char *watch, u32 source, u32 destination, u32 size);
// EE memory the built-in servers write: the bytes at an EE address (taken modulo 32 MiB), cut at the
// end of EE RAM with a report naming `what`, and reported to the write watch as `watch`.
void put_ee(const char *what, const char *watch, u32 address, const void *data, u64 size);
void put_ee_words(const char *what, const char *watch, u32 address, std::initializer_list<u32> words);
// A zero-terminated string of EE memory, at most `limit` characters, ending at the end of EE RAM.
std::string ee_string(u32 address, u32 limit);

}  // namespace ps2::sif
