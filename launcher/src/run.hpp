// Starting the runner and watching it: the launcher keeps nothing of a run but its process, looks
// at it at every tick, and when a run ends soon after its start with a failure, tells why from the
// runner's newest log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "games.hpp"
#include "os/os.hpp"
#include "prepare.hpp"

namespace launcher {

// A run that ends with a non-zero code within this many milliseconds of its start failed as it
// started.
constexpr std::uint32_t kFailedStartMs = 14999;

extern os::Process g_child;         // the runner while a run is under way (id 0: none); one run at a time
extern std::uint32_t g_child_start;  // the tick (os::tick_ms) at which it started
extern int g_child_game;             // its game's index in g_games

// Whether the file is an ISO 9660 disc image: the primary volume descriptor (type 1, "CD001")
// at byte 32768.
bool is_iso(const std::string &path);

// Starts the runner of game `index` as `run` says: `exe` with the prepared arguments, in the game's
// root folder, with the prepared environment; the menus43.txt warnings go to standard error. False
// with the message for the user in `error` when no run was started (also while one is under way).
bool start_runner(int index, const PreparedRun &run, std::string &error);

// One tick of the runner watch.
struct WatchTick {
    enum State { kIdle, kRunning, kEnded } state = kIdle;  // no run; still running; it has just ended
    std::uint32_t code = 0;                                // the exit code, once ended
    bool failed_start = false;  // a non-zero code within kFailedStartMs of the start
    std::string message;        // for a failed start: what the user is told, ending in the disc question
};
// Looks at the run: `ended` tells whether the runner has ended and its exit code; `now_ms` is the
// tick count. A run that has ended is forgotten (g_child becomes none).
WatchTick runner_watch(std::uint32_t now_ms, const std::function<bool(std::uint32_t &code)> &ended);
// The same with the system's clock and the runner's process.
WatchTick runner_watch();

// What a failed start tells the user: the last non-empty line of the newest "kestrel_*.log" in the
// game's logs folder, the log's path, and the question whether to choose another disc image.
std::string failed_start_text(const Game &game, std::uint32_t code);

}  // namespace launcher
