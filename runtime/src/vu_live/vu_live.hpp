// The live build of vector-unit programs: what the runner's entry starts and what the vector
// units ask of it.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace ps2::vu::live
