// The IOP's DVD file server, replaced by seven built-in RPC servers. Each answers the moment the EE's
// call arrives, reading its request from EE memory and writing its results there; sector reads and
// the pause finish as timed IOP jobs that copy the data and then release the reply of exactly the
// call they belong to. Emulation thread only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdvd.hpp"
#include "disc.hpp"
#include "iop/hw.hpp"
#include "sif_link.hpp"
#include "state.hpp"
#include "watch.hpp"

namespace ps2::iop::kernel {

namespace {

namespace sif = ps2::sif;

// The EE's calls arrive at server functions that get a function number and the send and receive
// blocks in EE memory. A server returns true when the call is finished, and false to leave it
// open; the reads and the pause then queue a job that carries the calling client and ends the call
// with sif::complete_call. The stream position and flag last from call to call, while g_chain
// holds a chained read between its request and its job. install_cdvdfsv resets this state and
// registers servers and jobs before the first call.
constexpr u32 kInfo = 0x80000592;
constexpr u32 kSCommands = 0x80000593;
constexpr u32 kNCommands = 0x80000595;
constexpr u32 kPause = 0x80000596;
constexpr u32 kSearch = 0x80000597;
constexpr u32 kReadyServer = 0x8000059A;
constexpr u32 kReadyServerToo = 0x8000059C;

// Jobs are queued by number, next to kJobCdRead, which is 7, so each number must belong to one
// handler only.
constexpr u32 kJobReadToEe = 8;
constexpr u32 kJobPause = 9;
constexpr u32 kJobReadToIop = 10;
constexpr u32 kJobChain = 13;

constexpr u32 kSector = disc::kSectorSize;
constexpr u32 kIopMostSectors = 1024;  // 2 MiB
constexpr u32 kChainEntries = 64;
// The 64 entries of 12 bytes take 768 bytes; the address of the progress word lies behind them, at
// byte 784 of the request.
constexpr u32 kChainPositionAt = 784;
constexpr u32 kSearchPathLimit = 1024;
constexpr u32 kShortSearch = 292;
constexpr u64 kStartUs = 400;
constexpr u64 kSectorUs = 200;
constexpr u64 kRetryUs = 1000;

// Bit 0 of the destination is no part of the address: when set, the data goes to IOP memory,
// otherwise to EE memory.
struct ChainEntry {
    u32 sector;
    u32 count;
    u32 destination;
};
static_assert(sizeof(ChainEntry) == 12, "saved as its raw bytes");
constexpr u32 kChainVersion = 9;

bool g_streaming = false;
u32 g_stream_pos = 0;
// Filled by read_chain and emptied by job_chain. The job itself carries only the client, so the
// list has to stay as it is in between.
std::vector<ChainEntry> g_chain;
u32 g_chain_pos_addr = 0;

u32 word(u32 address) { return sif::ee_word(address); }

void reply(u32 recv, u32 value) { sif::put_ee_words("cdvdfsv reply", "cdvd:reply", recv, {value}); }

// Gives the point in time at which the read ends, not its duration: 10 sectors end 400 + 10 * 200
// = 2400 us from now.
u64 read_time(u64 sectors) { return now() + usec_to_cycles(kStartUs) + sectors * usec_to_cycles(kSectorUs); }

// The sectors of a read into EE memory at `destination` that end within it.
u32 cut_to_ee(u32 count, u32 destination, u32 end) {
    // The callers pass 32 MiB plus almost a sector as the end, which rounds the result up: a last
    // sector that only partly fits still counts. At offset 0x1FFF400, 0xC00 bytes are left and
    // 0x13FF / 0x800 gives 2 sectors; read_to_ee then drops the bytes past the end.
    const u32 most = (end - (destination & sif::kEeMask)) / kSector;
    if (count <= most) return count;
    iop::bad_span("cdvdfsv read to EE", destination, u64{count} * kSector, "cut at the end of EE memory");
    return most;
}

// Bounds the host buffer as well as the range written, since the count comes straight from the
// EE's request.
u32 cut_to_iop(u32 count, u32 destination) {
    if (count <= kIopMostSectors) return count;
    iop::bad_span("cdvdfsv read to IOP", destination, u64{count} * kSector, "cut to 2 MiB");
    return kIopMostSectors;
}

std::vector<u8> read_sectors(u32 sector, u32 count) {
    std::vector<u8> data(u64{count} * kSector, 0);
    disc::read(sector, count, data.data());
    return data;
}

void read_to_ee(u32 sector, u32 count, u32 destination) {
    const std::vector<u8> data = read_sectors(sector, count);
    const u32 at = destination & sif::kEeMask;
    // Clips the partial last sector that cut_to_ee lets through, so the copy ends with EE memory.
    const u64 bytes = std::min<u64>(data.size(), sif::kEeBytes - at);
    std::memcpy(ps2::g_ram + at, data.data(), bytes);
    // The copy goes straight into g_ram, so the write watch has to be told of the range here.
    watch_span(at, static_cast<u32>(bytes), "cdvd:read");
}

void read_to_iop(u32 sector, u32 count, u32 destination) {
    const std::vector<u8> data = read_sectors(sector, count);
    for (std::size_t i = 0; i < data.size(); ++i) iop::write8(destination + static_cast<u32>(i), data[i]);
}

// --- Servers ----------------------------------------------------------------------------------------

bool info(u32, u32, u32, u32 recv, u32 recv_size) {
    // Only the fourth word is written, and only when the receive block has all 16 bytes for it.
    if (recv_size > 15) sif::put_ee_words("cdvdfsv reply", "cdvd:reply", recv + 12, {255});
    return true;
}

// These commands all finish within the call; what differs is the reply. An unknown one is logged
// and answered with 1, so the caller is not left waiting.
bool s_command(u32 function, u32, u32, u32 recv, u32 recv_size) {
    switch (function) {
        case 1: {
            reply(recv, 1);
            const std::array<u8, 8> clock = clock_record();
            // The 8-byte record follows the result word, which makes the reply 12 bytes long.
            sif::put_ee("cdvdfsv clock", "cdvd:clock", recv + 4, clock.data(), clock.size());
            break;
        }
        case 3: reply(recv, 0x14); break;
        case 4: reply(recv, 0); break;
        case 5: sif::put_ee_words("cdvdfsv reply", "cdvd:reply", recv, {1, 0}); break;
        // Reports 18 as long as streaming is on, whether or not a read is in flight.
        case 12: reply(recv, g_streaming ? 18 : 10); break;
        case 22:
        case 34: reply(recv, 1); break;
        case 39: {
            const u32 start = disc::layer1_start();
            sif::put_ee_words("cdvdfsv reply", "cdvd:reply", recv, {1, start != 0 ? 1u : 0u});
            // The start sector is the third word, so it needs a block of at least 12 bytes; the
            // first two words are written in any case.
            if (recv_size >= 12) sif::put_ee_words("cdvdfsv reply", "cdvd:reply", recv + 8, {start});
            break;
        }
        default:
            std::fprintf(stderr, "[cdvdfsv] S command 0x%X\n", function);
            reply(recv, 1);
            break;
    }
    return true;
}

// A read into EE memory, timed by the sectors that fit; its reply waits for job 8.
void start_read_to_ee(u32 sector, u32 count, u32 destination) {
    disc::ready(sector, count);
    // The client is noted now, because other calls may be served before the job runs and completes
    // this one.
    schedule(read_time(count), {kJobReadToEe, {sector, count, destination, sif::serving_client()}});
}

// The request holds a sector or other value at 0, a count at 4, a destination at 8 and the
// subcommand at 12. Only subcommand 2 moves data and leaves the call open; the others finish at
// once.
bool stream(u32 send, u32 recv) {
    const u32 sub = word(send + 12);
    if (g_trace_hle) std::fprintf(stderr, "[cdvdfsv] stream cmd %u (pos %u)\n", sub, g_stream_pos);
    switch (sub) {
        case 1:
            g_stream_pos = word(send);
            g_streaming = true;
            reply(recv, 1);
            return true;
        case 2: {
            const u32 destination = word(send + 8);
            const u32 count = cut_to_ee(word(send + 4), destination, 0x20007FF);
            // Keeps the start before the position moves on: from position 100, a read of 16
            // sectors fetches 100 to 115 and the next one begins at 116.
            const u32 first = g_stream_pos;
            g_stream_pos += count;
            // The reply is the cut count. It is already in EE memory here, but the call completes
            // only when the job has copied the data.
            reply(recv, count);
            start_read_to_ee(first, count, destination);
            return false;
        }
        case 3:
            g_streaming = false;
            reply(recv, 1);
            return true;
        case 4:
        case 9:
            // Moves the position and leaves the streaming flag alone.
            g_stream_pos = word(send);
            reply(recv, 1);
            return true;
        case 6: reply(recv, word(send)); return true;
        default: reply(recv, 1); return true;
    }
}

// Notes a list of up to 64 reads and queues one job for all of them. An empty list is valid too:
// its job runs after 400 us and only completes the call.
bool read_chain(u32 send, u32 recv, u32 recv_size) {
    g_chain.clear();
    // Summed in 64 bits, since the counts are taken as the EE wrote them and are cut only in
    // job_chain.
    u64 total = 0;
    for (u32 i = 0; i < kChainEntries; ++i) {
        const u32 at = send + 12 * i;
        const ChainEntry e{word(at), word(at + 4), word(at + 8)};
        // All ones in any one of the three words ends the list.
        if (e.sector == 0xFFFFFFFF || e.count == 0xFFFFFFFF || e.destination == 0xFFFFFFFF) break;
        g_chain.push_back(e);
        total += e.count;
        disc::ready(e.sector, e.count);
    }
    g_chain_pos_addr = word(send + kChainPositionAt);
    // Progress starts at 0 before the first read; an address of 0 means the caller wants none.
    if (g_chain_pos_addr != 0) sif::put_ee_words("cdvdfsv chain", "cdvd:chain_pos", g_chain_pos_addr, {0});
    if (recv_size >= 4) reply(recv, 1);
    if (g_trace_hle)
        std::fprintf(stderr, "[cdvdfsv] read chain of %zu reads, %u sectors\n", g_chain.size(), static_cast<u32>(total));
    schedule(read_time(total), {kJobChain, {sif::serving_client(), 0, 0, 0}});
    return false;
}

bool n_command(u32 function, u32 send, u32, u32 recv, u32 recv_size) {
    // The three words are fetched before the function is known, so they have meaning only for the
    // functions that read sectors; stream reads its request again by its own layout.
    const u32 sector = word(send);
    const u32 count = word(send + 4);
    const u32 destination = word(send + 8);
    if (g_trace_hle)
        std::fprintf(stderr, "[cdvdfsv] N 0x%X sector %u count %u to 0x%08X\n", function, sector, count, destination);
    switch (function) {
        case 1: {
            // The result word is written now and the data follows later. The false below keeps the
            // call open until job_read_to_ee completes it.
            if (recv_size >= 4) reply(recv, 0);
            start_read_to_ee(sector, cut_to_ee(count, destination, 0x20007FF), destination);
            return false;
        }
        case 4: reply(recv, 1); return true;
        case 5: return true;
        // The pause ends after the start time of a read, without any data; job_pause only releases
        // the call.
        case 8: schedule(now() + usec_to_cycles(kStartUs), {kJobPause, {sif::serving_client(), 0, 0, 0}}); return false;
        case 9: return stream(send, recv);
        case 13: {
            if (recv_size >= 4) reply(recv, 0);
            // The cut count sets the time and goes into the job, so job_read_to_iop needs no check
            // of its own.
            const u32 cut = cut_to_iop(count, destination);
            disc::ready(sector, cut);
            schedule(read_time(cut), {kJobReadToIop, {sector, cut, destination, sif::serving_client()}});
            return false;
        }
        case 14: reply(recv, 2); return true;
        case 15: return read_chain(send, recv, recv_size);
        default:
            std::fprintf(stderr, "[cdvdfsv] N command 0x%X\n", function);
            reply(recv, 1);
            return true;
    }
}

// Function 1 is never answered: the caller's call stays open, as on the console.
bool pause_server(u32 function, u32, u32, u32, u32) { return function != 1; }

bool search(u32, u32 send, u32 send_size, u32 recv, u32) {
    // The request comes in two layouts, told apart by size alone: with 292 bytes the path starts
    // at 32, otherwise at 36.
    const std::string path = sif::ee_string(send + (send_size == kShortSearch ? 32 : 36), kSearchPathLimit);
    const std::optional<disc::Entry> e = disc::find(path);
    std::fprintf(stderr, "[cdvdfsv] search %s -> %s\n", path.c_str(), e ? "found" : "missing");
    // Sector and size go back into the request block, not into the reply; the reply holds only 1
    // for found or 0 for missing.
    if (e) sif::put_ee_words("cdvdfsv search", "cdvd:search", send, {e->sector, e->size});
    reply(recv, e ? 1 : 0);
    return true;
}

bool ready_server(u32, u32, u32, u32 recv, u32) {
    reply(recv, 2);
    return true;
}

// --- Jobs -------------------------------------------------------------------------------------------

void job_read_to_ee(const Job &job) {
    const u32 sector = job.args[0];
    const u32 count = job.args[1];
    const u32 destination = job.args[2];
    if (g_trace_hle)
        std::fprintf(stderr, "[cdvdfsv] stream write lsn %u count %u to 0x%08X\n", sector, count, destination);
    // Nothing is copied until the whole read is ready. Until then the same job returns every 1000
    // us and the caller's call stays open.
    if (!disc::ready(sector, count)) {
        schedule(now() + usec_to_cycles(kRetryUs), job);
        return;
    }
    read_to_ee(sector, count, destination);
    // Comes after the copy, because the EE may use the buffer as soon as its call completes.
    sif::complete_call(kNCommands, job.args[3]);
}

void job_pause(const Job &job) { sif::complete_call(kNCommands, job.args[0]); }

void job_read_to_iop(const Job &job) {
    const u32 sector = job.args[0];
    const u32 count = job.args[1];
    if (!disc::ready(sector, count)) {
        schedule(now() + usec_to_cycles(kRetryUs), job);
        return;
    }
    read_to_iop(sector, count, job.args[2]);
    sif::complete_call(kNCommands, job.args[3]);
}

void job_chain(const Job &job) {
    // Every read of the list must be ready before the first is copied, so a retry never repeats a
    // copy or moves the progress word back.
    for (const ChainEntry &e : g_chain) {
        if (!disc::ready(e.sector, e.count)) {
            schedule(now() + usec_to_cycles(kRetryUs), job);
            return;
        }
    }
    u32 total = 0;
    for (const ChainEntry &e : g_chain) {
        // A destination of 0x00100001 means IOP address 0x00100000; the flag bit is removed before
        // the address is used.
        const bool to_iop = (e.destination & 1) != 0;
        const u32 destination = e.destination & ~1u;
        if (g_trace_hle)
            std::fprintf(stderr, "[cdvdfsv] chain read lsn %u count %u to %s 0x%08X\n", e.sector, e.count,
                         to_iop ? "IOP" : "EE", destination);
        if (to_iop) {
            read_to_iop(e.sector, cut_to_iop(e.count, destination), destination);
        } else {
            // The end is one less than for the other reads. For the even addresses that occur here
            // it gives the same sector count.
            read_to_ee(e.sector, cut_to_ee(e.count, destination, 0x20007FE), destination);
        }
        total += e.count * kSector;
        // The word holds the bytes of all reads so far: reads of 2 and 3 sectors put 4096 and then
        // 10240 there.
        if (g_chain_pos_addr != 0) sif::put_ee_words("cdvdfsv chain", "cdvd:chain_pos", g_chain_pos_addr, {total});
    }
    // Emptied before the call completes, so a state saved from then on holds no finished chain.
    g_chain.clear();
    sif::complete_call(kNCommands, job.args[0]);
}

}  // namespace

void install_cdvdfsv() {
    g_streaming = false;
    g_stream_pos = 0;
    g_chain.clear();
    g_chain_pos_addr = 0;
    register_job(kJobReadToEe, job_read_to_ee);
    register_job(kJobPause, job_pause);
    register_job(kJobChain, job_chain);
    register_job(kJobReadToIop, job_read_to_iop);
    sif::register_hle_server(kInfo, info);
    sif::register_hle_server(kSCommands, s_command);
    sif::register_hle_server(kNCommands, n_command);
    sif::register_hle_server(kPause, pause_server);
    sif::register_hle_server(kSearch, search);
    sif::register_hle_server(kReadyServer, ready_server);
    // Both ready servers share one handler, which replies 2 to whatever function is called.
    sif::register_hle_server(kReadyServerToo, ready_server);
}

// From version 9 on the section also holds the read chain and its progress address, so that a
// chain read in flight (its job waits in the IOP's event queue) delivers its data after a load.
void cdvdfsv_state(state::Stream &s) {
    s.tag("cdvdfsv");
    u8 streaming = g_streaming ? 1 : 0;
    s.value(streaming);
    g_streaming = streaming != 0;
    s.value(g_stream_pos);
    // Sections before version 9 end here. The chain left from before the load is dropped, as it
    // does not belong to the loaded state.
    if (!s.writing && s.version < kChainVersion) {
        g_chain.clear();
        g_chain_pos_addr = 0;
        return;
    }
    u32 count = static_cast<u32>(g_chain.size());
    s.value(count);
    // The count comes from the file, so it is checked against the limit and the data that is left
    // before the resize allocates anything or bytes are read.
    if (!s.writing && (count > kChainEntries || u64{count} * sizeof(ChainEntry) > s.available()))
        throw std::runtime_error("the cdvdfsv section holds a read chain of " + std::to_string(count) +
                                 " reads: more than 64, or more than its data");
    g_chain.resize(count);
    // Entries are stored as raw memory, 12 bytes each, so a change to ChainEntry changes the
    // format.
    if (count != 0) s.bytes(g_chain.data(), count * sizeof(ChainEntry));
    s.value(g_chain_pos_addr);
}

}  // namespace ps2::iop::kernel
