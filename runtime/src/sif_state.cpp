// The SIF link in a machine state (the section "sif", after "iop") and in the end-of-run report.
// The section holds every table and queue of the link, so that a loaded state resumes pending
// packets, binds, calls, requests and IOP client waits exactly. Built-in servers are host
// functions: a state names them by id, and the running program must have the same ones.
//
// The layout grew with the file versions: the guest server tables and the request area come with
// version 7, the built-in replies due with version 5, and version 9 appends the requests taken
// with sceSifGetNextRequest, the return addresses of threads inside sceSifExecRequest and the
// request-handle counter, so that neither is lost or returns to IOP address 0 after a load.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "iop/kernel.hpp"
#include "sif_link.hpp"
#include "state.hpp"

namespace ps2::sif {

namespace {

constexpr u32 kRepliesVersion = 5;
constexpr u32 kGuestTablesVersion = 7;
constexpr u32 kTakenVersion = 9;

// The bytes that an entry needs at the least, for the checks of counts read from a state.
constexpr u64 kServerBytes = 4 + 1 + 4 * 4;
constexpr u64 kBindBytesSaved = 4 + kEndBytes + 8;
constexpr u64 kHeldBytes = 4 + kCallBytes;
constexpr u64 kQueueBytes = 4 + 4;
constexpr u64 kRequestBytes = kCallBytes + 4 + 4;
constexpr u64 kTakenBytes = 4 + kRequestBytes;

[[noreturn]] void damaged(const std::string &what) { throw std::runtime_error("the sif section " + what); }

// A count read from a state must fit in what is left of it before anything is made for it.
void check_fits(const state::Stream &s, u32 count, u64 bytes_each, const char *what) {
    if (!s.writing && count * bytes_each > s.available())
        damaged("holds " + std::to_string(count) + " " + what + ", more than its data");
}

u32 count_of(state::Stream &s, std::size_t size, u64 bytes_each, const char *what) {
    u32 count = static_cast<u32>(size);
    s.value(count);
    check_fits(s, count, bytes_each, what);
    return count;
}

void byte_vector(state::Stream &s, std::vector<u8> &bytes) { s.vec(bytes); }

void server_entry(state::Stream &s, Server &e) {
    s.flag(e.builtin);
    s.value(e.sd);
    s.value(e.func);
    s.value(e.buff);
    s.value(e.qd);
    if (s.writing || s.version >= kGuestTablesVersion) {
        s.value(e.sid);
        s.value(e.cfunc);
        s.value(e.cbuff);
    }
}

// Rows 6 and 7. Built-in entries of a loaded table take their handler from the running table.
void servers(state::Stream &s, std::map<u32, Server> &table) {
    const u32 count = count_of(s, table.size(), kServerBytes, "RPC servers");
    if (s.writing) {
        for (auto &[key, e] : table) {
            u32 k = key;
            s.value(k);
            server_entry(s, e);
        }
        return;
    }
    std::map<u32, Server> loaded;
    for (u32 i = 0; i < count; ++i) {
        u32 key = 0;
        s.value(key);
        Server e;
        e.sid = key;  // states before version 7 do not store it
        server_entry(s, e);
        if (e.builtin) {
            const auto running = g_servers.find(key);
            if (running == g_servers.end() || !running->second.builtin)
                throw std::runtime_error("an HLE RPC server is missing");
            e.handler = running->second.handler;
        }
        loaded[key] = std::move(e);
    }
    table = std::move(loaded);
}

// States before version 7 kept guest servers only in g_servers: the guest tables are made from it.
void rebuild_guest_tables() {
    g_guest_servers.clear();
    g_server_order.clear();
    for (auto &[key, e] : g_servers) {
        if (e.builtin || e.sd == 0) continue;
        e.sid = key;
        g_guest_servers[e.sd] = e;
        g_server_order[key].push_back(e.sd);
    }
}

void outgoing(state::Stream &s) {
    const u32 count = count_of(s, g_outgoing.size(), 4, "packets for the EE");
    if (!s.writing) g_outgoing.assign(count, {});
    for (std::vector<u8> &packet : g_outgoing) byte_vector(s, packet);
}

void server_order(state::Stream &s) {
    s.map(g_server_order, [](state::Stream &st, std::vector<u32> &records) { st.vec(records); });
}

void binds(state::Stream &s) {
    const u32 count = count_of(s, g_binds.size(), kBindBytesSaved, "waiting binds");
    auto entry = [&](u32 &id, PendingBind &b) {
        s.value(id);
        s.bytes(b.reply.data(), kEndBytes);
        s.value(b.deadline);
    };
    if (s.writing) {
        for (auto &[key, b] : g_binds) {
            u32 id = key;
            entry(id, b);
        }
        return;
    }
    g_binds.clear();
    for (u32 i = 0; i < count; ++i) {
        u32 id = 0;
        PendingBind b;
        entry(id, b);
        g_binds[id] = b;
    }
}

// Row 10: one entry per held call, its key with it. A key holds the calls of several clients, in
// the order they came.
void held_calls(state::Stream &s) {
    std::size_t total = 0;
    for (const auto &[key, calls] : g_held_calls) total += calls.size();
    const u32 count = count_of(s, total, kHeldBytes, "held calls");
    if (s.writing) {
        for (auto &[key, calls] : g_held_calls) {
            for (Call &c : calls) {
                u32 k = key;
                s.value(k);
                s.value(c);
            }
        }
        return;
    }
    g_held_calls.clear();
    for (u32 i = 0; i < count; ++i) {
        u32 key = 0;
        Call c{};
        s.value(key);
        s.value(c);
        g_held_calls[key].push_back(c);
    }
}

void request(state::Stream &s, Request &r) {
    s.value(r.call);
    s.value(r.size);
    byte_vector(s, r.data);
}

void requests(state::Stream &s) {
    const u32 count = count_of(s, g_requests.size(), kQueueBytes, "request queues");
    if (s.writing) {
        for (auto &[key, queue] : g_requests) {
            u32 k = key;
            s.value(k);
            u32 n = static_cast<u32>(queue.size());
            s.value(n);
            for (Request &r : queue) request(s, r);
        }
        return;
    }
    g_requests.clear();
    for (u32 i = 0; i < count; ++i) {
        u32 key = 0;
        s.value(key);
        u32 n = 0;
        s.value(n);
        check_fits(s, n, kRequestBytes, "requests in a queue");
        std::deque<Request> &queue = g_requests[key];
        queue.clear();
        for (u32 j = 0; j < n; ++j) request(s, queue.emplace_back());
    }
}

void request_area(state::Stream &s) {
    if (!s.writing && s.version < kGuestTablesVersion) {
        g_iop_rpc_packets = iop::kernel::kernel_alloc(kSlots * kSlotBytes);
        g_iop_rpc_next_packet = 0;
        g_iop_rpc_packet_busy.fill(false);
        g_iop_rpc_packet_reply.fill(0);
        return;
    }
    s.value(g_iop_rpc_packets);
    s.value(g_iop_rpc_next_packet);
    for (bool &busy : g_iop_rpc_packet_busy) s.flag(busy);
    s.bytes(g_iop_rpc_packet_reply.data(), sizeof g_iop_rpc_packet_reply);
}

void hle_replies(state::Stream &s) {
    if (!s.writing && s.version < kRepliesVersion) {
        g_hle_replies.clear();
        return;
    }
    s.deque(g_hle_replies);
}

void taken(state::Stream &s) {
    const u32 count = count_of(s, g_taken.size(), kTakenBytes, "taken requests");
    if (s.writing) {
        for (auto &[key, r] : g_taken) {
            u32 handle = key;
            s.value(handle);
            request(s, r);
        }
        return;
    }
    g_taken.clear();
    for (u32 i = 0; i < count; ++i) {
        u32 handle = 0;
        s.value(handle);
        request(s, g_taken[handle]);
    }
}

// "%s:%s" with " 0x%08X x%llu" per entry, for a statistic that is not empty.
void print_counts(const char *title, const std::map<u32, u64> &counts) {
    if (counts.empty()) return;
    std::string entries;
    char entry[48];
    for (const auto &[id, n] : counts) {
        std::snprintf(entry, sizeof entry, " 0x%08X x%llu", id, static_cast<unsigned long long>(n));
        entries += entry;
    }
    std::fprintf(stderr, "[sif] %s:%s\n", title, entries.c_str());
}

}  // namespace

void state(state::Stream &s) {
    s.tag("sif");
    s.value(g_mainaddr);
    s.value(g_msflag);
    s.value(g_smflag);
    if (!s.writing) g_boot_end = 0;
    s.value(g_ee_recv);
    s.value(g_data_addr);
    s.flag(g_processed);
    outgoing(s);
    servers(s, g_servers);
    if (s.writing || s.version >= kGuestTablesVersion) {
        servers(s, g_guest_servers);
        server_order(s);
    } else {
        rebuild_guest_tables();
    }
    binds(s);
    held_calls(s);
    requests(s);
    s.map(g_queue_threads);
    s.map(g_cmd_handlers);
    s.bytes(g_sreg.data(), sizeof g_sreg);
    s.map(g_iop_clients);
    s.value(g_iop_rpc_id);
    request_area(s);
    s.value(g_loop_stub);
    s.value(g_finish_stub);
    s.value(g_iop_dma_id);
    s.value(g_ee_dma_id);
    s.flag(g_fileio_async);
    s.value(g_fileio_result);
    if (!s.writing) g_ee_dma_done = 0;
    hle_replies(s);
    if (s.writing || s.version >= kTakenVersion) {
        taken(s);
        s.map(g_exec_return);
        s.value(g_next_handle);
    } else {
        g_taken.clear();
        g_exec_return.clear();
    }
}

void dump() {
    for (const auto &[key, calls] : g_held_calls)
        for (const Call &c : calls)
            std::fprintf(stderr, "[sif] endpoint 0x%08X call fn %u is waiting for its reply\n", key, c.function);
    for (const auto &[queue, requests] : g_requests)
        if (!requests.empty()) std::fprintf(stderr, "[sif] queue 0x%08X has %zu requests\n", queue, requests.size());
    for (const auto &[id, b] : g_binds) std::fprintf(stderr, "[sif] bind to 0x%08X is waiting\n", id);
    std::fprintf(stderr, "[sif] %zu packets wait for the EE (processed %d)\n", g_outgoing.size(), g_processed ? 1 : 0);
    print_counts("commands from the EE", g_ee_commands);
    print_counts("of them with no IOP handler (dropped)", g_unhandled_commands);
    print_counts("EE binds by server id", g_ee_binds);
    if (!g_cmd_handlers.empty()) {
        std::string entries;
        char entry[40];
        for (const auto &[id, h] : g_cmd_handlers) {
            std::snprintf(entry, sizeof entry, " 0x%08X at 0x%08X", id, h.func);
            entries += entry;
        }
        std::fprintf(stderr, "[sif] command handlers of IOP modules:%s\n", entries.c_str());
    }
    if (!g_guest_servers.empty()) {
        std::string entries;
        char entry[48];
        for (const auto &[sd, e] : g_guest_servers) {
            std::snprintf(entry, sizeof entry, " 0x%08X (function 0x%08X)", e.sid, e.func);
            entries += entry;
        }
        std::fprintf(stderr, "[sif] RPC servers of IOP modules:%s\n", entries.c_str());
    }
}

}  // namespace ps2::sif
