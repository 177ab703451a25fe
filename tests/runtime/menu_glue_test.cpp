// The quick menu in the window host, on SDL's dummy video driver with pushed events: opening and
// closing it with the game held, its keys, mouse and controller, its commands, the key capture that
// rewrites one line of keys.ini, the key card's buttons and the picture the window shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keys_file.hpp"
#include "menu_hold.hpp"
#include "runtime/virtual_pad.hpp"
#include "system.hpp"
#include "window.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::s16;
using ps2::u32;
using ps2::u8;

// An empty `part` is found in any text, so a case whose expected title is "" passes that check
// whatever the title holds.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A missing file reads as an empty string instead of failing the test here. Binary mode keeps the
// bytes as they are, which the before and after comparisons of keys.ini rely on.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An open window with the real menu; quick requests recorded, the key card's button chosen by the
// test, on a clock the test moves.
struct Window {
    // The process id keeps test processes running side by side out of each other's folder. Windows
    // made one after another in one process share the path, so the constructor empties it first.
    // `keys_file` is built from this member and has to stay declared after it.
    fs::path folder = fs::temp_directory_path() / ("kestrel-menu-" + std::to_string(getpid()));
    fs::path keys_file = folder / "keys.ini";
    // Milliseconds, handed to the host through the `ticks` hook. Time stands still until a test
    // adds to it, so limits can be checked to the millisecond.
    u32 now = 1000;
    // What the host asked for, in order: "quick N" for a quick request with key number N, "card"
    // for a key card shown.
    std::vector<std::string> calls;
    // The answer the key card's box gives: 0 closes the card, 1 and 2 ask for quick requests 0 and
    // 1, 3 opens keys.ini for editing.
    int card_button = 0;
    std::string card_text;
    std::string opened_log;

    explicit Window(const std::string &keys_text = "# my keys\ncross = X\n") {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the window opens.
        std::ofstream(keys_file) << keys_text;
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // SDL drops controller input while no window of the program has the keyboard focus, unless
        // this hint is set.
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        setenv("PS2_KEYS", keys_file.c_str(), 1);
        setenv("PS2_NO_BEEP", "1", 1);
        ps2::WindowCalls &c = ps2::window_calls();
        c.ticks = [this] { return now; };
        c.quick_request = [this](ps2::QuickKey k) { calls.push_back("quick " + std::to_string(int(k))); };
        c.key_card_box = [this](const std::string &text) {
            card_text = text;
            calls.push_back("card");
            return card_button;
        };
        // Google Test allows one stderr capture at a time. The helpers that poll capture for
        // themselves, so a test has to end its own capture before it calls `poll`, `open` or
        // `capture_on`.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(ps2::open_window(false));
        ps2::choose_scale();
        opened_log = testing::internal::GetCapturedStderr();
    }
    ~Window() {
        // The sound device's thread stops before the process ends and takes the sound pipe down. A
        // menu left open would be closed by the next window's first F1.
        testing::internal::CaptureStderr();
        ps2::close_menu("the test's end");
        ps2::finish_audio();
        testing::internal::GetCapturedStderr();
        fs::remove_all(folder);
    }

    u32 id() const { return SDL_GetWindowID(static_cast<SDL_Window *>(ps2::window_handle())); }
    // The event only waits in SDL's queue until the next `poll`. SDL_PushEvent answers 1 when the
    // event was queued, 0 when a filter dropped it and a negative number on an error. A failed
    // ASSERT leaves this helper, not the test that called it.
    void push(SDL_Event e) const { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
    // Only the scancode is filled in, the key symbol stays 0, so the host has to go by the key's
    // position. No release follows; `repeat` marks the event as coming from a key held down.
    void key(SDL_Scancode code, bool repeat = false) const {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = id();
        e.key.state = SDL_PRESSED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.scancode = code;
        push(e);
    }
    // The event goes straight into the queue without a device behind it. The default id 99 stands
    // for a controller that has no port of its own.
    void button(SDL_GameControllerButton b, SDL_JoystickID which = 99) const {
        SDL_Event e{};
        e.type = SDL_CONTROLLERBUTTONDOWN;
        e.cbutton.which = which;
        e.cbutton.button = u8(b);
        e.cbutton.state = SDL_PRESSED;
        push(e);
    }
    // SDL counts the vertical axis downwards: a positive value moves the selection down, a
    // negative one up. The value has to fit in 16 signed bits.
    void stick(int value, SDL_JoystickID which = 99) const {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = which;
        e.caxis.axis = SDL_CONTROLLER_AXIS_LEFTY;
        e.caxis.value = s16(value);
        push(e);
    }
    void mouse(u8 which, int x = 0, int y = 0) const {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = id();
        e.button.button = which;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }
    void motion(int x, int y) const {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = id();
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = 1;
        push(e);
    }
    // A positive y turns the wheel away from the user, which moves the selection up.
    void wheel(int y) const {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = id();
        e.wheel.y = y;
        push(e);
    }
    // Handles what has been pushed so far, in the order it was pushed, and returns what the host
    // logged meanwhile. Several events may be pushed before one poll.
    std::string poll() {
        testing::internal::CaptureStderr();
        ps2::poll_input();
        return testing::internal::GetCapturedStderr();
    }
    // Opens the menu with F1; the log of the step.
    std::string open() {
        key(SDL_SCANCODE_F1);
        return poll();
    }
    // Opens the keys page and starts a capture on `row`.
    void capture_on(int row) {
        open();
        // The menu opens on row 0, so seven steps down reach row 7. The keys page starts at its
        // own row 0, and its row numbers match the indices of `keymap::Config::inputs`: row 12 is
        // Cross, as is inputs[12].
        for (int i = 0; i < 7; ++i) key(SDL_SCANCODE_DOWN);
        key(SDL_SCANCODE_RETURN);  // Change keys
        for (int i = 0; i < row; ++i) key(SDL_SCANCODE_DOWN);
        key(SDL_SCANCODE_RETURN);
        poll();
    }
};

TEST(MenuGlue, OpensWithItsReasonsAndClosesWithEsc) {
    struct Case {
        const char *keys;
        std::function<void(Window &)> press;
        const char *reason;
    };
    const Case cases[] = {
        {"", [](Window &w) { w.key(SDL_SCANCODE_F1); }, "key F1"},
        {"", [](Window &w) { w.key(SDL_SCANCODE_F3); }, "key F3"},
        {"", [](Window &w) { w.button(SDL_CONTROLLER_BUTTON_GUIDE); }, "the controller's Guide button"},
    };
    // A menu key from keys.ini comes on top of F1 and does not replace it: the first case still
    // opens with F1.
    Window w("menu = F3\n");
    // The cases share one window, so each has to leave the menu closed for the next one to open
    // it.
    for (const Case &c : cases) {
        c.press(w);
        const std::string log = w.poll();
        EXPECT_TRUE(has(log, std::string("[menu] the quick menu opens (") + c.reason + ") at frame ")) << c.reason << " [" << log << "]";
        EXPECT_TRUE(has(log, "; the game waits\n")) << log;
        EXPECT_TRUE(ps2::menu_open());
        EXPECT_TRUE(ps2::menu_held());
        EXPECT_TRUE(ps2::overlay_on());
        // The log gives the time open in seconds: 1500 ms on the test's clock become "1.5 s".
        w.now += 1500;
        w.key(SDL_SCANCODE_ESCAPE);
        const std::string closed = w.poll();
        EXPECT_TRUE(has(closed, "[menu] the quick menu closes (Esc) after 1.5 s; the game goes on")) << closed;
        EXPECT_FALSE(ps2::menu_open());
        EXPECT_FALSE(ps2::menu_held());
        EXPECT_FALSE(ps2::overlay_on());
    }
}

// The title names the menu key for the first half minute of a run; opening the menu or the key card
// takes the hint away, but not a notice that has replaced it.
TEST(MenuGlue, TheMenuHintInTheTitle) {
    struct Case {
        const char *keys;
        const char *also;  // what the opening line names after F1
        std::function<void(Window &)> step;
        const char *title;  // what the title holds afterwards in place of the hint ("" for nothing)
    };
    const Case cases[] = {
        {"", "", [](Window &w) { w.open(); }, ""},
        {"menu = F3\n",
         " or F3",
         [](Window &) {
             testing::internal::CaptureStderr();
             ps2::show_key_card("key H went down");
             testing::internal::GetCapturedStderr();
         },
         ""},
        {"",
         "",
         [](Window &w) {
             // The window opened at 1000 on the clock. At 30999 the hint has been up for 29999 ms
             // and still shows; one millisecond later the 30 seconds are full and it goes.
             w.now += 29999;
             w.poll();
             EXPECT_TRUE(has(ps2::current_title(), "F1 = menu")) << ps2::current_title();
             w.now += 1;
             w.poll();
         },
         ""},
        {"",
         "",
         [](Window &w) {
             // F2 steps the picture look, and its notice takes the hint's place in the title.
             // Opening the menu afterwards has to leave that notice alone.
             w.key(SDL_SCANCODE_F2);
             w.poll();
             w.open();
         },
         "Picture look (F2): "},
    };
    // The hint belongs to the opening of a window, so every case needs a window of its own.
    for (const Case &c : cases) {
        Window w(c.keys);
        const std::string line = std::string("[menu] the quick menu: F1") + c.also +
                                 " on the keyboard, hold Select then press Start (or Guide) on a controller\n";
        EXPECT_TRUE(has(w.opened_log, line)) << w.opened_log;
        EXPECT_TRUE(has(ps2::current_title(), "F1 = menu   |   ")) << ps2::current_title();
        c.step(w);
        EXPECT_FALSE(has(ps2::current_title(), "F1 = menu")) << c.keys << c.also << ": " << ps2::current_title();
        EXPECT_TRUE(has(ps2::current_title(), c.title)) << ps2::current_title();
    }
}

TEST(MenuGlue, ControllersOpenCloseAndStepPerPort) {
    Window w;
    Virtual first("first pad");
    Virtual second("second pad");
    // The pads were made after the window opened. This poll lets the host take them in before a
    // button moves.
    w.poll();
    // One button change for one poll, so the returned log belongs to that change alone.
    const auto step = [&](const Virtual &pad, SDL_GameControllerButton b, bool down) {
        pad.button(b, down);
        return w.poll();
    };
    // The pair has to work in either order. When Start comes second, the same press that opens the
    // menu must not count as the Start that closes it.
    for (const bool start_first : {true, false}) {
        const SDL_GameControllerButton held = start_first ? SDL_CONTROLLER_BUTTON_START : SDL_CONTROLLER_BUTTON_BACK;
        const SDL_GameControllerButton pressed = start_first ? SDL_CONTROLLER_BUTTON_BACK : SDL_CONTROLLER_BUTTON_START;
        step(first, held, true);
        const std::string log = step(first, pressed, true);
        EXPECT_TRUE(has(log, "opens (Select + Start on the controller)")) << log;
        // Letting go of both buttons leaves the menu open. Only the new press of Start after that
        // closes it.
        step(first, held, false);
        step(first, pressed, false);
        EXPECT_TRUE(ps2::menu_open());
        EXPECT_TRUE(has(step(first, SDL_CONTROLLER_BUTTON_START, true), "closes (Start)"));
        step(first, SDL_CONTROLLER_BUTTON_START, false);
    }
    // The left stick moves the selection by steps, each port's controller on its own.
    w.open();
    // Finds the selected row by the colour of its bar. The main page is 296 units wide, so `u` is
    // the pixels in a unit; rows start at 28 units and are 14 high. At u = 2, row 3 is probed at x
    // = 16, y = 56 + 84 + 1 = 141. Answers -1 when no row has the bar.
    const auto row = [] {
        const quickmenu::Picture &p = ps2::menu_picture();
        const int u = p.width / 296;
        for (int r = 0; r < 9; ++r)
            if (p.pixels[std::size_t(28 * u + 14 * u * r + 1) * p.width + 8 * u] == quickmenu::kSelectedBar) return r;
        return -1;
    };
    const auto push = [&](const Virtual &pad, int value) {
        pad.axis(SDL_CONTROLLER_AXIS_LEFTY, value);
        w.poll();
        return row();
    };
    // A push to 20001 steps once, and the stick has to come back near the middle before it steps
    // again. Port 1 only falls to 15000, so its second push does nothing; port 2 falls to -7999,
    // so its next push moves from row 2 to row 3.
    EXPECT_EQ(push(first, 20001), 1);
    EXPECT_EQ(push(second, 20001), 2);  // port 2's step is its own
    EXPECT_EQ(push(first, 15000), 2);   // inside the band: the step stays
    EXPECT_EQ(push(first, 20001), 2);
    EXPECT_EQ(push(second, -7999), 2);
    EXPECT_EQ(push(second, 20001), 3);
}

TEST(MenuGlue, HoldWaitsUntilClosed) {
    Window w;
    w.open();
    std::atomic<bool> resumed{false};
    std::thread emulation([&] {
        ps2::wait_while_menu_held();  // the frame hook's wait
        resumed = true;
    });
    // Gives the thread time to reach the wait. A thread that starts late cannot fail the test, as
    // `resumed` is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(resumed.load());
    testing::internal::CaptureStderr();
    ps2::close_menu("Resume");
    testing::internal::GetCapturedStderr();
    // The join returns only once closing the menu has released the waiting thread. A lost wake-up
    // would show as a test that hangs here.
    emulation.join();
    EXPECT_TRUE(resumed.load());
}

TEST(MenuGlue, EventsWhileOpen) {
    Window w("help = F4\n");
    w.open();
    const ps2::u32 look_before = ps2::current_look();
    struct Step {
        std::function<void(Window &)> press;
        int row;  // the selected row afterwards
    };
    // Rows: 0 Resume ... 8 Quit. Each step starts from the row the last one left.
    const Step steps[] = {
        {[](Window &w) { w.key(SDL_SCANCODE_S); }, 1},
        {[](Window &w) { w.key(SDL_SCANCODE_DOWN, true); }, 2},
        {[](Window &w) { w.key(SDL_SCANCODE_W); }, 1},
        {[](Window &w) { w.key(SDL_SCANCODE_UP); }, 0},
        {[](Window &w) { w.wheel(1); }, 8},
        {[](Window &w) { w.wheel(-1); }, 0},
        {[](Window &w) { w.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN); }, 1},
        {[](Window &w) { w.button(SDL_CONTROLLER_BUTTON_DPAD_UP); }, 0},
        {[](Window &w) { w.stick(20001); }, 1},
        {[](Window &w) { w.stick(15000); }, 1},  // inside the hysteresis band: still the same step
        {[](Window &w) { w.stick(20001); }, 1},
        {[](Window &w) { w.stick(7999); }, 1},
        {[](Window &w) { w.stick(20001); }, 2},
        {[](Window &w) { w.stick(-20001, 7); }, 1},  // a controller outside port 2 shares the step
        {[](Window &w) { w.stick(-20001); }, 1},
    };
    // One poll per step, so the drawing read below shows that step's row. The width check comes
    // before the pixel read, which needs a picture.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].press(w);
        w.poll();
        const quickmenu::Picture &p = ps2::menu_picture();
        ASSERT_GT(p.width, 0);
        // The bar of the selected row, read from the drawing (scale from the row height).
        const int u = p.width / 296;
        const int y = 28 * u + 14 * u * steps[i].row + 1;
        EXPECT_EQ(p.pixels[std::size_t(y) * p.width + 8 * u], quickmenu::kSelectedBar) << "step " << i;
    }
    // Side keys on the look row (3) step the look.
    for (int i = 0; i < 2; ++i) w.key(SDL_SCANCODE_DOWN);
    w.key(SDL_SCANCODE_RIGHT);
    w.poll();
    // Six looks in a ring. From look 0, Right gives 1; the two steps left that follow, A and the
    // D-pad in one poll, go through 0 to 5, which is (0 + 5) % 6. Adding 5 instead of taking off 1
    // keeps the unsigned sum from going below zero.
    EXPECT_EQ(ps2::current_look(), int((look_before + 1) % 6));
    w.key(SDL_SCANCODE_A);
    w.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    w.poll();
    EXPECT_EQ(ps2::current_look(), int((look_before + 5) % 6));
    // The help key shows the card; B closes the menu from the main page.
    w.key(SDL_SCANCODE_F4);
    w.poll();
    EXPECT_EQ(w.calls, std::vector<std::string>{"card"});
    EXPECT_TRUE(ps2::menu_open());
    // SDL names buttons by the Xbox layout, the log by the PlayStation's: B sits where Circle is.
    w.button(SDL_CONTROLLER_BUTTON_B);
    EXPECT_TRUE(has(w.poll(), "closes (Circle)"));

    struct Close {
        std::function<void(Window &)> press;
        const char *reason;
    };
    const Close closes[] = {
        {[](Window &w) { w.button(SDL_CONTROLLER_BUTTON_START); }, "Start"},
        {[](Window &w) { w.button(SDL_CONTROLLER_BUTTON_GUIDE); }, "the Guide button"},
        {[](Window &w) { w.mouse(SDL_BUTTON_RIGHT); }, "the right mouse button"},
        {[](Window &w) { w.key(SDL_SCANCODE_F1); }, "its key"},
        {[](Window &w) { w.key(SDL_SCANCODE_BACKSPACE); }, "Backspace"},
        {[](Window &w) { w.button(SDL_CONTROLLER_BUTTON_A); }, "Resume"},
        {[](Window &w) { w.key(SDL_SCANCODE_F9); }, "F9"},
    };
    // F1 opens and closes, so a case that failed to close the menu would turn the next `open` into
    // a close. The "Resume" case also shows that the menu opens on row 0 again, though it was last
    // left on another row.
    for (const Close &c : closes) {
        w.open();
        c.press(w);
        const std::string log = w.poll();
        EXPECT_TRUE(has(log, std::string("closes (") + c.reason + ")")) << log;
    }
    EXPECT_EQ(w.calls.back(), "quick 2");  // F9 asked for a report
}

TEST(MenuGlue, MouseSelectsAndChooses) {
    Window w;
    w.open();
    int ww = 0, wh = 0;
    SDL_GetWindowSize(static_cast<SDL_Window *>(ps2::window_handle()), &ww, &wh);
    const quickmenu::Picture &p = ps2::menu_picture();
    const int u = p.width / 296;
    // The pointer on the "Quick save" row, then a left click.
    const int x = p.x + 20 * u, y = p.y + 28 * u + 14 * u + 2;
    w.motion(x, y);
    w.mouse(SDL_BUTTON_LEFT, x, y);
    const std::string log = w.poll();
    EXPECT_TRUE(has(log, "closes (Quick save)")) << log << " window " << ww << "x" << wh;
    // Request 0 is the quick save, the same one that F5 makes.
    EXPECT_EQ(w.calls, std::vector<std::string>{"quick 0"});
}

TEST(MenuGlue, Commands) {
    Window w;
    w.open();
    // Resolution: left from 1x is 4x, right from 4x is 1x, written to keys.ini.
    testing::internal::CaptureStderr();
    // Items are called by number here, without moving the selection: 5 is the resolution, 6 full
    // screen, 8 quit and 11 the default keys. The second argument is the direction, -1 for left
    // and 1 for right.
    ps2::menu_command(5, -1);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "[menu] resolution 4x for the next start (this run: 1x)"));
    EXPECT_TRUE(has(read_file(w.keys_file), "scale = 4\n"));
    EXPECT_TRUE(has(ps2::current_title(), "Resolution 4x: used when the game starts the next time"));
    testing::internal::CaptureStderr();
    // The step starts from the value chosen last, 4x, and not from the 1x this run uses; that is
    // why it wraps round to 1x.
    ps2::menu_command(5, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(read_file(w.keys_file), "scale = 1\n"));
    EXPECT_TRUE(has(read_file(w.keys_file), "# my keys\n"));
    // Full screen on and off.
    SDL_Window *window = static_cast<SDL_Window *>(ps2::window_handle());
    ps2::menu_command(6, 1);
    // SDL's desktop full screen flag contains the bit of plain full screen, so a result of 0
    // further down rules out both kinds.
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    ps2::menu_command(6, 1);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    // The default keys when they are in force: the file is not touched.
    const std::string before = read_file(w.keys_file);
    testing::internal::CaptureStderr();
    ps2::menu_command(11, 1);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "the default keys are back (0 buttons changed)"));
    EXPECT_EQ(read_file(w.keys_file), before);
    // Quit: the run halts and the menu closes.
    testing::internal::CaptureStderr();
    ps2::menu_command(8, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[menu] Quit the game: the memory card is written, the game ends")) << log;
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "quit from the quick menu");
    EXPECT_FALSE(ps2::menu_open());
}

TEST(MenuGlue, ResolutionUnderPs2ScaleOnlyTellsSo) {
    // Set before the window is made, because its constructor chooses the scale. It is removed at
    // the end so that later windows in this process do not see it.
    setenv("PS2_SCALE", "2", 1);
    Window w;
    w.open();
    const std::string before = read_file(w.keys_file);
    ps2::menu_command(5, 1);
    EXPECT_EQ(read_file(w.keys_file), before);
    EXPECT_TRUE(has(ps2::current_title(), "The resolution is set by PS2_SCALE; remove it to choose here"));
    unsetenv("PS2_SCALE");
}

TEST(MenuGlue, TheLookIsWrittenUnlessPs2LookFixesIt) {
    for (const bool fixed : {false, true}) {
        // The variable has to be there before the window opens. It is taken away at the end of the
        // round, whichever round it was.
        if (fixed) setenv("PS2_LOOK", "crisp", 1);
        Window w;
        w.open();
        for (int i = 0; i < 3; ++i) w.key(SDL_SCANCODE_DOWN);
        w.key(SDL_SCANCODE_RIGHT);
        w.poll();
        const int look = ps2::current_look();
        EXPECT_TRUE(has(ps2::current_title(), std::string("Picture look (F2): ") + keymap::look_name(look)));
        // The look changes and the title names it in both rounds; only the line in keys.ini
        // depends on the variable. The title uses the look's display name, the file its keyword.
        EXPECT_EQ(has(read_file(w.keys_file), std::string("look = ") + keymap::look_word(look)), !fixed);
        unsetenv("PS2_LOOK");
    }
}

TEST(MenuGlue, CloseButtonWhileOpenHaltsAndCloses) {
    Window w;
    w.open();
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = w.id();
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    w.push(e);
    const std::string log = w.poll();
    EXPECT_TRUE(ps2::halted());
    EXPECT_TRUE(has(log, "closes (the window was closed)")) << log;
    // The hold has to end with the menu. An emulation thread in `wait_while_menu_held` would
    // otherwise go on waiting in a run that has been halted.
    EXPECT_FALSE(ps2::menu_held());
}

TEST(MenuGlue, WindowShowsThePanelThenTheGame) {
    Window w;
    ASSERT_TRUE(ps2::make_renderer());
    std::vector<u32> game(64 * 48, 0xff00ff00u);  // green
    ps2::show_pixels(game.data(), 64, 48);
    std::vector<u32> shown;
    int width = 0, height = 0;
    // Reads the middle pixel back from the window itself, so it sees the game and the menu as they
    // were put together.
    const auto centre = [&] {
        EXPECT_TRUE(ps2::read_window_pixels(shown, width, height));
        return shown[std::size_t(height / 2) * width + width / 2];
    };
    EXPECT_EQ(centre(), 0xff00ff00u);
    // No new game frame is shown from here on, as the game is held. The polls alone have to draw
    // the panel and later bring back the last game picture.
    w.open();
    const u32 panel = centre();
    // The panel blended over green: its own colour dominates (alpha 0xd7).
    EXPECT_NE(panel, 0xff00ff00u);
    // Alpha 0xd7 is 215 of 255, so about 40 of the game's 255 green shine through. The limit of 64
    // leaves some room for the panel's own green.
    EXPECT_LT((panel >> 8) & 0xff, 0x40u) << std::hex << panel;
    w.key(SDL_SCANCODE_ESCAPE);
    w.poll();
    EXPECT_EQ(centre(), 0xff00ff00u);
}

TEST(MenuGlue, QuickSaveFromTheMenuShowsANote) {
    Window w;
    w.open();
    w.key(SDL_SCANCODE_F5);
    w.poll();
    EXPECT_EQ(w.calls, std::vector<std::string>{"quick 0"});
    // The request was only recorded, so the test gives the notice that a finished save would
    // bring.
    ps2::quick::notice(1, "Saved (F5)");
    w.poll();
    EXPECT_TRUE(ps2::overlay_on());
    const quickmenu::Picture &note = ps2::menu_picture();
    // Ten characters of 6 units plus 10 units of margin make 70 units, against a height of 18.
    // Multiplying crosswise leaves the scale out: at twice the size, 140 * 18 and 36 * 70 are both
    // 2520.
    EXPECT_EQ(note.width * 18, note.height * (6 * 10 + 10));  // the note box of "Saved (F5)"
    // The note stays for 2500 ms: it is still there at 2499 and gone one millisecond later.
    w.now += 2499;
    w.poll();
    EXPECT_TRUE(ps2::overlay_on());
    w.now += 1;
    w.poll();
    EXPECT_FALSE(ps2::overlay_on());
}

TEST(MenuGlue, KeyCardButtons) {
    struct Case {
        int button;
        std::vector<std::string> calls;
        bool menu_open;
    };
    const Case cases[] = {
        {0, {"card"}, true},
        {1, {"card", "quick 0"}, false},
        {2, {"card", "quick 1"}, false},
    };
    // Closing the card goes back to the open menu, while a quick request made from the card closes
    // the menu as well.
    for (const Case &c : cases) {
        Window w;
        w.card_button = c.button;
        w.open();
        testing::internal::CaptureStderr();
        ps2::show_key_card("Keys in the quick menu");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, "[keys] the key card opens (Keys in the quick menu; the window got the keyboard focus"))
            << log;
        EXPECT_EQ(w.calls, c.calls);
        EXPECT_EQ(ps2::menu_open(), c.menu_open);
        EXPECT_TRUE(w.card_text.starts_with("The game window must be in front.\n"));
        EXPECT_TRUE(has(w.card_text, "\"Change keys\" in the quick menu, or edit this file"));
        EXPECT_TRUE(has(w.card_text, w.keys_file.string() + "\n"));
    }
    // Edit keys.ini: a fake xdg-open first on PATH records its argument.
    Window w;
    w.card_button = 3;
    const fs::path bin = w.folder / "bin";
    fs::create_directories(bin);
    const fs::path record = w.folder / "opened.txt";
    // The script writes to a second name and then renames it, so the record is complete as soon as
    // it exists. `printf '%s'` adds no line end, and the text can be compared with the path as it
    // is.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part'\nmv '"
                                    << record.string() << ".part' '" << record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string, since the setenv below may make the pointer from getenv invalid. The
    // old value stays at the end of the new PATH because the script needs `mv`.
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    testing::internal::CaptureStderr();
    ps2::show_key_card("key H went down");
    testing::internal::GetCapturedStderr();
    // The opener runs as a process of its own, so the test waits for its record, for at most 500 *
    // 10 ms = 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(record), w.keys_file.string());
    // Without an xdg-open the player is told to open the file himself.
    setenv("PATH", (w.folder / "none").c_str(), 1);
    testing::internal::CaptureStderr();
    ps2::show_key_card("key H went down");
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "[keys] cannot open " + w.keys_file.string() +
                                                                " for editing ("));
    // PATH belongs to the whole process, so it is put back for the tests that follow.
    setenv("PATH", path.c_str(), 1);
}

TEST(MenuGlue, KeyCardWithoutAMessageBoxCountsAsClose) {
    const auto sdl_box = ps2::window_calls().key_card_box;
    Window w;
    ps2::window_calls().key_card_box = sdl_box;
    w.open();
    testing::internal::CaptureStderr();
    ps2::show_key_card("Keys in the quick menu");
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "[keys] cannot show the key card: "));
    EXPECT_TRUE(ps2::menu_open());
    EXPECT_TRUE(w.calls.empty());
}

// The keys page's note line, read back from the drawing through the font.
std::string key_note() {
    const quickmenu::Picture &p = ps2::menu_picture();
    // The keys page is 374 units wide, not 296 like the main page, so the scale has to come from
    // its own width.
    const int u = p.width / 374;
    // The left margin and the note line's top, in units: 28 + 132 + 3 + 24 + 5 + 6 = 198 down. At
    // u = 2 that is pixel 26, 396.
    const int x = 13 * u, y = (28 + 12 * 11 + 3 + 24 + 5 + 6) * u;
    std::string out;
    // A character takes 6 units, 5 columns and a gap. The line holds 60 of them, as 13 + 6 * 60 =
    // 373 is still below 374.
    for (int i = 0; 13 * u + 6 * u * (i + 1) < p.width; ++i) {
        std::string cells;
        for (int r = 0; r < 8; ++r) {
            // Builds the form the font table uses: 8 rows of 5 cells with a space between rows.
            // One pixel per cell is enough, and any colour other than the title's counts as blank.
            if (r) cells += ' ';
            for (int c = 0; c < 5; ++c)
                cells += p.pixels[std::size_t(y + r * u) * p.width + x + 6 * u * i + c * u] == quickmenu::kTitle ? '#' : '.';
        }
        // A cell that matches no character stays in the result as this mark, so a misread line
        // fails the comparison instead of losing a letter.
        char found = '\x01';
        for (int ch = 32; ch < 127; ++ch)
            if (cells == quickmenu::kFont[ch - 32]) found = char(ch);
        out += found;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(MenuCapture, NotesOnTheKeysPage) {
    Window w;
    w.capture_on(12);
    w.key(SDL_SCANCODE_F5);
    w.poll();
    EXPECT_EQ(key_note(), "F5 belongs to the program. Press another key.");
    // F5 was refused and the capture went on, so this Esc ends the capture and not the menu.
    w.key(SDL_SCANCODE_ESCAPE);
    w.poll();
    EXPECT_EQ(key_note(), "Nothing changed.");
    w.key(SDL_SCANCODE_RETURN);  // a new capture clears the note
    w.poll();
    EXPECT_EQ(key_note(), "");
}

TEST(MenuCapture, AKeyIsBoundAndItsLineRewritten) {
    Window w("# my keys\ncross = X\n; a comment\ncircle = C\n");
    w.capture_on(12);  // Cross
    // C is Circle's key in this file. Taking it for Cross hands Cross's old key X to Circle, so
    // neither button is left without one.
    w.key(SDL_SCANCODE_C);
    const std::string log = w.poll();
    EXPECT_TRUE(has(log, "[menu] keys: Cross now has C. Circle got X.\n")) << log;
    const std::string text = read_file(w.keys_file);
    // The comment lines have to keep their text and their places around the two rewritten lines.
    EXPECT_TRUE(text.starts_with("# my keys\ncross ")) << text;
    EXPECT_TRUE(has(text, "\n; a comment\ncircle ")) << text;
    // Parsing the written file over fresh defaults shows that the file alone brings the new keys
    // back at the next start.
    keymap::Config config = keymap::defaults();
    std::vector<std::string> problems;
    keymap::parse(text, config, problems);
    EXPECT_EQ(config.inputs[12], std::vector<int>{SDL_SCANCODE_C});
    EXPECT_EQ(config.inputs[13], std::vector<int>{SDL_SCANCODE_X});
    // The running game's bindings change at once too, without a restart.
    EXPECT_EQ(ps2::keys().inputs[12], std::vector<int>{SDL_SCANCODE_C});
}

TEST(MenuCapture, CancelRefuseAndTheWheel) {
    {
        Window w;
        const std::string before = read_file(w.keys_file);
        w.capture_on(12);
        w.key(SDL_SCANCODE_ESCAPE);
        w.poll();
        EXPECT_EQ(read_file(w.keys_file), before);
        EXPECT_TRUE(ps2::menu_open());  // only the capture ended
        w.capture_on(0);
        w.button(SDL_CONTROLLER_BUTTON_A);  // a controller button cancels too
        w.poll();
        EXPECT_EQ(read_file(w.keys_file), before);
    }
    {
        Window w;
        w.capture_on(12);
        w.key(SDL_SCANCODE_F5);  // refused: the capture goes on
        w.wheel(-1);
        const std::string log = w.poll();
        // During a capture F5 is only refused; it must not ask for a quick save as well.
        EXPECT_TRUE(w.calls.empty());
        EXPECT_TRUE(has(log, "[menu] keys: Cross now has Wheel Down.")) << log;
        // Wheel turns are kept in the same list as scancodes, under numbers of their own, and have
        // to survive the way through the file's text.
        EXPECT_EQ(ps2::keys().inputs[12], std::vector<int>{keymap::kWheelDown});
        keymap::Config config = keymap::defaults();
        std::vector<std::string> problems;
        keymap::parse(read_file(w.keys_file), config, problems);
        EXPECT_EQ(config.inputs[12], std::vector<int>{keymap::kWheelDown});
    }
}

}  // namespace
