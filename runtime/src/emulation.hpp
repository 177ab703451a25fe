// The emulation body and the run layouts that host it. The body loads the boot program, resets the
// machine, loads a state and begins a recording or a replay when asked, runs the machine until it
// halts and writes the memory card; the layout decides on which thread it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "big_stack_thread.hpp"
#include "ps2/cpu.hpp"
#include "shell_options.hpp"

namespace ps2::shell {

// Runs on whatever thread the layout gives it; answers the run's exit code: 0 after a run, 1 when
// the program or the state cannot be loaded, 5 when the replay cannot begin, a replay's status
// while one runs.
int emulation_body(StartUp &values);

// The threads of the two threaded layouts: the render ring (this thread is its consumer), the
// vector-unit thread unless PS2_NO_VU_THREAD is present, and the emulation thread running the body.
// When the body has returned, `result` holds its exit code, `done` is set and this thread is woken
// out of wait_render_work.
struct EmulationThreads {
    int result = 0;
    std::atomic<bool> done{false};
    std::unique_ptr<host::BigStackThread> emulation;
    void start(const std::function<int()> &body);
};

// Headless, with the emulation on a thread of its own and this thread serving the render ring;
// ends the process with the body's result.
[[noreturn]] void run_threads_headless(const std::function<int()> &body);

// The picture writer of the headless threaded layout: when picture `number` is one the options ask
// for ("--frame-every", "--frame-at"), writes it to folder/frame_NNNNN.ppm as a P6 picture (bits 0-7,
// 8-15 and 16-23 of each pixel); a file that cannot be opened is skipped.
void write_headless_picture(const std::string &folder, u64 number, const u32 *pixels, u32 width, u32 height);

}  // namespace ps2::shell
