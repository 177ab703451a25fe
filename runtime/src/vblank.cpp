/*
 * Does the work due at each vertical blank: it counts the frame, runs the per-frame developer
 * tools, signals the vblank to both processors and arms the next one. vblank() is the action of a
 * clock event and schedules itself again at its end, so the chain keeps going once started. The
 * capture, timing and tracking helpers read their environment settings on first use and keep them
 * in static records. State saves are only requested here, by raising flags that the run loop
 * serves between two dispatches.
 */
#include "vblank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "clock.hpp"
#include "ee_live/ee_live.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "pads.hpp"
#include "patches.hpp"
#include "presses.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "sio2.hpp"
#include "system.hpp"
#include "tuning.hpp"
#include "wide.hpp"

namespace ps2 {

// Raised at the start of vblank(), before any of the per-frame work, so all of that work sees the
// new number.
u64 g_frames = 0;

namespace {

// Field lengths in EE cycles: 5,898,240 for PAL and 4,915,200 for NTSC, the 6 to 5 ratio of 50 and
// 60 fields a second.
constexpr u64 kPalField = 0x5A0000;
constexpr u64 kNtscField = 0x4B0000;
// Both processors' vblank ends 22 scan lines after it starts.
constexpr u64 kVblankLines = 22;

// Memory captures for the ahead-of-time build: whole 16 KiB pages from each base while they hold
// data, at most 256 of them.
constexpr u32 kCapturePage = 0x4000;
// With 16 KiB pages this caps one capture at 4 MiB per base.
constexpr u32 kCaptureMaxPages = 256;
// The start of the last 16 KiB page below 32 MiB (0x2000000 - 0x4000).
constexpr u64 kCaptureMaxBase = 0x1FFC000;

// An empty `dir` means capturing is off; it is filled only after both lists have passed every
// check. `frames` must stay sorted, as capture_memory searches it by bisection.
struct Capture {
    bool read = false;
    std::string dir;
    std::vector<u64> frames;
    std::vector<u32> bases;
};
Capture g_capture;

// `count` keeps its 500 when PS2_TIME names only a starting frame.
struct Timing {
    bool read = false;
    bool on = false;
    u64 from = 0;
    u64 count = 500;
    std::chrono::steady_clock::time_point started{};
};
Timing g_timing;

// `last` holds one entry per tracked word, the value seen at the previous vblank.
struct Tracking {
    bool read = false;
    u32 start = 0;
    u32 len = 0;
    bool small_only = false;
    std::vector<u32> last;
};
Tracking g_tracking;

// A comma-separated list of numbers; false when an item is empty or has anything after its number.
// Items of a list that allows it are hexadecimal when they start with "0x" and have more after it.
bool parse_list(const std::string &text, bool hex_allowed, std::vector<u64> &out) {
    out.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        int base = 10;
        std::size_t skip = 0;
        // from_chars accepts no "0x" prefix, so it is stepped over by hand. A bare "0x" fails the
        // size test, is read as decimal and is refused because the "x" is left over.
        if (hex_allowed && item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) {
            base = 16;
            skip = 2;
        }
        u64 value = 0;
        const char *first = item.data() + skip;
        const char *last = item.data() + item.size();
        const auto [end, ec] = std::from_chars(first, last, value, base);
        // A trailing comma, as in "5,", yields an empty last item and refuses the whole list. So
        // do a leading space, a sign and a number too large for 64 bits, none of which from_chars
        // accepts here.
        if (item.empty() || ec != std::errc() || end != last) {
            out.clear();
            return false;
        }
        out.push_back(value);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

template <class T>
void sort_unique(std::vector<T> &v) {
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

void read_capture_settings() {
    // Set before anything can fail, so a bad setting is reported once and not at every frame.
    g_capture.read = true;
    const std::string dir = os::env("PS2_CAPTURE_AOT_DIR");
    const std::string frames_text = os::env("PS2_CAPTURE_AOT_FRAMES");
    const std::string bases_text = os::env("PS2_CAPTURE_AOT_BASES");
    if (dir.empty() || frames_text.empty() || bases_text.empty()) return;
    std::vector<u64> frames, bases;
    // A bad frame list does not return yet: the bases are still checked, so one run reports the
    // errors of both lists. The empty list then ends the function further down.
    if (!parse_list(frames_text, false, frames))
        std::fprintf(stderr, "[aot-capture] invalid PS2_CAPTURE_AOT_FRAMES list\n");
    if (!parse_list(bases_text, true, bases)) {
        std::fprintf(stderr, "[aot-capture] invalid PS2_CAPTURE_AOT_BASES list\n");
        frames.clear();
    }
    for (u64 base : bases) {
        // One bad base turns the whole capture off. 0x6000, for example, leaves 0x2000 past a page
        // start and is refused. The upper limit also guarantees that the later narrowing to 32
        // bits loses nothing.
        if (base == 0 || base % kCapturePage != 0 || base > kCaptureMaxBase) {
            std::fprintf(stderr, "[aot-capture] invalid EE RAM base: %llX\n", static_cast<unsigned long long>(base));
            frames.clear();
            // This empties the vector being looped over, so the break must follow at once.
            bases.clear();
            break;
        }
    }
    sort_unique(frames);
    sort_unique(bases);
    if (frames.empty() || bases.empty()) return;
    g_capture.dir = dir;
    g_capture.frames = frames;
    for (u64 base : bases) g_capture.bases.push_back(static_cast<u32>(base));
}

bool page_has_data(u32 address) {
    // The caller must have checked that a whole page from `address` lies inside RAM.
    const u8 *p = g_ram + address;
    return std::any_of(p, p + kCapturePage, [](u8 b) { return b != 0; });
}

void capture_memory(u64 frame) {
    if (!g_capture.read) read_capture_settings();
    if (g_capture.dir.empty() || !std::binary_search(g_capture.frames.begin(), g_capture.frames.end(), frame)) return;
    std::error_code ec;
    std::filesystem::create_directories(os::path(g_capture.dir), ec);
    if (ec) {
        std::fprintf(stderr, "[aot-capture] cannot create directory: %s\n", ec.message().c_str());
        return;
    }
    for (u32 base : g_capture.bases) {
        u32 length = 0;
        // The size tests come before page_has_data so that it never reads past the end of RAM. The
        // first all-zero page ends the capture: with data in two pages, zeros in the third and
        // data in the fourth, 0x8000 bytes are written.
        while (length < kCaptureMaxPages * kCapturePage && base + length + kCapturePage <= kRamSize &&
               page_has_data(base + length)) {
            length += kCapturePage;
        }
        if (length == 0) continue;
        char name[64];
        std::snprintf(name, sizeof name, "frame_%010llu_%08X.bin", static_cast<unsigned long long>(frame), base);
        const std::string path = os::utf8(os::path(g_capture.dir) / name);
        std::FILE *f = os::open(path, "wb");
        if (f == nullptr) {
            std::fprintf(stderr, "[aot-capture] cannot write %s\n", path.c_str());
            continue;
        }
        const std::size_t written = std::fwrite(g_ram + base, 1, length, f);
        std::fclose(f);
        // Prints the wanted and the written size, so a short write shows in the log.
        std::fprintf(stderr, "[aot-capture] frame %llu base %08X bytes %u written %zu\n",
                     static_cast<unsigned long long>(frame), base, length, written);
    }
}

// PS2_TIME="from[,count]": the mean frame time over `count` frames from frame `from` on, measured
// with the GPU drained at both ends.
void time_frames(u64 frame) {
    if (!g_timing.read) {
        g_timing.read = true;
        if (!os::has_env("PS2_TIME")) return;
        const std::string text = os::env("PS2_TIME");
        char *end = nullptr;
        g_timing.from = std::strtoull(text.c_str(), &end, 10);
        // strtoull leaves `end` at the start when it finds no digits; `on` then stays false and
        // later frames return early.
        if (end == text.c_str()) {
            fmt::print(stderr, "[time] PS2_TIME={} does not start with a frame number; frames are not timed.\n", text);
            return;
        }
        const std::size_t comma = text.find(',');
        if (comma != std::string::npos) g_timing.count = std::strtoull(text.c_str() + comma + 1, nullptr, 10);
        // A count of 0 switches timing off, which also keeps it from becoming the divisor of the
        // mean.
        g_timing.on = g_timing.count != 0;
    }
    if (!g_timing.on) return;
    if (frame == g_timing.from) {
        // Work queued by earlier frames must be finished before the clock starts, or it would be
        // charged to the measured span. With "600,100" the clock starts at frame 600 and stops at
        // 700, and the time is divided by 100.
        gs::flush_and_wait();
        g_timing.started = std::chrono::steady_clock::now();
    } else if (frame == g_timing.from + g_timing.count) {
        gs::flush_and_wait();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_timing.started).count();
        std::fprintf(
            stderr, "[time] frames %llu-%llu: %.2f ms per frame\n", static_cast<unsigned long long>(g_timing.from),
            static_cast<unsigned long long>(g_timing.from + g_timing.count), ms / static_cast<double>(g_timing.count));
    }
}

// The word as generated code would read it. A word that starts inside RAM or the scratchpad but
// runs past its end goes through the slow path, which reads only the bytes inside.
u32 tracked_word(u32 a) {
    // The limit is written as size - 4 because a + 4 would wrap to a small number for addresses
    // near the top of the 32-bit range and pass the test.
    if (a <= kRamSize - 4) return load<u32>(g_ram + a);
    if (a >= kScratchpadBase && a - kScratchpadBase <= kScratchpadSize - 4)
        return load<u32>(g_spr + (a - kScratchpadBase));
    return slow_ld32(a);
}

// PS2_TRACK="start,len": prints every change of the words in that range, once per frame.
void track_words(u64 frame) {
    if (!g_tracking.read) {
        g_tracking.read = true;
        const std::string text = os::env("PS2_TRACK");
        unsigned start = 0, len = 0;
        if (!text.empty() && std::sscanf(text.c_str(), "%x,%x", &start, &len) == 2) {
            if (len > kLongestPeek) {
                std::fprintf(stderr, "[track] PS2_TRACK asks for 0x%X bytes; only the first 0x%X are followed\n",
                             len, kLongestPeek);
                len = kLongestPeek;
            }
            g_tracking.start = start;
            // Rounded down to whole words: a length of 0xA follows 8 bytes, two words.
            g_tracking.len = len & ~3u;
        }
        g_tracking.small_only = os::has_env("PS2_TRACK_SMALL");
        // The old values start as 0, so the first pass prints the words that are not zero, as if
        // they had just changed.
        g_tracking.last.assign(g_tracking.len / 4, 0);
    }
    if (g_tracking.len < 4) return;
    for (u32 i = 0; i < g_tracking.len / 4; ++i) {
        const u32 address = g_tracking.start + 4 * i;
        const u32 value = tracked_word(address);
        u32 &old = g_tracking.last[i];
        if (value == old) continue;
        // With PS2_TRACK_SMALL both the old and the new value must be below 256. A step from 255
        // to 256 is not printed, yet it is remembered, so the step back from 256 to 3 is not
        // printed either.
        if (!g_tracking.small_only || (old < 256 && value < 256)) {
            std::fprintf(stderr, "[track] frame %llu %08X %08X\n", static_cast<unsigned long long>(frame), address,
                         value);
        }
        old = value;
    }
}

void dump_picture(u64 frame) {
    if (g_options.frames_dir.empty() || !frame_capture_requested(frame)) return;
    std::vector<u32> pixels;
    u32 width = 0, height = 0;
    // The writer indexes width * height pixels without a check of its own, so a shorter buffer is
    // turned away here. The product is taken in 64 bits so that it cannot wrap.
    if (!gs::display(pixels, width, height) || pixels.size() < static_cast<u64>(width) * height) return;
    write_frame_picture(g_options.frames_dir, frame, pixels.data(), width, height);
}

}  // namespace

u64 frame_count() { return g_frames; }
u64 frames_run() { return g_frames; }

u64 field_cycles() { return g_options.pal ? kPalField : kNtscField; }

void write_frame_picture(const std::string &folder, u64 number, const u32 *pixels, u32 width, u32 height) {
    // An exact fit for the longest case: 7 characters, 20 digits, 4 for the extension and the
    // closing zero make 32.
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%05llu.ppm", static_cast<unsigned long long>(number));
    std::FILE *f = os::open(folder + name, "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%u %u\n255\n", width, height);
    std::vector<u8> row(static_cast<std::size_t>(width) * 3);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // Red is in the lowest byte, then green, then blue; the top byte is dropped.
            // 0x80332211 is written as 11 22 33.
            const u32 p = pixels[static_cast<std::size_t>(y) * width + x];
            row[3 * x] = static_cast<u8>(p);
            row[3 * x + 1] = static_cast<u8>(p >> 8);
            row[3 * x + 2] = static_cast<u8>(p >> 16);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

bool frame_capture_requested(u64 frame) {
    // The test for 0, meaning no regular interval, must come first, as it guards the remainder
    // from a division by zero.
    if (g_options.frame_every != 0 && frame % g_options.frame_every == 0) return true;
    // Relies on `frame_at` being in ascending order; in an unsorted list some frames would be
    // missed.
    return std::binary_search(g_options.frame_at.begin(), g_options.frame_at.end(), frame);
}

void vblank() {
    g_frames += 1;
    const u64 frame = g_frames;
    update_wide();
    capture_memory(frame);
    cost::report_load(frame);
    time_frames(frame);
    play_presses(frame);
    hand_over_pads();
    quick::frame_check();
    apply_patches(false);
    // Comes after apply_patches, so whatever that call changes in the tracked range is reported
    // under this frame and not the next.
    track_words(frame);
    ee::live::frame_tick();
    if (g_options.on_frame) g_options.on_frame();
    iop::sio2::flush_cards();
    if (g_options.trace_iop && frame % 25 == 0) {
        std::fprintf(stderr, "[frame] %llu prims %llu\n", static_cast<unsigned long long>(frame),
                     static_cast<unsigned long long>(gs::primitives_drawn()));
    }
    dump_picture(frame);
    hw::vblank_start();
    iop::vblank(true);
    // The IOP's vblank end is a separate event 22 lines on; only the start is signalled directly.
    schedule(kEventIopVblankEnd, now() + kVblankLines * hblank_cycles(), [] { iop::vblank(false); });
    kernel::on_vblank_start();
    // halt() only sets a flag, so the rest of this function still runs and the run loop stops
    // afterwards. The >= also ends a run whose count is already past the limit.
    if (g_options.frames != 0 && frame >= g_options.frames) halt("frame limit reached");
    if (g_options.save_state_frame != 0 && g_options.save_state_frame == frame) {
        // Both flags are needed: the run loop looks at g_file_state_request only when
        // g_state_request is set. The save cannot happen here, since guest code may be in the
        // middle of a dispatch; preempt() sees the flag and has it unwind first.
        g_file_state_request = true;
        g_state_request = true;
    }
    if (quick::vblank_tick()) g_state_request = true;
    // One field after this moment, not after the moment it was due: the overshoot of the slice that
    // crossed the deadline carries into the next field.
    schedule(kEventVblank, now() + field_cycles(), [] { vblank(); });
}

}  // namespace ps2
