// Runtime entry points whose devices are not built yet. Each body stops the run with a reason that
// names what is missing; the device's own source file replaces it.
#include <string>

#include "ps2/generated.hpp"
#include "system.hpp"

namespace ps2 {

namespace {
void missing(Cpu &c, const char *what) {
    halt(std::string(what) + " is not available yet");
    c.pc |= kUnwind;
}
}  // namespace

bool cpcond0(Cpu &c) { missing(c, "COP0"); return false; }
u32 cfc1(Cpu &c, u32) { missing(c, "FPU control"); return 0; }
void ctc1(Cpu &c, u32, u32) { missing(c, "FPU control"); }
u32 cfc2(Cpu &c, u32) { missing(c, "VU0 control"); return 0; }
void ctc2(Cpu &c, u32, u32) { missing(c, "VU0 control"); }
bool vu0_busy(Cpu &) { return false; }
void vu0_wait(Cpu &) {}
u32 mfperf(Cpu &c, u32) { missing(c, "the performance counters"); return 0; }
void mtperf(Cpu &c, u32, u32) { missing(c, "the performance counters"); }
void vcallms(Cpu &c, u32) { missing(c, "VU0 microprograms"); }

}  // namespace ps2
