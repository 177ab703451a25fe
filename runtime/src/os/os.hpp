// The host layer. Inside the runtime every text, file and folder name is a UTF-8 std::string;
// these helpers convert at the border to the system's own forms. One implementation file per
// system (os_linux.cpp here); nothing else in the runtime talks to the system directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ps2::os {

// The variable's value as UTF-8; unset and set-but-empty both give "".
std::string env(const char *name);
// Whether the variable is present at all, also with an empty value.
bool has_env(const char *name);
// Sets a variable for this process and the children it starts later. False when refused.
bool set_env(const char *name, const std::string &value);

// UTF-8 text to a file-system path; text that is not valid UTF-8 is taken byte for byte.
std::filesystem::path path(const std::string &text);
// A path's UTF-8 form.
std::string utf8(const std::filesystem::path &p);
// Opens a file by UTF-8 name with a C mode string ("rb", "wb", "ab"); null when it cannot.
std::FILE *open(const std::string &path, const char *mode);

// Replaces the file at `path` with exactly these bytes, crash-safely: the bytes go to
// path + ".tmp", reach the disk, and only then is the temporary renamed over the old file. On
// failure the old file is untouched and `error` (when given) receives one sentence.
bool replace_file(const std::string &path, const void *data, std::uint64_t size, std::string *error);

// Loads a shared library (a library built while the game runs) by UTF-8 path, resolving all its
// symbols now and keeping them to itself; libraries are never unloaded. Null when it cannot be
// loaded, with the system's reason in `error` (when given).
void *open_library(const std::string &path, std::string *error);
// Opens a file for reading and keeps it open; `held` becomes a path that reaches this same open
// file even when its name is replaced later, so that what is checked through it is what is
// loaded through it. -1 when the file cannot be opened.
int hold_file(const std::string &path, std::string &held);
// Closes a file that hold_file opened.
void release_file(int handle);
// The folder that holds the running executable (UTF-8, no trailing separator); "." when unknown.
std::string executable_folder();
// The address of the library's exported symbol `name`, or null when it exports none by that name.
void *library_symbol(void *library, const char *name);
// Keeps every library loaded now whose file name contains `part` loaded until the process ends,
// also when whoever loaded it lets it go.
void keep_libraries_loaded(const char *part);

// Child processes (the live builds' compilers). A started process leads a process group of its
// own, so that ending it ends whatever it started too. A guard process, started with the first
// one, ends every group still running when this process ends by any road (exit, a crash, a kill).
struct Process {
    int id = 0;  // 0: none
    double started_s = 0;  // monotonic seconds at the start
};
// How a process ended: its exit code (minus the signal's number when a signal ended it, so that
// SIGKILL gives -9), the processor time
// it used (kernel plus user, its own children included) and its wall time.
struct ProcessEnd {
    int code = 1;
    double cpu_s = 0;
    double wall_s = 0;
};
// Starts the program at the path args[0] with the other texts as its arguments; its input is the
// null device, its output and error are appended to the file `log` (created when missing).
// `below_normal`: it runs at a lower scheduling priority. Should the guard be missing, the system
// still ends the process itself (not its children) when the thread that started it ends, so the
// caller waits for it on the same thread. False when it
// did not start (the log does not open, the program cannot be run).
bool start_process(const std::vector<std::string> &args, const std::string &log, bool below_normal, Process &process);
// Waits up to `timeout_ms` for the process to end; true, with `end` filled and the process gone,
// when it has ended.
bool wait_process(const Process &process, int timeout_ms, ProcessEnd &end);
// Ends the process and every process of its group at once (SIGKILL); does not wait.
void end_process(const Process &process);
// Sets every process of the process's group back to this process's own scheduling priority.
// False when the system refuses (raising a priority needs privileges here).
bool raise_priority(const Process &process);

// Thread controls for the per-role tuning; each acts on the calling thread and answers whether
// the system took the setting. Power throttling and ideal processors do not exist on every system;
// thread_controls() says which of the two this one has.
struct ThreadControls {
    bool power_throttling;
    bool ideal_processor;
};
ThreadControls thread_controls();
// Switches execution-speed power throttling off for the process (once) and the calling thread.
bool disable_power_throttling();
bool set_thread_ideal_processor(std::uint32_t processor);
bool set_thread_affinity(std::uint64_t mask);
// `level` uses the scale of the launcher's settings: 0 normal, 1 and 2 above, -1 and -2 below,
// 15 time-critical, -15 idle.
bool set_thread_priority(int level);
// The processor the calling thread runs on now.
std::uint32_t current_processor();
// Sleeps the calling thread.
void sleep_ms(std::uint32_t ms);
// Processor time the calling thread has used so far (kernel plus user) in milliseconds; 0 when the
// system cannot tell.
double thread_cpu_ms();
// Processor time the whole process has used so far (all threads, kernel plus user), in seconds;
// 0 when the system cannot tell.
double process_cpu_seconds();
// The memory the process holds in physical memory now (its working set), in bytes; 0 when unknown.
std::uint64_t working_set_bytes();

// Address waits on a 32-bit atomic word, for threads that hand work to each other: blocks while
// `word` still holds `value`, until a wake on the word, `timeout_ms` milliseconds (negative: no
// limit) or a spurious return. Callers look at the word again afterwards.
void wait_on_address(const std::atomic<std::uint32_t> &word, std::uint32_t value, int timeout_ms);
// Wakes every thread waiting on `word`.
void wake_by_address_all(std::atomic<std::uint32_t> &word);
// Starts a program found on PATH with these arguments (no shell) and returns at once; the child is
// reaped when it ends. False with the reason in `error` when it cannot be started.
bool start_program(const std::vector<std::string> &args, std::string &error);
// Ends the process at once with this code, without exit handlers; the standard streams are
// flushed unless another thread holds one of them for more than a moment.
[[noreturn]] void quick_exit(int code);

// Threads with a chosen stack size, for the emulation thread, whose guest calls nest as host calls.
struct ThreadHandle {
    std::uintptr_t id = 0;
};
// Starts `function(argument)` on a new thread whose stack holds `stack_bytes` (0: the system's
// default size). False, with the system's error number in `error`, when no thread was started.
bool start_thread(void (*function)(void *), void *argument, std::size_t stack_bytes, ThreadHandle &handle, int &error);
// Waits for a thread started by start_thread to end.
void join_thread(const ThreadHandle &handle);
// Names the calling thread for debuggers and process lists; names longer than the system takes
// are cut. False when the system refused.
bool set_thread_name(const char *name);
// The calling thread's stack: its total size and the part that has been touched so far (pages the
// system has given it), in bytes. Both 0 when the system cannot tell.
struct StackUse {
    std::size_t size = 0;
    std::size_t committed = 0;
};
StackUse stack_use();

// The stack kept for the crash handlers on the runner's own long-lived threads (main, emulation,
// vector units, log flusher).
inline constexpr std::size_t kStackGuaranteeBytes = 0x20000;

// Keeps `bytes` of stack for signal handlers on the calling thread while the object lives, so
// that a handler still runs when the thread's own stack has overflowed. The thread's previous
// setting comes back when the object goes. It also notes where the thread's stack ends, for
// in_stack_guard.
class StackGuarantee {
public:
    explicit StackGuarantee(std::size_t bytes);
    ~StackGuarantee();
    StackGuarantee(const StackGuarantee &) = delete;
    StackGuarantee &operator=(const StackGuarantee &) = delete;

private:
    void *memory_ = nullptr;
    // The thread's earlier signal stack, put back on destruction.
    void *previous_base_ = nullptr;
    std::size_t previous_size_ = 0;
    int previous_flags_ = 0;
    bool installed_ = false;
    std::uintptr_t previous_low_ = 0;
};

// Whether `address` lies in the guard area below the calling thread's stack, where a stack that
// has overflowed faults. Known on threads that hold a StackGuarantee; false on others. Takes no
// lock and allocates nothing, so a signal handler may ask.
bool in_stack_guard(const void *address);

// Standard output and standard error that are not open (a process started without them) are
// opened on the null device, so that nothing the runner prints lands in a file it opens later.
void ensure_standard_streams();

// When the user or the system asks the process to stop (Ctrl+C, a polite kill: SIGINT, SIGTERM),
// runs `on_stop` on a thread of its own and then lets the request end the process as it would
// have without the runner. The signal handler itself only wakes that thread. Called once.
void on_stop_request(void (*on_stop)());

// The host machine as the start-up line describes it.
struct MachineInfo {
    std::string processor;           // brand string, empty when unknown
    int cores = 0;                   // processor cores, 0 when they could not be read
    int fast_cores = 0;              // cores of the fastest kind
    unsigned logical = 0;            // logical processors
    std::uint64_t memory_bytes = 0;  // physical memory, 0 when unknown
};
MachineInfo machine_info();

}  // namespace ps2::os
