// The SIO2 port's stand-in until the controllers and memory cards are built: it keeps nothing of
// its own and hands each call to the test hook.
#include "sio2.hpp"

namespace ps2::iop::sio2 {

StandIn g_stand_in;

namespace {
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

u16 rumble(int pad) { return valid_pad(pad) ? g_stand_in.motors[pad].load(std::memory_order_relaxed) : 0; }

}  // namespace ps2::iop::sio2
