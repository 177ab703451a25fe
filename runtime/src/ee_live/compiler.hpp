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
// waited for, so that they can all be ended at exit.
struct ToolchainState {
    std::mutex lock;
    std::vector<Process> running;  // guarded by lock
    bool stopping = false;         // guarded by lock; set by stop_all
    std::atomic<bool> normal{false};
    double starve_s = 5.0;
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
    // Not read yet; the main-processor live translation gives them their meaning.
    std::size_t urgent_processes = 0;
    bool low_priority = true;
    bool may_escalate = true;
    std::atomic<bool> *cancel = nullptr;
    std::atomic<int> *hold = nullptr;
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
// "-std=c++20", the optimisation flag, "-DNDEBUG", "-ffp-contract=off", "-w", "-mavx2", "-fPIC".
std::vector<std::string> compile_flags(const std::string &optimisation);
// Writes each header as <dir>/ps2/<name>, leaving a file that already holds the same text alone.
// False when one could not be written (the ones after it are not tried).
bool write_headers(const std::filesystem::path &dir, const std::vector<HeaderFile> &headers);
// Reads PS2_VU_LIVE_PRIORITY and PS2_VU_LIVE_STARVE_S once per process.
void use_environment();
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
// link failed, a process did not start or the response file could not be written.
bool compile_and_link(const Job &job, Timing &timing);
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
