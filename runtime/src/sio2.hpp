// What the EE side uses of the SIO2 port: the controllers' state going in, the rumble coming back.
#pragma once

#include <atomic>
#include <functional>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::sio2 {

// The controller inputs the game's pad driver reads. Pads other than 0 and 1, axes other than 0-3
// and pressure slots other than 0-15 are ignored.
void set_buttons(int pad, u16 buttons);
void set_axis(int pad, int axis, u8 value);
void set_pressure(int pad, int slot, u8 value);
// Plugs the controller in or out.
void set_connected(int pad, bool connected);
// The 16-bit motor state the game last set for the pad; 0 for other pads. Read by the window
// thread while the emulation thread changes it, so the value is atomic.
u16 rumble(int pad);
// Writes the memory-card changes that are due; once per vblank.
void flush_cards();

// The IOP's side: the register window 0x1F808200-0x1F80827F, DMA channels 11 and 12 (size and
// count are the halves of the channel's block register), and the reset. Until the SIO2 is built,
// the window stores and reads back what was written and an armed transfer completes at once.
u32 read(u32 addr);
void write(u32 addr, u32 value);
void arm_dma(int channel, u32 address, u32 size, u32 count);
void reset();
// The "sio2" state section, inside "iop". Until the SIO2 is built it holds only its tag.
void state(state::Stream &s);

// Until the SIO2 is built, its stand-in passes every setter call to `on_call` (when set) and
// reports the motor states held here, so that the pad hand-over can be watched.
struct StandIn {
    // call is "buttons", "axis", "pressure" or "connected"; index is the axis or slot, else 0.
    std::function<void(const char *call, int pad, int index, unsigned value)> on_call;
    std::atomic<u16> motors[2]{};
};
extern StandIn g_stand_in;

}  // namespace ps2::iop::sio2
