// The window host: the runner's window, its events, sound and pacing.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"
#include "quick.hpp"
#include "quickmenu.hpp"
#include "sound_pipe.hpp"

namespace ps2 {

// Opens the window (on the full screen when asked); false, after saying why, when it cannot.
bool open_window(bool fullscreen);
// Runs the window run with `body` as the emulation body. The one-thread layout (PS2_ONE_THREAD or
// PS2_TIME set, or "--frames-dir" given) answers the body's exit code; the threaded layout ends the
// process with it.
int run_window(const std::function<int()> &body);
// One step of the window's event handling; nothing in the runner calls it.
void poll_input();

// What a poll step calls outside the window host, and its clock (SDL's milliseconds). Tests put
// recording fakes in their place.
struct WindowCalls {
    std::function<u32()> ticks;
    std::function<void(int)> cycle_look;
    std::function<void(QuickKey)> quick_request;
    std::function<bool(QuickNotice &)> quick_notice;
    std::function<void()> quick_watchdog;
    std::function<void(const std::string &)> open_menu;
    std::function<void(const std::string &)> show_key_card;
    std::function<void(int)> beep;
    std::function<void()> restart_sound;
    // Shows the key card's message box and answers the button: 0 Close, 1 Quick save, 2 Quick load,
    // 3 Edit keys.ini. Where no box can be shown it says so and answers 0.
    std::function<int(const std::string &)> key_card_box;
};
WindowCalls &window_calls();

// ---- The quick menu and the key card ----
// Opens the quick menu over the picture; the game waits in its frame hook until it closes.
void open_menu(const std::string &reason);
// Closes it; the game goes on once the overlay is gone.
void close_menu(const std::string &reason);
bool menu_open();
// Rebuilds the overlay (the menu, or a note while it is closed); `redraw` shows the last picture
// again so that the change is seen while the game stands still.
void menu_paint(bool redraw);
// Runs a command of the menu; `direction` is -1 or 1 for left and right presses, else 1.
void menu_command(int command, int direction);
// Selects the row under the mouse at (x, y) in window coordinates; whether a row was hit.
bool menu_pointer_select(int x, int y);
// Shows the key card with the current keys and runs the button chosen.
void show_key_card(const std::string &reason);
// The overlay picture last drawn and whether it is shown (tests).
const quickmenu::Picture &menu_picture();
bool overlay_on();
// Opens the keys file in the desktop's editor (xdg-open) without waiting for it.
void edit_keys_file(const std::string &path);
// The mouse capture rule: relative mouse mode exactly while the window exists, the key map's mouse
// stick is on, the quick menu is closed and the window has the input focus; the mouse sums, speeds
// and wheel holds are cleared.
void apply_mouse_capture();

// ---- Pieces of the window host ----
// The window title: the game title, the notice and the speed line joined by "   |   ", empty pieces
// left out.
std::string window_title(const std::string &game, const std::string &notice, const std::string &speed);
// The renderer's logical size for a picture `width` pixels wide: 16:9 or 4:3 of that width.
void logical_size(u32 width, bool wide, int &logical_width, int &logical_height);
// The speed line in the title (it starts as "Aerie"), and a notice shown there for `ms`.
void set_speed_title(const std::string &line);
void show_notice(const std::string &text, u32 ms);
const std::string &current_title();
// Creates the SDL renderer (accelerated, else software); false after "SDL: ..." when neither works.
bool make_renderer();
// Shows one software picture (RGBA words) letterboxed in the window.
void show_pixels(const u32 *pixels, u32 width, u32 height);
// Reads the whole window back as RGBA words (tests).
bool read_window_pixels(std::vector<u32> &pixels, int &width, int &height);
// The SDL window, null before open_window (tests).
void *window_handle();
// The per-frame hooks: the threaded layout's (emulation thread) and the one-thread layout's.
void threaded_frame_hook();
void on_vblank();

// ---- Sound output ----
// The game's sound reaches the SDL sound device through the one sound pipe; the device callback
// also mixes the confirmation beeps, and what was played can be dumped to WAV files. None of it
// needs a window: the window host opens the device while it opens the window.

// Opens the default sound device (48,000 Hz, 16-bit stereo, 1,024-frame buffers), builds the pipe
// on first use, starts the callbacks and installs `queue_audio` as the game's sound sink. False,
// after saying why, when no device opens: the run then goes on silently and pacing uses the clock.
// Starts SDL's audio subsystem when nobody has.
bool open_audio();
// The SDL callback: the pipe renders `bytes` / 4 frames and the beeps are mixed in.
void audio_callback(void *user, u8 *stream, int bytes);
// The game's sound sink, on the emulation thread with each batch of the sound chip.
void queue_audio(const s16 *frames, u32 count);
// After each emulated frame (called by pacing): dump files, the push log, the "ran dry" line.
void note_audio();
// Closes the device and prints the sound statistics; does nothing when no device is open.
void finish_audio();
// Adds the current beep to a device buffer (in the audio callback, after the pipe).
void mix_beep(s16 *frames, u64 count);
// Asks for the beep of a notice level (1 saved, 2 loaded, 3 report written, other: trouble),
// unless PS2_NO_BEEP switched beeps off. A new request cuts a running beep.
void request_beep(int level);
// The open sound device (0 when none) and the one pipe (null before the device was first opened).
u32 audio_device();
ps2sound::SoundPipe *sound_pipe();
// The performance counter in seconds: the clock the pipe's times are taken on.
double audio_clock();
// Writes what the taps collected since the last call to the dump files.
void write_audio_dumps();

// The pipe's settings from the texts of PS2_AUDIO_STRETCH and PS2_AUDIO_STRETCH_MAX: stretching
// goes off only for exactly "0"; a largest slow-down outside 1.5..20 is reported and ignored.
ps2sound::PipeConfig audio_config(const std::string &stretch, const std::string &max_stretch);
// Whether beeps play, from the text of PS2_NO_BEEP: unset or empty, or exactly "0", keeps them on.
bool beeps_wanted(const std::string &no_beep);

// A WAV file of 48,000 Hz 16-bit stereo that stays playable while it grows: its header is
// rewritten after every 48,000 new frames, and frames past the format's 4 GiB limit are dropped.
constexpr u64 kWavMaxFrames = 0x3FFFFFF6;
struct WavOut {
    std::FILE *file = nullptr;
    std::string name;
    u64 frames = 0;         // frames written
    u64 header_frames = 0;  // frames the last header covers
    u64 cap = kWavMaxFrames;

    // Creates the file; false, after saying so, when it cannot.
    bool open(const std::string &path);
    void write(const s16 *samples, u64 count);
    // Writes the final header, closes the file and says how much it holds.
    void close();
};
// Writes the 44-byte header for the frames written so far, at the start of the file, and flushes it.
void write_wav_header(WavOut &wav);

// Beeps: sequences of notes, a frequency of 0 being a rest.
struct BeepNote {
    int hz;
    int ms;
};
// The sequence played for a notice level.
const std::vector<BeepNote> &beep_notes(int level);
// The player of one beep sequence: sine notes of amplitude 3,500 with a 5 ms rise and fall,
// added to the buffer with saturation.
struct BeepPlayer {
    const std::vector<BeepNote> *notes = nullptr;  // null when nothing plays
    std::size_t index = 0;
    u64 left = 0;   // frames remaining in the note
    u64 total = 0;  // frames of the note
    double phase = 0;

    void start(int level);
    void mix(s16 *frames, u64 count);

private:
    void begin_note();
};

// The "ran dry" line, at most once in five seconds, with the count so far.
struct DryNotice {
    u64 seen = 0;      // underruns already seen
    double last = -1;  // time of the last line
    void note(u64 underruns, double now, u64 frame, bool stretch);
};

}  // namespace ps2
