/*
 * Holds the key map, picture look and resolution choice in force as globals, which loading fills
 * and the step functions change. The path has to be set first, then the look variable read, so
 * that a forced look beats the file's; the scale is chosen after loading because it comes from the
 * loaded map. Changes go to the globals first and then through one rewrite function, so a failed
 * write still leaves them in force. The globals have no lock, so calls must stay on one thread.
 */
#include "keys_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "options.hpp"
#include "os/os.hpp"
#include "pad_ports.hpp"
#include "window.hpp"

namespace ps2 {

namespace {

namespace fs = std::filesystem;

keymap::Config g_keys = keymap::defaults();
std::string g_keys_path;
// Write time of the file as last loaded or rewritten; empty when it could not be read, which makes
// the next check load again.
std::optional<fs::file_time_type> g_keys_time;
bool g_keys_read_once = false;
int g_look = 0;
// Set once PS2_LOOK names a look. From then on loading ignores the file's look, and stepping the
// look no longer writes it.
bool g_look_forced = false;
ScaleChoice g_scale;
bool g_fail_reads = false;

std::optional<fs::file_time_type> write_time(const std::string &path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(os::path(path), ec);
    if (ec) return std::nullopt;
    return t;
}

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole(const std::string &path) {
    if (g_fail_reads) return std::nullopt;
    std::FILE *f = os::open(path, "rb");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end and on an error, so only ferror tells a complete text from a
    // cut one.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

// True only when the file is known not to exist. Another failure, such as denied access, gives a
// different type, so callers do not take an unreadable file for an absent one.
bool missing(const std::string &path) {
    std::error_code ec;
    const fs::file_status s = fs::status(os::path(path), ec);
    return s.type() == fs::file_type::not_found;
}

// Creates the default file where none exists; a file that appears meanwhile is not touched.
bool write_default_file(const std::string &path) {
    std::FILE *f = os::open(path, "wx");
    if (f == nullptr) return false;
    const std::string text = keymap::default_file_text();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // buffered bytes that could not be written.
    return std::fclose(f) == 0 && ok;
}

const char *device_text(int device) {
    switch (device) {
        case 1: return "the controller only";
        case 2: return "the keyboard only (the first controller is player 2)";
        default: return "the keyboard and the first controller";
    }
}

const char *stick_text(int stick) {
    switch (stick) {
        case 1: return "left";
        case 2: return "right";
        default: return "off";
    }
}

}  // namespace

void set_keys_path(const std::string &path) { g_keys_path = path; }
const std::string &keys_path() { return g_keys_path; }
const keymap::Config &keys() { return g_keys; }
int current_look() { return g_look; }
bool look_forced() { return g_look_forced; }
const ScaleChoice &scale_choice() { return g_scale; }
void fail_keys_reads_for_test(bool fail) { g_fail_reads = fail; }

// The match is exact: "sharp_edges" and "5" both give 5, while "Sharp_Edges" and "05" give -1.
int look_from_text(const std::string &text) {
    for (int look = 0; look < keymap::kLookCount; ++look) {
        if (text == keymap::look_word(look) || text == std::to_string(look)) return look;
    }
    return -1;
}

void read_look_env() {
    const std::string text = os::env("PS2_LOOK");
    if (text.empty()) return;
    const int look = look_from_text(text);
    if (look < 0) {
        std::fprintf(stderr,
                     "[video] PS2_LOOK=%s is not crisp, crisp_edges, soft, soft_edges, sharp, sharp_edges or 0 to 5, "
                     "ignored\n",
                     text.c_str());
        return;
    }
    g_look = look;
    g_look_forced = true;
}

void load_keys() {
    const std::string &path = g_keys_path;
    std::optional<std::string> text = read_whole(path);
    if (!text) {
        if (missing(path)) {
            if (write_default_file(path))
                std::fprintf(stderr, "[keys] wrote %s with the default keys\n", path.c_str());
            else
                std::fprintf(stderr, "[keys] cannot write %s: the default keys are used and cannot be changed\n",
                             path.c_str());
        } else {
            std::fprintf(stderr,
                         "[keys] cannot read %s: the default keys are used for this run and the file is left as it "
                         "is\n",
                         path.c_str());
        }
    }

    // Starts from the defaults, not from the map in force, so a line deleted from the file goes
    // back to its default on a reload.
    keymap::Config config = keymap::defaults();
    std::vector<std::string> problems;
    if (text) {
        keymap::parse(*text, config, problems);
        for (const std::string &p : problems) std::fprintf(stderr, "[keys] %s, %s\n", path.c_str(), p.c_str());
    }

    // Must be worked out before g_keys is replaced below. The first load never counts as a change.
    const bool device_changed = g_keys_read_once && config.p1_device != g_keys.p1_device;
    if (!g_keys_read_once || device_changed)
        std::fprintf(stderr, "[keys] player 1 is %s\n", device_text(config.p1_device));
    g_keys_read_once = true;

    // A file without a look gives -1 and keeps the current one. The look in force is then copied
    // back, so the map never holds -1 after a load.
    if (config.look >= 0 && !g_look_forced) g_look = config.look;
    config.look = g_look;
    g_keys = config;
    // The controllers go into the ports that player 1's device leaves them.
    if (device_changed && pads::pads_opened()) pads::reopen_pads();
    set_video_options(u32(g_look));

    g_keys_time = write_time(path);
    std::fprintf(stderr, "[keys] %s: %s%zu problem%s; mouse stick %s\n", path.c_str(), text ? "read, " : "defaults, ",
                 problems.size(), problems.size() == 1 ? "" : "s", stick_text(g_keys.mouse_stick));
    apply_mouse_capture();
}

void reload_keys_if_changed() {
    if (g_keys_path.empty()) return;
    const std::optional<fs::file_time_type> t = write_time(g_keys_path);
    // A missing time on either side also loads, so a file deleted during the run is made anew with
    // the defaults.
    if (!t || !g_keys_time || *t != *g_keys_time) load_keys();
}

// An absent file is edited as if it held the default text; one that exists but cannot be read is
// not replaced.
void rewrite_keys_file(const std::function<std::string(const std::string &)> &edit, const char *what) {
    if (g_keys_path.empty()) return;
    std::optional<std::string> text = read_whole(g_keys_path);
    const bool can_write = text.has_value() || missing(g_keys_path);
    std::string error;
    if (can_write) {
        const std::string out = edit(text ? *text : keymap::default_file_text());
        if (os::replace_file(g_keys_path, out.data(), out.size(), &error)) {
            // Noted here so that the program's own write is not taken for an outside change and
            // loaded again.
            g_keys_time = write_time(g_keys_path);
            return;
        }
    }
    std::fprintf(stderr, "[keys] cannot write %s: the %s is kept until the game closes\n", g_keys_path.c_str(), what);
}

// The edits are chained, each on the text the previous one returned, so the file is replaced once
// for the whole list. Actions index the map unchecked and must be 0..27.
void write_key_lines(const std::vector<int> &actions) {
    const keymap::Config config = g_keys;
    rewrite_keys_file(
        [&](const std::string &text) {
            std::string out = text;
            for (const int a : actions) out = keymap::with_inputs(out, a, config.inputs[std::size_t(a)]);
            return out;
        },
        "new keys");
}

void cycle_look(int direction) {
    // The second modulo handles negative remainders: from look 0 a step of -1 gives (-1 + 6) % 6 =
    // 5, and from 5 a step of 1 gives 0.
    const int look = ((g_look + direction) % keymap::kLookCount + keymap::kLookCount) % keymap::kLookCount;
    g_look = look;
    g_keys.look = look;
    set_video_options(u32(look));
    show_notice(std::string("Picture look (F2): ") + keymap::look_name(look), 4000);
    std::fprintf(stderr, "[video] picture look %d: %s\n", look, keymap::look_name(look));
    if (!g_look_forced)
        rewrite_keys_file([look](const std::string &text) { return keymap::with_look(text, look); }, "look");
}

ScaleChoice choose_scale() {
    ScaleChoice c;
    // Has to be read before the variable is set below. A second call after that would find it set
    // and report the scale as locked.
    c.locked = !os::env("PS2_SCALE").empty();
    const int wanted = g_keys.scale;
    if (!c.locked && wanted >= 1 && wanted <= 4) {
        os::set_env("PS2_SCALE", std::to_string(wanted));
        std::fprintf(stderr, "[video] resolution %dx from %s (scale = %d)\n", wanted, g_keys_path.c_str(), wanted);
    }
    // An unset variable reads as 0 and becomes 1; "9" becomes 4.
    c.now = std::clamp(std::atoi(os::env("PS2_SCALE").c_str()), 1, 4);
    c.next = (c.locked || wanted < 1) ? c.now : wanted;
    g_scale = c;
    return c;
}

// Edits through this reference are in force at once but reach the file only through
// write_key_lines.
keymap::Config &keys_for_edit() { return g_keys; }

void step_next_scale(int direction) {
    if (g_scale.locked) {
        show_notice("The resolution is set by PS2_SCALE; remove it to choose here", 5000);
        return;
    }
    // Wraps within 1..4: from 4 a step of 1 gives 8 % 4 + 1 = 1, and from 1 a step of -1 gives 3 %
    // 4 + 1 = 4. Only the next start's scale moves; this run's stays.
    const int next = ((g_scale.next + direction + 3) % 4 + 4) % 4 + 1;
    g_scale.next = next;
    g_keys.scale = next;
    rewrite_keys_file([next](const std::string &text) { return keymap::with_scale(text, next); }, "resolution");
    std::string notice = "Resolution " + std::to_string(next) + "x";
    if (next != g_scale.now) notice += ": used when the game starts the next time";
    show_notice(notice, 5000);
    std::fprintf(stderr, "[menu] resolution %dx for the next start (this run: %dx)\n", next, g_scale.now);
}

}  // namespace ps2
