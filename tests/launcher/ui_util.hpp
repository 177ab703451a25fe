// Helpers of the window's tests: the fixture installation read as the launcher reads it, the
// interface at its start, and the message boxes and the warning sound replaced by a script and a
// count.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "activate.hpp"
#include "canvas.hpp"
#include "cover.hpp"
#include "games.hpp"
#include "launcher/util.hpp"
#include "ui.hpp"

namespace launcher_test {

struct Box {
    std::string caption;
    std::string text;
    bool yes_no = false;
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        launcher::startup(inst.dir());
        launcher::load_covers();
        launcher::ui_reset();
        launcher::g_beep = [this] { ++beeps; };
        launcher::g_message_box = [this](const std::string &caption, const std::string &text, bool yes_no) {
            boxes.push_back(Box{caption, text, yes_no});
            if (answers.empty()) return false;
            const bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
    // Opens the launcher's fonts, as window and render modes do.
    static void fonts() {
        std::string path;
        ASSERT_TRUE(launcher::open_fonts(path)) << path;
    }
    // Presses keys, one after the other.
    static void keys(std::initializer_list<int> codes) {
        for (int code : codes) launcher::key(code);
    }

    Installation inst;
    int beeps = 0;
    std::vector<Box> boxes;
    std::deque<bool> answers;  // what the message boxes answer, in turn (then No)
};

// SDL's dummy video driver for a test's process: windows without a display.
inline void dummy_video() { ::setenv("SDL_VIDEODRIVER", "dummy", 1); }

}  // namespace launcher_test
