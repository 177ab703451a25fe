// Live translation of main-processor code: the translator's one state record, what the runner's
// entry starts, the log lines of the translator and its markers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ps2/cpu.hpp"
#include "recomp/code_windows.hpp"
#include "recomp/discovery.hpp"
#include "recomp/live.hpp"

namespace ps2::ee::live {

// The watch's record of one code window (same index as State::windows).
struct Watch {
    u64 hash = 0;
    u32 size = 0;
    s32 unchanged = 0;
    bool settled = false;
    s32 tries = 0;
};

// A background translation job; the background watch defines it.
struct BgJob;

struct State {
    struct Started {
        u32 window = 0;
        u32 size = 0;
        std::vector<u64> page_hashes;
    };

    std::vector<u8> elf;
    std::filesystem::path live_dir;
    std::filesystem::path game_dir;
    std::filesystem::path compiler_path;
    // Only what lies inside RAM: windows whose page fits, segments cut at its end.
    std::vector<u32> windows;
    recomp::SegmentList segments;
    recomp::SegmentList file_segments;
    u64 stamp = 0;
    std::vector<std::string> normal_flags;
    std::vector<std::string> quick_flags;
    bool quick_on = false;
    std::set<std::string> quick_images;
    std::atomic<int> pending{0};
    std::size_t jobs_background = 4;
    std::size_t jobs_foreground = 4;
    bool keep = false;
    bool active = false;
    bool headers_written = false;
    s32 failures = 0;
    std::set<u32> given_up;
    std::map<std::string, std::string> saved_overlays;
    bool overlay_limit_said = false;
    std::size_t overlays_limit = 0;  // images in the overlays folder in all; 0 until read
    std::set<std::string> translated_images;
    std::set<u32> loaded_runs;
    std::unique_ptr<recomp::StaticProgram> program;
    std::vector<u32> entries;
    bool analysed = false;
    u64 libraries = 0;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    bool background = true;
    bool verbose = false;
    std::vector<Watch> watches;
    u32 tick = 0;
    std::vector<std::shared_ptr<BgJob>> in_flight;
    std::set<std::string> started_images;
    std::vector<Started> started;
    s32 background_failures = 0;
    u64 looks = 0, look_us_total = 0, look_us_max = 0;

    std::mutex queue_lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<BgJob>> queue;
    std::vector<std::shared_ptr<BgJob>> finished;
    std::atomic<u64> finished_count{0};
    bool worker_started = false;
    std::atomic<bool> worker_busy{false};
    std::atomic<bool> stop_worker{false};
    std::atomic<bool> worker_ended{false};  // set by the worker as the last thing it does
    std::mutex setup_lock;
    std::mutex generator_lock;
    std::thread prepare;
    bool prepare_started = false;
};

// Null until start made the record; never freed.
extern State *g;

// Starts live translation of the code the build lacks into `folder`, for the program in the ELF
// file or in these bytes (a disc's boot program) of the game in `game_dir`. Runs once per process;
// never fatal.
void start(const std::string &elf_path, const std::string &folder, const std::string &game_dir);
void start(const std::vector<std::uint8_t> &program, const std::string &folder, const std::string &game_dir);
bool active();

// One log line of the translator: "[ee-live +<seconds>s f<frame>] " and the message, written with
// one call.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Says that a library of the whole image exists (quick: made with the quick flags), and lists the
// marker in the folder's manifest.
void write_marker(const std::string &image, bool quick);

// ---- pieces of start, also used by the tests ----

// The library stamp over the header texts, the flags that do not begin with "-O", the ELF and
// the register file's size.
u64 library_stamp(std::span<const std::string_view> headers, const std::vector<std::string> &flags,
                  std::span<const u8> elf);
// The embedded header texts in stamp order, with their file names.
std::vector<std::pair<const char *, const char *>> live_headers();
// Compiler processes per build from the hardware thread count (0: unknown) and PS2_EE_LIVE_JOBS.
void job_counts(unsigned threads, const std::string &setting, std::size_t &background, std::size_t &foreground);
// The optimisation flag a setting asks for: one of "-O0" ... "-Os" (or "off" when allowed); any
// other non-empty value is refused with a line and the default is used.
std::string optimisation_setting(const char *variable, const std::string &value, const char *fallback, bool allow_off);
// The first 8 characters of every file of this stamp.
std::string stamp8();
// True for a marker name: "<8>-whole-<image>.mark".
bool marker_name(const std::string &name);
// True for a library name: 8 hexadecimal digits, "-", anything, the library extension.
bool library_name(const std::string &name);
// Called, when set, for each library start loads from the live folder, in loading order.
extern void (*g_on_kept_library)(const std::string &name, int rank);
// Frees the record, so that a test may start again (no thread of the translator may run).
void forget_for_tests();

}  // namespace ps2::ee::live
