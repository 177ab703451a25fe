// The window's poll step on SDL's dummy video driver: events pushed with SDL_PushEvent (and real
// ones from SDL virtual controllers) routed to recording fakes, the controllers put into the ports
// and taken out again, and the notice of quick saves in the title.
#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keys_file.hpp"
#include "pad_port.hpp"
#include "pad_ports.hpp"
#include "pads.hpp"
#include "runtime/virtual_pad.hpp"
#include "system.hpp"
#include "window.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::u16;
using ps2::u32;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An open window with every call of the poll step recorded, on a clock the test moves.
struct Window {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // keys_file is built from this member, so it must stay declared after it.
    fs::path folder = fs::temp_directory_path() / ("kestrel-events-" + std::to_string(getpid()));
    fs::path keys_file = folder / "keys.ini";
    u32 now = 1000;
    std::vector<std::string> calls;
    std::vector<std::string> sent;  // port 1's button words as sent, with the time

    // The keys file, the driver choice and the recording hooks are in place before open_window()
    // runs. An empty keys_text means that no keys.ini exists at that point. With fake_setters off
    // the pad setters are left alone, for tests that look at the console's pads instead of at
    // sent.
    explicit Window(const std::string &keys_text = "", bool fake_setters = true) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (!keys_text.empty()) std::ofstream(keys_file) << keys_text;
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // SDL otherwise drops controller events while no window of the program has the keyboard
        // focus.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        setenv("PS2_KEYS", keys_file.c_str(), 1);
        // The hooks hold a pointer to this Window, so it must not be copied or moved and must
        // outlive the last poll step.
        ps2::WindowCalls &c = ps2::window_calls();
        c.ticks = [this] { return now; };
        c.cycle_look = [this](int d) { calls.push_back("look " + std::to_string(d)); };
        c.quick_request = [this](ps2::QuickKey k) { calls.push_back("quick " + std::to_string(int(k))); };
        c.open_menu = [this](const std::string &why) { calls.push_back("menu " + why); };
        c.show_key_card = [this](const std::string &why) { calls.push_back("card " + why); };
        c.beep = [this](int level) { calls.push_back("beep " + std::to_string(level)); };
        c.restart_sound = [this] { calls.push_back("restart"); };
        if (fake_setters) {
            ps2::pads::PadSetters to;
            // Only port 1 (index 0) is kept, as the time and the word in decimal: Cross, 0x4000,
            // sent at 1000 reads "1000 16384".
            to.buttons = [this](u16 b, int port) {
                if (port == 0) sent.push_back(std::to_string(now) + " " + std::to_string(b));
            };
            to.axis = [](int, ps2::u8, int) {};
            to.pressure = [](int, ps2::u8, int) {};
            ps2::pads::set_pad_setters_for_test(to);
        }
        testing::internal::CaptureStderr();
        const bool opened = ps2::open_window(false);
        opening_log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(opened) << opening_log;
    }
    ~Window() { fs::remove_all(folder); }

    std::string opening_log;

    u32 id() const { return SDL_GetWindowID(static_cast<SDL_Window *>(ps2::window_handle())); }

    // Only queues the event; the test has to call poll() to have it handled. ASSERT_EQ returns
    // from the function it stands in, so these helpers must return void, and a failed push does
    // not end the calling test.
    void key(SDL_Scancode code, bool repeat = false, u32 type = SDL_KEYDOWN) const {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = id();
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    void window_event(SDL_WindowEventID what) const {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = id();
        e.window.event = what;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    void wheel(int y) const {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = id();
        e.wheel.y = y;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    // One poll step, its log returned.
    std::string poll() {
        testing::internal::CaptureStderr();
        ps2::poll_input();
        return testing::internal::GetCapturedStderr();
    }
};

TEST(WindowEvents, ProgramKeys) {
    Window w("menu = F3\nhelp = F4\n");
    w.key(SDL_SCANCODE_F2);
    w.key(SDL_SCANCODE_F5);
    w.key(SDL_SCANCODE_F5, true);  // a repeat
    w.key(SDL_SCANCODE_F5, false, SDL_KEYUP);
    w.key(SDL_SCANCODE_F8);
    w.key(SDL_SCANCODE_F9);
    w.key(SDL_SCANCODE_F1);
    w.key(SDL_SCANCODE_F1, true);
    w.key(SDL_SCANCODE_F3);
    w.key(SDL_SCANCODE_F4);
    w.key(SDL_SCANCODE_F6);  // no program key
    w.poll();
    // One poll works through all eleven events in order. The repeats of F5 and F1, the release of
    // F5 and the press of F6 leave no entry, and F1 opens the menu even though the file names F3
    // for it.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"look 1", "quick 0", "quick 1", "quick 2", "menu key F1",
                                                 "menu key F3", "card key F4 went down"}));

    // F11 toggles full screen; its repeat does not.
    SDL_Window *window = static_cast<SDL_Window *>(ps2::window_handle());
    // SDL_WINDOW_FULLSCREEN_DESKTOP is made of two bits, one of them SDL_WINDOW_FULLSCREEN, so
    // this is true for either kind of full screen.
    const auto full = [&] { return (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; };
    EXPECT_FALSE(full());
    w.key(SDL_SCANCODE_F11);
    // If the repeat toggled too, the two would cancel out and the window would not end up full
    // screen.
    w.key(SDL_SCANCODE_F11, true);
    w.poll();
    EXPECT_TRUE(full());
    w.key(SDL_SCANCODE_F11);
    w.poll();
    EXPECT_FALSE(full());
}

TEST(WindowEvents, CloseButtonHaltsTheRun) {
    Window w;
    w.poll();
    EXPECT_FALSE(ps2::halted());
    w.window_event(SDL_WINDOWEVENT_CLOSE);
    const std::string log = w.poll();
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "the window was closed");
    EXPECT_TRUE(w.calls.empty());
}

// A notch at 1000 presses Cross (0x4000 = 16384), the poll at 1099 sends nothing new, and the one
// at 1100 sends 0. The turn of -3 then presses Circle (0x2000 = 8192) once, not three times, until
// 1200.
TEST(WindowEvents, WheelCountsFor100ms) {
    Window w("cross = Wheel Up\ncircle = Wheel Down\n");
    w.wheel(1);
    w.poll();
    w.now = 1099;
    w.poll();
    w.now = 1100;
    w.poll();
    w.wheel(-3);
    w.poll();
    w.now = 1200;
    w.poll();
    EXPECT_EQ(w.sent, (std::vector<std::string>{"1000 16384", "1100 0", "1100 8192", "1200 0"}));
}

TEST(WindowEvents, FocusGainedReadsAnEditedKeysFile) {
    Window w;
    EXPECT_EQ(ps2::keys().inputs[12], (std::vector<int>{SDL_SCANCODE_X}));
    std::ofstream(w.keys_file, std::ios::app) << "cross = Q\n";
    // The write time is moved on by hand because an edit made right after the file was written can
    // carry the same time and would then look like no change.
    fs::last_write_time(w.keys_file, fs::last_write_time(w.keys_file) + std::chrono::seconds(5));
    w.window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    const std::string log = w.poll();
    EXPECT_EQ(ps2::keys().inputs[12], (std::vector<int>{SDL_SCANCODE_Q}));
    EXPECT_TRUE(has(log, ": read, 0 problems; mouse stick off")) << log;
    // Focus again without an edit: not read again.
    w.window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_EQ(w.poll(), "");
}

TEST(WindowEvents, ControllerButtonsOpenTheMenu) {
    Window w;
    Virtual pad("test pad");
    EXPECT_TRUE(has(w.poll(), "[pad] test pad (virtual) in port 1\n"));
    // Polls after each change, so that every press and release is seen in a step of its own.
    const auto step = [&](SDL_GameControllerButton b, bool down) {
        pad.button(b, down);
        w.poll();
    };
    step(SDL_CONTROLLER_BUTTON_GUIDE, true);
    step(SDL_CONTROLLER_BUTTON_GUIDE, false);
    step(SDL_CONTROLLER_BUTTON_START, true);
    step(SDL_CONTROLLER_BUTTON_BACK, true);  // Select while Start is held
    step(SDL_CONTROLLER_BUTTON_START, false);
    step(SDL_CONTROLLER_BUTTON_BACK, false);
    step(SDL_CONTROLLER_BUTTON_BACK, true);
    step(SDL_CONTROLLER_BUTTON_START, true);  // Start while Select is held
    step(SDL_CONTROLLER_BUTTON_BACK, false);
    step(SDL_CONTROLLER_BUTTON_START, false);
    step(SDL_CONTROLLER_BUTTON_START, true);  // Start alone
    // Guide asks on its press alone. The pair asks once, when its second button goes down, in
    // either order; releases and Start alone ask for nothing.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"menu the controller's Guide button",
                                                 "menu Select + Start on the controller",
                                                 "menu Select + Start on the controller"}));
}

TEST(WindowEvents, ControllersComeAndGo) {
    Window w("", false);
    test_pads::Sio2View sio2;
    // Controllers get the ports in the order they are attached here, so the third finds both
    // taken. The stick has no button layout and gets no port either.
    Virtual first("first pad");
    Virtual second("second pad");
    Virtual third("third pad");
    Virtual stick("flight stick", false);
    const std::string log = w.poll();
    EXPECT_TRUE(has(log, "[pad] first pad (virtual) in port 1\n")) << log;
    EXPECT_TRUE(has(log, "[pad] second pad (virtual) in port 2\n")) << log;
    EXPECT_TRUE(has(log, "[pad] third pad is not used: both ports have a controller\n")) << log;
    EXPECT_TRUE(has(log,
                    "[pad] flight stick is not used: SDL knows no button layout for it (docs/sound-pad.md: "
                    "gamecontrollerdb.txt)\n"))
        << log;

    // The second controller's A reaches the second console pad as Cross, and the pad is plugged in.
    second.button(SDL_CONTROLLER_BUTTON_A, true);
    w.poll();
    // The poll takes in SDL's events, and the hand-over after it brings the result to the
    // console's pads, so the order of the two calls matters.
    ps2::hand_over_pads();
    EXPECT_TRUE(sio2.pads[1].connected);
    EXPECT_EQ(sio2.pads[1].buttons, 0x4000u);
    EXPECT_EQ(sio2.pads[0].buttons, 0u);

    // Taken away: reported, the port emptied and the second pad unplugged.
    second.detach();
    EXPECT_TRUE(has(w.poll(), "[pad] second pad unplugged from port 2\n"));
    // Ports count from 0 here and from 1 in the log, so this is port 2.
    EXPECT_EQ(ps2::pads::pad_in_port(1), nullptr);
    ps2::hand_over_pads();
    EXPECT_FALSE(sio2.pads[1].connected);
}

// With the keyboard alone as player 1, port 1 stays without a controller and is not offered to the
// second pad, which is reported as unused.
TEST(PadPort, KeyboardOnlyPutsTheFirstControllerIntoPort2) {
    Window w("p1_device = keyboard\n", false);
    Virtual first("first pad");
    Virtual second("second pad");
    const std::string log = w.poll();
    EXPECT_TRUE(has(w.opening_log, "[keys] player 1 is the keyboard only (the first controller is player 2)\n"));
    EXPECT_TRUE(has(log, "[pad] first pad (virtual) in port 2\n")) << log;
    EXPECT_TRUE(has(log, "[pad] second pad is not used: both ports have a controller\n")) << log;
    EXPECT_EQ(ps2::pads::pad_in_port(0), nullptr);

    // Player 1's device changed in the file: the controllers are put in again.
    std::ofstream(w.keys_file) << "p1_device = both\n";
    fs::last_write_time(w.keys_file, fs::last_write_time(w.keys_file) + std::chrono::seconds(5));
    w.window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    // The reload deals the ports out again: the first pad moves from port 2 to port 1, and the
    // second, turned away before, gets port 2 without being plugged in again.
    const std::string again = w.poll();
    EXPECT_TRUE(has(again, "[keys] player 1 is the keyboard and the first controller\n")) << again;
    EXPECT_TRUE(has(again, "[pad] first pad (virtual) in port 1\n")) << again;
    EXPECT_TRUE(has(again, "[pad] second pad (virtual) in port 2\n")) << again;
}

TEST(WindowEvents, NoticeInTheTitleWithItsSound) {
    Window w;
    std::vector<ps2::QuickNotice> notices;
    // Hands out one waiting notice per call and takes it off the list; false means none is left.
    // It refers to the local list, which must live through every poll below.
    ps2::window_calls().quick_notice = [&](ps2::QuickNotice &n) {
        if (notices.empty()) return false;
        n = notices.front();
        notices.erase(notices.begin());
        return true;
    };
    struct Step {
        u32 now;
        std::vector<ps2::QuickNotice> new_notices;
        const char *title;
        std::vector<std::string> calls;
    };
    // The notice with 0 makes no sound and lasts 5 seconds: shown at 1000, still there at 5999,
    // gone at 6000. The one with 2 lasts 6 seconds, from 7000 to 13000, and restarts the sound
    // before its beep. At 15000 a new notice replaces "Saved" after only one second.
    const Step steps[] = {
        {1000, {{"Saving (F5)...", 0}}, "Saving (F5)...   |   Aerie", {}},
        {5999, {}, "Saving (F5)...   |   Aerie", {}},
        {6000, {}, "Aerie", {}},
        {7000, {{"Loaded", 2}}, "Loaded   |   Aerie", {"restart", "beep 2"}},
        {12999, {}, "Loaded   |   Aerie", {}},
        {13000, {}, "Aerie", {}},
        {14000, {{"Saved", 1}}, "Saved   |   Aerie", {"beep 1"}},
        {15000, {{"The game does not answer; nothing was saved or loaded", 4}},
         "The game does not answer; nothing was saved or loaded   |   Aerie", {"beep 4"}},
    };
    for (const Step &s : steps) {
        w.now = s.now;
        notices = s.new_notices;
        // Cleared before the poll, so that each step is compared with the calls of its own poll
        // only.
        w.calls.clear();
        w.poll();
        EXPECT_EQ(ps2::current_title(), s.title) << s.now;
        EXPECT_EQ(w.calls, s.calls) << s.now;
    }
}

}  // namespace
