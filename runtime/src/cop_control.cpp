// The coprocessor control functions that generated code calls: the FPU control registers, the
// performance counters of COP0 register 25, VU0's control registers in macro mode (which also
// start VU1 microprograms), the COP2 busy tests and VU0's data memory. All run on the emulation
// thread.
#include "cop_control.hpp"

#include <cstdio>
#include <cstring>

#include "clock.hpp"
#include "cop0.hpp"
#include "ps2/generated.hpp"
#include "ps2/vu_ops.hpp"
#include "queue.hpp"
#include "vif.hpp"
#include "vu_thread.hpp"

namespace ps2 {

u32 g_vi24 = 0;

namespace {

// FCR0: the implementation and revision number the EE's FPU reports.
constexpr u32 kFpuRevision = 0x2E30;
// Bits of FCR31 that a write keeps: condition, cause and sticky flags.
constexpr u32 kFcr31Writable = 0x83C078;
// Bits 0 and 24 always read as 1.
constexpr u32 kFcr31ReadOnes = 0x1000001;

using cop0::kStatusErl;
using cop0::kStatusExl;
constexpr u32 kPccrStored = 0x800FFBFE;
constexpr u32 kPccrCte = 1u << 31;
constexpr u32 kPccrExl0 = 1u << 1;
constexpr u32 kPccrExl1 = 1u << 11;

// VU0's control registers as COP2 sees them.
constexpr u32 kVuStatus = 16;
constexpr u32 kVuMac = 17;
constexpr u32 kVuClip = 18;
constexpr u32 kVuRevision = 19;
constexpr u32 kVuR = 20;
constexpr u32 kVuI = 21;
constexpr u32 kVuQ = 22;
constexpr u32 kVi24 = 24;
constexpr u32 kVuTpc = 26;
constexpr u32 kVuCmsar0 = 27;
constexpr u32 kVuCmsar1 = 31;

// The VIF command that starts a microprogram at its immediate (in units of 8 bytes).
constexpr u32 kVifMscal = 0x14000000;

// Only events 1, 12 and 13 are counted; the counter of any other event stands still.
bool event_counts(u32 event) { return event == 1 || event == 12 || event == 13; }

void start_vu1(u32 addr) {
    if (gs::queue::vu_active()) {
        // The vector-unit thread owns VU1: the start goes down the VIF1 stream behind everything
        // already posted to it.
        const u32 quad[4] = {kVifMscal | addr, 0, 0, 0};
        vif::transfer(1, reinterpret_cast<const u8 *>(quad), 1);
        return;
    }
    vu::code_changed(1);
    const u32 start = addr * 8;
    bool ends = false;
    for (const u32 pair : vu::reachable(g_vu1_code, 0x3FFF, start)) {
        u32 upper;
        std::memcpy(&upper, g_vu1_code + (pair & 0x3FF8) + 4, 4);
        if (upper & vu::kUpperE) {
            ends = true;
            break;
        }
    }
    if (!ends) {
        // Running it would never return to the EE.
        std::fprintf(stderr, "[vu1] program at 0x%04X never ends, not started\n", start & 0x3FF8);
        return;
    }
    vu::run(1, start);
}

}  // namespace

u32 cfc1(Cpu &c, u32 reg) { return reg < 16 ? kFpuRevision : c.fcr31 | kFcr31ReadOnes; }

void ctc1(Cpu &c, u32 reg, u32 value) {
    if (reg == 31) c.fcr31 = value & kFcr31Writable;
}

void perf_update(Cpu &c) {
    // Brought up to date also while counting is off, so that such time is never counted later.
    const u64 t = now();
    const u32 elapsed = static_cast<u32>(t) - static_cast<u32>(c.pcr_at);
    c.pcr_at = t;
    const u32 pccr = c.cop0[cop0::kPccr];
    if (!(pccr & kPccrCte)) return;
    const bool count0 = event_counts((pccr >> 5) & 31);
    const bool count1 = event_counts((pccr >> 15) & 31);
    const u32 status = c.cop0[cop0::kStatus];
    if (status & kStatusExl) {
        if ((pccr & kPccrExl0) && count0) c.pcr[0] += elapsed;
        if ((pccr & kPccrExl1) && count1) c.pcr[1] += elapsed;
        return;
    }
    // The mode bits K, S, U of counter 0 sit at bits 2-4, those of counter 1 ten bits higher.
    const u32 ksu = (status >> 3) & 3;
    const u32 mode = (status & kStatusErl) ? 0x4u : (0x4u << ksu) & 0x1Cu;
    if ((pccr & mode) && count0) c.pcr[0] += elapsed;
    if (((pccr >> 10) & mode) && count1) c.pcr[1] += elapsed;
}

u32 mfperf(Cpu &c, u32 spec) {
    spec &= 0x3F;
    if (!(spec & 1)) return c.cop0[cop0::kPccr];
    perf_update(c);
    return c.pcr[(spec >> 1) & 1];
}

void mtperf(Cpu &c, u32 spec, u32 value) {
    spec &= 0x3F;
    perf_update(c);
    if (spec & 1)
        c.pcr[(spec >> 1) & 1] = value;
    else if (spec == 0)
        c.cop0[cop0::kPccr] = value & kPccrStored;
}

u32 cfc2(Cpu &c, u32 reg) {
    const Vu0Regs &v = c.vu0;
    switch (reg) {
        case kVuStatus: return v.status;
        case kVuMac: return v.mac;
        case kVuClip: return v.clip;
        case kVuRevision: return kFpuRevision;
        case kVuR: return v.r;
        case kVuI: return v.i;
        case kVuQ: return v.q;
        case kVi24: return g_vi24;
        case kVuTpc: return v.tpc >> 3;
        case kVuCmsar0: return v.cmsar0;
        case kVuCmsar1:
            // VU1's registers belong to the vector-unit thread until it has caught up.
            drain_vu_thread();
            return vu::regs(1)->cmsar0;
        default: return 0;
    }
}

void ctc2(Cpu &c, u32 reg, u32 value) {
    Vu0Regs &v = c.vu0;
    switch (reg) {
        // The sticky flags (bits 6-11) are written; the current flags (bits 0-5) are not.
        case kVuStatus: v.status = (value & 0xFC0) | (v.status & 0x3F); break;
        case kVuClip: v.clip = value & 0xFFFFFF; break;
        case kVuR: v.r = value & 0x7FFFFF; break;
        case kVuI: v.i = value; break;
        case kVuQ: v.q = value; break;
        case kVi24: g_vi24 = value & 0xC0C; break;
        case kVuCmsar0: v.cmsar0 = value & 0xFFFF; break;
        case kVuCmsar1: {
            const u32 addr = value & 0xFFFF;
            // The vector-unit thread may be using VU1's registers right now; the store waits for
            // it (it returns at once when nothing is pending).
            drain_vu_thread();
            vu::regs(1)->cmsar0 = addr;
            start_vu1(addr);
            break;
        }
        default: break;
    }
}

// A VU0 microprogram started by VCALLMS or VCALLMSR has run to its end when that call returns.
bool vu0_busy(Cpu &) { return false; }
void vu0_wait(Cpu &) {}

u8 *vu0_data() { return g_vu0_mem; }

}  // namespace ps2
