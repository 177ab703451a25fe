// The controllers as the SIO2 port holds them after the pad hand-overs: what the game's pad driver
// would read. `mark_ports` puts values there that no hand-over gives, so that a test sees which
// ports a hand-over wrote.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sio2.hpp"

namespace test_pads {

struct Port {
    unsigned buttons = 0;
    unsigned axes[4] = {128, 128, 128, 128};
    unsigned pressure[16] = {};
    bool connected = false;
};

inline Port port(int pad) {
    const ps2::iop::sio2::Pad &p = ps2::iop::sio2::pad(pad);
    Port out;
    out.buttons = p.buttons;
    for (int i = 0; i < 4; ++i) out.axes[i] = p.axes[i];
    for (int i = 0; i < 16; ++i) out.pressure[i] = ps2::iop::sio2::pressure(pad, i);
    out.connected = p.connected != 0;
    return out;
}

inline constexpr unsigned kMarkButtons = 0xA5A5;
inline constexpr unsigned kMarkValue = 0x11;

inline void mark_ports() {
    for (int pad = 0; pad < 2; ++pad) {
        ps2::iop::sio2::set_buttons(pad, kMarkButtons);
        for (int axis = 0; axis < 4; ++axis) ps2::iop::sio2::set_axis(pad, axis, kMarkValue);
        ps2::iop::sio2::set_pressure(pad, 8, kMarkValue);
        ps2::iop::sio2::set_pressure(pad, 9, kMarkValue);
    }
}

// True when nothing was handed over to the port since `mark_ports`.
inline bool still_marked(int pad) {
    const Port p = port(pad);
    for (unsigned a : p.axes)
        if (a != kMarkValue) return false;
    return p.buttons == kMarkButtons && p.pressure[8] == kMarkValue && p.pressure[9] == kMarkValue;
}

// Bytes written as hexadecimal words: "01 42 00".
inline std::vector<std::uint8_t> hex(const std::string &text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

// One packet through the port's registers, as a driver sends it byte by byte: transfer-table entry
// 0 names the port and the lengths, the FIFOs are reset first; the reply as read from FIFO out.
inline std::vector<std::uint8_t> packet(int port, const std::vector<std::uint8_t> &request, unsigned reply_length) {
    using namespace ps2::iop::sio2;
    write(0x1F808200, static_cast<unsigned>(port) | static_cast<unsigned>(request.size()) << 8 | reply_length << 18);
    write(0x1F808268, 0xC);
    for (std::uint8_t b : request) write(0x1F808260, b);
    std::vector<std::uint8_t> reply;
    for (unsigned i = 0; i < reply_length; ++i) reply.push_back(static_cast<std::uint8_t>(read(0x1F808264)));
    return reply;
}

// The view tests read as `sio2.pads[n]`; it starts from a port just reset.
struct Sio2View {
    struct Pads {
        Port operator[](int pad) const { return port(pad); }
    } pads;
    Sio2View() { ps2::iop::sio2::reset(); }
};

}  // namespace test_pads
