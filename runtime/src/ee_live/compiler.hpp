// The compiler driver that both live builds share (main-processor code and vector-unit programs):
// finding the external C++ compiler, its flags, the runtime headers generated code includes,
// compiling and linking a job into a shared library, opening built libraries, and the folder's
// manifest that says which libraries this runner built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/os.hpp"

namespace ps2::live {

// One header written into the include folder, as ps2/<name>.
struct HeaderFile {
    const char *name;
    const char *text;
};

// One running compiler or linker process.
using Process = os::Process;

// The one compiler state of the process: every compiler and linker process started and not yet
// waited for, so that they can all be ended at exit, and the priority and time settings.
struct ToolchainState {
    std::mutex lock;
    std::vector<Process> running;  // guarded by lock
    bool stopping = false;         // guarded by lock; set by stop_all
    // True: compilers start at normal priority and no step is raised any more. Never cleared.
    std::atomic<bool> normal{false};
    // How long a step of a job that may escalate runs below normal priority before every compiler
    // is raised; 0 or less: never. Read by every job's thread while it waits for a step.
    std::atomic<double> starve_s{5.0};
    // The most wall time one compile process or the link may take before it is stopped. Read on
    // every poll of a running step.
    std::atomic<double> step_limit_s{300.0};
};
ToolchainState &toolchain();

// One compile-and-link task, filled by the caller.
struct Job {
    std::vector<std::filesystem::path> sources;  // compiled in this order
    std::filesystem::path include_dir;
    std::filesystem::path work_dir;  // log.txt and link.rsp are made here
    std::filesystem::path output;    // the library to link
    std::filesystem::path compiler;
    std::vector<std::string> flags;
    std::size_t processes = 1;
    // The most compiles at once while the job is urgent (the larger of the two counts then).
    std::size_t urgent_processes = 0;
    // Compile and link below normal priority, unless urgent or the shared `normal` flag is set.
    bool low_priority = true;
    // With low_priority: raise every compiler to normal priority once a step has run starve_s.
    bool may_escalate = true;
    // True: start nothing more, end the running compiles, fail without a message. Not looked at
    // during the link.
    std::atomic<bool> *cancel = nullptr;
    // Above 0 (and not urgent): no further compile starts.
    std::atomic<int> *hold = nullptr;
    // True while the game waits for the job: more processes, normal priority, hold ignored.
    std::atomic<bool> *urgent = nullptr;
    // Receives every message of the driver; empty: messages are dropped.
    std::function<void(const std::string &)> say;
};

// The seconds one build took.
struct Timing {
    double translate_s = 0;  // filled by the caller
    double compile_s = 0;
    double link_s = 0;
    double processor_s = 0;  // processor time of every compile process
    double longest_s = 0;    // the longest compile process
};

// The extension of built libraries.
inline constexpr const char *kLibraryExtension = ".so";

// The compiler to use: PS2_VU_CXX, compiler folders beside the runner, CXX, then clang++, g++ and
// c++ on the PATH. Empty when none is found.
std::filesystem::path find_compiler();
// The same search with the runner's folder given.
std::filesystem::path find_compiler_in(const std::filesystem::path &exe_dir);
// "-std=c++20", the optimisation flag, "-DNDEBUG", "-ffp-contract=off", "-w", "-mavx2" when the
// processor has AVX2 (asked once), "-fPIC". A library never holds instructions the processor lacks.
std::vector<std::string> compile_flags(const std::string &optimisation);
// The same with the answer given.
std::vector<std::string> compile_flags(const std::string &optimisation, bool avx2);
// Writes each header as <dir>/ps2/<name>, leaving a file that already holds the same text alone.
// False when one could not be written (the ones after it are not tried).
bool write_headers(const std::filesystem::path &dir, const std::vector<HeaderFile> &headers);
// Reads PS2_VU_LIVE_PRIORITY, PS2_VU_LIVE_STARVE_S and PS2_LIVE_STEP_LIMIT_S into the shared
// state, once per process.
void use_environment();
// What use_environment does, into any state.
void apply_environment(ToolchainState &state);
// Loads a built library, never to be unloaded; null when it does not load.
void *open_library(const std::filesystem::path &file);
void *find_symbol(void *library, const char *name);
std::filesystem::path exe_directory();
bool is_file(const std::filesystem::path &p);
// Continues a 64-bit FNV-1a hash (start from 0xCBF29CE484222325).
std::uint64_t fnv(std::uint64_t hash, const void *bytes, std::size_t length);
// Lower-case hexadecimal, zero-padded to at least `width` digits.
std::string hex(std::uint64_t value, int width);
double seconds_since(std::chrono::steady_clock::time_point start);

// Compiles every source in parallel processes and links the objects into the job's library.
// Blocks until every process it started has ended. False, after saying why, when a compile or the
// link failed or ran over the step limit, a process did not start or the response file could not
// be written; false without a word when the job was cancelled.
bool compile_and_link(const Job &job, Timing &timing);
// The priority check made at every poll of a step that started at `step_start`: an urgent job's
// running compilers are raised; a job that may escalate and has run starve_s below normal priority
// raises every compiler of the process, says so once, and later ones start at normal priority.
void watch_priority(std::chrono::steady_clock::time_point step_start, const Job &job);
// Test seam: every raise of priority is refused as by a system that does not allow it.
extern std::atomic<bool> g_refuse_raise;
// Ends every compiler and linker process that runs, and every one started from now on.
void stop_all();

// The last six non-empty lines of a log, each after a line feed and four blanks, cut to 200 bytes.
std::string log_tail(const std::filesystem::path &log);
// The link's arguments into `args`; above 12,000 characters of object paths (3 more for each) the
// objects go into work_dir/link.rsp and one "@" argument. False, having said so, when the response
// file cannot be written.
bool link_arguments(const Job &job, const std::vector<std::string> &objects, std::vector<std::string> &args);

// ---- the manifest: "manifest.txt" in a live folder lists what this runner made there ----
//
// A library is opened only when its line names it with the digest of its bytes, and only what the
// manifest lists is ever deleted, so a folder the user names keeps the user's own files.
struct ManifestLine {
    std::string kind;    // "library" or "work"
    std::string name;    // a file or folder name in the live folder
    std::string digest;  // SHA-256 of a library's bytes, lower-case hexadecimal; empty for "work"
};
inline constexpr const char *kManifestName = "manifest.txt";
// The lines of the folder's manifest; `exists` tells whether the file is there at all.
std::vector<ManifestLine> read_manifest(const std::filesystem::path &folder, bool *exists = nullptr);
// Rewrites the manifest crash-safely with these lines. False, with one sentence in `error`, when
// it cannot be written.
bool write_manifest(const std::filesystem::path &folder, const std::vector<ManifestLine> &lines, std::string *error);
// Adds (replacing a line of the same name) or removes one line. Serialised within the process.
bool manifest_add(const std::filesystem::path &folder, const ManifestLine &line, std::string *error);
bool manifest_remove(const std::filesystem::path &folder, const std::string &name, std::string *error);
// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits; empty when it cannot be read.
std::string file_digest(const std::filesystem::path &file);

}  // namespace ps2::live
