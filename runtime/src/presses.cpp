#include "presses.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "pads.hpp"

namespace ps2 {

namespace {

struct Name {
    std::string_view text;
    int bit;
};

// The controller's button order, as its pad driver reports the buttons.
constexpr Name kButtons[] = {
    {"select", 0}, {"l3", 1}, {"r3", 2},  {"start", 3}, {"up", 4},        {"right", 5},   {"down", 6},   {"left", 7},
    {"l2", 8},     {"r2", 9}, {"l1", 10}, {"r1", 11},   {"triangle", 12}, {"circle", 13}, {"cross", 14}, {"square", 15},
};
constexpr Name kStick[] = {{"lup", 0}, {"ldown", 1}, {"lleft", 2}, {"lright", 3}};
constexpr Name kAxes[] = {{"rx", 0}, {"ry", 1}, {"lx", 2}, {"ly", 3}};

constexpr u8 kStickUp = 1, kStickDown = 2, kStickLeft = 4, kStickRight = 8;
constexpr int kLeftX = 2, kLeftY = 3;

int find(const auto &table, std::string_view name) {
    for (const Name &n : table)
        if (n.text == name) return n.bit;
    return -1;
}

// The frame at the start of the text: its leading decimal digits, 0 when there are none. False
// only when the number does not fit.
bool leading_frame(std::string_view text, u64 &frame) {
    frame = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), frame);
    return r.ec != std::errc::result_out_of_range;
}

// A whole field of decimal digits that fits in 32 bits.
bool whole_u32(std::string_view text, u32 &out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A whole field in decimal, "0x" hexadecimal or leading-0 octal notation, as strtoul reads it.
bool whole_number(std::string_view text, unsigned long &out) {
    if (text.empty()) return false;
    const std::string s(text);
    char *end = nullptr;
    out = std::strtoul(s.c_str(), &end, 0);
    return end == s.c_str() + s.size();
}

// Left-stick position on one axis from two opposite direction bits: fully low, fully high or centred.
u8 stick_axis(u8 bits, u8 low, u8 high) {
    if (bits & low) return 0;
    if (bits & high) return 255;
    return 128;
}

// Whether the second controller has been plugged in for a press that names it.
bool g_second_plugged = false;

// Active at the vblank of frame n: frame <= n < frame + duration.
bool active(u64 frame, u32 duration, u64 n) { return n >= frame && n - frame < duration; }

}  // namespace

bool parse_press(const std::string &text, Press &out) {
    const std::string_view t(text);
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) return false;
    Press p;
    if (!leading_frame(t, p.frame)) return false;
    std::string_view names = t.substr(colon + 1);
    if (const size_t second = names.find(':'); second != std::string_view::npos) {
        if (!whole_u32(names.substr(second + 1), p.duration)) return false;
        names = names.substr(0, second);
    }
    while (true) {
        const size_t plus = names.find('+');
        std::string_view name = names.substr(0, plus);
        // One name with the "p2" prefix moves the whole press to the second controller.
        if (name.size() > 2 && name.substr(0, 2) == "p2") {
            name.remove_prefix(2);
            p.pad = 1;
        }
        if (const int b = find(kButtons, name); b >= 0)
            p.buttons |= static_cast<u16>(1u << b);
        else if (const int s = find(kStick, name); s >= 0)
            p.stick |= static_cast<u8>(1u << s);
        else
            return false;  // also an empty name: an empty list, or '+' at an end or doubled
        if (plus == std::string_view::npos) break;
        names.remove_prefix(plus + 1);
    }
    out = p;
    return true;
}

bool parse_axis(const std::string &text, AxisPress &out) {
    const std::string_view t(text);
    const size_t first = t.find(':');
    const size_t second = first == std::string_view::npos ? first : t.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    AxisPress a;
    if (!leading_frame(t, a.frame)) return false;
    a.axis = find(kAxes, t.substr(first + 1, second - first - 1));
    if (a.axis < 0) return false;
    std::string_view value = t.substr(second + 1);
    bool gave_duration = false;
    if (const size_t third = value.find(':'); third != std::string_view::npos) {
        if (!whole_u32(value.substr(third + 1), a.duration)) return false;
        value = value.substr(0, third);
        gave_duration = true;
    }
    unsigned long v = 0;
    if (!whole_number(value, v)) return false;
    a.value = static_cast<u8>(v);
    if (a.frame == 0 && gave_duration && a.duration == 0) return false;
    out = a;
    return true;
}

void play_presses(u64 n) {
    const auto &presses = g_options.presses;
    if (!presses.empty()) {
        // Played once more after the last one ends, with nothing active, so that its buttons are
        // released; after that the pads are the player's again.
        u64 end = 0;
        bool second = false;
        for (const Press &p : presses) {
            end = std::max(end, p.frame + std::min<u64>(p.duration, ~0ull - p.frame));
            second = second || p.pad == 1;
        }
        if (n <= end) {
            u16 buttons[2] = {0, 0};
            u8 stick[2] = {0, 0};
            for (const Press &p : presses) {
                if (!active(p.frame, p.duration, n)) continue;
                const int pad = p.pad == 1 ? 1 : 0;
                buttons[pad] |= p.buttons;
                stick[pad] |= p.stick;
            }
            if (second && !g_second_plugged) {
                g_second_plugged = true;
                set_pad_connected(1, true);
            }
            for (int pad = 0; pad < (second ? 2 : 1); ++pad) {
                set_pad_buttons(buttons[pad], pad);
                set_pad_axis(kLeftX, stick_axis(stick[pad], kStickLeft, kStickRight), pad);
                set_pad_axis(kLeftY, stick_axis(stick[pad], kStickUp, kStickDown), pad);
            }
        }
    }
    const auto &axes = g_options.axes;
    if (!axes.empty()) {
        // Once sticks are scripted they follow the script for the whole run, centred between entries.
        u8 value[4] = {128, 128, 128, 128};
        for (const AxisPress &a : axes)
            if (a.axis >= 0 && a.axis < 4 && active(a.frame, a.duration, n)) value[a.axis] = a.value;
        for (int axis = 0; axis < 4; ++axis) set_pad_axis(axis, value[axis], 0);
    }
}

}  // namespace ps2
