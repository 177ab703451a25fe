// What the runner was told on its command line, plus the hooks the runner shell installs for the
// machine to call back. One instance, g_options: filled by the runner shell before the emulation
// thread starts, read by the machine afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ps2 {

// A scripted controller press: active at the vblanks n with frame <= n < frame + duration.
struct Press {
    std::uint64_t frame = 0;
    std::uint32_t duration = 6;
    std::uint16_t buttons = 0;  // one bit per button, in the controller's order
    std::uint8_t stick = 0;     // left-stick directions: bit 0 up, 1 down, 2 left, 3 right
    std::uint8_t pad = 0;       // 0 first controller, 1 second
};

// A scripted stick value.
struct AxisPress {
    std::uint64_t frame = 0;
    std::uint32_t duration = 6;
    std::int32_t axis = 0;      // 0 right X, 1 right Y, 2 left X, 3 left Y
    std::uint8_t value = 128;   // 128 is centred
};

// One memory patch: kind 0 boot, 1 every vblank, 2 both, 3 a condition that skips `size` entries.
struct Patch {
    std::uint8_t kind = 0;
    std::uint8_t size = 0;
    std::uint32_t address = 0;
    std::uint64_t value = 0;
};

// `pal` is written by the emulation thread and read by the window thread, so it is atomic; the
// copy operations exist so that tests can start from a fresh record.
class AtomicFlag {
public:
    AtomicFlag(bool v = false) : v_(v) {}
    AtomicFlag(const AtomicFlag &o) : v_(o.load()) {}
    AtomicFlag &operator=(const AtomicFlag &o) { v_.store(o.load(), std::memory_order_relaxed); return *this; }
    AtomicFlag &operator=(bool v) { v_.store(v, std::memory_order_relaxed); return *this; }
    operator bool() const { return load(); }
    bool load() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> v_;
};

struct Options {
    bool trace_syscalls = false;
    bool trace_io = false;
    bool trace_threads = false;
    AtomicFlag pal{true};
    bool widescreen = false;
    bool video_forced = false;
    std::uint64_t frames = 0;
    std::string misses;
    std::string disc;
    bool trace_iop = false;
    bool trace_iop_hle = false;
    std::string frames_dir;
    std::uint32_t frame_every = 60;
    std::vector<std::uint64_t> frame_at;
    bool headless_capture = false;
    std::vector<Press> presses;
    std::vector<AxisPress> axes;
    std::vector<Patch> patches;
    std::function<void()> on_frame;
    std::function<void()> pump;
    std::function<void(const std::string &name, const std::uint8_t *data, std::uint64_t size)> vu_program_sink;
    std::string memcard;
    std::function<void()> on_card_written;
    std::string save_state_file;
    std::uint64_t save_state_frame = 0;
    bool elf_from_disc = false;
    std::string elf_path;
    std::string game_dir;
    std::string command_line;
    std::string quick_dir;
    std::function<std::string(std::uint64_t lines)> log_tail;
    std::function<std::string(std::uint64_t lines)> log_head;
    std::function<void()> log_stop;
    bool record = false;
    std::string record_file;
    std::string replay_file;
    bool replay_continue = false;
    std::string loaded_state;
    std::uint64_t rtc = 0;
};

extern Options g_options;

// Sorts the "--frame-at" list and drops repeated frames.
void normalise_frame_at(Options &options);

// The picture look the window chose (below 6), read by the GPU renderer at every present.
void set_video_options(std::uint32_t value);
std::uint32_t video_options();

}  // namespace ps2
