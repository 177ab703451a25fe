// Pad scripts: the parser's table of lines with their exact messages, and scripts played on SDL's
// virtual controllers, seen through SDL's own game-controller calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pad_script.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ps2::pads;

TEST(PadScript, ParserTable) {
    struct Case {
        std::string line;
        std::vector<Step> steps;  // what it gives; empty with `message` or when skipped
        bool reported;
    };
    // "20 plug 1" is 9 characters, and 246 spaces bring it to 255. Read in pieces of 255, the line
    // would pass as two good steps, 20 plug 1 and 30 plug 2; as a whole it is one bad line.
    const std::string long_tail = "30 plug 2";  // a step at the very place a 255-character piece would cut
    const std::string long_line = "20 plug 1" + std::string(246, ' ') + long_tail;
    // A step holds the frame, the frames it lasts, the kind, the controller, the button or axis,
    // and the value. So "7 axis 2 righttrigger 32767 4" gives 7, 4, kAxis, 2, the trigger, 32767.
    // The parser keeps -40000 as written; clamping shows only in play.
    const Case cases[] = {
        {"# 10 plug 0", {}, false},
        {"", {}, false},
        {"   ", {}, false},
        {"plug 0", {}, false},  // no frame number: skipped silently
        {"-5 plug 0", {}, false},
        {"10 plug 0", {{10, 0, kPlug, 0, 0, 0}}, false},
        {"  12 unplug 3", {{12, 0, kUnplug, 3, 0, 0}}, false},
        {"60 button 1 a 10", {{60, 10, kButton, 1, SDL_CONTROLLER_BUTTON_A, 0}}, false},
        {"7 axis 2 righttrigger 32767 4", {{7, 4, kAxis, 2, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767}}, false},
        {"7 axis 0 leftx -40000 1", {{7, 1, kAxis, 0, SDL_CONTROLLER_AXIS_LEFTX, -40000}}, false},
        {"10 jump 0", {}, true},
        {"10 plug 4", {}, true},
        {"10 plug -1", {}, true},
        {"10 plug", {}, true},
        {"10 button 0 nosuchbutton 5", {}, true},
        {"10 axis 0 nosuchaxis 5 5", {}, true},
        {"10 button 0 a", {}, true},
        {"10 button 0", {}, true},
        {"10 axis 0 leftx 100", {}, true},
        {"10 axis 0 leftx", {}, true},
        {long_line, {}, true},
        {std::string(300, '#'), {}, false},  // a long comment is still a comment
    };
    for (const Case &c : cases) {
        for (const char *end : {"\n", "\r\n", ""}) {
            std::string messages;
            const std::vector<Step> steps = parse_pad_script("# first line\n" + c.line + end, "s.txt", messages);
            EXPECT_EQ(steps, c.steps) << c.line;
            // The message repeats the line with its own ending, carriage return included; a last
            // line without one gets a newline.
            const std::string line_as_read = c.line + (*end == 0 ? "\n" : end);
            EXPECT_EQ(messages, c.reported ? "[pad] s.txt line 2 is not a step: " + line_as_read : "") << c.line;
        }
    }

    // Sorted by frame, steps of one frame in file order; good lines around bad ones all count.
    std::string messages;
    // Button b stays ahead of a at frame 60 because equal frames keep file order, while frame 0
    // moves to the front. "nonsense" is not reported but still counts, which makes the bad line
    // number 4.
    const std::vector<Step> steps =
        parse_pad_script("60 button 0 b 5\n0 plug 0\nnonsense\n5 oops 0\n60 button 0 a 10\n", "t", messages);
    EXPECT_EQ(steps, (std::vector<Step>{{0, 0, kPlug, 0, 0, 0},
                                        {60, 5, kButton, 0, SDL_CONTROLLER_BUTTON_B, 0},
                                        {60, 10, kButton, 0, SDL_CONTROLLER_BUTTON_A, 0}}));
    EXPECT_EQ(messages, "[pad] t line 4 is not a step: 5 oops 0\n");
}

// Declared first in a test, so it is destroyed last: SDL shuts down after the test's other locals
// are gone, and the next test starts with no virtual controllers left over.
struct Sdl {
    Sdl() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        EXPECT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    ~Sdl() { SDL_Quit(); }
};

// The process id keeps test processes running at once from sharing a file. The temporary stream
// closes at the end of its statement, so the text is on disk before the path is returned.
std::string script_file(const std::string &text) {
    const fs::path file = fs::temp_directory_path() / ("kestrel-pad-script-" + std::to_string(getpid()) + ".txt");
    std::ofstream(file) << text;
    return file.string();
}

TEST(PadScript, PlaysButtonsOnAVirtualController) {
    Sdl sdl;
    const std::string file = script_file("0 plug 0\n60 button 0 a 10\n60 button 0 b 5\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_pad_script(file));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pad] playing 3 steps from " + file + " on virtual controllers\n");
    fs::remove(file);

    SDL_GameController *pad = nullptr;
    for (ps2::u64 frame = 0; frame <= 80; ++frame) {
        play_pad_script_at(frame);
        // The controller exists only once frame 0 has been played, so it cannot be opened before
        // the loop.
        if (frame == 0) {
            ASSERT_EQ(SDL_NumJoysticks(), 1);
            ASSERT_TRUE(SDL_IsGameController(0));
            EXPECT_STREQ(SDL_GameControllerNameForIndex(0), "kestrel virtual controller 0");
            EXPECT_EQ(SDL_GameControllerTypeForIndex(0), SDL_CONTROLLER_TYPE_VIRTUAL);
            pad = SDL_GameControllerOpen(0);
            ASSERT_NE(pad, nullptr) << SDL_GetError();
        }
        // SDL shows values set on a virtual controller only after an update, so this must stand
        // between playing the frame and reading the buttons.
        SDL_GameControllerUpdate();
        const bool a = SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_A) != 0;
        const bool b = SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_B) != 0;
        // A press at frame 60 for 10 frames is down from 60 to 69 and up at 70.
        EXPECT_EQ(a, frame >= 60 && frame < 70) << frame;
        EXPECT_EQ(b, frame >= 60 && frame < 65) << frame;
        // The triggers start released.
        EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 0) << frame;
    }
    SDL_GameControllerClose(pad);
}

TEST(PadScript, AxesPlugsAndUnpluggedControllers) {
    Sdl sdl;
    const std::string file = script_file(
        "0 plug 1\n"
        "1 plug 1\n"                              // plugged already: nothing
        "2 axis 1 righttrigger 32767 3\n"         // full, released at 5
        "2 axis 1 leftx -40000 1\n"               // clamped, released to 0 at 3
        "4 button 2 a 1\n"                        // not plugged in
        "6 axis 1 lefttrigger 16384 1\n"          // half way
        "8 unplug 1\n"
        "9 unplug 1\n"                            // not plugged: nothing
        "10 button 1 a 1\n");
    // The capture stays open until all frames are played, so messages from loading and from
    // playing end up in one string.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_pad_script(file));
    fs::remove(file);
    SDL_Joystick *joystick = nullptr;
    struct Expect {
        ps2::u64 frame;
        int right_trigger, left_trigger, left_x;
    };
    // These are raw joystick values, where a released trigger rests at -32768. A script's 0 to
    // 32767 is stretched over the whole range as 2 x value - 32768: 32767 gives 32766 and 16384
    // gives 0. The stick is not stretched, so its rest is 0.
    const Expect expects[] = {{0, -32768, -32768, 0},  {1, -32768, -32768, 0}, {2, 32766, -32768, -32768},
                              {3, 32766, -32768, 0},   {4, 32766, -32768, 0},  {5, -32768, -32768, 0},
                              {6, -32768, 0, 0},       {7, -32768, -32768, 0}};
    for (const Expect &e : expects) {
        play_pad_script_at(e.frame);
        // Looked up by the script's number, 1, although SDL has just one device, at index 0.
        joystick = static_cast<SDL_Joystick *>(virtual_joystick(1));
        ASSERT_NE(joystick, nullptr);
        EXPECT_EQ(SDL_NumJoysticks(), 1) << e.frame;
        SDL_JoystickUpdate();
        EXPECT_EQ(SDL_JoystickGetAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT), e.right_trigger) << e.frame;
        EXPECT_EQ(SDL_JoystickGetAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT), e.left_trigger) << e.frame;
        EXPECT_EQ(SDL_JoystickGetAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX), e.left_x) << e.frame;
    }
    play_pad_script_at(8);
    EXPECT_EQ(virtual_joystick(1), nullptr);
    EXPECT_EQ(SDL_NumJoysticks(), 0);
    // Jumping from frame 8 to 20 still plays the steps due at 9 and 10. The message therefore
    // names frame 20, the one being played, not the step's own frame.
    play_pad_script_at(20);
    EXPECT_EQ(SDL_NumJoysticks(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pad] frame 4: virtual controller 2 is not plugged in\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[pad] frame 20: virtual controller 1 is not plugged in\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("line"), std::string::npos) << err;
}

TEST(PadScript, FileThatCannotBeRead) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_pad_script("/nonexistent/kestrel/pad.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pad] cannot read /nonexistent/kestrel/pad.txt\n");
    // Earlier tests in the same process may have loaded scripts, so this also expects none of them
    // to count as loaded after the failure.
    EXPECT_FALSE(pad_script_loaded());
}

}  // namespace
