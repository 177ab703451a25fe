// What a miss asks of the background translations: the jobs that finished, a job of the missed
// window that is queued or running, and the rebuild of a quick library with the normal flags.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::ee::live {

// Loads the libraries of finished background jobs that were not taken yet.
void take_finished();
// A miss at `address` in code window `window` whose image is `name`: a queued job of the same
// image is dropped (the game translates it itself); a running one is waited for. True when the
// address has code now (the "switched in after" line said, with the seconds since `t0`).
bool take_over_job(u32 address, u32 window, const std::string &name, std::chrono::steady_clock::time_point t0);
// Queues the rebuild of a quick library with the normal flags, in the background.
void queue_upgrade(u32 base, const std::string &name, const std::vector<u8> &image, bool head_checks,
                   const std::vector<u32> &pointers, const std::vector<u32> &entries);

}  // namespace ps2::ee::live
