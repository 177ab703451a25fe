#include "pads.hpp"

#include <mutex>
#include <utility>

#include "sio2.hpp"

namespace ps2 {

namespace {

// Both controllers as last stored, the bits of those changed since the last hand-over, and
// whether the first controller has been plugged in yet. All guarded by g_pad_lock.
std::mutex g_pad_lock;
PadSample g_pad_in[2];
u32 g_pad_dirty = 0;
bool g_pad_started = false;

bool valid_pad(int pad) { return pad == 0 || pad == 1; }

// Under the lock: a console always starts with a controller in the first port, so the first use
// of the pad state plugs it in (and so reports it at the first hand-over).
void start_locked() {
    if (g_pad_started) return;
    g_pad_started = true;
    if (!g_pad_in[0].connected) {
        g_pad_in[0].connected = true;
        g_pad_dirty |= 1u;
    }
}

template <class T>
void store(int pad, T &field, T value) {
    std::lock_guard lock(g_pad_lock);
    start_locked();
    if (field != value) g_pad_dirty |= 1u << pad;
    field = value;
}

}  // namespace

void set_pad_buttons(u16 buttons, int pad) {
    if (valid_pad(pad)) store(pad, g_pad_in[pad].buttons, buttons);
}

void set_pad_axis(int axis, u8 value, int pad) {
    if (valid_pad(pad) && axis >= 0 && axis < 4) store(pad, g_pad_in[pad].axes[axis], value);
}

void set_pad_pressure(int slot, u8 value, int pad) {
    if (valid_pad(pad) && (slot == 8 || slot == 9)) store(pad, g_pad_in[pad].pressure[slot - 8], value);
}

void set_pad_connected(int pad, bool connected) {
    if (valid_pad(pad)) store(pad, g_pad_in[pad].connected, connected);
}

u16 pad_rumble(int pad) { return valid_pad(pad) ? iop::sio2::rumble(pad) : 0; }

void set_audio_sink(iop::spu2::Sink sink) { iop::spu2::set_sink(std::move(sink)); }

void hand_over_pads() {
    PadSample pads[2];
    u32 dirty = 0;
    {
        std::lock_guard lock(g_pad_lock);
        start_locked();
        pads[0] = g_pad_in[0];
        pads[1] = g_pad_in[1];
        dirty = g_pad_dirty;
        g_pad_dirty = 0;
    }
    quick::pads_hook(pads, dirty);
    for (int pad = 0; pad < 2; ++pad) {
        if (!(dirty & (1u << pad))) continue;
        const PadSample &p = pads[pad];
        iop::sio2::set_buttons(pad, p.buttons);
        for (int axis = 0; axis < 4; ++axis) iop::sio2::set_axis(pad, axis, p.axes[axis]);
        iop::sio2::set_pressure(pad, 8, p.pressure[0]);
        iop::sio2::set_pressure(pad, 9, p.pressure[1]);
        iop::sio2::set_connected(pad, p.connected);
    }
}

}  // namespace ps2
