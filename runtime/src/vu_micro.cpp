// The vector units' state for the whole run: VU1's registers (VU0's live in g_cpu), TOP and ITOP,
// the four memories, the change tracking of micro memory, the "vu" section, the VU1 text dump and
// XGKICK.
#include "vu_micro.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gif.hpp"
#include "ps2/generated.hpp"
#include "ps2/vu_trace.hpp"
#include "queue.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vif.hpp"

namespace ps2 {

alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];

void vcallms(Cpu &, u32 address) { vu::run(0, address); }

namespace vu {

static_assert(sizeof(Vu0Regs) == 608 && offsetof(Vu0Regs, tpc) == 592, "the \"vu\" section stores Vu0Regs as it is");

u32 g_generation[2] = {1, 1};
bool g_scan[2] = {true, true};
bool g_flags_used[2] = {true, true};
bool g_clock_used[2] = {true, true};
std::atomic<u32> g_trace_vu1_pc{0};

namespace {

Vu0Regs g_vu1;
u32 g_top = 0;
u32 g_itop = 0;

// The register file as the section stores it: the fields, then zero padding.
constexpr std::size_t kRegBytes = sizeof(Vu0Regs);
constexpr std::size_t kRegFieldBytes = offsetof(Vu0Regs, tpc) + sizeof(u32);

}  // namespace

Vu0Regs *regs(int unit) { return unit == 0 ? &g_cpu.vu0 : &g_vu1; }
u32 tpc(int unit) { return regs(unit)->tpc; }
void set_tops(u32 top, u32 itop) {
    g_top = top;
    g_itop = itop;
}
u32 top() { return g_top; }
u32 itop() { return g_itop; }
// VU0's XITOP reads VIF0's ITOP.
u32 itop(int unit) { return unit == 0 ? vif::itop(0) : g_itop; }
bool stopped() { return halted(); }

void code_changed(int unit) {
    g_scan[unit & 1] = true;
    ++g_generation[unit & 1];
}
u32 generation(int unit) { return g_generation[unit & 1]; }

void reset() {
    if (gs::queue::vu_active() && gs::queue::role() != 1) {
        // VU1 belongs to the vector-unit thread: it resets when it gets here, after the VIF1 work
        // posted before.
        gs::queue::vu().post(gs::queue::Type::VuReset, 0, 0, nullptr, 0);
        return;
    }
    std::memset(static_cast<void *>(&g_vu1), 0, sizeof g_vu1);
    g_vu1.vf[0].w[3] = 0x3F800000;  // 1.0
    g_top = g_itop = 0;
}

void state(state::Stream &s) {
    s.tag("vu");
    if (s.writing) {
        u8 regs_bytes[kRegBytes] = {};
        std::memcpy(regs_bytes, &g_vu1, kRegFieldBytes);
        s.bytes(regs_bytes, kRegBytes);
        s.value(g_top);
        s.value(g_itop);
        s.bytes(g_vu0_code, sizeof g_vu0_code);
        s.bytes(g_vu0_mem, sizeof g_vu0_mem);
        s.bytes(g_vu1_code, sizeof g_vu1_code);
        s.bytes(g_vu1_mem, sizeof g_vu1_mem);
        return;
    }
    // Read whole before anything changes, so that a short section leaves the machine as it was.
    struct Image {
        u8 regs[kRegBytes];
        u32 top, itop;
        u8 vu0_code[4096], vu0_mem[4096], vu1_code[16384], vu1_mem[16384];
    };
    const auto in = std::make_unique<Image>();
    s.bytes(in->regs, kRegBytes);
    s.value(in->top);
    s.value(in->itop);
    s.bytes(in->vu0_code, sizeof in->vu0_code);
    s.bytes(in->vu0_mem, sizeof in->vu0_mem);
    s.bytes(in->vu1_code, sizeof in->vu1_code);
    s.bytes(in->vu1_mem, sizeof in->vu1_mem);
    std::memset(static_cast<void *>(&g_vu1), 0, sizeof g_vu1);
    std::memcpy(static_cast<void *>(&g_vu1), in->regs, kRegFieldBytes);
    g_top = in->top;
    g_itop = in->itop;
    std::memcpy(g_vu0_code, in->vu0_code, sizeof g_vu0_code);
    std::memcpy(g_vu0_mem, in->vu0_mem, sizeof g_vu0_mem);
    std::memcpy(g_vu1_code, in->vu1_code, sizeof g_vu1_code);
    std::memcpy(g_vu1_mem, in->vu1_mem, sizeof g_vu1_mem);
    // Every cached lookup and decoded pair is checked again against what was loaded.
    code_changed(0);
    code_changed(1);
}

void trace_dump(const char *path) {
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) return;
    for (int n = 0; n < 32; ++n) {
        const Reg128 &v = g_vu1.vf[n];
        std::fprintf(f, "vf%02d %g %g %g %g\n", n, v.f[0], v.f[1], v.f[2], v.f[3]);
    }
    for (u32 q = 0; q < 1024; ++q) {
        Reg128 v;
        std::memcpy(&v, g_vu1_mem + q * 16, 16);
        std::fprintf(f, "m%03X %08X %08X %08X %08X | %g %g %g %g\n", q, v.w[0], v.w[1], v.w[2], v.w[3], v.f[0], v.f[1],
                     v.f[2], v.f[3]);
    }
    std::fclose(f);
}

// ---- XGKICK -----------------------------------------------------------------------------------

void kick(int unit, u32 address) {
    if (unit == 0)
        xgkick(g_vu0_mem, kQuadwords[0], address);
    else
        xgkick(g_vu1_mem, kQuadwords[1], address);
}

void xgkick(const u8 *mem, u32 quadwords, u32 address) {
    if (g_reference_dry) return;
    const u32 start = address & (quadwords - 1);
    u32 total = 0;
    u32 cur = start;
    bool complete = false;
    while (total < quadwords) {
        u64 tag;
        std::memcpy(&tag, mem + (cur & (quadwords - 1)) * 16, 8);
        const u32 nloop = static_cast<u32>(tag & 0x7FFF);
        const u32 flg = static_cast<u32>(tag >> 58) & 3;
        const u32 nreg = static_cast<u32>(tag >> 60) == 0 ? 16 : static_cast<u32>(tag >> 60);
        const u32 data = flg == 0 ? nloop * nreg : flg == 1 ? (nloop * nreg + 1) / 2 : nloop;
        total += 1;
        const u32 take = data < quadwords - total ? data : quadwords - total;
        total += take;
        if (tag & 0x8000) {
            complete = take == data;
            break;
        }
        cur += 1 + take;
    }
    if (start + total > quadwords) {
        // Wraps around the end of data memory: sent as one piece.
        const auto buffer = std::make_unique<u8[]>(static_cast<std::size_t>(total) * 16);
        const u32 head = quadwords - start;
        std::memcpy(buffer.get(), mem + start * 16, head * 16);
        std::memcpy(buffer.get() + head * 16, mem, (total - head) * 16);
        gif::transfer(1, buffer.get(), total);
    } else {
        gif::transfer(1, mem + start * 16, total);
    }
    if (!complete) gif::end_runaway_kick(start);
}

}  // namespace vu
}  // namespace ps2
