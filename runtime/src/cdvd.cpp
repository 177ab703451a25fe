// The IOP's DVD drive library cdvdman, replaced by host code over the disc image: sector reads
// that complete as timed IOP jobs, file searches, the clock, streaming; module files fetched from
// the disc; and the "cdvd" state section.
#include "cdvd.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "clock.hpp"
#include "disc.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "os/os.hpp"
#include "state.hpp"
#include "watch.hpp"

namespace ps2::iop::kernel {

// Each export handler takes its arguments from the guest's registers and gives its result through
// answer. A sector read is split in two: cd_read marks the drive busy and queues a job, and
// read_done later stores the data, frees the drive, wakes the threads that sync blocked and runs
// the guest's callback. The streaming handlers share g_st instead and copy their sectors within
// the call, without a job. install_cdvd has to run first, because it clears both states and
// registers the job and the handlers.
Drive g_cd;
StreamState g_st{};

namespace {

constexpr u32 kMaxSectors = 1024;
constexpr u32 kPathLimit = 256;
// Directory sizes come from the disc image, so this bounds what read_disc_file allocates for a
// damaged one.
constexpr u64 kLargestFile = 0x4000000;
constexpr u32 kTraceUnknown = 2;
u32 g_trace_cd = kTraceUnknown;

// The environment is looked up on the first call only; kTraceUnknown marks that this has not
// happened yet, and later calls use the stored 0 or 1.
bool trace_cd() {
    if (g_trace_cd == kTraceUnknown) g_trace_cd = os::has_env("PS2_TRACE_CD") ? 1 : 0;
    return g_trace_cd == 1;
}

// A duration in cycles, not a point in time: 400 us to start plus 250 us a sector, so 16 sectors
// take 4400 us. get_read_pos divides by the same value, which keeps the reported progress in step
// with the job.
u64 read_time(u32 count) { return usec_to_cycles(400) + count * usec_to_cycles(250); }

// Stores whole sectors from the disc byte by byte at an IOP address.
void store_sectors(u32 sector, u32 count, u32 address) {
    // Filled with zeros first, so bytes that disc::read does not fill reach the guest as 0.
    std::vector<u8> buffer(u64{count} * disc::kSectorSize, 0);
    disc::read(sector, count, buffer.data());
    for (std::size_t i = 0; i < buffer.size(); ++i) write8(address + static_cast<u32>(i), buffer[i]);
}

// Limits both the guest range and the host buffer of one read: 1025 sectors become 1024. The
// message gives the size asked for, in 64 bits because a large count times the sector size would
// wrap.
u32 cut_count(const char *what, u32 address, u32 count) {
    if (count <= kMaxSectors) return count;
    bad_span(what, address, u64{count} * disc::kSectorSize, "cut to 2 MiB");
    return kMaxSectors;
}

// Runs when the time of a read is up. While the disc layer is not ready the same job is queued
// again 1000 us later; the drive stays busy and the waiters stay blocked until then.
void read_done(const Job &job) {
    const u32 sector = job.args[0];
    const u32 count = job.args[1];
    if (!disc::ready(sector, count)) {
        schedule(now() + usec_to_cycles(1000), job);
        return;
    }
    store_sectors(sector, count, job.args[2]);
    // Cleared before any guest code runs again: cd_read refuses a read while this is set, and the
    // callback may start the next one.
    g_cd.busy = false;
    g_cd.read_count = 0;
    // The list is taken out before anyone is woken, so a thread that blocks later joins a fresh
    // list. Below, an id counts only if its thread still exists and still waits as sync left it.
    const std::vector<s32> waiters = std::move(g_cd.waiters);
    g_cd.waiters.clear();
    for (const s32 id : waiters)
        if (Thread *t = thread_by_id(id); t != nullptr && waits_on(*t, WaitKind::Host, 0)) wake(*t, 0);
    if (!waiters.empty()) reschedule();
    if (g_cd.callback != 0) call_guest(g_cd.callback, 1);
}

// Registered as a wait queue's removal function; an id that is not in the list changes nothing.
void leave(s32 thread_id) { std::erase(g_cd.waiters, thread_id); }

// One decimal digit per half byte, for values from 0 to 99: 59 gives 5 << 4 | 9 = 0x59.
u8 bcd(int v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); }

void put_file_record(u32 record, const disc::Entry &e) {
    write32(record, e.sector);
    write32(record + 4, e.size);
}

// --- Exports -------------------------------------------------------------------------------------------

void one(Cpu &c) { answer(c, 1); }
void zero(Cpu &c) { answer(c, 0); }

// Answers 1 as soon as the read is queued; the data arrives in read_done. A second read during the
// first is refused with 0, not queued.
void cd_read(Cpu &c) {
    const u32 sector = c.r[kA0];
    u32 count = c.r[kA1];
    const u32 dst = c.r[kA2];
    if (g_trace_hle) std::fprintf(stderr, "[cdvd] read lsn %u count %u to 0x%08X\n", sector, count, dst);
    if (g_cd.busy) {
        answer(c, 0);
        return;
    }
    // The cut count is used from here on, for the timing, the progress and the job alike.
    count = cut_count("sceCdRead", dst, count);
    g_cd.busy = true;
    g_cd.error = 0;
    g_cd.read_start = now();
    g_cd.read_count = count;
    // The result is ignored here, since read_done asks again before it stores anything.
    disc::ready(sector, count);
    schedule(now() + read_time(count), {kJobCdRead, {sector, count, dst, 0}});
    answer(c, 1);
}

void get_error(Cpu &c) { answer(c, static_cast<s32>(g_cd.error)); }

// Fills a 24-byte record: sector, size, then 16 name bytes. A file that is not found leaves the
// record untouched.
void search_file(Cpu &c) {
    const u32 record = c.r[kA0];
    const std::string path = guest_string(c.r[kA1], kPathLimit);
    const std::optional<disc::Entry> e = disc::find(path);
    if (!e) {
        answer(c, 0);
        return;
    }
    put_file_record(record, *e);
    const std::size_t cut = path.find_last_of("\\/");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // "cdrom0:\SYSTEM.CNF;1" gives the 12 characters "SYSTEM.CNF;1" and four zeros. A name of 16
    // characters or more fills the field and has no terminator.
    for (u32 i = 0; i < 16; ++i) write8(record + 8 + i, i < name.size() ? static_cast<u8>(name[i]) : 0);
    answer(c, 1);
}

void layer_search_file(Cpu &c) {
    const std::optional<disc::Entry> e = disc::find(guest_string(c.r[kA1], kPathLimit));
    if (e) put_file_record(c.r[kA0], *e);
    answer(c, e ? 1 : 0);
}

// Modes 1 and 0x11 only poll, with 1 for a read in flight. Any other mode blocks the calling
// thread until read_done wakes it, or returns at once when the drive is idle.
void sync(Cpu &c) {
    const u32 mode = c.r[kA0];
    if (mode == 1 || mode == 0x11) {
        answer(c, g_cd.busy ? 1 : 0);
        return;
    }
    if (!g_cd.busy) {
        answer(c, 0);
        return;
    }
    if (cannot_wait()) {
        answer(c, kErrIllegalContext);
        return;
    }
    // The id must be queued and the wait must be (Host, 0), because read_done looks for exactly
    // that pair before it wakes a thread.
    g_cd.waiters.push_back(g_current);
    block(c, WaitKind::Host, 0);
}

void disk_type(Cpu &c) { answer(c, 0x14); }
void disk_ready(Cpu &c) { answer(c, 2); }

void tray_req(Cpu &c) {
    if (c.r[kA1] != 0) write32(c.r[kA1], 0);
    answer(c, 1);
}

// tray_req does the rest: it clears the word at the second argument, if there is one, and answers
// 1.
void ri(Cpu &c) {
    for (u32 i = 0; i < 8; ++i) write8(c.r[kA0] + i, 0);
    tray_req(c);
}

void read_clock(Cpu &c) {
    const std::array<u8, 8> record = clock_record();
    for (u32 i = 0; i < record.size(); ++i) write8(c.r[kA0] + i, record[i]);
    answer(c, 1);
}

void status(Cpu &c) { answer(c, g_cd.busy ? 6 : 10); }

// The previous address is answered before it is replaced. Setting 0 turns the callback off.
void set_callback(Cpu &c) {
    answer(c, static_cast<s32>(g_cd.callback));
    g_cd.callback = c.r[kA0];
}

// Estimates the bytes read from the time elapsed, as no data moves before the job ends. For 16
// sectors (4400 us), 2200 us give 2200 * 16 / 4400 = 8 sectors, or 16384 bytes. The cap at count -
// 1 keeps a busy drive from reporting a finished read.
void get_read_pos(Cpu &c) {
    if (!g_cd.busy || g_cd.read_count == 0) {
        answer(c, 0);
        return;
    }
    const u64 total = std::max<u64>(read_time(g_cd.read_count), 1);
    // Unsigned, so a start later than now must give 0 instead of wrapping to a huge time.
    const u64 elapsed = now() > g_cd.read_start ? now() - g_cd.read_start : 0;
    const u64 done = std::min<u64>(elapsed * g_cd.read_count / total, g_cd.read_count - 1);
    answer(c, static_cast<s32>(done * disc::kSectorSize));
}

void st_hint() { disc::ready(g_st.position, g_st.buffer_sectors != 0 ? g_st.buffer_sectors : 16); }

// Also sets the position to 0 and streaming to off, so st_read delivers nothing until st_start.
void st_init(Cpu &c) {
    g_st = {};
    g_st.buffer_sectors = c.r[kA0];
    g_st.banks = c.r[kA1];
    g_st.buffer = c.r[kA2];
    if (trace_cd()) std::fprintf(stderr, "[cd] StInit buffer %u bank %u at 0x%08X\n", g_st.buffer_sectors, g_st.banks, g_st.buffer);
    answer(c, 1);
}

void st_read(Cpu &c) {
    const u32 buffer = c.r[kA1];
    const u32 count = cut_count("sceCdStRead", buffer, c.r[kA0]);
    if (trace_cd())
        std::fprintf(stderr, "[cd] StRead %u sectors from %u to 0x%08X mode %u\n", count, g_st.position, buffer, c.r[kA2]);
    if (c.r[kA3] != 0) write32(c.r[kA3], 0);
    // Tests address bits 21 to 28: a buffer that starts beyond the first 2 MiB is refused, as
    // 0x00200000 is, while 0x80100000 passes because the top three bits are not looked at. The
    // error word has been cleared by then even for a refused read.
    if (g_st.streaming == 0 || count == 0 || (buffer & 0x1FE00000) != 0) {
        answer(c, 0);
        return;
    }
    store_sectors(g_st.position, count, buffer);
    // Moves by the cut count, so the next read continues right after the last sector delivered.
    g_st.position += count;
    answer(c, static_cast<s32>(count));
}

void st_seek(Cpu &c) {
    if (trace_cd()) std::fprintf(stderr, "[cd] StSeek %u (was at %u)\n", c.r[kA0], g_st.position);
    g_st.position = c.r[kA0];
    st_hint();
    answer(c, 1);
}

void st_start(Cpu &c) {
    if (trace_cd()) std::fprintf(stderr, "[cd] StStart %u (was at %u)\n", c.r[kA0], g_st.position);
    g_st.position = c.r[kA0];
    g_st.streaming = 1;
    st_hint();
    answer(c, 1);
}

// While streaming, the whole buffer counts as filled, since st_read takes its sectors straight
// from the disc.
void st_stat(Cpu &c) {
    const u32 v = g_st.streaming != 0 ? g_st.buffer_sectors : 0;
    if (trace_cd()) std::fprintf(stderr, "[cd] StStat -> %u (position %u)\n", v, g_st.position);
    answer(c, static_cast<s32>(v));
}

void st_stop(Cpu &c) {
    if (trace_cd()) std::fprintf(stderr, "[cd] StStop at %u\n", g_st.position);
    g_st.streaming = 0;
    answer(c, 1);
}

// A start of 0 means a disc without a second layer.
void dual_info(Cpu &c) {
    const u32 start = disc::layer1_start();
    write32(c.r[kA0], start != 0 ? 1 : 0);
    write32(c.r[kA1], start);
    answer(c, 1);
}

struct Export {
    u32 number;
    const char *name;
    void (*handler)(Cpu &);
};

constexpr Export kCdvdman[] = {
    {4, "sceCdInit", one},          {5, "sceCdStandby", one},        {6, "sceCdRead", cd_read},
    {7, "sceCdSeek", one},          {8, "sceCdGetError", get_error}, {10, "sceCdSearchFile", search_file},
    {11, "sceCdSync", sync},        {12, "sceCdGetDiskType", disk_type}, {13, "sceCdDiskReady", disk_ready},
    {14, "sceCdTrayReq", tray_req}, {15, "sceCdStop", one},          {22, "sceCdRI", ri},
    {24, "sceCdReadClock", read_clock}, {28, "sceCdStatus", status}, {37, "sceCdCallback", set_callback},
    {38, "sceCdPause", one},        {39, "sceCdBreak", one},         {44, "sceCdGetReadPos", get_read_pos},
    {56, "sceCdStInit", st_init},   {57, "sceCdStRead", st_read},    {58, "sceCdStSeek", st_seek},
    {59, "sceCdStStart", st_start}, {60, "sceCdStStat", st_stat},    {61, "sceCdStStop", st_stop},
    {74, "sceCdPowerOff", one},     {75, "sceCdMmode", one},         {78, "sceCdPOffCallback", zero},
    {83, "sceCdReadDvdDualInfo", dual_info}, {84, "sceCdLayerSearchFile", layer_search_file},
};

}  // namespace

bool cd_busy() { return g_cd.busy; }

// The shift is added before gmtime_r, so the host's time zone plays no part: 20:30 UTC on 31
// December becomes 05:30 on 1 January. tm_year counts from 1900, so 2005 is 105 and ends as 0x05.
std::array<u8, 8> clock_record() {
    constexpr s64 kJapan = 9 * 3600;
    const std::time_t t = static_cast<std::time_t>(rtc_seconds() + kJapan);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {0, bcd(tm.tm_sec), bcd(tm.tm_min), bcd(tm.tm_hour), 0, bcd(tm.tm_mday), bcd(tm.tm_mon + 1),
            bcd(tm.tm_year % 100)};
}

std::vector<u8> read_disc_file(const std::string &path) {
    const std::optional<disc::Entry> e = disc::find(path);
    if (!e || e->directory) return {};
    if (e->size > kLargestFile) {
        std::fprintf(stderr, "[disc] %s: %u bytes is too large to load whole (damaged image?)\n", path.c_str(), e->size);
        return {};
    }
    // Rounds up to whole sectors, as the disc is read in those: 2049 bytes take 2. The resize
    // below drops the surplus.
    const u32 sectors = static_cast<u32>((u64{e->size} + disc::kSectorSize - 1) / disc::kSectorSize);
    std::vector<u8> bytes(u64{sectors} * disc::kSectorSize, 0);
    disc::read(e->sector, sectors, bytes.data());
    bytes.resize(e->size);
    return bytes;
}

void install_cdvd() {
    g_cd = {};
    g_st = {};
    register_job(kJobCdRead, read_done);
    register_wait_queue(leave);
    register_hle_library("cdvdman", 0x101);
    for (const Export &e : kCdvdman) def("cdvdman", e.number, e.name, e.handler);
}

// Serves saving and loading with the same sequence, so the order of the fields is the format. The
// flag travels as a byte; on a save it is written back unchanged.
void cdvd_state(state::Stream &s) {
    s.tag("cdvd");
    u8 busy = g_cd.busy ? 1 : 0;
    s.value(busy);
    g_cd.busy = busy != 0;
    s.value(g_cd.callback);
    s.value(g_cd.error);
    s.vec(g_cd.waiters);
    // Older sections have no streaming state, and g_st then keeps its present contents.
    if (s.version >= 6) s.value(g_st);
}

}  // namespace ps2::iop::kernel

namespace ps2::iop {

s32 load_module(const std::string &path, const std::string &args, ModuleDone done) {
    // Lower case is used for the prefix tests only; the disc search and the loader get the path as
    // the caller wrote it.
    std::string lower = path;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<u8> bytes;
    if (lower.starts_with("cdrom")) bytes = kernel::read_disc_file(path);
    if (bytes.empty() && !lower.starts_with("rom0:")) std::fprintf(stderr, "[iop] cannot read module %s\n", path.c_str());
    // Called even without bytes, so the loader decides what becomes of a "rom0:" path or an
    // unreadable file.
    return load_module_buffer(bytes, path, args, std::move(done));
}

}  // namespace ps2::iop
