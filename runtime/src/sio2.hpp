// The SIO2 port: the IOP's serial port to the two controller ports and the two memory-card slots.
// The game's own IOP drivers program it through its registers and IOP DMA channels 11 and 12; every
// packet is answered at once, controllers from the pad state handed over at each vblank, the card
// in slot 1 from the card image (memory_card.cpp). Everything runs on the emulation thread except
// `rumble`, which the window thread reads, and the card's own locked paths.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::sio2 {

// One controller as the port sees it; this exact 14-byte layout is what the "sio2" section stores.
struct Pad {
    u8 connected;
    u8 reserved;
    u16 buttons;  // 1 = pressed: Select, L3, R3, Start, Up, Right, Down, Left, L2, R2, L1, R1, Triangle, Circle, Cross,
                  // Square
    u8 axes[4];   // right stick X, Y, left stick X, Y; 0x80 centred
    u8 id;        // 0x41 digital, 0x73 analog, 0x79 analog with pressure
    u8 config;    // 1 while in config mode
    u8 locked;    // analog mode locked by the game
    u8 mask[3];   // the reply mask of command 0x4F
};
static_assert(sizeof(Pad) == 14);

// The controller inputs the game's pad driver reads. Pads other than 0 and 1, axes other than 0-3
// and pressure slots other than 0-15 are ignored.
void set_buttons(int pad, u16 buttons);
void set_axis(int pad, int axis, u8 value);
void set_pressure(int pad, int slot, u8 value);
// Plugs the controller in or out.
void set_connected(int pad, bool connected);
// The 16-bit motor state the game last set for the pad (large motor in the high byte, small motor
// in bit 0); 0 for other pads. Read by the window thread while the emulation thread changes it.
u16 rumble(int pad);
// Once per vblank: the card's test hook, then the card file write 50 vblanks after its last change.
void flush_cards();

// The IOP's side: the register window 0x1F808200-0x1F80827F, DMA channels 11 and 12 (size and
// count are the halves of the channel's block register), the reset (which also opens the memory
// card, once per run) and the "sio2" state section inside "iop".
u32 read(u32 addr);
void write(u32 addr, u32 value);
void arm_dma(int channel, u32 address, u32 size, u32 count);
void reset();
void state(state::Stream &s);

// A controller's record and pressure table as the game's driver last left them (ports 0 and 1).
const Pad &pad(int port);
u8 pressure(int port, int button);

// The card in slot 1 (memory_card.cpp).
// Answers one card packet: `request` is every byte of the input FIFO, `reply` its m bytes already
// 0xFF. False when the packet finds no card (the caller marks the packet as having no device).
bool card_packet(const std::vector<u8> &request, u8 *reply, std::size_t m, u32 index);
// Opens the card named by --memcard, the first time in the run it is called.
void open_card();
// The card's part of the "sio2" section: its position and terminator.
void card_state(state::Stream &s);
// Writes the card now if it changed; `other_thread` callers only try its lock (100 x 5 ms).
void flush_cards_now(bool other_thread);
// For the crash path: 0 nothing to write, 1 written to the crash sibling (`*out` its path), 2 the
// card stayed busy, 3 the write failed.
int save_card_after_crash(const char **out);
// A copy of the whole image; false without a card, or when `wait` is false and the lock stays taken
// through 40 tries 5 ms apart.
bool card_image(std::vector<u8> &out, bool wait);
// The file next to `path` named stem + "." + word + extension ("saves/card.ps2" -> "saves/card.fresh.ps2").
std::string beside(const std::string &path, const char *word);
// The card lock, for holding it from a test; and forgetting the card so that the next reset opens
// --memcard anew, as a new run would.
std::mutex &card_lock();
void forget_card();

}  // namespace ps2::iop::sio2
