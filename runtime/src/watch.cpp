/*
 * Prints stores into a chosen range of EE RAM, and copies or fills blocks of IOP memory with
 * wrap-around. init_watch parses the range and set_watch publishes it together with the store
 * limits; watch_hit then reports a single store and watch_span the words of a block. The IOP half
 * does not depend on the watch: put_ram and fill_ram share one report counter through bad_span.
 */
#include "watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "iop.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2 {

bool g_watch_on = false;
u32 g_watch_base = 0;
u32 g_watch_end = 0;
// An offset below entry k leaves room for a store of 1 << k bytes: for k = 2 the highest is
// kRamSize - 4.
u32 g_ram_store_below[5] = {kRamSize, kRamSize - 1, kRamSize - 3, kRamSize - 7, kRamSize - 15};

void set_watch(bool on, u32 base, u32 end) {
    g_watch_on = on;
    g_watch_base = base;
    g_watch_end = end;
    // With the watch on, each limit is 0, so no unsigned offset compares below it.
    for (u32 k = 0; k < 5; ++k) g_ram_store_below[k] = on ? 0 : kRamSize - (1u << k) + 1;
}

namespace {

bool watch_regs() {
    static const bool on = os::has_env("PS2_WATCH_REGS");
    return on;
}

unsigned long long frame() { return static_cast<unsigned long long>(frame_count()); }

}  // namespace

void init_watch() {
    // The live translator reads the setting before boot does; the range is announced once.
    const bool was_on = g_watch_on;
    const u32 was_base = g_watch_base;
    const u32 was_end = g_watch_end;
    // Switched off first, so that the return for unusable text below leaves no old watch running.
    set_watch(false, g_watch_base, g_watch_end);
    const std::string text = os::env("PS2_WATCH");
    unsigned start = 0;
    unsigned length = 0;
    if (std::sscanf(text.c_str(), "%x,%x", &start, &length) != 2 || length == 0) return;
    const u32 base = start & 0x1FFFFFFu;
    // RAM ends at 32 MiB; a longer range is cut there, since nothing past it can be written.
    set_watch(true, base, static_cast<u32>(std::min<u64>(static_cast<u64>(base) + length, kRamSize)));
    if (was_on && was_base == g_watch_base && was_end == g_watch_end) return;
    std::fprintf(stderr, "[watch] writes to 0x%08X..0x%08X will print\n", g_watch_base, g_watch_end);
}

// Call this before the store lands: the old value is read from memory here.
void watch_hit(u32 a, u32 v, const char *via) {
    // The guard bytes after both areas make the word readable even in their last three bytes.
    u32 old = 0;
    if (a < kRamSize)
        old = load<u32>(g_ram + a);
    else if ((a >> 14) == (kScratchpadBase >> 14))
        old = load<u32>(g_spr + (a & 0x3FFFu));
    std::fprintf(stderr, "[watch] frame %llu: write %08X = %08X (was %08X) via %s, pc 0x%08X ra 0x%08X\n", frame(), a,
                 v, old, via, g_cpu.pc, g_cpu.r[31].w[0]);
    if (!watch_regs()) return;
    std::fprintf(stderr, "[watch]   a0-a3");
    for (int r = 4; r <= 7; ++r) std::fprintf(stderr, " %08X", g_cpu.r[r].w[0]);
    std::fprintf(stderr, " s0-s7");
    for (int r = 16; r <= 23; ++r) std::fprintf(stderr, " %08X", g_cpu.r[r].w[0]);
    std::fprintf(stderr, " sp %08X\n", g_cpu.r[29].w[0]);
}

// Prints what RAM holds at the time of the call, so a block has to be copied before it is
// reported.
void watch_span(u32 a, u32 n, const char *via) {
    if (!g_watch_on) return;
    const u64 s = a & 0x1FFFFFFu;
    const u64 e = s + n;
    const u64 first = a & 0x1FFFFFCu;
    if (e <= g_watch_base || s >= g_watch_end || first >= e) return;
    // Only whole words inside the watched range and inside RAM are shown.
    const u64 stop = std::min<u64>({e, g_watch_end, kRamSize});
    for (u64 w = first; w < stop; w += 4) {
        // With a watch on 0x1002..0x100A only the word at 0x1004 passes: 0x1000 starts too early
        // and 0x1008 ends too late.
        if (w < g_watch_base || w + 4 > g_watch_end || w + 4 > kRamSize) continue;
        std::fprintf(stderr, "[watch] frame %llu: span from %08X: word %08X = %08X via %s, pc 0x%08X\n", frame(), a,
                     static_cast<u32>(w), load<u32>(g_ram + w), via, g_cpu.pc);
    }
}

}  // namespace ps2

namespace ps2::iop {

namespace {

// IOP memory is 2 MiB; offsets wrap inside it.
constexpr u64 kSize = 0x200000;
constexpr u32 kMask = 0x1FFFFF;
// Shared by all three functions and by every thread that reports.
std::atomic<u32> g_span_reports{0};

}  // namespace

void bad_span(const char *what, u32 address, u64 size, const char *tail) {
    // The counter hands out 0, 1, 2 and so on across threads; 7 is the last one printed and
    // carries the closing remark.
    const u32 before = g_span_reports.fetch_add(1, std::memory_order_relaxed);
    if (before > 7) return;
    std::fprintf(stderr, "[iop] %s: 0x%08X size 0x%llX reaches past the end of memory, %s%s\n", what, address,
                 static_cast<unsigned long long>(size), tail, before == 7 ? " (further ones are not shown)" : "");
}

void put_ram(const char *what, u32 address, const void *data, u64 size) {
    const u32 offset = address & kMask;
    if (offset + size <= kSize) {
        if (size != 0) std::memcpy(iop::g_ram + offset, data, size);
        return;
    }
    bad_span(what, address, size, "written round to the start");
    const u8 *bytes = static_cast<const u8 *>(data);
    // Four bytes at 0x1FFFFE land at 0x1FFFFE, 0x1FFFFF, 0 and 1.
    for (u64 i = 0; i < size; ++i) iop::g_ram[(address + i) & kMask] = bytes[i];
}

void fill_ram(const char *what, u32 address, u8 value, u64 size) {
    const u32 offset = address & kMask;
    if (offset + size <= kSize) {
        if (size != 0) std::memset(iop::g_ram + offset, value, size);
        return;
    }
    bad_span(what, address, size, "written round to the start");
    // After 2 MiB the whole memory holds the value, so further rounds would change nothing.
    const u64 count = std::min<u64>(size, kSize);
    for (u64 i = 0; i < count; ++i) iop::g_ram[(address + i) & kMask] = value;
}

}  // namespace ps2::iop
