// The window host: the SDL window with its 2D renderer, the two window layouts, the per-frame
// hooks and the title; beside it the sound output that the host opens with its window.
#include "window.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "emulation.hpp"
#include "gpu.hpp"
#include "hitch.hpp"
#include "keys_file.hpp"
#include "memory_card.hpp"
#include "menu_hold.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "pace.hpp"
#include "pad_ports.hpp"
#include "pad_script.hpp"
#include "pads.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vu_thread.hpp"
#include "wide.hpp"

namespace ps2 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Handed to render_pending on each turn of run_window's loop, in milliseconds; events are polled
// between the turns.
constexpr double kServiceBudgetMs = 8.0;
// Handed to wait_render_work when a turn served nothing, so an idle window thread does not spin
// and still comes back to poll.
constexpr int kServiceWaitMs = 4;
// At the end of a run, what the game posted is served for at most this long: a guard, the ring is
// short by then.
constexpr double kRestBudgetMs = 5000.0;

SDL_Window *g_window = nullptr;
SDL_Renderer *g_renderer = nullptr;
// Holds the last picture on the SDL path. It stays after presenting, so that present_sdl_again can
// show the same picture under a changed overlay. g_tex_w and g_tex_h are its size, and both are 0
// after a failed creation.
SDL_Texture *g_texture = nullptr;
u32 g_tex_w = 0;
u32 g_tex_h = 0;
// The aspect ratio for which show_pixels last set the logical size; a difference from
// widescreen_now makes it set the size again.
bool g_logical_wide = false;
std::vector<u32> g_pixels;
// Chosen once in run_window. True sends pictures and overlay to gs::gpu; false uses g_renderer,
// which is still null until make_renderer has run.
bool g_gpu_present = false;

// The quick menu and the overlay it lays over the picture (the menu, or a note while it is closed).
quickmenu::Menu g_menu;
u32 g_menu_opened_ticks = 0;
// Worked out by menu_paint from the menu state and the note text; other code reads it and does not
// set it.
bool g_overlay_on = false;
// A request to present again. menu_repaint_step takes it at the end of a poll, so several menu
// changes in one poll cost one presentation.
bool g_menu_redraw = false;
quickmenu::Picture g_menu_picture;
SDL_Texture *g_overlay_texture = nullptr;
int g_overlay_w = 0;
int g_overlay_h = 0;
// An empty text means that no note is shown. The open menu takes precedence over it, and opening
// the menu clears it.
std::string g_note_text;
u32 g_note_until = 0;
std::string g_key_note;
// Set when a quick save or load was asked for from the menu or the key card. The next notice above
// level 0 is then also laid over the picture, provided the menu is closed. F5 and F8 during play
// do not set it, so their result appears in the title alone.
bool g_note_wanted = false;
// The menu's last left-stick step: [0] for the second port's controller, [1] for any other.
int g_stick_step[2] = {0, 0};

// The title is joined from the game, notice and speed texts by refresh_title; g_title keeps the
// joined result for current_title.
std::string g_speed_title = "Aerie";
std::string g_game_title;
std::string g_notice_text;
u32 g_notice_until = 0;
std::string g_title;

// The wait statistics of PS2_PRESENT_LOG. The emulation thread owns the per-frame sums; the window
// thread adds its rendering and idle times, which the emulation thread reads for its report.
struct Waits {
    // Read while the globals are constructed, so the variable has to be in the environment when
    // the process starts.
    bool on = std::getenv("PS2_PRESENT_LOG") != nullptr;
    SteadyClock::time_point last_report = SteadyClock::now();
    double window_ms = 0;
    double sound_ms = 0;
    std::atomic<double> render_ms{0};
    std::atomic<double> idle_ms{0};
    // The window thread's two sums just grow. The report prints their growth since these
    // remembered values, so the emulation thread does not have to reset a sum that the other
    // thread is adding to.
    double render_at_report = 0;
    double idle_at_report = 0;
    u32 frames = 0;
};
Waits g_waits;

// Adds with a compare-exchange loop. When another thread changed the sum in between, the failed
// exchange puts the current value into old, and the addition is tried again from there, so no
// contribution is lost.
void add_to(std::atomic<double> &sum, double ms) {
    double old = sum.load(std::memory_order_relaxed);
    while (!sum.compare_exchange_weak(old, old + ms, std::memory_order_relaxed)) {
    }
}

double ms_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Goes through the call table, so a replaced ticks function governs the deadlines of notices and
// notes as well.
u32 now_ticks() { return window_calls().ticks(); }

void refresh_title() {
    // An expired notice is dropped before the title is joined. SDL_TICKS_PASSED compares by signed
    // difference, so a deadline still works when the 32-bit millisecond counter wraps.
    if (!g_notice_text.empty() && SDL_TICKS_PASSED(now_ticks(), g_notice_until)) g_notice_text.clear();
    g_title = window_title(g_game_title, g_notice_text, g_speed_title);
    if (g_window != nullptr) SDL_SetWindowTitle(g_window, g_title.c_str());
}

// The first half minute of a run the title says how the quick menu opens; opening the menu or the
// key card takes the hint away.
constexpr const char *kMenuHint = "F1 = menu";

// Puts the hint into the title for 30 seconds and prints the longer form, with the first key
// mapped to the menu if there is one.
void show_menu_hint() {
    show_notice(kMenuHint, 30000);
    const std::vector<int> &menu = keys().inputs[keymap::kMenu];
    const std::string also = menu.empty() ? "" : " or " + keymap::input_name(menu.front());
    std::fprintf(
        stderr,
        "[menu] the quick menu: F1%s on the keyboard, hold Select then press Start (or Guide) on a controller\n",
        also.c_str());
}

void drop_menu_hint() {
    // Compared by text, so a save or load notice that has replaced the hint stays in the title.
    if (g_notice_text != kMenuHint) return;
    g_notice_text.clear();
    refresh_title();
}

// When the window last got the focus (the key card tells how long before it opened).
u32 g_focus_gained_ticks = 0;

// With hitch reports on, says when one piece of a poll step took more than a third of the threshold.
struct EventTimer {
    u32 type;
    // Without hitch reports the clock is not read. The destructor reports, so the measured time is
    // the life of the object in poll, which spans handle_event.
    SteadyClock::time_point start = hitch::on() ? SteadyClock::now() : SteadyClock::time_point{};
    explicit EventTimer(u32 event_type) : type(event_type) {}
    ~EventTimer() {
        if (!hitch::on()) return;
        const double took = ms_since(start);
        if (took > hitch::threshold_ms() / 3)
            std::fprintf(stderr, "[hitch] handling the event of type 0x%x took %.1f ms\n", type, took);
    }
};

bool holds_key(const std::vector<int> &inputs, int scancode) {
    return std::find(inputs.begin(), inputs.end(), scancode) != inputs.end();
}

std::string scancode_name(SDL_Scancode code) { return SDL_GetScancodeName(code); }

void close_button() {
    // The card is flushed and the halt is requested before close_menu, because close_menu lets a
    // held game go on: by then the request to stop is already in place.
    flush_memory_card(false);
    halt("the window was closed");
    close_menu("the window was closed");
}

void toggle_full_screen() {
    if (g_window == nullptr) return;
    // SDL_WINDOW_FULLSCREEN_DESKTOP consists of two bits, one of them shared with plain full
    // screen, so the masked flags are compared with the whole value and not with zero.
    const bool full = (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    SDL_SetWindowFullscreen(g_window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

void key_down(const SDL_KeyboardEvent &key) {
    // Holding a key sends repeats; without this test a held F5 would ask for one save after
    // another.
    if (key.repeat != 0) return;
    const SDL_Scancode code = key.keysym.scancode;
    const keymap::Config &map = keys();
    WindowCalls &calls = window_calls();
    // F1 opens the menu whatever the key file says. The mapped menu and help keys are tested
    // before the fixed function keys, so a menu key mapped to F5 opens the menu and does not save.
    if (code == SDL_SCANCODE_F1 || holds_key(map.inputs[keymap::kMenu], code)) {
        calls.open_menu("key " + scancode_name(code));
        return;
    }
    if (holds_key(map.inputs[keymap::kHelp], code)) {
        calls.show_key_card("key " + scancode_name(code) + " went down");
        return;
    }
    switch (code) {
        case SDL_SCANCODE_F11: toggle_full_screen(); break;
        case SDL_SCANCODE_F2: calls.cycle_look(1); break;
        case SDL_SCANCODE_F5: calls.quick_request(QuickKey::save); break;
        case SDL_SCANCODE_F8: calls.quick_request(QuickKey::load); break;
        case SDL_SCANCODE_F9: calls.quick_request(QuickKey::report); break;
        default: break;
    }
}

bool controller_holds(SDL_JoystickID id, SDL_GameControllerButton button) {
    SDL_GameController *c = SDL_GameControllerFromInstanceID(id);
    return c != nullptr && SDL_GameControllerGetButton(c, button) != 0;
}

// Opens the menu on Guide, or on Select and Start in either order: whichever goes down second
// finds the other one held. While the menu is open these presses do not arrive here, since
// menu_event or capture_event takes them.
void controller_button_down(const SDL_ControllerButtonEvent &b) {
    if (b.button == SDL_CONTROLLER_BUTTON_GUIDE) {
        window_calls().open_menu("the controller's Guide button");
    } else if ((b.button == SDL_CONTROLLER_BUTTON_BACK && controller_holds(b.which, SDL_CONTROLLER_BUTTON_START)) ||
               (b.button == SDL_CONTROLLER_BUTTON_START && controller_holds(b.which, SDL_CONTROLLER_BUTTON_BACK))) {
        window_calls().open_menu("Select + Start on the controller");
    }
}

void window_event(const SDL_WindowEvent &w) {
    switch (w.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            // The overlay is laid out for the output size, so a new size needs a new drawing and
            // not merely another presentation.
            if (g_overlay_on) menu_paint(true);
            if (g_gpu_present && g_window != nullptr) {
                int width = 0;
                int height = 0;
                SDL_GetWindowSizeInPixels(g_window, &width, &height);
                // The GPU side learns the new size before the last picture is presented again. The
                // clamp to 0 keeps a negative size from turning into a huge unsigned one.
                resize_window(u32(std::max(width, 0)), u32(std::max(height, 0)));
                gs::gpu::present_again();
            }
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            if (g_overlay_on) menu_paint(true);
            if (g_gpu_present) gs::gpu::present_again();
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            g_focus_gained_ticks = now_ticks();
            // The key file may have been edited while another window had the focus. It is read
            // before the capture is applied, because the capture depends on the mouse_stick
            // setting in it.
            reload_keys_if_changed();
            apply_mouse_capture();
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST: apply_mouse_capture(); break;
        default: break;
    }
}

// The drawing size of the overlay: the renderer's output, or the window's pixels.
void overlay_size(int &w, int &h) {
    w = h = 0;
    // SDL returns 0 on success. Without a renderer, as on the GPU path, the window's pixel size is
    // used; with neither, both sizes stay 0.
    if (g_renderer != nullptr && SDL_GetRendererOutputSize(g_renderer, &w, &h) == 0) return;
    if (g_window != nullptr) SDL_GetWindowSizeInPixels(g_window, &w, &h);
}

// Draws the overlay texture over the picture in window pixels (SDL path, before presenting).
void draw_menu_sdl() {
    if (!g_overlay_on || g_overlay_texture == nullptr || g_renderer == nullptr) return;
    int lw = 0;
    int lh = 0;
    // The overlay position is in output pixels, while the renderer scales to the picture's logical
    // size. Scaling is switched off for the copy and then restored; left off, the next picture
    // would fill the window without keeping its shape. A size of 0 by 0 means none was set.
    SDL_RenderGetLogicalSize(g_renderer, &lw, &lh);
    SDL_RenderSetLogicalSize(g_renderer, 0, 0);
    SDL_RenderSetViewport(g_renderer, nullptr);
    const SDL_Rect to{g_menu_picture.x, g_menu_picture.y, g_overlay_w, g_overlay_h};
    SDL_RenderCopy(g_renderer, g_overlay_texture, nullptr, &to);
    if (lw != 0 && lh != 0) SDL_RenderSetLogicalSize(g_renderer, lw, lh);
}

// Shows the last picture again with the overlay (SDL path).
void present_sdl_again() {
    if (g_renderer == nullptr) return;
    SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
    // The clear blackens the bars beside the picture too, where the copy of the texture does not
    // reach.
    SDL_RenderClear(g_renderer);
    if (g_texture != nullptr) SDL_RenderCopy(g_renderer, g_texture, nullptr, nullptr);
    draw_menu_sdl();
    SDL_RenderPresent(g_renderer);
}

void menu_repaint_step() {
    if (!g_menu_redraw) return;
    // Cleared before presenting, so one request gives one presentation.
    g_menu_redraw = false;
    if (g_gpu_present)
        gs::gpu::present_again();
    else
        present_sdl_again();
}

void menu_back(const char *reason) {
    // The menu first tries to go back within itself; when back returns false, the same button
    // closes the menu.
    if (g_menu.back())
        menu_paint(true);
    else
        close_menu(reason);
}

void menu_move(int step) {
    g_menu.move(step);
    menu_paint(true);
}

// Events while the menu is open and not capturing; false for those of the common handling.
bool menu_event(const SDL_Event &e) {
    WindowCalls &calls = window_calls();
    const keymap::Config &map = keys();
    switch (e.type) {
        case SDL_KEYDOWN: {
            const SDL_Scancode code = e.key.keysym.scancode;
            // The four moving directions are tested first and accept repeats, so a held key keeps
            // scrolling. The empty branch after them swallows repeats for the remaining keys: a
            // held Enter chooses once.
            const bool repeat = e.key.repeat != 0;
            if (code == SDL_SCANCODE_W || code == SDL_SCANCODE_UP) {
                menu_move(-1);
            } else if (code == SDL_SCANCODE_S || code == SDL_SCANCODE_DOWN) {
                menu_move(1);
            } else if (code == SDL_SCANCODE_A || code == SDL_SCANCODE_LEFT) {
                menu_command(g_menu.side(), -1);
            } else if (code == SDL_SCANCODE_D || code == SDL_SCANCODE_RIGHT) {
                menu_command(g_menu.side(), 1);
            } else if (repeat) {
            } else if (code == SDL_SCANCODE_RETURN || code == SDL_SCANCODE_SPACE || code == SDL_SCANCODE_KP_ENTER) {
                menu_command(g_menu.choose(), 1);
            } else if (code == SDL_SCANCODE_ESCAPE || code == SDL_SCANCODE_BACKSPACE) {
                menu_back(code == SDL_SCANCODE_ESCAPE ? "Esc" : "Backspace");
            } else if (code == SDL_SCANCODE_F1 || holds_key(map.inputs[keymap::kMenu], code)) {
                close_menu("its key");
            } else if (code == SDL_SCANCODE_F2) {
                // The function keys run the same numbered commands as menu_command does for the
                // entries, so F5 and F8 close the menu before they make their request.
                menu_command(4, 1);
            } else if (code == SDL_SCANCODE_F5) {
                menu_command(2, 1);
            } else if (code == SDL_SCANCODE_F8) {
                menu_command(3, 1);
            } else if (code == SDL_SCANCODE_F11) {
                menu_command(6, 1);
            } else if (code == SDL_SCANCODE_F9) {
                // The menu closes first, which releases the hold on the game, and then the report
                // is requested.
                close_menu("F9");
                calls.quick_request(QuickKey::report);
            } else if (holds_key(map.inputs[keymap::kHelp], code)) {
                menu_command(7, 1);
            }
            // Unused keys count as handled too, so no key press reaches key_down behind an open
            // menu.
            return true;
        }
        case SDL_MOUSEMOTION:
            // Events without movement are passed over, so they cannot take the selection away from
            // an entry reached by keyboard or controller.
            if ((e.motion.xrel != 0 || e.motion.yrel != 0) && menu_pointer_select(e.motion.x, e.motion.y))
                menu_paint(true);
            return true;
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.button == SDL_BUTTON_LEFT) {
                // A click chooses only if select_at accepted the position; a click elsewhere does
                // not trigger the entry selected before.
                if (menu_pointer_select(e.button.x, e.button.y)) menu_command(g_menu.choose(), 1);
            } else if (e.button.button == SDL_BUTTON_RIGHT) {
                menu_back("the right mouse button");
            }
            return true;
        case SDL_MOUSEWHEEL:
            // A positive wheel value is a turn away from the user and moves up the list, which is
            // step -1.
            if (e.wheel.y != 0) menu_move(e.wheel.y > 0 ? -1 : 1);
            return true;
        case SDL_CONTROLLERBUTTONDOWN:
            switch (e.cbutton.button) {
                case SDL_CONTROLLER_BUTTON_A: menu_command(g_menu.choose(), 1); break;
                case SDL_CONTROLLER_BUTTON_B: menu_back("Circle"); break;
                case SDL_CONTROLLER_BUTTON_GUIDE: close_menu("the Guide button"); break;
                case SDL_CONTROLLER_BUTTON_START: close_menu("Start"); break;
                case SDL_CONTROLLER_BUTTON_DPAD_UP: menu_move(-1); break;
                case SDL_CONTROLLER_BUTTON_DPAD_DOWN: menu_move(1); break;
                case SDL_CONTROLLER_BUTTON_DPAD_LEFT: menu_command(g_menu.side(), -1); break;
                case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: menu_command(g_menu.side(), 1); break;
                default: break;
            }
            return true;
        case SDL_CONTROLLERAXISMOTION: {
            if (e.caxis.axis != SDL_CONTROLLER_AXIS_LEFTY) return true;
            auto *second = static_cast<SDL_GameController *>(pads::pad_in_port(1));
            const bool is_second =
                second != nullptr && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(second)) == e.caxis.which;
            // The second port's controller has its own step. With a single one shared by both, one
            // stick at rest would reset the step of the other while it is held, and the menu would
            // move again and again.
            int &step = g_stick_step[is_second ? 0 : 1];
            const int value = e.caxis.value;
            int now = step;
            // A step needs more than 20000, and the stick has to come back within 7999 of the
            // centre before the same direction counts again. The values 21000, 15000, 21000 give
            // one move; 21000, 5000, 21000 give two. In between, the old step stands.
            if (value < -20000)
                now = -1;
            else if (value > 20000)
                now = 1;
            else if (value >= -7999 && value <= 7999)
                now = 0;
            if (now != step) {
                step = now;
                if (now != 0) menu_move(now);
            }
            return true;
        }
        case SDL_KEYUP:
        case SDL_MOUSEBUTTONUP:
        case SDL_CONTROLLERBUTTONUP: return true;
        // Window events and controllers that come or go are left to handle_event, which deals with
        // them as during play.
        default: return false;
    }
}

// Ends a key capture with `code` (a key, a mouse button or a wheel direction).
void capture_input(int code) {
    std::vector<int> changed;
    std::string note;
    // True ends the capture. On false the menu keeps waiting for another key, and the note is
    // shown in both cases. The key file is written only if some line changed.
    if (keymap::assign_input(keys_for_edit(), g_menu.row, code, changed, note)) {
        g_menu.capture = false;
        if (!changed.empty()) {
            write_key_lines(changed);
            std::fprintf(stderr, "[menu] keys: %s\n", note.c_str());
        }
    }
    g_key_note = note;
    menu_paint(true);
}

// Events while the menu waits for a new key; false for those of the common handling.
bool capture_event(const SDL_Event &e) {
    switch (e.type) {
        case SDL_KEYDOWN:
            // The key that started the capture may still be held, so its repeats must not become
            // the new key. Scancode 0 is an unknown key and cannot be assigned.
            if (e.key.repeat != 0 || e.key.keysym.scancode == 0) return true;
            // Leaves the switch for the code below it, which gives up the capture. A controller
            // button takes the same way out.
            if (e.key.keysym.scancode == SDL_SCANCODE_ESCAPE) break;
            capture_input(e.key.keysym.scancode);
            return true;
        case SDL_CONTROLLERBUTTONDOWN: break;
        case SDL_MOUSEBUTTONDOWN:
            // SDL numbers the mouse buttons from 1, so button 1 gives kMouseLeft and button 3
            // gives kMouseLeft + 2. Buttons above 5 are swallowed without ending the capture.
            if (e.button.button >= 1 && e.button.button <= 5) capture_input(keymap::kMouseLeft + e.button.button - 1);
            return true;
        case SDL_MOUSEWHEEL:
            if (e.wheel.y != 0) capture_input(e.wheel.y > 0 ? keymap::kWheelUp : keymap::kWheelDown);
            return true;
        // Releases are swallowed as well, among them that of the key or button which started the
        // capture.
        case SDL_KEYUP:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONUP:
        case SDL_CONTROLLERAXISMOTION:
        case SDL_CONTROLLERBUTTONUP: return true;
        default: return false;
    }
    // Reached by the cases that break: the old key stays and the menu leaves the capture.
    g_menu.capture = false;
    g_key_note = "Nothing changed.";
    menu_paint(true);
    return true;
}

void handle_event(const SDL_Event &e) {
    // Closing the window works in every menu state, because the two closing events pass by the
    // menu. Other events go to the open menu first, and continue below only if it returns false.
    if (e.type != SDL_QUIT && !(e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) &&
        g_menu.is_open && (g_menu.capture ? capture_event(e) : menu_event(e)))
        return;
    switch (e.type) {
        case SDL_QUIT: close_button(); break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                close_button();
            else
                window_event(e.window);
            break;
        case SDL_KEYDOWN: key_down(e.key); break;
        case SDL_CONTROLLERBUTTONDOWN: controller_button_down(e.cbutton); break;
        case SDL_MOUSEMOTION:
            // Relative movements are added up, since several can arrive within one poll. They are
            // gathered only while the mouse stands in for a stick.
            if (keys().mouse_stick != 0) {
                pads::MouseStick &m = pads::keyboard_memory().mouse;
                m.sum_x += e.motion.xrel;
                m.sum_y += e.motion.yrel;
            }
            break;
        // A wheel has no release event, so one notch counts as held until 100 ms from now.
        case SDL_MOUSEWHEEL:
            (e.wheel.y > 0 ? pads::wheel_up_until() : pads::wheel_down_until()) = now_ticks() + 100;
            break;
        case SDL_CONTROLLERDEVICEADDED: pads::open_pad(e.cdevice.which); break;
        case SDL_CONTROLLERDEVICEREMOVED: pads::remove_pad(e.cdevice.which); break;
        case SDL_JOYDEVICEADDED:
            // A device with a known layout also arrives as a controller event and is opened there;
            // this message is for joysticks without one.
            if (!SDL_IsGameController(e.jdevice.which)) {
                const char *name = SDL_JoystickNameForIndex(e.jdevice.which);
                std::fprintf(stderr,
                             "[pad] %s is not used: SDL knows no button layout for it (docs/sound-pad.md: "
                             "gamecontrollerdb.txt)\n",
                             name != nullptr ? name : "a controller");
            }
            break;
        default: break;
    }
}

// The notice of quick saves, loads and reports in the title, with its sound.
void notice_step() {
    WindowCalls &calls = window_calls();
    QuickNotice notice;
    if (calls.quick_notice(notice)) {
        g_notice_text = notice.text;
        // The title keeps a level 0 notice for 5 seconds and the others for 6.
        g_notice_until = now_ticks() + (notice.level == 0 ? 5000 : 6000);
        // A level 0 notice leaves the wish standing, so the note waits for the result that
        // follows.
        if (notice.level > 0 && g_note_wanted && !g_menu.is_open) {
            g_note_wanted = false;
            g_note_text = notice.text;
            g_note_until = now_ticks() + 2500;
            menu_paint(true);
        }
        // The restart comes before the beep. Level 2 is the level whose tones are kBeepLoaded:
        // what is still queued was made before the load.
        if (notice.level == 2) calls.restart_sound();
        if (notice.level > 0) calls.beep(notice.level);
        refresh_title();
    } else if (!g_notice_text.empty() && SDL_TICKS_PASSED(now_ticks(), g_notice_until)) {
        // No new text is set here; refresh_title itself drops the expired notice.
        refresh_title();
    }
    if (!g_note_text.empty() && SDL_TICKS_PASSED(now_ticks(), g_note_until)) {
        g_note_text.clear();
        // No redraw is requested: the overlay is switched off and the next picture of the running
        // game appears without it. An open menu does not draw the note, so it needs no repaint.
        if (!g_menu.is_open) menu_paint(false);
    }
}

// One step of event handling: the pad script, the quick-save watchdog, every pending event, both
// pad ports and the notice.
void poll() {
    WindowCalls &calls = window_calls();
    // The script plays before the events and the ports are read, so its input belongs to this same
    // step.
    if (pads::pad_script_loaded()) pads::play_pad_script();
    calls.quick_watchdog();
    for (;;) {
        SDL_Event e;
        // A slow SDL_PollEvent and a slow handler are reported separately; EventTimer measures the
        // handler.
        const SteadyClock::time_point start = hitch::on() ? SteadyClock::now() : SteadyClock::time_point{};
        const int got = SDL_PollEvent(&e);
        if (hitch::on()) {
            const double took = ms_since(start);
            if (took > hitch::threshold_ms() / 3)
                std::fprintf(stderr, "[hitch] SDL_PollEvent took %.1f ms (it returned %s, event type 0x%x)\n", took,
                             got != 0 ? "an event" : "nothing", got != 0 ? e.type : 0u);
        }
        if (got == 0) break;
        // Declared inside the loop body, so it is destroyed, and reports, right after this one
        // event.
        EventTimer timer(e.type);
        handle_event(e);
    }
    const SteadyClock::time_point ports = hitch::on() ? SteadyClock::now() : SteadyClock::time_point{};
    // The ports are read after the queue is empty, so they see the state that the events of this
    // step left behind.
    pads::poll_port(0);
    pads::poll_port(1);
    notice_step();
    // Last in the step, after events and notice have had their chance to change the overlay.
    menu_repaint_step();
    if (hitch::on()) {
        const double took = ms_since(ports);
        if (took > hitch::threshold_ms() / 3)
            std::fprintf(stderr, "[hitch] reading the controllers and the notice took %.1f ms\n", took);
    }
}

// The key card as an SDL message box.
int key_card_box(const std::string &text) {
    // The second value of a row is the number returned for that button. show_key_card acts on 1, 2
    // and 3; 0 closes and is also returned when the box cannot be shown. Enter and Escape both
    // give 0.
    static const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Close"},
        {0, 1, "Quick save (F5)"},
        {0, 2, "Quick load (F8)"},
        {0, 3, "Edit keys.ini"},
    };
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_INFORMATION;
    box.window = g_window;
    box.title = "Keys (F1)";
    box.message = text.c_str();
    box.numbuttons = 4;
    box.buttons = buttons;
    int button = 0;
    if (SDL_ShowMessageBox(&box, &button) != 0) {
        std::fprintf(stderr, "[keys] cannot show the key card: %s\n", SDL_GetError());
        return 0;
    }
    return button;
}

// Fills the table through which the window code calls ticks, menu, quick saves and sound. Calls
// made through window_calls can be redirected by replacing an entry.
WindowCalls default_calls() {
    WindowCalls c;
    c.ticks = SDL_GetTicks;
    c.cycle_look = ps2::cycle_look;
    c.quick_request = ps2::quick_request;
    c.quick_notice = ps2::quick_notice;
    c.quick_watchdog = ps2::quick_watchdog;
    c.open_menu = ps2::open_menu;
    c.show_key_card = ps2::show_key_card;
    c.beep = request_beep;
    c.key_card_box = key_card_box;
    c.restart_sound = [] {
        // Before open_audio has run there is no pipe, and the restart does nothing.
        if (ps2sound::SoundPipe *pipe = sound_pipe()) pipe->restart();
    };
    return c;
}

// The window's system handles for the GPU renderer; false where the window system is not one it
// presents to.
bool window_target(WindowTarget &target) {
    SDL_SysWMinfo info;
    // SDL compares this version with its own before it fills the structure, so it has to be set
    // before the call.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(g_window, &info) != SDL_TRUE) return false;
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(g_window, &w, &h);
    target.width = u32(std::max(w, 0));
    target.height = u32(std::max(h, 0));
    switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
        case SDL_SYSWM_X11:
            target.kind = kWindowX11;
            target.instance = info.info.x11.display;
            target.window_number = u64(info.info.x11.window);
            return true;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
        case SDL_SYSWM_WAYLAND:
            target.kind = kWindowWayland;
            target.instance = info.info.wl.display;
            target.window = info.info.wl.surface;
            return true;
#endif
        // On false, run_window falls back to presenting through SDL.
        default: return false;
    }
}

void load_controller_layouts() {
    char *base = SDL_GetBasePath();
    if (base == nullptr) return;
    // The path is copied before SDL_free releases the string that SDL allocated.
    const std::string file = std::string(base) + "gamecontrollerdb.txt";
    SDL_free(base);
    SDL_RWops *rw = SDL_RWFromFile(file.c_str(), "rb");
    if (rw == nullptr) return;
    // The 1 makes SDL close the stream itself. open_window calls this before it opens the pads, so
    // that the extra layouts are known by then.
    const int n = SDL_GameControllerAddMappingsFromRW(rw, 1);
    std::fprintf(stderr, "[pad] %d button layouts from %s\n", n, file.c_str());
}

void set_icon() {
    const std::string icon = os::env("PS2_WINDOW_ICON");
    if (icon.empty()) return;
    // Only BMP files can be read here; other files are passed over like missing ones.
    SDL_Surface *surface = SDL_LoadBMP(icon.c_str());
    if (surface == nullptr) return;
    // SDL keeps its own copy of the icon, so the surface can be freed right after.
    SDL_SetWindowIcon(g_window, surface);
    SDL_FreeSurface(surface);
}

// The emulation thread's hitch report of one frame, measured from the previous frame hook.
void report_frame_hitch(double window_wait_ms, double sound_wait_ms, double queued_ms) {
    static SteadyClock::time_point last{};
    static double last_cpu = 0;
    const SteadyClock::time_point now = SteadyClock::now();
    // This is the CPU time of the calling thread; the difference from the last call has a meaning
    // only if the same thread makes each call.
    const double cpu = hitch::thread_cpu_ms();
    // The first call has no earlier frame to measure from, so it just records its times.
    if (last != SteadyClock::time_point{}) {
        const double took = std::chrono::duration<double, std::milli>(now - last).count();
        if (took > hitch::threshold_ms())
            std::fprintf(stderr,
                         "[hitch] frame %llu took %.1f ms: waited for the window thread %.1f ms, for the sound %.1f "
                         "ms; the emulation thread itself used %.1f ms of CPU; sound queued %.0f ms\n",
                         (unsigned long long)frames_run(), took, window_wait_ms, sound_wait_ms, cpu - last_cpu,
                         queued_ms);
    }
    last = now;
    last_cpu = cpu;
}

void note_waits(double window_wait_ms, double sound_wait_ms) {
    Waits &w = g_waits;
    w.window_ms += window_wait_ms;
    w.sound_ms += sound_wait_ms;
    // A line is printed once per 60 frames. With 60 frames in 1.2 s and 30 ms of summed window
    // waits it shows 50.0 frames/s and 0.50 ms per frame.
    if (++w.frames < 60) return;
    // The lower bound keeps the divisions below away from zero.
    const double seconds = std::max(ms_since(w.last_report) / 1000.0, 1e-9);
    const double render = w.render_ms.load(std::memory_order_relaxed);
    const double idle = w.idle_ms.load(std::memory_order_relaxed);
    std::fprintf(stderr,
                 "[waits] %.1f frames/s; emulation thread per frame: waiting for the window thread %.2f ms, for the "
                 "sound %.2f ms; window thread per second: rendering %.0f ms, no work %.0f ms\n",
                 double(w.frames) / seconds, w.window_ms / w.frames, w.sound_ms / w.frames,
                 (render - w.render_at_report) / seconds, (idle - w.idle_at_report) / seconds);
    w.last_report = SteadyClock::now();
    w.window_ms = w.sound_ms = 0;
    w.render_at_report = render;
    w.idle_at_report = idle;
    w.frames = 0;
}

double queued_sound_ms() {
    const ps2sound::SoundPipe *pipe = sound_pipe();
    // Without an open device nothing drains the queue, so its length is given as 0.
    return (pipe != nullptr && audio_device() != 0) ? pipe->queued_ms() : 0.0;
}

// After the quick menu held the game: neither the sound statistics nor pacing count the pause.
void end_hold(double held_seconds) {
    // A value of 0 means the game was not held, and pacing keeps its last time.
    if (held_seconds <= 0) return;
    if (ps2sound::SoundPipe *pipe = sound_pipe()) pipe->add_paused(held_seconds);
    // Without this, pacing would measure the next frame from before the pause.
    pace_forget_last();
}

// PS2_WINDOW_SHOT "frame,folder": what the window shows after the first picture of that frame or a
// later one, written once as folder/frame_NNNNN.ppm (NNNNN the frame asked for), to check the SDL path.
void window_shot() {
    static const std::string setting = os::env("PS2_WINDOW_SHOT");
    static bool done = false;
    if (done || setting.empty()) return;
    const std::size_t comma = setting.find(',');
    // The conversion stops at the comma: "120,shots" gives frame 120 and the folder "shots". Text
    // without a comma switches the shot off.
    const u64 frame = std::strtoull(setting.c_str(), nullptr, 10);
    if (comma == std::string::npos) {
        done = true;
        return;
    }
    // Later frames also count, because not every frame has to bring a picture.
    if (picture_frame() < frame) return;
    // Set before the pixels are read, so a failed read is not tried again at each following
    // picture.
    done = true;
    std::vector<u32> pixels;
    int width = 0;
    int height = 0;
    if (read_window_pixels(pixels, width, height))
        write_frame_picture(setting.substr(comma + 1), frame, pixels.data(), u32(width), u32(height));
}

void show_pixels_callback(const u32 *pixels, u32 width, u32 height) {
    show_pixels(pixels, width, height);
    window_shot();
}

}  // namespace

// Joins the non-empty pieces in the order game, notice, speed. An empty game title with "Saved"
// and "60 fps" gives "Saved   |   60 fps", without a leading separator.
std::string window_title(const std::string &game, const std::string &notice, const std::string &speed) {
    std::string title;
    for (const std::string *piece : {&game, &notice, &speed}) {
        if (piece->empty()) continue;
        if (!title.empty()) title += "   |   ";
        title += *piece;
    }
    return title;
}

// Keeps the width and derives the height from the shape, not from the number of lines in the
// picture: a width of 640 gives 480 at 4:3 and 360 at 16:9. SDL then stretches the texture to this
// shape and scales it into the window.
void logical_size(u32 width, bool wide, int &logical_width, int &logical_height) {
    logical_width = int(width);
    logical_height = int(wide ? width * 9 / 16 : width * 3 / 4);
}

void set_speed_title(const std::string &line) {
    g_speed_title = line;
    refresh_title();
}

// Replaces the current notice whatever time it had left. The text goes once notice_step or another
// title refresh finds the deadline passed.
void show_notice(const std::string &text, u32 ms) {
    g_notice_text = text;
    g_notice_until = now_ticks() + ms;
    refresh_title();
}

WindowCalls &window_calls() {
    // Built on first use and returned by reference, so an entry changed by a caller stays changed
    // for later calls.
    static WindowCalls calls = default_calls();
    return calls;
}

void open_menu(const std::string &reason) {
    if (g_menu.is_open) return;
    // Read before the menu is drawn, so its key page shows the file as it is now.
    reload_keys_if_changed();
    g_note_text.clear();
    g_key_note.clear();
    g_menu.open();
    g_menu.key_rows = keymap::kLabelCount;
    // From here the game stands: the emulation thread waits in threaded_frame_hook, or on_vblank
    // keeps polling. close_menu is the counterpart that releases it.
    set_menu_hold(true);
    g_menu_opened_ticks = now_ticks();
    // The captured mouse is released and the cursor shown, since the menu is also used by pointer.
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_ShowCursor(1);
    drop_menu_hint();
    std::fprintf(stderr, "[menu] the quick menu opens (%s) at frame %llu; the game waits\n", reason.c_str(),
                 (unsigned long long)frames_run());
    menu_paint(true);
}

void close_menu(const std::string &reason) {
    if (!g_menu.is_open) return;
    // Cleared before the calls below, because menu_paint and apply_mouse_capture read it: still
    // set, the overlay would stay and the mouse would not be captured again.
    g_menu.is_open = false;
    g_menu.capture = false;
    pads::block_ports();
    menu_paint(true);
    SDL_ShowCursor(0);
    apply_mouse_capture();
    std::fprintf(stderr, "[menu] the quick menu closes (%s) after %.1f s; the game goes on\n", reason.c_str(),
                 (now_ticks() - g_menu_opened_ticks) / 1000.0);
    // The hold is released last, when overlay, cursor and mouse are back in their playing state.
    set_menu_hold(false);
}

bool menu_open() { return g_menu.is_open; }
const quickmenu::Picture &menu_picture() { return g_menu_picture; }
bool overlay_on() { return g_overlay_on; }

// Draws the menu or the note into g_menu_picture and hands it to the path in use. This does not
// present: with redraw set, menu_repaint_step does so at the end of the poll; otherwise the
// overlay appears with the next picture.
void menu_paint(bool redraw) {
    if (redraw) g_menu_redraw = true;
    g_overlay_on = g_menu.is_open || !g_note_text.empty();
    if (!g_overlay_on) {
        // Takes the overlay off the GPU picture. The SDL path needs no such call, as draw_menu_sdl
        // tests g_overlay_on.
        if (g_gpu_present) gs::gpu::set_overlay(nullptr, 0, 0, 0, 0);
        return;
    }
    int w = 0;
    int h = 0;
    overlay_size(w, h);
    if (g_menu.is_open) {
        const ScaleChoice &scale = scale_choice();
        quickmenu::Values values;
        values.look = keymap::look_name(current_look());
        values.scale = scale.now;
        values.next_scale = scale.next;
        values.scale_fixed = scale.locked;
        // Plain and desktop full screen share this bit, so a test against zero covers both here.
        values.fullscreen = g_window != nullptr && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN) != 0;
        // The texts of the key rows are put together only for page 1, the one that gets them.
        if (g_menu.page == 1) {
            for (int action = 0; action < keymap::kLabelCount; ++action)
                values.rows.push_back({keymap::action_label(action), keymap::keys_text(keys(), action)});
            values.note = g_key_note;
        }
        g_menu.draw(w, h, values, g_menu_picture);
    } else {
        g_menu.draw_note(w, h, g_note_text, g_menu_picture);
    }
    const quickmenu::Picture &p = g_menu_picture;
    if (g_gpu_present) {
        gs::gpu::set_overlay(p.pixels.data(), u32(p.width), u32(p.height), u32(p.x), u32(p.y));
        return;
    }
    if (g_renderer == nullptr) return;
    // The texture is kept while the drawing has the same size. After a failed creation the stored
    // size is 0 and the pointer null, so the next paint tries again.
    if (g_overlay_texture == nullptr || g_overlay_w != p.width || g_overlay_h != p.height) {
        if (g_overlay_texture != nullptr) SDL_DestroyTexture(g_overlay_texture);
        g_overlay_texture =
            SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, p.width, p.height);
        g_overlay_w = g_overlay_texture != nullptr ? p.width : 0;
        g_overlay_h = g_overlay_texture != nullptr ? p.height : 0;
        if (g_overlay_texture == nullptr) return;
        // Without blending, the transparent parts of the overlay would cover the picture.
        SDL_SetTextureBlendMode(g_overlay_texture, SDL_BLENDMODE_BLEND);
    }
    // A row is width * 4 bytes, one u32 per pixel without padding.
    SDL_UpdateTexture(g_overlay_texture, nullptr, p.pixels.data(), p.width * 4);
}

// Carries out a menu entry by its number; the shortcut keys in menu_event use the same numbers.
// direction matters to the look and the scale, which can step both ways. A number without a case
// merely repaints the open menu.
void menu_command(int command, int direction) {
    WindowCalls &calls = window_calls();
    switch (command) {
        case 1: close_menu("Resume"); break;
        case 2:
        case 3:
            // Closing comes first, so the game is no longer held when the request is made.
            close_menu(command == 2 ? "Quick save" : "Quick load");
            g_note_wanted = true;
            calls.quick_request(command == 2 ? QuickKey::save : QuickKey::load);
            break;
        case 4: calls.cycle_look(direction); break;
        case 5: step_next_scale(direction); break;
        case 6: toggle_full_screen(); break;
        case 7: calls.show_key_card("Keys in the quick menu"); break;
        case 8:
            std::fprintf(stderr, "[menu] Quit the game: the memory card is written, the game ends\n");
            // The same order as in close_button: card, halt, and then the release of the held
            // game.
            flush_memory_card(false);
            halt("quit from the quick menu");
            close_menu("Quit the game");
            break;
        case 9:
        case 10: g_key_note.clear(); break;
        case 11: {
            std::vector<int> changed;
            keymap::restore_default_inputs(keys_for_edit(), changed);
            // An empty list means that the defaults were in force already, and the file is left
            // alone.
            if (!changed.empty()) write_key_lines(changed);
            g_key_note = changed.empty() ? "These are the default keys already." : "The default keys are back.";
            std::fprintf(stderr, "[menu] the default keys are back (%zu button%s changed)\n", changed.size(),
                         changed.size() == 1 ? "" : "s");
            break;
        }
        default: break;
    }
    // Commands that closed the menu have been painted by close_menu; the others show their new
    // value here.
    if (g_menu.is_open) menu_paint(true);
}

// Converts the pointer from window units to overlay pixels, which differ on high-density displays.
// With a window 960 wide and an output of 1920, x = 300 becomes 600.
bool menu_pointer_select(int x, int y) {
    int out_w = 0;
    int out_h = 0;
    overlay_size(out_w, out_h);
    int win_w = 0;
    int win_h = 0;
    if (g_window != nullptr) SDL_GetWindowSize(g_window, &win_w, &win_h);
    // A missing or tiny window gives a divisor of 1 and not 0.
    win_w = win_w < 2 ? 1 : win_w;
    win_h = win_h < 2 ? 1 : win_h;
    // The product is formed in 64 bits, so large sizes and positions cannot overflow an int.
    return g_menu.select_at(int(s64(out_w) * x / win_w), int(s64(out_h) * y / win_h));
}

void show_key_card(const std::string &reason) {
    reload_keys_if_changed();
    std::string text = keymap::card_text(keys());
    if (!keys_path().empty())
        text += "\nTo change keys: \"Change keys\" in the quick menu, or edit this file (the game reads it again when "
                "you come back):\n" +
                keys_path() + "\n";
    drop_menu_hint();
    // Unsigned subtraction gives the right distance even after the tick counter has wrapped. The
    // log line shows whether the card opened just after the window got the focus.
    const u32 since = now_ticks() - g_focus_gained_ticks;
    const std::string focus = g_focus_gained_ticks != 0 && since < 3000 ? std::to_string(since) + " ms before"
                                                                        : "more than 3 s before or never";
    std::fprintf(stderr, "[keys] the key card opens (%s; the window got the keyboard focus %s)\n", reason.c_str(),
                 focus.c_str());
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_ShowCursor(1);
    // The standard box blocks this thread until it is answered, so no window events are handled
    // meanwhile.
    const int button = window_calls().key_card_box(text);
    // The card can be opened from within the menu, which still needs its cursor afterwards.
    SDL_ShowCursor(g_menu.is_open ? 1 : 0);
    apply_mouse_capture();
    if (button == 1 || button == 2) {
        // Does nothing if the menu is closed. If it is open, the game has to be released before
        // the save or load is requested.
        close_menu("a button of the key card");
        g_note_wanted = true;
        window_calls().quick_request(button == 1 ? QuickKey::save : QuickKey::load);
    } else if (button == 3 && !keys_path().empty()) {
        edit_keys_file(keys_path());
    }
}

void edit_keys_file(const std::string &path) {
    std::string error;
    // xdg-open leaves the choice of editor to the desktop. If it cannot be started, the message
    // names the file for editing by hand.
    if (!os::start_program({"xdg-open", path}, error))
        std::fprintf(stderr,
                     "[keys] cannot open %s for editing (%s): open it in a text editor; the game reads it again when "
                     "its window gets the focus back\n",
                     path.c_str(), error.c_str());
}

void apply_mouse_capture() {
    const bool focused = g_window != nullptr && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    // The mouse is captured only with the focus, with mouse_stick set and with the menu closed.
    // Call this again whenever one of the three may have changed.
    const bool want = focused && keys().mouse_stick != 0 && !g_menu.is_open;
    if ((SDL_GetRelativeMouseMode() == SDL_TRUE) != want) SDL_SetRelativeMouseMode(want ? SDL_TRUE : SDL_FALSE);
    // Done even if the mode stays the same, so movement gathered before the change does not carry
    // over.
    pads::zero_mouse();
}

const std::string &current_title() { return g_title; }

void *window_handle() { return g_window; }

bool open_window(bool fullscreen) {
    const std::string pad_script = os::env("PS2_PAD_SCRIPT");
    pads::pad_log_on();
    // Set before SDL_Init starts the controller subsystem: with a pad script, controller events
    // also arrive while the window is in the background.
    if (!pad_script.empty()) SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return false;
    }
    load_controller_layouts();
    if (!pad_script.empty()) pads::load_pad_script(pad_script);

    const std::string keys_file = os::env("PS2_KEYS");
    // The path has to be set before load_keys reads the file. Without PS2_KEYS it is keys.ini in
    // the quick folder.
    set_keys_path(keys_file.empty() ? quick_folder("keys.ini") : keys_file);
    read_look_env();
    load_keys();
    choose_scale();

    g_game_title = os::env("PS2_WINDOW_TITLE");
    // There is no window yet, so this only composes the text that SDL_CreateWindow receives.
    refresh_title();
    // At a height of 720, a width of 1280 is 16:9 and 960 is 4:3, so the first picture fits
    // without bars.
    const int width = g_options.widescreen ? 1280 : 960;
    u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    g_window = SDL_CreateWindow(g_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, 720, flags);
    if (g_window == nullptr) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return false;
    }
    SDL_ShowWindow(g_window);
    SDL_RaiseWindow(g_window);
    set_icon();
    // SDL reads this hint when a texture is created, so it is set before show_pixels makes the
    // first one.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");

    // The result is not used: without a sound device the window opens and the game runs silently.
    open_audio();
    pads::open_pads();
    SDL_ShowCursor(0);
    show_menu_hint();
    refresh_title();
    // Comes after load_keys and the creation of the window, since it needs both the settings and
    // the focus flag.
    apply_mouse_capture();
    return true;
}

bool make_renderer() {
    if (g_renderer != nullptr) return true;
    g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_ACCELERATED);
    // The software renderer is the fallback where no accelerated one can be made.
    if (g_renderer == nullptr) g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
    if (g_renderer == nullptr) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

void show_pixels(const u32 *pixels, u32 width, u32 height) {
    if (g_renderer == nullptr || width == 0 || height == 0) return;
    // The texture is reused as long as the picture size stays the same; games may switch between
    // sizes at run time.
    const bool resized = width != g_tex_w || height != g_tex_h || g_texture == nullptr;
    if (resized) {
        if (g_texture != nullptr) SDL_DestroyTexture(g_texture);
        g_texture =
            SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, int(width), int(height));
        if (g_texture == nullptr) {
            // With the size at 0 and the texture null, the next picture tries the creation again.
            g_tex_w = g_tex_h = 0;
            return;
        }
        g_tex_w = width;
        g_tex_h = height;
    }
    const bool wide = widescreen_now();
    // The ratio can change while the size stays the same, for example when a video starts under
    // the wide-screen rule, so both are compared.
    if (resized || wide != g_logical_wide) {
        int lw = 0;
        int lh = 0;
        logical_size(width, wide, lw, lh);
        SDL_RenderSetLogicalSize(g_renderer, lw, lh);
        g_logical_wide = wide;
    }
    SDL_UpdateTexture(g_texture, nullptr, pixels, int(width * 4));
    SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
    SDL_RenderClear(g_renderer);
    SDL_RenderCopy(g_renderer, g_texture, nullptr, nullptr);
    // Between the picture and the presentation, so the overlay lies on top and both appear
    // together.
    draw_menu_sdl();
    SDL_RenderPresent(g_renderer);
}

bool read_window_pixels(std::vector<u32> &pixels, int &width, int &height) {
    if (g_renderer == nullptr || SDL_GetRendererOutputSize(g_renderer, &width, &height) != 0) return false;
    int lw = 0;
    int lh = 0;
    SDL_RenderGetLogicalSize(g_renderer, &lw, &lh);
    // The logical size is switched off so that the whole output is read, bars included, and is
    // restored afterwards even if the reading failed.
    SDL_RenderSetLogicalSize(g_renderer, 0, 0);
    SDL_RenderSetViewport(g_renderer, nullptr);
    pixels.assign(std::size_t(width) * std::size_t(height), 0);
    const bool ok = SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4) == 0;
    if (lw != 0 && lh != 0) SDL_RenderSetLogicalSize(g_renderer, lw, lh);
    return ok;
}

void poll_input() { poll(); }

// The frame hook of the emulation thread in a threaded run. It hands over the picture, paces the
// game, stands still while the menu is open and then passes the times to the reports. Window
// events are not handled here; the loop in run_window does that.
void threaded_frame_hook() {
    const SteadyClock::time_point start = SteadyClock::now();
    // The time this call takes is reported as waiting for the window thread; what follows is
    // counted from posted.
    post_present();
    const SteadyClock::time_point posted = SteadyClock::now();
    pace();
    end_hold(wait_while_menu_held());
    const double window_wait = std::chrono::duration<double, std::milli>(posted - start).count();
    const double sound_wait = ms_since(posted);
    const double queued = queued_sound_ms();
    if (hitch::on()) report_frame_hitch(window_wait, sound_wait, queued);
    frame_log().frame(window_wait, sound_wait, queued);
    if (g_waits.on) note_waits(window_wait, sound_wait);
}

// The frame hook when one thread does everything: it handles input, shows the picture and paces in
// turn, so the waits between threads are logged as 0.
void on_vblank() {
    show_speed();
    poll();
    if (g_gpu_present) {
        present_frame();
    } else {
        u32 width = 0;
        u32 height = 0;
        if (display_frame(g_pixels, width, height)) show_pixels_callback(g_pixels.data(), width, height);
    }
    pace();
    frame_log().frame(0, 0, queued_sound_ms());
    // The quick menu keeps the game standing here while it is open.
    if (menu_held()) {
        const SteadyClock::time_point held = SteadyClock::now();
        while (menu_held()) {
            // The menu can be closed only by an event, and no other thread polls here, so the
            // waiting loop has to do it. The delay keeps it from using a full CPU core.
            poll();
            SDL_Delay(10);
        }
        end_hold(ms_since(held) / 1000.0);
    }
}

int run_window(const std::function<int()> &body) {
    init_graphics();
    g_gpu_present = false;
    if (std::getenv("PS2_SDL_RENDERER") == nullptr) {
        WindowTarget target;
        // Falls through to SDL if the window system is unknown or the attachment fails.
        // PS2_SDL_RENDERER forces SDL by being present, even with an empty value.
        if (window_target(target)) g_gpu_present = attach_window(target);
    }
    std::fprintf(stderr, "[window] %s\n", g_gpu_present ? "presenting through WebGPU" : "presenting through SDL");
    // The SDL renderer is made only when it is needed; failing here leaves no way to show a
    // picture.
    if (!g_gpu_present && !make_renderer()) return 1;

    const bool one_thread = std::getenv("PS2_ONE_THREAD") != nullptr || std::getenv("PS2_TIME") != nullptr ||
                            !g_options.frames_dir.empty();
    // Everything runs on the calling thread, and body returns when the run is over. pump is the
    // same poll, for use outside the frame hook.
    if (one_thread) {
        g_options.on_frame = on_vblank;
        g_options.pump = poll;
        const int result = body();
        finish_audio();
        return result;
    }

    // The hook is set before the threads start, so the first frame already finds it.
    g_options.on_frame = threaded_frame_hook;
    shell::EmulationThreads threads;
    threads.start(body);

    // On the GPU path the function stays empty, as no pixels have to come back to SDL.
    const PictureFn pictures = g_gpu_present ? PictureFn{} : PictureFn{show_pixels_callback};
    const std::function<void()> each_picture = show_speed;
    while (!threads.done.load()) {
        const SteadyClock::time_point poll_start = SteadyClock::now();
        poll();
        if (hitch::on()) {
            const double took = ms_since(poll_start);
            if (took > hitch::threshold_ms() / 3)
                std::fprintf(stderr, "[hitch] window event polling took %.1f ms (around frame %llu)\n", took,
                             (unsigned long long)frames_run());
        }
        const SteadyClock::time_point render_start = SteadyClock::now();
        const int served = render_pending(g_gpu_present, pictures, each_picture, kServiceBudgetMs);
        if (g_waits.on) add_to(g_waits.render_ms, ms_since(render_start));
        // A turn that served pictures goes straight back to polling and rendering; only an idle
        // one waits.
        if (served == 0) {
            const SteadyClock::time_point idle_start = SteadyClock::now();
            wait_render_work(kServiceWaitMs);
            if (g_waits.on) add_to(g_waits.idle_ms, ms_since(idle_start));
        }
    }

    // Joined before render_rest: once the emulation thread has ended it posts nothing more, and
    // what remains is a fixed amount.
    threads.emulation->join();
    render_rest(g_gpu_present, pictures, each_picture, kRestBudgetMs);
    flush_memory_card(false);
    // The device is closed before SDL_Quit shuts down the subsystem it belongs to.
    finish_audio();
    SDL_Quit();
    if (g_options.log_stop) g_options.log_stop();
    // Buffered output of the open streams is written before the process ends here; the threaded
    // path does not return to its caller.
    std::fflush(nullptr);
    os::quick_exit(threads.result);
}

// ---- Sound output ----

namespace {

constexpr double kPi = 3.14159265358979323846;
// About a tenth of the 16-bit range, so a beep can be heard over the game without drowning it.
constexpr u64 kBeepAmplitude = 3500;
constexpr u64 kBeepRamp = 240;  // 5 ms rise and fall
constexpr double kDryReportSeconds = 5.0;

// 0 means no open device, which is also the state after finish_audio.
SDL_AudioDeviceID g_audio = 0;
// Lives as long as the process: SDL's audio thread may still call in while the process exits, so it
// is never destroyed.
ps2sound::SoundPipe *g_pipe = nullptr;
WavOut g_dump;   // PS2_AUDIO_DUMP: what went to the device from the queue
WavOut g_heard;  // PS2_AUDIO_HEARD: everything the speaker played after the first sound
// One buffer serves both dumps in turn, which avoids an allocation for each frame.
std::vector<s16> g_dump_buffer;

// Holds one request for the audio thread, 0 for none. A second request before the next callback
// replaces the first.
std::atomic<int> g_beep_request{0};
BeepPlayer g_beep;  // audio thread only
DryNotice g_dry;    // emulation thread only

// Every push and every frame mark, written at the end of the run (PS2_AUDIO_PUSHLOG).
struct PushLog {
    struct Row {
        double time;
        s32 kind;  // 0 a push, 1 a frame mark
        u32 frames;
        float queued_ms;
        u32 frame;
    };
    // Grows during the whole run, but rows are added only while file is set.
    std::vector<Row> rows;
    std::string file;  // PS2_AUDIO_PUSHLOG, read when the device opens; empty: no log
};
PushLog g_pushlog;

// A note is a frequency in Hz and a length in ms, and frequency 0 is a pause. kBeepLoaded is 80 ms
// at 784 Hz, 40 ms of silence and 80 ms at 1047 Hz.
const std::vector<BeepNote> kBeepSaved = {{1047, 90}};
const std::vector<BeepNote> kBeepLoaded = {{784, 80}, {0, 40}, {1047, 80}};
const std::vector<BeepNote> kBeepReport = {{1047, 70}, {0, 40}, {784, 70}, {0, 40}, {523, 110}};
const std::vector<BeepNote> kBeepTrouble = {{196, 300}};

bool beeps_on() {
    static const bool on = beeps_wanted(os::env("PS2_NO_BEEP"));
    return on;
}

// Written byte by byte with the lowest first, as WAV wants it, whatever the byte order of the
// machine: 0x12345678 becomes 78 56 34 12.
void put_u32(u8 *p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}
void put_u16(u8 *p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}

}  // namespace

// Rewrites the header at the start of the file for the frames written so far and goes back to the
// end, so the next write appends. It runs on opening, about once per second of sound and on
// closing. The file must be open.
void write_wav_header(WavOut &wav) {
    // Sizes in 64 bits first: the frame cap keeps them within 32.
    const u64 data = wav.frames * 4;
    u8 h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put_u32(h + 4, u32(data + 36));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, 48000);
    // Bytes per second: 48000 frames of 4 bytes, two channels with 16 bits each.
    put_u32(h + 28, 192000);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, u32(data));
    std::fseek(wav.file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, wav.file);
    std::fseek(wav.file, 0, SEEK_END);
    std::fflush(wav.file);
    wav.header_frames = wav.frames;
}

namespace {

void take_into(ps2sound::Tap &tap, WavOut &wav) {
    if (!tap.on.load(std::memory_order_relaxed) || !wav.file) return;
    g_dump_buffer.clear();
    tap.take(g_dump_buffer);
    // The tap delivers single samples, and write counts stereo frames, hence the half.
    wav.write(g_dump_buffer.data(), g_dump_buffer.size() / 2);
}

}  // namespace

ps2sound::PipeConfig audio_config(const std::string &stretch, const std::string &max_stretch) {
    ps2sound::PipeConfig config;
    // Only a single character is taken: "0" switches stretching off and another one switches it
    // on. Empty or longer text keeps the default.
    if (stretch.size() == 1) config.stretch = stretch != "0";
    if (!max_stretch.empty()) {
        const double v = std::atof(max_stretch.c_str());
        // Text that is not a number becomes 0 in atof, fails the range test and is reported like a
        // value out of range.
        if (v >= 1.5 && v <= 20)
            config.max_stretch = v;
        else
            std::fprintf(stderr,
                         "[audio] PS2_AUDIO_STRETCH_MAX=%s is not a slow-down between 1.5 and 20; it stays at %.1f\n",
                         max_stretch.c_str(), config.max_stretch);
    }
    return config;
}

// Beeps are on without a setting and with "0"; other text silences them.
bool beeps_wanted(const std::string &no_beep) {
    if (no_beep.empty()) return true;
    return no_beep == "0";
}

u32 audio_device() { return g_audio; }
ps2sound::SoundPipe *sound_pipe() { return g_pipe; }

// Seconds on SDL's performance counter. Pushes, callbacks and log rows use this same clock, so
// their times can be compared.
double audio_clock() {
    static const double frequency = double(SDL_GetPerformanceFrequency());
    return double(SDL_GetPerformanceCounter()) / frequency;
}

bool open_audio() {
    static const ps2sound::PipeConfig config =
        audio_config(os::env("PS2_AUDIO_STRETCH"), os::env("PS2_AUDIO_STRETCH_MAX"));
    // Made before the device is tried, so a pipe exists even when opening fails; audio_device
    // tells whether something plays from it.
    if (!g_pipe) g_pipe = new ps2sound::SoundPipe(config);
    g_pushlog.file = os::env("PS2_AUDIO_PUSHLOG");

    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "[audio] no sound device: %s\n", SDL_GetError());
        return false;
    }
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 1024;
    want.callback = audio_callback;
    SDL_AudioSpec have{};
    // The 0 at the end allows no deviation from the wanted format: SDL converts if the hardware
    // differs, so the callback can count on 48000 Hz, 16-bit stereo. The device starts paused.
    g_audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_audio == 0) {
        std::fprintf(stderr, "[audio] no sound device: %s\n", SDL_GetError());
        return false;
    }

    char *name = nullptr;
    SDL_AudioSpec device{};
    if (SDL_GetDefaultAudioInfo(&name, &device, 0) != 0) {
        // Drivers that cannot say which device is the default (the dummy and disk drivers among
        // them): name none and show the format the device was opened with.
        name = nullptr;
        device = have;
    }
    const char *driver = SDL_GetCurrentAudioDriver();
    std::fprintf(stderr, "[audio] sound device %s (%s): %d Hz, %d channels; the game's sound is 48000 Hz stereo\n",
                 name ? name : "?", driver ? driver : "?", device.freq, int(device.channels));
    SDL_free(name);

    const std::string dump = os::env("PS2_AUDIO_DUMP");
    // The tap is switched on only if the file could be opened, and before playback starts, so the
    // dump misses nothing from the beginning.
    if (!dump.empty() && g_dump.open(dump)) {
        g_pipe->device_tap.on.store(true);
        std::fprintf(stderr, "[audio] writing the sound that goes to the device to %s\n", dump.c_str());
    }
    const std::string heard = os::env("PS2_AUDIO_HEARD");
    if (!heard.empty() && g_heard.open(heard)) {
        g_pipe->heard_tap.on.store(true);
        std::fprintf(stderr, "[audio] writing what the speaker plays (silence included) to %s\n", heard.c_str());
    }
    std::fprintf(stderr, "[audio] %s\n",
                 config.stretch ? "when the game runs slower than real time its sound is played slower, with the "
                                  "same pitch (PS2_AUDIO_STRETCH=0 switches that off)"
                                : "stretching is off: the sound is played as it comes, with silence where the game "
                                  "was too slow");
    // Started after pipe and taps are ready, because from here the audio thread may call
    // audio_callback.
    SDL_PauseAudioDevice(g_audio, 0);
    // Set on success only. After an early return the game's sound has no way into the pipe.
    set_audio_sink(queue_audio);
    return true;
}

// Runs on SDL's audio thread and must fill the whole buffer. Four bytes are one stereo frame, so
// 4096 bytes ask for 1024 frames. mix_beep is passed along so that beeps are mixed into what
// render produces.
void audio_callback(void *, u8 *stream, int bytes) {
    s16 *out = reinterpret_cast<s16 *>(stream);
    const u64 count = u64(std::max(bytes, 0)) / 4;
    if (!g_pipe) {
        std::memset(stream, 0, std::size_t(std::max(bytes, 0)));
        return;
    }
    g_pipe->render(out, count, audio_clock(), mix_beep);
}

// The sink for the game's sound. The log row is taken before the push, so its queue length does
// not yet contain these frames.
void queue_audio(const s16 *frames, u32 count) {
    const double now = audio_clock();
    if (!g_pushlog.file.empty())
        g_pushlog.rows.push_back({now, 0, count, float(g_pipe->queued_ms()), u32(frames_run())});
    g_pipe->push(frames, count, now);
}

void write_audio_dumps() {
    if (!g_pipe) return;
    take_into(g_pipe->device_tap, g_dump);
    take_into(g_pipe->heard_tap, g_heard);
}

// Marks the end of a frame: it empties the taps into their files, adds a row to the log and lets
// g_dry decide about a message. Kind 1 with 0 frames tells such a row from a push.
void note_audio() {
    if (!g_pipe) return;
    write_audio_dumps();
    const double now = audio_clock();
    if (!g_pushlog.file.empty()) g_pushlog.rows.push_back({now, 1, 0, float(g_pipe->queued_ms()), u32(frames_run())});
    g_dry.note(g_pipe->stats().underruns, now, frames_run(), g_pipe->config().stretch);
}

void finish_audio() {
    // Returns at once on a second call or when no device was opened.
    if (g_audio == 0) return;
    SDL_CloseAudioDevice(g_audio);  // no callback runs after this
    g_audio = 0;
    // The taps may still hold sound from the last callbacks. It is taken after the device is
    // closed, when no more can be added.
    write_audio_dumps();
    const ps2sound::Stats s = g_pipe->stats();
    // A negative start time means that nothing was ever played.
    const double seconds = s.start_time >= 0 ? s.last_time - s.start_time : 0.0;
    std::fprintf(stderr,
                 "[audio] the device got %.2f s of sound in %.2f s; the queue ran dry %llu times (about %.2f s of "
                 "silence in between), %llu samples dropped\n",
                 double(s.pushed) / 48000.0, seconds, (unsigned long long)s.underruns, double(s.silence) / 48000.0,
                 (unsigned long long)s.dropped);
    const ps2sound::PipeConfig &config = g_pipe->config();
    if (config.stretch)
        std::fprintf(stderr,
                     "[audio] stretching: %.2f s of game sound played as %.2f s, %.2f s of that stretched (slowest "
                     "tempo x%.2f; %.2f s at the limit of x%.1f, where it runs dry like without stretching)\n",
                     s.position / 48000.0, double(s.played) / 48000.0, double(s.stretched) / 48000.0, 1.0 / s.min_tempo,
                     double(s.at_limit) / 48000.0, config.max_stretch);
    else
        std::fprintf(stderr, "[audio] stretching is off (PS2_AUDIO_STRETCH=0)\n");
    if (!g_pushlog.file.empty()) {
        if (std::FILE *f = os::open(g_pushlog.file, "w")) {
            // The second column carries both kind and length: a push of 800 frames prints 800, a
            // frame mark prints 100000.
            for (const PushLog::Row &r : g_pushlog.rows)
                std::fprintf(f, "%.6f %d %.1f %u\n", r.time, int(r.kind * 100000 + s32(r.frames)), double(r.queued_ms),
                             r.frame);
            std::fclose(f);
        }
        // An empty name also stops queue_audio and note_audio from adding further rows.
        g_pushlog.file.clear();
    }
    g_dump.close();
    g_heard.close();
}

// ---- Beeps ----

const std::vector<BeepNote> &beep_notes(int level) {
    // Levels 1 to 3 have their own tones; every other level gets the low trouble tone.
    switch (level) {
        case 1: return kBeepSaved;
        case 2: return kBeepLoaded;
        case 3: return kBeepReport;
        default: return kBeepTrouble;
    }
}

// Replaces a beep that is still sounding; the new one starts with its first note.
void BeepPlayer::start(int level) {
    notes = &beep_notes(level);
    index = 0;
    begin_note();
}

void BeepPlayer::begin_note() {
    // The sine starts again from 0 with each note, which fits the envelope that starts from 0.
    phase = 0;
    while (notes && index < notes->size() && (*notes)[index].ms <= 0) ++index;
    if (!notes || index >= notes->size()) {
        // A null pointer is the idle state, and the loop in mix ends on it.
        notes = nullptr;
        return;
    }
    // 48 frames make one millisecond, so a note of 90 ms lasts 4320 frames. total stays as it is
    // while left counts down.
    total = left = u64((*notes)[index].ms) * 48;
}

void BeepPlayer::mix(s16 *frames, u64 count) {
    for (u64 f = 0; f < count && notes; ++f) {
        const BeepNote &note = (*notes)[index];
        if (note.hz != 0) {
            // The smallest of rise, 1 and fall. In a note of 4320 frames the factor is 0 at frame
            // 0, 0.5 at frame 120 and 1 from frame 240, and it is back at 0 on the last frame,
            // where left is 1. The tone therefore starts and ends without a click.
            const double envelope = std::min({double(total - left) / kBeepRamp, 1.0, double(left - 1) / kBeepRamp});
            const long v = std::lround(std::sin(phase) * double(kBeepAmplitude) * envelope);
            for (int c = 0; c < 2; ++c)
                frames[f * 2 + c] = s16(std::clamp<long>(long(frames[f * 2 + c]) + v, -32768, 32767));
            // Advances the angle by one frame's share of the frequency, so the tone continues
            // without a jump across callbacks.
            phase += 2 * kPi * note.hz / 48000.0;
        }
        // The next note may begin in the middle of a buffer. After the last one begin_note clears
        // notes, and the remaining frames stay untouched.
        if (--left == 0) {
            ++index;
            begin_note();
        }
    }
}

void mix_beep(s16 *frames, u64 count) {
    // Taking and clearing the request in one step makes a beep play once and loses none that
    // arrives in between. Since g_beep is touched only here, it needs no lock.
    const int level = g_beep_request.exchange(0);
    if (level != 0) g_beep.start(level);
    g_beep.mix(frames, count);
}

void request_beep(int level) {
    if (level != 0 && beeps_on()) g_beep_request.store(level);
}

// ---- The "ran dry" line ----

void DryNotice::note(u64 underruns, double now, u64 frame, bool stretch) {
    // A new underrun is reported at most once per 5 seconds. After a line at 10 s, one at 12 s
    // stays silent and one at 16 s is printed, with a count that includes both.
    if (underruns > seen && (last < 0 || now - last > kDryReportSeconds)) {
        std::fprintf(stderr,
                     "[audio] the sound ran dry at frame %llu (%llu times so far): the game runs slower than real "
                     "time%s\n",
                     (unsigned long long)frame, (unsigned long long)underruns,
                     stretch ? " than the sound can be stretched to" : "");
        last = now;
    }
    // Updated without a message too, so an underrun passed over is not reported later when no new
    // one has come.
    seen = underruns;
}

// ---- WAV dumps ----

bool WavOut::open(const std::string &path) {
    file = os::open(path, "wb");
    if (!file) {
        std::fprintf(stderr, "[audio] cannot write %s\n", path.c_str());
        return false;
    }
    name = path;
    // Writes a header for 0 frames, which reserves the 44 bytes in front of the sound.
    write_wav_header(*this);
    return true;
}

void WavOut::write(const s16 *samples, u64 count) {
    if (!file) return;
    // Frames beyond the cap are dropped, which keeps the sizes in the header within 32 bits.
    const u64 room = cap > frames ? cap - frames : 0;
    const u64 n = std::min(count, room);
    if (n == 0) return;
    std::fwrite(samples, 4, std::size_t(n), file);
    frames += n;
    // With the header renewed after each 48000 frames or so, a run that is cut off leaves a
    // playable file that lacks about its last second at most.
    if (frames - header_frames >= 48000) write_wav_header(*this);
}

void WavOut::close() {
    if (!file) return;
    // The last header counts the frames since the previous renewal. Clearing file then makes later
    // writes and closes do nothing.
    write_wav_header(*this);
    std::fclose(file);
    file = nullptr;
    std::fprintf(stderr, "[audio] wrote %llu samples (%.2f s) to %s\n", (unsigned long long)frames,
                 double(frames) / 48000.0, name.c_str());
}

}  // namespace ps2
