// A recording stand-in for the vector units, for the tests of the rings, the vector-unit thread,
// the coprocessor control functions, the GIF and the VIF: VU1's registers are real, starts and
// changes are logged.
#include <fmt/format.h>

#include "ps2/generated.hpp"
#include "ps2/vu.hpp"
#include "ring_doubles.hpp"

namespace doubles {
std::function<void()> g_vu_reset_hook;
}  // namespace doubles

namespace ps2 {

alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];

namespace vu {
namespace {
Vu0Regs g_vu1;
}  // namespace
void code_changed(int unit) { doubles::log(fmt::format("vu.code_changed {}", unit)); }
void run(int unit, u32 address) { doubles::log(fmt::format("vu.run {} {:X}", unit, address)); }
Vu0Regs *regs(int unit) { return unit == 0 ? &g_cpu.vu0 : &g_vu1; }
void reset() {
    if (doubles::g_vu_reset_hook) doubles::g_vu_reset_hook();
    g_vu1 = Vu0Regs{};
    g_vu1.vf[0].f[3] = 1.0f;
    doubles::log("vu.reset");
}
u64 interpreted_calls() { return 42; }
void set_tops(u32 top, u32 itop) { doubles::log(fmt::format("vu.set_tops {:X} {:X}", top, itop)); }
u32 tpc(int unit) { return regs(unit)->tpc; }
}  // namespace vu

}  // namespace ps2
