// Changing the controls on the P1 CONTROLS and P2 CONTROLS tabs: a key, mouse button or controller
// input captured for a binding (and swapped with the binding that had it), a binding cleared, the
// defaults put back, player 1's device chosen. Every change sets its lines in g_keys_text and
// writes the whole text to the game's keys.ini at once; lines the launcher does not set stay as
// they were, byte for byte.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// The controller buttons and analog inputs held when the capture began and not yet released: they
// are no answer until they have been let go.
extern std::uint16_t g_capture_pad;
extern std::uint16_t g_capture_trig;

// The name a key is bound by, from its place on the keyboard, or empty for a key that cannot be
// bound (F1, F2, F5, F8, F9 and F11 belong to the game window, and keys without a name here).
std::string vk_token(SDL_Scancode scancode);
// The names of the mouse buttons (SDL's button numbers) and of the wheel turned away from the user
// (up) or towards the user; empty for a button without a name.
std::string mouse_button_name(int button);
std::string wheel_name(bool away);

// Writes g_keys_text to the game's keys.ini through a temporary file and a rename, so that a crash
// never leaves a cut file; the status line becomes `message`, or "Could not write {path}" when the
// file could not be written (the text keeps the change). Ends any capture.
void controls_saved(const std::string &message);
// Starts a capture of a binding row: 5 seconds for an answer.
void capture_start(int row);
// A key was pressed during a keyboard capture: its name is bound, or it is refused with the
// status line and the warning sound and the capture goes on.
void capture_scancode(SDL_Scancode scancode);
// Binds a key or mouse name to the captured row: the binding that had it takes this row's former
// keys, the hidden actions lose it.
void capture_key(std::string_view name);
// One poll during a controller capture, with the button and analog sets of every controller: the
// first input newly pressed is bound, and the binding that had it takes this row's former input.
void capture_from_pad(std::uint16_t buttons, std::uint16_t axes);
// Delete or controller Y on a binding row: the binding shown becomes "none".
void clear_binding();
// "Reset to Defaults": the bindings shown (the keyboard's, or the edited player's controller's)
// take their defaults.
void reset_controls();
// The Device row chose a device (a Device): written only when it differs from the current one.
void device_set(int device);

}  // namespace launcher
