// The slow path of guest memory: segment translation, routing to the devices that own an address,
// and the report of accesses that nothing owns. The inline fast path is in ps2/memory.hpp.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hw.hpp"
#include "ipu.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vu_thread.hpp"

namespace ps2 {

alignas(64) u8 g_ram[kRamSize + kGuardSize];
alignas(64) u8 g_spr[kScratchpadSize + kGuardSize];

namespace {

// INTC_STAT, which games poll in waiting loops; both its addresses take a shortcut.
constexpr u32 kIntcStat = 0x1000F000;
constexpr u32 kIntcStatUncached = 0xB000F000;
constexpr u32 kIpuFirst = 0x10002000;
constexpr u32 kIpuLast = 0x1000203F;
// 64-bit accesses pass two words on, so the last one must start 8 bytes before the end.
constexpr u32 kIpuLast64 = 0x10002037;
constexpr u32 kVuArea = 0x11000000;
constexpr u32 kVuAreaEnd = 0x11010000;
constexpr u32 kHwFirst = 0x10000000;
constexpr u32 kHwLast = 0x12FFFFFF;
constexpr u32 kRomFirst = 0x1FC00000;
constexpr u32 kRomLast = 0x1FFFFFFF;

const char *const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Copies n bytes of an area of `size` bytes starting at `offset` out to `out`; bytes past the
// area's end read as zero.
void read_clipped(const u8 *area, u32 size, u32 offset, void *out, u32 n) {
    const u32 inside = offset < size ? std::min(n, size - offset) : 0;
    std::memcpy(out, area + offset, inside);
    std::memset(static_cast<u8 *>(out) + inside, 0, n - inside);
}

// Writes the bytes of a store that fall inside the area and drops the rest.
void write_clipped(u8 *area, u32 size, u32 offset, const void *in, u32 n) {
    const u32 inside = offset < size ? std::min(n, size - offset) : 0;
    std::memcpy(area + offset, in, inside);
}

// The watch test of a store into RAM, on the RAM offset: one the guest addressed directly (which
// comes here only while the watch is on) is reported as a plain store, one through an alias or a
// mirror as a slow one.
void watched_slow(u32 a, u32 offset, u32 value) {
    if (g_watch_on && offset >= g_watch_base && offset < g_watch_end)
        watch_hit(offset, value, a == offset ? "store" : "store-slow");
}

bool in_scratchpad(u32 a) { return (a >> 14) == (kScratchpadBase >> 14); }

// Pages 0, 4, 8-11 and 12-15 of the 0x11000000 area are the vector units' memories; the other
// pages of that area are hardware registers.
struct VuMemory {
    u8 *bytes;
    u32 size;
    int unit;
    bool code;
};

bool vu_memory(u32 p, VuMemory &out) {
    if (p < kVuArea || p >= kVuAreaEnd) return false;
    const u32 page = (p >> 12) & 0xF;
    if (page == 0)
        out = {g_vu0_code, sizeof g_vu0_code, 0, true};
    else if (page == 4)
        out = {g_vu0_mem, sizeof g_vu0_mem, 0, false};
    else if (page >= 8 && page < 12)
        out = {g_vu1_code, sizeof g_vu1_code, 1, true};
    else if (page >= 12)
        out = {g_vu1_mem, sizeof g_vu1_mem, 1, false};
    else
        return false;
    return true;
}

// VU1 microprograms run on the vector-unit thread: let it finish everything posted before the EE
// reads or writes its memory.
void before_vu_access(const VuMemory &m, u32 p) {
    if (m.unit != 1) return;
    drain_vu_thread();
    static const bool trace = os::has_env("PS2_TRACE_VU_ACCESS");
    static int traced = 0;
    if (trace && traced < 40) {
        ++traced;
        std::fprintf(stderr, "[vu1-ee] the EE touches VU1 memory at 0x%08X (pc 0x%08X, frame %llu)\n", p, g_cpu.pc,
                     static_cast<unsigned long long>(frame_count()));
    }
}

u32 vu_offset(const VuMemory &m, u32 p) { return p & (m.size - 1); }

// PS2_TRAP_UNMAPPED: the first accesses to nothing also show the registers and the return
// addresses on the stack, which usually name the function that went astray.
void trap_report(const char *what, u32 a) {
    std::fprintf(stderr, "[trap] %s at 0x%08X, frame %llu, pc 0x%08X\n", what, a,
                 static_cast<unsigned long long>(frame_count()), g_cpu.pc);
    for (int r = 1; r < 32; ++r) {
        std::fprintf(stderr, "%s=%08X%s", kRegNames[r], g_cpu.r[r].w[0], (r % 8) == 7 ? "\n" : " ");
    }
    std::fprintf(stderr, "\n[trap] return addresses on the stack:");
    const u32 sp = g_cpu.r[29].w[0] % kRamSize;
    for (u32 i = 0; i < 512; ++i) {
        const u32 offset = sp + 4 * i;
        if (offset + 4 > kRamSize) break;
        const u32 w = load<u32>(g_ram + offset);
        if (w < 0x100000 || w >= 0x800000 || (w & 3) != 0) continue;
        const u32 insn = load<u32>(g_ram + w - 8);
        const bool jal = (insn >> 26) == 3;
        const bool jalr = (insn >> 26) == 0 && (insn & 0x3F) == 9;
        if (jal || jalr) std::fprintf(stderr, " [sp+%X]=%08X%s", 4 * i, w, jalr ? "(jalr)" : "");
    }
    std::fprintf(stderr, "\n");
}

// A game that runs astray can touch nothing millions of times a second: the first accesses are
// shown, the rest only counted for the end of the run.
constexpr u64 kShownUnmapped = 20;
u64 g_unmapped = 0;

void unmapped(const char *what, u32 a) {
    if (++g_unmapped <= kShownUnmapped) {
        std::fprintf(stderr, "[mem] %s at unmapped 0x%08X (pc 0x%08X)%s\n", what, a, g_cpu.pc,
                     g_unmapped == kShownUnmapped ? "; further ones are only counted" : "");
    }
    static const bool trap = os::has_env("PS2_TRAP_UNMAPPED");
    static int trapped = 0;
    if (trap && trapped < 3) {
        ++trapped;
        trap_report(what, a);
    }
}

// Loads of 1, 2, 4 or 8 bytes.
template <class T>
T slow_load(u32 a) {
    constexpr u32 n = sizeof(T);
    if (n == 4 && (a == kIntcStat || a == kIntcStatUncached)) return static_cast<T>(hw::read_intc_stat());
    ++hw::g_slow_seq;
    T v = 0;
    if (in_scratchpad(a)) {
        read_clipped(g_spr, kScratchpadSize, a & 0x3FFFu, &v, n);
        return v;
    }
    const u32 p = physical(a);
    if (p < kHwFirst) {
        // RAM repeats every 32 MiB below the register space.
        read_clipped(g_ram, kRamSize, p & (kRamSize - 1), &v, n);
        return v;
    }
    if (n == 4 && p >= kIpuFirst && p <= kIpuLast) return static_cast<T>(ipu::read32(p & 0x1000203Cu) >> ((p & 3) * 8));
    if (n == 8 && p >= kIpuFirst && p <= kIpuLast64)
        return static_cast<T>(ipu::read32(p) | static_cast<u64>(ipu::read32(p + 4)) << 32);
    VuMemory m;
    if (vu_memory(p, m)) {
        before_vu_access(m, p);
        read_clipped(m.bytes, m.size, vu_offset(m, p), &v, n);
        return v;
    }
    if (p >= kHwFirst && p <= kHwLast) {
        if (n == 8) return static_cast<T>(hw::read64(p));
        return static_cast<T>(hw::read32(p & ~3u) >> ((p & 3) * 8));
    }
    if (p >= kRomFirst && p <= kRomLast) return 0;  // the boot ROM is not modelled; probes get zeros quietly
    unmapped("read", a);
    return 0;
}

// Stores of 1, 2, 4 or 8 bytes.
template <class T>
void slow_store(u32 a, T v) {
    constexpr u32 n = sizeof(T);
    ++hw::g_slow_seq;
    if (in_scratchpad(a)) {
        write_clipped(g_spr, kScratchpadSize, a & 0x3FFFu, &v, n);
        return;
    }
    const u32 p = physical(a);
    if (p < kHwFirst) {
        const u32 offset = p & (kRamSize - 1);
        watched_slow(a, offset, static_cast<u32>(v));
        write_clipped(g_ram, kRamSize, offset, &v, n);
        return;
    }
    if (n == 4 && p >= kIpuFirst && p <= kIpuLast) {
        ipu::write32(p, static_cast<u32>(v));
        return;
    }
    if (n == 8 && p >= kIpuFirst && p <= kIpuLast64) {
        ipu::write32(p, static_cast<u32>(v));
        ipu::write32(p + 4, static_cast<u32>(static_cast<u64>(v) >> 32));
        return;
    }
    VuMemory m;
    if (vu_memory(p, m)) {
        before_vu_access(m, p);
        write_clipped(m.bytes, m.size, vu_offset(m, p), &v, n);
        if (m.code) vu::code_changed(m.unit);
        return;
    }
    if (p >= kHwFirst && p <= kHwLast) {
        if (n == 8)
            hw::write64(p, static_cast<u64>(v));
        else
            hw::write32(p, static_cast<u32>(v));
        return;
    }
    unmapped("write", a);
}

}  // namespace

void unmapped_report() {
    if (g_unmapped > kShownUnmapped) {
        std::fprintf(stderr, "[mem] %llu accesses to unmapped addresses in this run, %llu of them not shown\n",
                     static_cast<unsigned long long>(g_unmapped),
                     static_cast<unsigned long long>(g_unmapped - kShownUnmapped));
    }
}

u32 physical(u32 a) {
    if (a >= 0x80000000u && a <= 0xBFFFFFFFu) return a & 0x1FFFFFFFu;
    if (a >= 0x20000000u && a <= 0x3FFFFFFFu) return a & 0x0FFFFFFFu;
    return a;
}

u8 slow_ld8(u32 a) { return slow_load<u8>(a); }
u16 slow_ld16(u32 a) { return slow_load<u16>(a); }
u32 slow_ld32(u32 a) { return slow_load<u32>(a); }
u64 slow_ld64(u32 a) { return slow_load<u64>(a); }
void slow_st8(u32 a, u8 v) { slow_store(a, v); }
void slow_st16(u32 a, u16 v) { slow_store(a, v); }
void slow_st32(u32 a, u32 v) { slow_store(a, v); }
void slow_st64(u32 a, u64 v) { slow_store(a, v); }

// What the runner's inline paths leave out of line: the scratchpad, reached as directly as RAM
// (a load that starts in its last bytes reads on into the zero guard, a store must fit whole), and
// past it the slow path.
namespace {

template <class T>
T spr_or_slow_load(u32 a, T (*slow)(u32)) {
    if (in_scratchpad(a)) return load<T>(g_spr + (a & 0x3FFFu));
    return slow(a);
}

template <class T>
void spr_or_slow_store(u32 a, T v, void (*slow)(u32, T)) {
    if (a - kScratchpadBase <= kScratchpadSize - sizeof(T)) {
        store(g_spr + (a - kScratchpadBase), v);
        return;
    }
    slow(a, v);
}

}  // namespace

u8 spr_or_slow_ld8(u32 a) { return spr_or_slow_load(a, slow_ld8); }
u16 spr_or_slow_ld16(u32 a) { return spr_or_slow_load(a, slow_ld16); }
u32 spr_or_slow_ld32(u32 a) { return spr_or_slow_load(a, slow_ld32); }
u64 spr_or_slow_ld64(u32 a) { return spr_or_slow_load(a, slow_ld64); }
void spr_or_slow_st8(u32 a, u8 v) { spr_or_slow_store(a, v, slow_st8); }
void spr_or_slow_st16(u32 a, u16 v) { spr_or_slow_store(a, v, slow_st16); }
void spr_or_slow_st32(u32 a, u32 v) { spr_or_slow_store(a, v, slow_st32); }
void spr_or_slow_st64(u32 a, u64 v) { spr_or_slow_store(a, v, slow_st64); }

void spr_or_slow_ld128(u32 a, Reg128 &out) {
    if (in_scratchpad(a)) {
        __builtin_memcpy(&out, g_spr + (a & 0x3FFFu), 16);
        return;
    }
    slow_ld128(a, out);
}

void spr_or_slow_st128(u32 a, const Reg128 &v) {
    if (a - kScratchpadBase <= kScratchpadSize - 16) {
        __builtin_memcpy(g_spr + (a - kScratchpadBase), &v, 16);
        return;
    }
    slow_st128(a, v);
}

// Quadword accesses follow the same routes as the narrower ones (including the unmapped report,
// the watch on aliased RAM and the code-changed signal of VU code memory); only the IPU has no
// 128-bit port, so those go to the hardware registers.
void slow_ld128(u32 a, Reg128 &out) {
    ++hw::g_slow_seq;
    out = Reg128{};
    if (in_scratchpad(a)) {
        read_clipped(g_spr, kScratchpadSize, a & 0x3FFFu, &out, 16);
        return;
    }
    const u32 p = physical(a);
    if (p < kHwFirst) {
        read_clipped(g_ram, kRamSize, p & (kRamSize - 1), &out, 16);
        return;
    }
    VuMemory m;
    if (vu_memory(p, m)) {
        before_vu_access(m, p);
        read_clipped(m.bytes, m.size, vu_offset(m, p), &out, 16);
        return;
    }
    if (p >= kHwFirst && p <= kHwLast) {
        hw::read128(p, out);
        return;
    }
    if (p >= kRomFirst && p <= kRomLast) return;
    unmapped("read128", a);
}

void slow_st128(u32 a, const Reg128 &v) {
    ++hw::g_slow_seq;
    if (in_scratchpad(a)) {
        write_clipped(g_spr, kScratchpadSize, a & 0x3FFFu, &v, 16);
        return;
    }
    const u32 p = physical(a);
    if (p < kHwFirst) {
        const u32 offset = p & (kRamSize - 1);
        watched_slow(a, offset, v.w[0]);
        write_clipped(g_ram, kRamSize, offset, &v, 16);
        return;
    }
    VuMemory m;
    if (vu_memory(p, m)) {
        before_vu_access(m, p);
        write_clipped(m.bytes, m.size, vu_offset(m, p), &v, 16);
        if (m.code) vu::code_changed(m.unit);
        return;
    }
    if (p >= kHwFirst && p <= kHwLast) {
        hw::write128(p, v);
        return;
    }
    unmapped("write128", a);
}

}  // namespace ps2
