// Recording stand-ins for the services the vblank calls (vblank_fakes.cpp).
#pragma once

#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace fakes {

// "update_wide", "apply_patches false", "schedule 0 5898240", ... in call order.
extern std::vector<std::string> g_calls;
// What now() answers.
extern ps2::u64 g_now;
// What quick::vblank_tick() answers.
extern bool g_tick_answer;
// The picture gs::display hands out; none while empty.
extern std::vector<ps2::u32> g_picture;
extern ps2::u32 g_picture_width;
extern ps2::u32 g_picture_height;

}  // namespace fakes
