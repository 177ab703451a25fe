// The log tee: a copy of standard error in a log file of the quick folder, with the first and the
// last lines kept in memory for problem reports.
#pragma once

#include <cstdint>
#include <string>

namespace ps2::log_tee {

// Starts copying standard error into a new log file in `folder`; true when the copy runs (also
// when it already ran). Called once by the runner's entry.
bool start(const std::string &folder);
// Whether the copy runs.
bool running();
// The last and the first `lines` lines written so far; empty when the copy does not run.
std::string tail(std::uint64_t lines);
std::string head(std::uint64_t lines);
// Flushes and stops the copy; standard error goes where it went before. Harmless when not running.
void stop();

}  // namespace ps2::log_tee
