// The wide-screen rule: with "--widescreen" the picture is shown at 16:9, and PS2_WIDE_ONLY_IF can
// limit that to the frames in which words of the game say it draws wide (some games draw 16:9 in
// play but 4:3 in menus and videos). Optionally the decision is written back into the game's own
// wide-screen option word, and one of its floats is rescaled between the two aspect ratios.
#pragma once

namespace ps2 {

// The decision for the current frame; false before the first vblank. Read by the window thread.
bool widescreen_now();

// At every vblank, on the emulation thread: decides the frame's aspect ratio.
void update_wide();

}  // namespace ps2
