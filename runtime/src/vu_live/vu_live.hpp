// The live build of vector-unit programs: what the runner's entry starts and what the vector
// units ask of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ee_live/compiler.hpp"
#include "ps2/vu_ops.hpp"

namespace ps2::vu::live {

// Starts building the vector-unit programs the runner lacks into `folder` while the game runs.
// Never fatal.
void start(const std::string &folder);

// Set (release) when programs from newly loaded libraries wait to be installed; cleared by take.
extern std::atomic<bool> g_ready;
// Whether the live build runs.
bool active();
// One more start of the program `key` without compiled code (busier programs are built first).
void note_call(u64 key);
// A VU1 program without compiled code: queued for building, with a copy of the 16 KiB of micro
// memory at `code`, unless its key was asked for before.
void unknown(u64 key, u32 entry, const u8 *code);
// The programs loaded since the last call; clears g_ready.
std::vector<std::pair<u64, ProgramFn>> take();

// ---- the parts below, for tests ----

// The settings, read from the environment with this many hardware threads.
struct Settings {
    std::string optimisation;  // PS2_VU_LIVE_OPT, "-O3" when unset
    bool keep = false;         // PS2_VU_LIVE_KEEP: keep the work folders of good builds
    std::uint64_t jobs = 1;    // PS2_VU_LIVE_JOBS: compiler processes, 1 to 16
    int delay_ms = 300;        // PS2_VU_LIVE_DELAY_MS: gathering delay before a batch
    std::uint64_t chunk = 24;  // PS2_VU_LIVE_CHUNK: the largest batch, 1 to 4096
    bool targets = false;      // PS2_VU_LIVE_TARGETS=1: the generator's extra entry points
};
Settings read_settings(unsigned hardware_threads);
// Programs per generated source file for a batch of n.
std::uint64_t per_file(std::uint64_t n, std::uint64_t jobs);
// The fingerprint of what a library depends on: the generator, the four runtime headers, the
// flags and the register layout.
// The headers of the include folder: cpu.hpp, fpu.hpp, vu.hpp, vu_ops.hpp.
const std::vector<ps2::live::HeaderFile> &headers();
std::uint64_t stamp_for(const std::vector<std::string> &flags, const std::vector<ps2::live::HeaderFile> &texts);
// Programs waiting for a build.
std::size_t queued();
// Makes the next start fail to start its worker thread, as a system without threads would.
extern bool g_fail_thread_start;

}  // namespace ps2::vu::live
