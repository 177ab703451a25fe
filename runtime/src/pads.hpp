// The controllers' shared state between the window thread, which stores what the player does, and
// the emulation thread, which hands the changed controllers to the SIO2 model once per frame; the
// rumble level going back; and the sound sink passed from the runner shell to the SPU2.
#pragma once

#include "ps2/cpu.hpp"
#include "spu2_sink.hpp"

namespace ps2 {

// One controller as the window sees it.
struct PadSample {
    u16 buttons = 0;                    // pressed buttons, one bit each in the controller's order
    u8 axes[4] = {128, 128, 128, 128};  // right X, right Y, left X, left Y; 0 left or up, 255 right or down
    u8 pressure[2] = {255, 255};        // the SIO2 model's pressure slots 8 and 9
    bool connected = false;
};

// The setters, called by the window thread (and by scripted presses on the emulation thread). A
// controller is marked for the next hand-over only when a value differs from the stored one. Pads
// other than 0 and 1 are ignored, as are axes other than 0-3 and pressure slots other than 8 and 9.
void set_pad_buttons(u16 buttons, int pad);
void set_pad_axis(int axis, u8 value, int pad);
void set_pad_pressure(int slot, u8 value, int pad);
void set_pad_connected(int pad, bool connected);

// The rumble level the game last set for the controller (0 for pads other than 0 and 1).
u16 pad_rumble(int pad);

// Installs the sound output that the SPU2 calls with every mixed batch. Called once before the run.
void set_audio_sink(iop::spu2::Sink sink);

// At every vblank, on the emulation thread: takes both controllers and their change bits, lets the
// recording and replay code see or replace them, and writes every changed controller into the
// SIO2 model.
void hand_over_pads();

namespace quick {
// The recording and replay code's view of each hand-over: while recording it notes the changed
// controllers; while replaying it drops the live changes and installs the recorded samples,
// setting the change bits (bit 0 first controller, bit 1 second) of those it installed.
void pads_hook(PadSample (&pads)[2], u32 &dirty);
}  // namespace quick

}  // namespace ps2
