// The runner's entry: from the command line to a running machine. It fills g_options, finds the
// boot program (an ELF named on the command line, or the boot program of a disc image), settles
// the game folder, starts the live builds, registers the code built into the runner and hands the
// emulation body to a run layout. Everything here runs on the process's main thread before any
// thread of the machine exists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "os/os.hpp"

namespace ps2::shell {

// Exit codes of the runner.
inline constexpr int kExitRun = 0;    // a run ended, whatever stopped it
inline constexpr int kExitOpen = 1;   // the ELF, disc image, game folder, window or state cannot be opened
inline constexpr int kExitUsage = 2;  // no arguments, an option outside the table, a bad value

// The tables built into this runner ahead of time, registered before the run.
struct Built {
    void (*register_code)() = nullptr;  // the code units of the game's program
    void (*register_vu)() = nullptr;    // the compiled vector-unit programs
};

// The whole start-up and run. `args` is the command line, args[0] the program. Returns the exit
// code; the threaded layouts end the process themselves instead.
int run_entry(const std::vector<std::string> &args, const Built &built);

// The game folder: the given text made absolute when it is not empty; otherwise the first of the
// ELF's folder, the folder above it and the disc image's folder that holds a "vu1" folder or an
// "entries.txt" file (an empty ELF path stands for the current folder). Empty when none does.
std::filesystem::path find_game_dir(const std::string &elf, const std::string &disc, const std::string &game_dir);

// The command line as one text: arguments joined by one blank, those with a blank or a tab in
// double quotes.
std::string command_line(const std::vector<std::string> &args);

// Whether this run copies standard error into a log file: a window run or PS2_LOG_COPY=1, unless
// PS2_NO_LOG_COPY is set to anything.
bool log_copy_wanted(bool window);

// The file name of a disc's boot program as SYSTEM.CNF gives it: after the last "/", "\" or ":",
// before the first ";" ("cdrom0:\ABCD_123.45;1" gives "ABCD_123.45"). Empty when that leaves no
// usable file name ("", "." or "..").
std::string boot_file_name(const std::string &boot_name);

// Window runs: points PS2_VU_RECORD and PS2_VU0_RECORD at the "vu1" and "vu0" folders of `base`
// when those exist and the variables are unset.
void default_record_folders(const std::filesystem::path &base);

// The folders of the live builds from PS2_VU_LIVE and PS2_EE_LIVE; empty when the build stays off.
std::string vu_live_folder(const std::string &value, bool window, const std::filesystem::path &base);
std::string ee_live_folder(const std::string &value, bool window, const std::filesystem::path &base);

enum class Layout {
    window,            // the window host runs the body (on threads or on one thread)
    headless_threads,  // PS2_THREADS=1: the body on the emulation thread, the main thread serves the rings
    headless,          // the body on the main thread
};
Layout choose_layout(bool window);

// The "[cpu]" line's description of the host: cores, logical processors and memory.
std::string machine_text(const os::MachineInfo &info);
// Prints one "[cpu]" line about the host machine.
void log_machine();

}  // namespace ps2::shell
