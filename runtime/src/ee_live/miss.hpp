// Translating a missed address while the game waits: the window the code lives in, the request
// for it, the build (on a thread of its own while the window is pumped, in one-thread window
// runs), loading the library and what is kept of it for later.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "ee_live/build.hpp"
#include "ps2/cpu.hpp"
#include "recomp/live.hpp"

namespace ps2::ee::live {

// Runs `work` on the calling thread, or, when the runner set a pump hook (one-thread window
// runs), on a thread of its own while the calling thread calls the pump and sleeps 20 ms in turn
// until the work is done.
void while_pumping(const std::function<void()> &work);

// ---- seams for the tests ----

// The build of a miss (build_library unless replaced).
using BuildFn = Built (*)(recomp::LiveRequest request, const std::string &description, bool background,
                          std::atomic<bool> *urgent, std::atomic<bool> *cancel, bool quick, bool upgrade);
extern BuildFn g_build;
// Loading the library a miss built (load_library unless replaced).
using LoadFn = bool (*)(const std::filesystem::path &file, u64 &modules, int rank);
extern LoadFn g_load;

}  // namespace ps2::ee::live
