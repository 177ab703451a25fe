// The vector units' memories and microprogram control.
#include "ps2/generated.hpp"
#include "system.hpp"

namespace ps2 {

alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];

namespace vu {

namespace {
Vu0Regs g_vu1;
}  // namespace

void code_changed(int) {}
void run(int unit, u32) { halt(unit == 0 ? "VU0 microprograms are not available yet" : "VU1 microprograms are not available yet"); }
Vu0Regs *regs(int unit) { return unit == 0 ? &g_cpu.vu0 : &g_vu1; }
std::vector<u32> reachable(const u8 *, u32, u32) { return {}; }
void reset() {
    g_vu1 = Vu0Regs{};
    g_vu1.vf[0].f[3] = 1.0f;
}
u64 interpreted_calls() { return 0; }
// No VU1 program runs yet: the trace sees pc 0, and the dump writes nothing.
u32 g_trace_vu1_pc = 0;
void trace_dump(const char *) {}

}  // namespace vu
}  // namespace ps2
