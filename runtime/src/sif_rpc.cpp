// SIF command packets and RPC: every packet the EE sends to the IOP's command buffer is read here,
// in place in EE memory. The link's own commands are served at once (software registers, the init
// handshake, binds, calls, other-data reads); commands that a guest module registered a handler
// for run that handler as a nested guest call; the rest are dropped, as the console drops them.
// RPC calls go either to built-in servers, which answer inside the EE's system call and reply 50
// microseconds of IOP time later, or to the guest servers of the game's IOP modules, which serve
// them on their own threads.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.hpp"
#include "iop.hpp"
#include "iop/hw.hpp"
#include "sif_link.hpp"
#include "system.hpp"
#include "watch.hpp"

namespace ps2::sif {

std::map<u32, Server> g_servers;
std::map<u32, Server> g_guest_servers;
std::map<u32, std::vector<u32>> g_server_order;
std::map<u32, PendingBind> g_binds;
std::map<u32, std::deque<Call>> g_held_calls;
std::deque<Call> g_hle_replies;
std::map<u32, std::deque<Request>> g_requests;
std::map<u32, s32> g_queue_threads;
std::map<u32, CmdHandler> g_cmd_handlers;
std::array<u32, 32> g_sreg{};
std::map<u32, u64> g_ee_commands;
std::map<u32, u64> g_unhandled_commands;
std::map<u32, u64> g_ee_binds;

u32 g_loop_stub = 0;
u32 g_finish_stub = 0;
u32 g_exec_stub = 0;
std::map<s32, u32> g_exec_return;

namespace {

namespace kernel = iop::kernel;
using iop::kA0;
using iop::kA1;
using iop::kA2;
using iop::kRa;
using iop::kV0;

// A guest command handler gets at most this much of its packet, at the command buffer.
constexpr u32 kHandlerCopy = 1024;
constexpr u32 kTraceArgs = 8;
constexpr u32 kChainSteps = 256;
// Send sizes from here on overflow when rounded up to 16.
constexpr u32 kSendSizeLimit = 0xFFFFFFF1;

// The client of the built-in call whose handler runs.
u32 g_serving_client = 0;

// The bytes each command needs read: what its fields reach, and for a guest handler its copy.
u32 read_extent(u32 command, u32 size) {
    switch (command) {
        case kCmdSetReg: return 24;
        case kCmdInit: return 20;
        case kCmdEnd: return kEndBytes;
        case kCmdBind: return kBindBytes;
        case kCmdCall: return kCallBytes;
        case kCmdOtherData: return 44;
        default: return std::max(std::min(size, kHandlerCopy), 32u);
    }
}

std::vector<u8> words_to_bytes(std::initializer_list<u32> words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

// The end packet that answers a packet whose header word +4 and words +16 to +28 are given.
std::vector<u8> end_packet(u32 extra, u32 record, u32 packet, u32 rpc_id, u32 client, u32 answered, u32 server = 0,
                           u32 buff = 0, u32 cbuff = 0) {
    return words_to_bytes(
        {kEndBytes, extra, kCmdEnd, 0, record, packet, rpc_id, client, answered, server, buff, cbuff});
}

std::vector<u8> call_end(const Call &c) {
    return end_packet(c.extra, c.record, c.packet, c.rpc_id, c.client, kCmdCall);
}

Call call_of(const EeBytes &p) {
    Call c;
    std::memcpy(&c, p.data(), sizeof c);
    return c;
}

// The guest server a call's server field names: a guest record, or a guest that took over a
// built-in id (the client was bound while the id was built-in).
Server *guest_for(u32 server) {
    if (const auto it = g_guest_servers.find(server); it != g_guest_servers.end()) return &it->second;
    if (const auto it = g_servers.find(server ^ kBuiltinKey); it != g_servers.end() && !it->second.builtin)
        return &it->second;
    return nullptr;
}

bool is_builtin(u32 id) {
    const auto it = g_servers.find(id);
    return it != g_servers.end() && it->second.builtin;
}

// Removes one held call of a key: the one of `client`, else the oldest.
std::optional<Call> take_held(u32 key, std::optional<u32> client) {
    const auto it = g_held_calls.find(key);
    if (it == g_held_calls.end()) return std::nullopt;
    std::deque<Call> &calls = it->second;
    auto pick = calls.begin();
    if (client) pick = std::find_if(calls.begin(), calls.end(), [&](const Call &c) { return c.client == *client; });
    if (pick == calls.end()) return std::nullopt;
    const Call c = *pick;
    calls.erase(pick);
    if (calls.empty()) g_held_calls.erase(it);
    return c;
}

void hold(u32 key, const Call &c) {
    std::deque<Call> &calls = g_held_calls[key];
    // A client has one call in flight: a new one replaces what it left.
    std::erase_if(calls, [&](const Call &held) { return held.client == c.client; });
    calls.push_back(c);
}

// --- Binds -------------------------------------------------------------------------------------------

// Fills the server fields of a bind's reply; false when nothing serves the id yet.
bool fill_bind(u32 id, std::array<u32, kEndBytes / 4> &reply) {
    if (const Server *s = first_guest_server(id)) {
        reply[9] = s->sd;
        reply[10] = s->buff;
        reply[11] = s->cbuff;
        return true;
    }
    if (is_builtin(id)) {
        reply[9] = id ^ kBuiltinKey;
        reply[10] = kDataMarker;
        reply[11] = kSecondMarker;
        return true;
    }
    return false;
}

std::vector<u8> reply_bytes(const std::array<u32, kEndBytes / 4> &reply) {
    std::vector<u8> bytes(kEndBytes);
    std::memcpy(bytes.data(), reply.data(), kEndBytes);
    return bytes;
}

// A server for `id` has come: the bind that waits for it is answered.
void answer_bind(u32 id) {
    const auto it = g_binds.find(id);
    if (it == g_binds.end()) return;
    std::array<u32, kEndBytes / 4> reply = it->second.reply;
    if (!fill_bind(id, reply)) return;
    g_binds.erase(it);
    queue_packet(reply_bytes(reply));
}

void bind(const EeBytes &p) {
    const u32 id = p.word(32);
    ++g_ee_binds[id];
    std::array<u32, kEndBytes / 4> reply = {kEndBytes,  p.word(4),  kCmdEnd,  0, p.word(16), p.word(20),
                                            p.word(24), p.word(28), kCmdBind, 0, 0,          0};
    if (fill_bind(id, reply)) {
        queue_packet(reply_bytes(reply));
        return;
    }
    std::fprintf(stderr, "[sif] bind to 0x%08X waits for the server\n", id);
    g_binds[id] = PendingBind{reply, now() + kBindWait};
}

// --- Calls -------------------------------------------------------------------------------------------

void wake_queue_thread(u32 queue) {
    const auto it = g_queue_threads.find(queue);
    if (it == g_queue_threads.end() || it->second == 0) return;
    kernel::Thread *t = kernel::thread(it->second);
    if (t == nullptr) return;
    const bool serves_this = t->rpc_queue == queue;
    if (t->status == kernel::kWait || t->status == kernel::kWaitSuspend) {
        if (t->wait_kind == kernel::WaitKind::Sif) {
            kernel::wake(*t, 0);
            kernel::reschedule();
        } else if (!serves_this) {
            if (t->wait_kind == kernel::WaitKind::Sleep)
                kernel::wake(*t, 0);
            else
                t->wakeups += 1;
        }
        return;
    }
    if (!serves_this) t->wakeups += 1;
}

void queue_request(const Server &s, const Call &c, std::vector<u8> data) {
    g_requests[s.qd].push_back(Request{c, c.send_size, std::move(data)});
    wake_queue_thread(s.qd);
}

// The most of a guest server's data that fits its buffer in IOP memory.
u64 cut_to_buffer(u32 buff, u64 size) {
    const u64 room = kIopBytes - (buff & kIopMask);
    if (size <= room) return size;
    iop::bad_span("SIF RPC data", buff, size, "cut to fit");
    return room;
}

void guest_call(const Server &s, const Call &c) {
    if (c.send_size >= kSendSizeLimit) {
        std::fprintf(stderr, "[sif] reject RPC fn %u: send size 0x%08X overflows alignment\n", c.function, c.send_size);
        return;
    }
    const u32 rounded = (c.send_size + 15) & ~15u;
    if (rounded > kIopBytes - (s.buff & kIopMask)) {
        std::fprintf(stderr, "[sif] reject RPC fn %u: guest server 0x%08X buffer 0x%08X size 0x%X exceeds IOP RAM\n",
                     c.function, s.sd, s.buff, rounded);
        return;
    }
    // The EE has placed the data in the server's buffer by DMA already; a snapshot keeps it for
    // the server, whatever later transfers write there.
    std::vector<u8> data;
    if (s.buff != 0) {
        const u8 *from = iop::g_ram + (s.buff & kIopMask);
        data.assign(from, from + rounded);
    }
    queue_request(s, c, std::move(data));
}

// A call to an id that a guest server took over from a built-in one: the data lies at the data
// marker in EE memory.
void taken_over_call(const Server &s, const Call &c) {
    std::vector<u8> data;
    if (s.buff != 0) {
        const u64 rounded = (static_cast<u64>(c.send_size) + 15) & ~u64{15};
        const u64 size = cut_to_buffer(s.buff, std::min<u64>(rounded, kEeBytes - g_data_addr));
        data.assign(g_ram + g_data_addr, g_ram + g_data_addr + size);
    }
    queue_request(s, c, std::move(data));
}

void builtin_call(u32 id, const Server &s, const Call &c) {
    hold(id, c);
    const u32 outer = g_serving_client;
    g_serving_client = c.client;
    // A copy: the handler may replace its own entry while it runs (a module it loads registers a
    // server).
    const Handler handler = s.handler;
    const bool reply = handler && handler(c.function, g_data_addr, c.send_size, c.recv & kEeMask, c.recv_size);
    g_serving_client = outer;
    if (!reply) return;
    if (const std::optional<Call> held = take_held(id, c.client)) {
        g_hle_replies.push_back(*held);
        // The job names the client whose reply it sends.
        kernel::schedule(kernel::now() + kernel::usec_to_cycles(kReplyDelayUs), {kJobReply, {0, c.client, 0, 0}});
    }
}

void trace_call(const Call &c) {
    const Server *s = guest_for(c.server);
    const bool in_iop = s != nullptr && s->buff != 0;
    const u32 buffer = in_iop ? s->buff : g_data_addr;
    std::fprintf(stderr, "[sif] call endpoint 0x%08X fn %u send %u recv %u mode %u %s buffer 0x%08X args", c.server,
                 c.function, c.send_size, c.recv_size, c.mode, in_iop ? "IOP" : "EE", buffer);
    for (u32 i = 0; i < kTraceArgs && 4 * i < c.send_size; ++i)
        std::fprintf(stderr, " %08X", in_iop ? iop::read32(buffer + 4 * i) : ee_word(buffer + 4 * i));
    std::fprintf(stderr, "\n");
}

void call(const EeBytes &p) {
    const Call c = call_of(p);
    // A built-in server reads what the IOP would have by now. The catch-up runs guest code, which
    // may change the servers: they are looked up after it.
    if (!g_guest_servers.contains(c.server) && is_builtin(c.server ^ kBuiltinKey)) sync_iop();
    if (const auto it = g_guest_servers.find(c.server); it != g_guest_servers.end()) {
        guest_call(it->second, c);
        return;
    }
    const u32 id = c.server ^ kBuiltinKey;
    if (const auto it = g_servers.find(id); it != g_servers.end()) {
        if (it->second.builtin)
            builtin_call(id, it->second, c);
        else
            taken_over_call(it->second, c);
        return;
    }
    std::fprintf(stderr, "[sif] call %u to unknown endpoint 0x%08X\n", c.function, c.server);
    queue_packet(call_end(c));
}

// --- The other commands ----------------------------------------------------------------------------------

// The EE reads IOP memory.
void other_data(const EeBytes &p) {
    iop_to_ee("SIF other data", "sif:other_data", p.word(32), p.word(36), p.word(40));
    queue_packet(end_packet(p.word(4), p.word(16), p.word(20), p.word(24), p.word(28), kCmdOtherData));
}

void guest_command(const EeBytes &p, u32 address, u32 size, u32 command) {
    if (const auto it = g_cmd_handlers.find(command); it != g_cmd_handlers.end()) {
        const CmdHandler h = it->second;
        std::memcpy(iop::g_ram + kCommandBuffer, p.data(), std::min(size, kHandlerCopy));
        kernel::call_guest(h.func, kCommandBuffer, h.data);
        return;
    }
    if (g_unhandled_commands[command]++ != 0) return;
    const u32 head = p.word(0);
    std::fprintf(stderr,
                 "[sif] command 0x%08X from the EE has no handler on the IOP: dropped as on the console (packet %u "
                 "bytes, %u bytes of data with it to IOP 0x%08X, opt 0x%X, words %08X %08X %08X %08X, ee buffer "
                 "0x%08X); later ones are only counted\n",
                 command, head & 0xFF, head >> 8, p.word(4), p.word(12), p.word(16), p.word(20), p.word(24), p.word(28),
                 address);
}

void trace_packet(u32 address, u32 command) {
    if (command == kCmdBind) {
        std::fprintf(stderr, "[sif] bind 0x%08X\n", ee_word(address + 32));
        return;
    }
    if (command == kCmdCall) {
        std::array<u32, kCallBytes / 4> words;
        for (u32 i = 0; i < words.size(); ++i) words[i] = ee_word(address + 4 * i);
        Call c;
        std::memcpy(&c, words.data(), sizeof c);
        trace_call(c);
        return;
    }
    std::fprintf(stderr, "[sif] command 0x%08X:", command);
    for (u32 i = 0; i < kCallBytes / 4; ++i) std::fprintf(stderr, " %08X", ee_word(address + 4 * i));
    std::fprintf(stderr, "\n");
}

// --- Jobs and stubs ------------------------------------------------------------------------------------

void job_guest_call(const kernel::Job &job) { kernel::call_guest(job.args[0], job.args[1]); }

void job_reply(const kernel::Job &job) {
    if (job.args[0] == 1) {
        retry_iop_bind(job.args[1], job.args[2]);
        return;
    }
    if (g_hle_replies.empty()) return;
    // The reply of the client in argument 1; a job that names none (or one no longer waiting)
    // sends the oldest.
    auto pick = std::find_if(g_hle_replies.begin(), g_hle_replies.end(),
                             [&](const Call &c) { return c.client == job.args[1]; });
    if (pick == g_hle_replies.end()) pick = g_hle_replies.begin();
    const Call c = *pick;
    g_hle_replies.erase(pick);
    queue_packet(call_end(c));
}

void rpc_finish(iop::Cpu &cpu) {
    if (kernel::Thread *t = kernel::current()) finish_request(cpu, *t);
    cpu.pc = g_loop_stub;
    cpu.npc = g_loop_stub + 4;
}

void exec_finish(iop::Cpu &cpu) {
    u32 back = 0;
    if (kernel::Thread *t = kernel::current()) {
        finish_request(cpu, *t);
        if (const auto it = g_exec_return.find(t->id); it != g_exec_return.end()) {
            back = it->second;
            g_exec_return.erase(it);
        }
    }
    cpu.r[kV0] = 0;
    cpu.pc = back;
    cpu.npc = back + 4;
}

}  // namespace

// --- Interpretation ------------------------------------------------------------------------------------

void interpret(u32 address, u32 size) {
    const u32 command = ee_word(address + 8);
    if (kernel::g_trace_modules) trace_packet(address, command);
    const EeBytes p(address, read_extent(command, size));
    ++g_ee_commands[command];
    switch (command) {
        case kCmdSetReg: g_sreg[p.word(16) & 31] = p.word(20); return;
        case kCmdInit:
            if (p.word(12) == 0) {
                // Packets that wait go out at the next pump, not from here.
                g_ee_recv = p.word(16) & kEeMask;
            } else {
                queue_packet(words_to_bytes({24, 0, kCmdSetReg, 0, 0, 1}));
            }
            return;
        case kCmdEnd: iop_end(p); return;
        case kCmdBind: bind(p); return;
        case kCmdCall: call(p); return;
        case kCmdOtherData: other_data(p); return;
        default: guest_command(p, address & kEeMask, size, command); return;
    }
}

u64 unhandled_commands(u32 command) {
    const auto it = g_unhandled_commands.find(command);
    return it == g_unhandled_commands.end() ? 0 : it->second;
}

// --- Servers ---------------------------------------------------------------------------------------------

void register_hle_server(u32 id, Handler handler) {
    Server s;
    s.builtin = true;
    s.handler = std::move(handler);
    s.sid = id;
    g_servers[id] = std::move(s);
    answer_bind(id);
}

void complete_call(u32 id, std::optional<u32> client) {
    if (const std::optional<Call> c = take_held(id, client)) queue_packet(call_end(*c));
}

u32 serving_client() { return g_serving_client; }

const Server *first_guest_server(u32 id) {
    if (const auto order = g_server_order.find(id); order != g_server_order.end()) {
        for (u32 sd : order->second)
            if (const auto it = g_guest_servers.find(sd); it != g_guest_servers.end()) return &it->second;
    }
    if (const auto it = g_servers.find(id); it != g_servers.end() && !it->second.builtin) return &it->second;
    return nullptr;
}

void register_rpc(u32 sd, u32 sid, u32 func, u32 buff, u32 cfunc, u32 cbuff, u32 qd) {
    iop::write32(sd + 56, 0);
    iop::write32(sd + 60, 0);
    iop::write32(sd + 0, sid);
    iop::write32(sd + 4, func);
    iop::write32(sd + 8, buff);
    iop::write32(sd + 16, cfunc);
    iop::write32(sd + 20, cbuff);
    iop::write32(sd + 64, qd);
    // The queue's chain of servers: its first at +8, each next one at +56.
    if (iop::read32(qd + 8) == 0) {
        iop::write32(qd + 8, sd);
    } else {
        u32 link = qd + 8;
        for (u32 step = 0; step < kChainSteps; ++step) {
            const u32 next = iop::read32(link);
            if (next == sd) break;
            if (next == 0) {
                iop::write32(link, sd);
                break;
            }
            link = next + 56;
        }
    }

    Server s;
    s.sd = sd;
    s.sid = sid;
    s.func = func;
    s.buff = buff;
    s.cfunc = cfunc;
    s.cbuff = cbuff;
    s.qd = qd;
    g_guest_servers[sd] = s;
    std::vector<u32> &order = g_server_order[sid];
    if (std::find(order.begin(), order.end(), sd) == order.end()) order.push_back(sd);
    // A guest server takes an id over from a built-in one, but not from another guest.
    if (const auto it = g_servers.find(sid); it == g_servers.end() || it->second.builtin) g_servers[sid] = s;
    if (kernel::g_trace_modules)
        std::fprintf(stderr, "[sif] server 0x%08X registered (func 0x%08X buf 0x%08X)\n", sid, func, buff);
    answer_bind(sid);
}

void set_rpc_queue(u32 qd, s32 thread) {
    iop::write32(qd, static_cast<u32>(thread));
    for (u32 offset = 4; offset <= 20; offset += 4) iop::write32(qd + offset, 0);
    g_queue_threads[qd] = thread;
}

void add_cmd_handler(u32 command, u32 func, u32 data) { g_cmd_handlers[command] = CmdHandler{func, data}; }

// --- Guest servers at work -------------------------------------------------------------------------------

void rpc_loop(iop::Cpu &cpu) {
    kernel::Thread *t = kernel::current();
    if (t == nullptr) return;
    std::deque<Request> &queue = g_requests[t->rpc_queue];
    if (queue.empty()) {
        // Back into the loop when a request wakes the thread.
        cpu.pc = g_loop_stub;
        cpu.npc = g_loop_stub + 4;
        kernel::block(cpu, kernel::WaitKind::Sif, static_cast<s32>(t->rpc_queue));
        return;
    }
    const Request request = std::move(queue.front());
    queue.pop_front();
    start_request(cpu, *t, request, g_finish_stub);
}

void start_request(iop::Cpu &cpu, kernel::Thread &t, const Request &request, u32 return_address) {
    const Call &c = request.call;
    const Server *s = guest_for(c.server);
    if (s == nullptr) {
        std::fprintf(stderr, "[sif] queued call %u lost endpoint 0x%08X\n", c.function, c.server);
        queue_packet(call_end(c));
        // Nothing is held for this thread: the finish at the return address sends nothing more.
        t.rpc_request = 0;
        cpu.pc = return_address;
        cpu.npc = return_address + 4;
        return;
    }
    if (s->buff != 0 && !request.data.empty()) {
        const u32 size = static_cast<u32>(cut_to_buffer(s->buff, request.data.size()));
        iop::watch_copy("RPC data", s->buff, 0, size, 0);
        std::memcpy(iop::g_ram + (s->buff & kIopMask), request.data.data(), size);
    }
    t.rpc_request = c.server;
    g_held_calls[c.server].push_back(c);
    cpu.r[kA0] = c.function;
    cpu.r[kA1] = s->buff;
    cpu.r[kA2] = request.size;
    cpu.r[kRa] = return_address;
    cpu.pc = s->func;
    cpu.npc = s->func + 4;
}

void finish_request(iop::Cpu &cpu, kernel::Thread &t) {
    const std::optional<Call> held = take_held(t.rpc_request, std::nullopt);
    if (!held) return;
    const Call &c = *held;
    const u32 reply = cpu.r[kV0];
    if (kernel::g_trace_modules && reply != 0 && c.recv_size > 3) {
        std::fprintf(stderr, "[sif] reply server 0x%08X fn %u:", c.server ^ kBuiltinKey, c.function);
        for (u32 i = 0; i < std::min(c.recv_size / 4, 4u); ++i)
            std::fprintf(stderr, " %08X", iop::read32(reply + 4 * i));
        std::fprintf(stderr, "\n");
    }
    if (c.recv != 0 && reply != 0 && c.recv_size != 0) {
        const u64 length = (static_cast<u64>(c.recv_size) + 3) & ~u64{3};
        const u64 room = std::min(kIopBytes - (reply & kIopMask), kEeBytes - (c.recv & kEeMask));
        u64 count = length;
        if (length > room) {
            iop::bad_span("SIF RPC reply", c.recv, length, "cut to fit");
            count = room;
        }
        std::memcpy(g_ram + (c.recv & kEeMask), iop::g_ram + (reply & kIopMask), count);
        watch_span(c.recv & kEeMask, static_cast<u32>(count), "sif:rpc_finish");
    }
    queue_packet(call_end(c));
}

// --- Boot ------------------------------------------------------------------------------------------------

void install() {
    reset();
    kernel::register_job(kJobGuestCall, job_guest_call);
    kernel::register_job(kJobReply, job_reply);
    g_loop_stub = kernel::hle_stub(rpc_loop);
    g_finish_stub = kernel::hle_stub(rpc_finish);
    g_exec_stub = kernel::hle_stub(exec_finish);
}

}  // namespace ps2::sif
