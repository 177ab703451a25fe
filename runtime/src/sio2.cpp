// The SIO2 port's stand-in until the controllers and memory cards are built: it hands each pad
// call to the test hook, reads back its register window and completes transfers at once.
#include "sio2.hpp"

#include <map>

#include "iop/hw.hpp"
#include "state.hpp"

namespace ps2::iop::sio2 {

StandIn g_stand_in;

namespace {
std::map<u32, u32> g_window;

void note(const char *call, int pad, int index, unsigned value) {
    if (g_stand_in.on_call) g_stand_in.on_call(call, pad, index, value);
}
bool valid_pad(int pad) { return pad == 0 || pad == 1; }
}  // namespace

void set_buttons(int pad, u16 buttons) {
    if (valid_pad(pad)) note("buttons", pad, 0, buttons);
}

void set_axis(int pad, int axis, u8 value) {
    if (valid_pad(pad) && axis >= 0 && axis < 4) note("axis", pad, axis, value);
}

void set_pressure(int pad, int slot, u8 value) {
    if (valid_pad(pad) && slot >= 0 && slot < 16) note("pressure", pad, slot, value);
}

void set_connected(int pad, bool connected) {
    if (valid_pad(pad)) note("connected", pad, 0, connected ? 1u : 0u);
}

void flush_cards() {}

u32 read(u32 addr) {
    const auto it = g_window.find(addr);
    return it == g_window.end() ? 0 : it->second;
}
void write(u32 addr, u32 value) { g_window[addr] = value; }
void arm_dma(int channel, u32, u32, u32) { hw::dma_done(static_cast<u32>(channel)); }
void reset() { g_window.clear(); }
void state(state::Stream &s) { s.tag("sio2"); }

u16 rumble(int pad) { return valid_pad(pad) ? g_stand_in.motors[pad].load(std::memory_order_relaxed) : 0; }

}  // namespace ps2::iop::sio2
