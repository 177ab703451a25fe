// The sound chip's stand-in until the SPU2 is built: silent sound RAM, nothing to report, a
// register window that reads back what was written, and transfers that complete at once.
#include "spu2.hpp"

#include <map>

#include "iop/hw.hpp"
#include "state.hpp"

namespace ps2::iop::spu2 {

namespace {
u16 g_ram[kRamWords];
std::map<u32, u32> g_window;
}  // namespace

u32 read(u32 addr, u32) {
    const auto it = g_window.find(addr);
    return it == g_window.end() ? 0 : it->second;
}
void write(u32 addr, u32 value, u32) { g_window[addr] = value; }
void dma(int, u32, u32, bool, int channel) { hw::dma_done(static_cast<u32>(channel)); }
void dma_stop(int) {}
void reset() { g_window.clear(); }
void state(state::Stream &s) { s.tag("spu2"); }
void restart_ticks() {}

u16 *ram() { return g_ram; }
void dump_audio(const char *) {}
void dump_voices() {}

}  // namespace ps2::iop::spu2
