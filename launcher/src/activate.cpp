// PLAY and SETTINGS, the disc-image choice, and the runner watch on the window's tick.
#include "activate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "chooser.hpp"
#include "games.hpp"
#include "prepare.hpp"
#include "run.hpp"
#include "settings.hpp"
#include "ui.hpp"

namespace launcher {

// not_iso_text puts the file name in the one {}; a literal brace added to this text must be
// doubled for fmt.
const char *const k_not_iso =
    "{} is not a plain .iso disc image, so the game cannot read it.\n"
    "\n"
    "The game is on a CD: a .chd can be unpacked with MAME's chdman:\n"
    "    chdman extractcd -i \"game.chd\" -o \"game.cue\" -ob \"game.iso\"\n"
    "\n"
    "Then choose the .iso.";

SDL_Window *g_window = nullptr;
// Messages and the beep go through these two variables, so replacing them changes what the
// functions below call.
MessageBoxFn g_message_box = show_message_box;
std::function<void()> g_beep = warning_tone;

namespace {

// What the chooser is open for.
int g_choice_game = 0;
AfterChoice g_choice_then = AfterChoice::kNothing;
// choose_disc sets this, and disc_chosen and disc_cancelled go back to it.
std::uint8_t g_choice_page = kListPage;  // the page it came from

void message(const Game &game, const std::string &text) { g_message_box(game.name, text, false); }

void hide_window() {
    if (g_window != nullptr) SDL_HideWindow(g_window);
}

void show_window() {
    if (g_window == nullptr) return;
    SDL_ShowWindow(g_window);
    SDL_RaiseWindow(g_window);
}

// Prepares and starts the game; the window hides while it runs.
void start_game(int index) {
    // Both steps fill error when they fail, and either failure returns with the window still
    // showing. Hiding comes last, once the runner has started; watch_tick shows the window again
    // when it ends.
    const Game &game = g_games[index];
    PreparedRun run;
    std::string error;
    if (!prepare(game, run, error)) {
        message(game, error);
        return;
    }
    if (!start_runner(index, run, error)) {
        message(game, error);
        return;
    }
    hide_window();
}

std::string home_folder() {
    const char *home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? home : "/";
}

}  // namespace

// Names the file without its folders: "/games/a.chd" gives "a.chd", and a path with no slash is
// used whole.
std::string not_iso_text(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return fmt::format(fmt::runtime(k_not_iso), slash == std::string::npos ? path : path.substr(slash + 1));
}

// Returns true for Yes or OK, the buttons with id 1. If the box cannot be shown the answer is
// false, so a question counts as answered No.
bool show_message_box(const std::string &caption, const std::string &text, bool yes_no) {
    const SDL_MessageBoxButtonData yes_no_buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
    };
    // The single button answers to both Return and Escape.
    const SDL_MessageBoxButtonData ok_button[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 1, "OK"},
    };
    const SDL_MessageBoxData box{SDL_MESSAGEBOX_ERROR,
                                 g_window,
                                 caption.c_str(),
                                 text.c_str(),
                                 yes_no ? 2 : 1,
                                 yes_no ? yes_no_buttons : ok_button,
                                 nullptr};
    int pressed = 0;
    if (SDL_ShowMessageBox(&box, &pressed) != 0) {
        // No way to show it (no display that can): it still reaches the user on standard error.
        std::fprintf(stderr, "[corvid] %s: %s\n", caption.c_str(), text.c_str());
        return false;
    }
    return pressed == 1;
}

// Opens the audio device on the first call and keeps it for later ones. A failed opening is not
// tried again: device stays 0 and each call returns without a sound.
void warning_tone() {
    static bool tried = false;
    static SDL_AudioDeviceID device = 0;
    if (!tried) {
        tried = true;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
            SDL_AudioSpec want{};
            want.freq = 48000;
            want.format = AUDIO_S16SYS;
            want.channels = 1;
            want.samples = 1024;
            device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        }
    }
    if (device == 0) return;
    // 150 ms of a falling two-note tone, faded in and out so that it does not click.
    constexpr int kRate = 48000, kLength = kRate * 15 / 100;
    std::vector<std::int16_t> samples(kLength);
    for (int i = 0; i < kLength; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double pitch = i < kLength / 2 ? 880.0 : 660.0;
        // The volume rises over the first 480 samples (10 ms) and falls over the last 480; sample
        // 240 has a factor of 0.5.
        const double edge = std::min({1.0, i / 480.0, (kLength - i) / 480.0});
        samples[i] = static_cast<std::int16_t>(6000 * edge * std::sin(2 * std::numbers::pi * pitch * t));
    }
    // Dropping what is still queued makes a repeated call start the tone afresh instead of lining
    // up behind the last one.
    SDL_ClearQueuedAudio(device);
    SDL_QueueAudio(device, samples.data(), static_cast<Uint32>(samples.size() * sizeof samples[0]));
    // SDL opens the device paused, so nothing plays until this call.
    SDL_PauseAudioDevice(device, 0);
}

// The order of the tests matters: settings open even while a game runs, a running game blocks
// PLAY, and a game that is not built beeps before its disc is looked at.
void activate() {
    if (g_sel < 0 || g_sel >= g_count) return;
    if (g_col == 1) {
        g_page = kSettingsPage;
        set_tab(kGraphicsTab, false);
        return;
    }
    if (g_child.id != 0) return;
    const Game &game = g_games[g_sel];
    if (!game.built) {
        g_beep();
        return;
    }
    // Only an existing file gets the explanation; an empty or missing path falls through to the
    // next test, which opens the chooser without a message.
    if (!game.disc.empty() && os::is_file(game.disc) && !is_iso(game.disc)) {
        message(game, not_iso_text(game.disc));
        choose_disc(g_sel, AfterChoice::kPlay);
        return;
    }
    if (game.disc.empty() || !os::exists(game.disc)) {
        choose_disc(g_sel, AfterChoice::kPlay);
        return;
    }
    start_game(g_sel);
}

void choose_disc(int index, AfterChoice then) {
    // A call made while the chooser is already open keeps the earlier page; otherwise closing the
    // chooser would lead back to itself.
    if (g_page != kChooserPage) g_choice_page = g_page;
    g_choice_game = index;
    g_choice_then = then;
    chooser_start(g_chooser, g_games[index], home_folder());
    g_page = kChooserPage;
    g_dirty = true;
}

void disc_chosen(const std::string &path) {
    Game &game = g_games[g_choice_game];
    if (!is_iso(path)) {
        // The chooser stays, with the refused file still selected.
        message(game, not_iso_text(path));
        g_dirty = true;
        return;
    }
    // The new path holds for this session even if saving it fails, which is only reported on
    // standard error.
    game.disc = path;
    std::string error;
    if (!save_disc(game, error))
        std::fprintf(stderr, "[corvid] the disc image of %s was not saved: %s\n", game.id.c_str(), error.c_str());
    g_page = g_choice_page;
    g_dirty = true;
    // The earlier page is restored first, so if the start fails the user is back where the choice
    // began.
    if (g_choice_then == AfterChoice::kPlay) start_game(g_choice_game);
}

void disc_cancelled() {
    g_page = g_choice_page;
    g_dirty = true;
}

void watch_tick() {
    const WatchTick tick = runner_watch();
    // Other states need no action here; the window returns only when the run has ended.
    if (tick.state != WatchTick::kEnded) return;
    show_window();
    g_dirty = true;
    if (!tick.failed_start) return;
    const int index = g_child_game;
    // Yes opens the chooser with kNothing, so picking a disc image stores it but does not start
    // the game again.
    if (g_message_box(g_games[index].name, tick.message, true)) choose_disc(index, AfterChoice::kNothing);
}

}  // namespace launcher
