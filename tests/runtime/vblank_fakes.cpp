// Recording stand-ins for everything the vblank calls, so that the frame sequence is tested on its
// own: each call lands in a log that the test compares.
#include "vblank_fakes.hpp"

#include <fmt/format.h>

#include <cstring>

#include "clock.hpp"
#include "ee_live/ee_live.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "pads.hpp"
#include "patches.hpp"
#include "presses.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "sio2.hpp"
#include "system.hpp"
#include "tuning.hpp"
#include "wide.hpp"

namespace fakes {
std::vector<std::string> g_calls;
ps2::u64 g_now = 0;
bool g_tick_answer = false;
std::vector<ps2::u32> g_picture;
ps2::u32 g_picture_width = 0;
ps2::u32 g_picture_height = 0;
}  // namespace fakes

namespace {
void note(std::string call) { fakes::g_calls.push_back(std::move(call)); }
}  // namespace

namespace ps2 {

alignas(16) u8 g_ram[kRamSize + kGuardSize];
alignas(16) u8 g_spr[kScratchpadSize + kGuardSize];
bool g_state_request = false;
bool g_file_state_request = false;

u64 now() { return fakes::g_now; }
u64 hblank_cycles() { return g_options.pal ? 18874 : 18724; }
void schedule(s32 id, u64 when, std::function<void()>) { note(fmt::format("schedule {} {}", id, when)); }
void halt(const std::string &reason) { note("halt " + reason); }
u32 slow_ld32(u32 a) {
    note(fmt::format("slow_ld32 {:08X}", a));
    return 0x5100 + (a & 0xFF);
}
// The inline load's way out of RAM: the vblank reads only registers, so straight to the slow path.
u32 spr_or_slow_ld32(u32 a) { return slow_ld32(a); }

void update_wide() { note("update_wide"); }
void play_presses(u64 n) { note(fmt::format("play_presses {}", n)); }
void hand_over_pads() { note("hand_over_pads"); }
void apply_patches(bool at_boot) { note(fmt::format("apply_patches {}", at_boot)); }

namespace cost {
void report_load(std::uint64_t frame) { note(fmt::format("report_load {}", frame)); }
}  // namespace cost

namespace gs {
void flush_and_wait() { note("flush_and_wait"); }
u64 primitives_drawn() {
    note("primitives_drawn");
    return 77;
}
bool display(std::vector<u32> &pixels, u32 &width, u32 &height) {
    note("display");
    pixels = fakes::g_picture;
    width = fakes::g_picture_width;
    height = fakes::g_picture_height;
    return !pixels.empty();
}
}  // namespace gs

namespace quick {
void frame_check() { note("frame_check"); }
bool vblank_tick() {
    note("vblank_tick");
    return fakes::g_tick_answer;
}
}  // namespace quick

namespace ee::live {
void frame_tick() { note("frame_tick"); }
}  // namespace ee::live

namespace iop {
void vblank(bool start) { note(fmt::format("iop.vblank {}", start)); }
namespace sio2 {
void flush_cards() { note("flush_cards"); }
}  // namespace sio2
}  // namespace iop

namespace hw {
void vblank_start() { note("hw.vblank_start"); }
}  // namespace hw

namespace kernel {
void on_vblank_start() { note("kernel.on_vblank_start"); }
}  // namespace kernel

}  // namespace ps2
