// The vector units' memories and microprogram control.
#include "ps2/generated.hpp"
#include "system.hpp"
#include "vif.hpp"

namespace ps2 {

alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];

namespace vu {

namespace {
Vu0Regs g_vu1;
u32 g_top = 0;
u32 g_itop = 0;
// Per unit: the micro-memory generation, and whether the next run rescans the memory.
u32 g_generation[2] = {1, 1};
bool g_scan[2] = {true, true};
}  // namespace

void code_changed(int unit) {
    g_scan[unit & 1] = true;
    ++g_generation[unit & 1];
}
u32 generation(int unit) { return g_generation[unit & 1]; }
void set_tops(u32 top, u32 itop) {
    g_top = top;
    g_itop = itop;
}
u32 top() { return g_top; }
u32 itop() { return g_itop; }
u32 itop(int unit) { return unit == 0 ? vif::itop(0) : g_itop; }
u32 tpc(int unit) { return regs(unit)->tpc; }
void run(int unit, u32) { halt(unit == 0 ? "VU0 microprograms are not available yet" : "VU1 microprograms are not available yet"); }
Vu0Regs *regs(int unit) { return unit == 0 ? &g_cpu.vu0 : &g_vu1; }
std::vector<u32> reachable(const u8 *, u32, u32) { return {}; }
void reset() {
    g_vu1 = Vu0Regs{};
    g_vu1.vf[0].f[3] = 1.0f;
    g_top = g_itop = 0;
}
u64 interpreted_calls() { return 0; }
// No VU1 program runs yet: the trace sees pc 0, and the dump writes nothing.
u32 g_trace_vu1_pc = 0;
void trace_dump(const char *) {}

}  // namespace vu
}  // namespace ps2
