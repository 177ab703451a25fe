/*
 * Turns the command line into settings by looking each argument up in two tables, one for plain
 * flags and one for options that take the next argument as their value. Handlers write either to
 * g_options or to the StartUp values that the start-up code passes along. The arguments are walked
 * twice from the index first_option gives: pre_pass collects a few values early and refuses
 * nothing, then parse_options applies everything and stops at the first argument it cannot accept.
 */
#include "shell_options.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "options.hpp"
#include "patches.hpp"
#include "presses.hpp"

namespace ps2::shell {

namespace {

// Numbers are read as the C library reads them in base 10: leading blanks and a sign pass, reading
// stops at the first character that is not a digit, and nothing is refused ("10x" is 10, "x" is 0).
std::uint64_t number(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 10); }

// A minus sign wraps in the 64-bit conversion, so "-1" ends at 4294967295 just as "5000000000"
// does; "12x" gives 12.
std::uint32_t number32(const std::string &text) {
    // A value above 32 bits stays at the largest one, as a 32-bit conversion would saturate it.
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// Options without a value.
struct Flag {
    const char *name;
    void (*apply)(StartUp &values);
};

// Options with a value; false refuses the value.
struct Valued {
    const char *name;
    bool (*apply)(const std::string &value, StartUp &values);
};

// Handlers run in command-line order, so the last of "--pal" and "--ntsc" decides; both also mark
// the video mode as forced. "--fullscreen" turns the window on by itself.
const Flag kFlags[] = {
    {"--ntsc",
     [](StartUp &) {
         g_options.pal = false;
         g_options.video_forced = true;
     }},
    {"--pal",
     [](StartUp &) {
         g_options.pal = true;
         g_options.video_forced = true;
     }},
    {"--trace-syscalls", [](StartUp &) { g_options.trace_syscalls = true; }},
    {"--trace-io", [](StartUp &) { g_options.trace_io = true; }},
    {"--trace-threads", [](StartUp &) { g_options.trace_threads = true; }},
    {"--trace-iop", [](StartUp &) { g_options.trace_iop = true; }},
    {"--trace-iop-hle", [](StartUp &) { g_options.trace_iop_hle = true; }},
    {"--window", [](StartUp &v) { v.window = true; }},
    {"--fullscreen", [](StartUp &v) { v.window = v.fullscreen = true; }},
    {"--widescreen", [](StartUp &) { g_options.widescreen = true; }},
    {"--no-record", [](StartUp &v) { v.no_record = true; }},
    {"--replay-continue", [](StartUp &) { g_options.replay_continue = true; }},
};

// "--arg", "--frame-at", "--press" and "--axis" add an entry on each use, while an option that
// stores a single value keeps the last one given. "--patches" calls load_patches during the parse,
// and its result decides whether the command line is accepted.
const Valued kValued[] = {
    {"--arg",
     [](const std::string &s, StartUp &v) {
         v.guest_args.push_back(s);
         return true;
     }},
    {"--frames",
     [](const std::string &s, StartUp &) {
         g_options.frames = number(s);
         return true;
     }},
    {"--misses",
     [](const std::string &s, StartUp &) {
         g_options.misses = s;
         return true;
     }},
    {"--disc",
     [](const std::string &s, StartUp &) {
         g_options.disc = s;
         return true;
     }},
    {"--memcard",
     [](const std::string &s, StartUp &) {
         g_options.memcard = s;
         return true;
     }},
    {"--frames-dir",
     [](const std::string &s, StartUp &) {
         g_options.frames_dir = s;
         return true;
     }},
    {"--frame-every",
     [](const std::string &s, StartUp &) {
         g_options.frame_every = number32(s);
         return true;
     }},
    {"--frame-at",
     [](const std::string &s, StartUp &) {
         g_options.frame_at.push_back(number(s));
         return true;
     }},
    {"--press",
     [](const std::string &s, StartUp &) {
         Press press;
         if (!parse_press(s, press)) return false;
         g_options.presses.push_back(press);
         return true;
     }},
    {"--axis",
     [](const std::string &s, StartUp &) {
         AxisPress axis;
         if (!parse_axis(s, axis)) return false;
         g_options.axes.push_back(axis);
         return true;
     }},
    {"--save-state",
     [](const std::string &s, StartUp &) {
         // Only the first colon splits the value, so the file name may hold colons itself:
         // "600:C:\s.bin" gives frame 600 and file "C:\s.bin".
         const auto colon = s.find(':');
         if (colon == std::string::npos) return false;
         g_options.save_state_frame = number(s.substr(0, colon));
         g_options.save_state_file = s.substr(colon + 1);
         return true;
     }},
    {"--load-state",
     [](const std::string &s, StartUp &v) {
         v.load_state = s;
         return true;
     }},
    {"--quick-dir",
     [](const std::string &s, StartUp &) {
         g_options.quick_dir = s;
         return true;
     }},
    {"--patches", [](const std::string &s, StartUp &) { return load_patches(s); }},
    {"--record",
     [](const std::string &s, StartUp &) {
         g_options.record_file = s;
         return true;
     }},
    {"--replay",
     [](const std::string &s, StartUp &) {
         g_options.replay_file = s;
         return true;
     }},
    {"--rtc",
     [](const std::string &s, StartUp &) {
         g_options.rtc = number(s);
         return true;
     }},
    {"--game-dir",
     [](const std::string &s, StartUp &v) {
         // The separate mark tells an empty value from an absent option: run_entry refuses the
         // first and searches for a folder on the second.
         v.game_dir_given = true;
         v.game_dir_text = s;
         return true;
     }},
};

}  // namespace

// This must agree with the test for no_elf in run_entry: a leading "-" means no ELF was named and
// options start at 1; otherwise args[1] is the ELF and they start at 2.
std::size_t first_option(const std::vector<std::string> &args) {
    return args.size() > 1 && !args[1].empty() && args[1][0] == '-' ? 1 : 2;
}

PrePass pre_pass(const std::vector<std::string> &args, std::size_t start) {
    PrePass seen;
    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string *value = a == "--disc"        ? &seen.disc
                             : a == "--memcard"   ? &seen.memcard
                             : a == "--game-dir"  ? &seen.game_dir
                             : a == "--quick-dir" ? &seen.quick_dir
                                                  : nullptr;
        // Advancing `i` here keeps the value from being examined as an option, so "--disc
        // --window" names a disc and opens no window, as in parse_options. A value option in the
        // last place is passed over, and the full parse reports it.
        if (value != nullptr && i + 1 < args.size()) {
            *value = args[++i];
        } else if (a == "--window" || a == "--fullscreen") {
            seen.window = true;
        }
    }
    return seen;
}

// Settings applied before a refused argument are not undone, so after false the caller must give
// up the start-up, as run_entry does.
bool parse_options(const std::vector<std::string> &args, std::size_t start, StartUp &values) {
    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool matched = false;
        for (const Flag &flag : kFlags) {
            if (a == flag.name) {
                flag.apply(values);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        for (const Valued &option : kValued) {
            if (a != option.name) continue;
            // A value option in the last place has no value and matches nothing.
            if (i + 1 >= args.size()) return false;
            // The next argument is taken whatever it looks like, so "--arg --pal" passes "--pal"
            // to the guest and leaves the video mode alone.
            if (!option.apply(args[++i], values)) return false;
            matched = true;
            break;
        }
        if (!matched) return false;
    }
    return true;
}

// This text is written apart from the tables, so adding an option there does not make it appear
// here.
const char *usage_text() {
    return "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]\n"
           "              [--disc image.iso] [--memcard card.ps2] [--pal | --ntsc] [--trace-syscalls] [--trace-io] "
           "[--trace-threads]\n"
           "              [--trace-iop] [--trace-iop-hle] [--frames-dir dir] [--frame-every n] [--frame-at n]...\n"
           "              [--press frame:button[+button][:frames]]... [--window] [--fullscreen]\n"
           "              [--save-state frame:file] [--load-state file|newest] [--quick-dir dir] [--widescreen] "
           "[--patches file]\n"
           "              [--record file] [--no-record] [--replay file [--replay-continue]] [--rtc seconds] "
           "[--game-dir dir]\n";
}

void print_usage() { std::fputs(usage_text(), stderr); }

}  // namespace ps2::shell
