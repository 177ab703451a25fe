// Stand-ins around the vector units in vu_test: a recording GIF, a fake live build and recording
// fake interpreters whose behaviour a test can script. All may run on the vector-unit thread; the
// records are guarded, and the scripts are set before that thread starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ps2/vu_ops.hpp"

namespace doubles {

// One gif::transfer: path, quadwords, the packet's bytes and the caller's role.
struct Packet {
    int path;
    std::uint32_t quadwords;
    std::vector<std::uint8_t> bytes;
    int role;
};
std::vector<Packet> packets();
// end_runaway_kick's addresses.
std::vector<std::uint32_t> runaways();

// The fake live build: whether it is active, what it was told, what take() hands over next.
extern bool g_live_active;
std::vector<std::uint64_t> live_unknown();
std::vector<std::uint64_t> live_noted();
extern std::vector<std::pair<std::uint64_t, ps2::vu::ProgramFn>> g_live_loaded;

// One interpreter run: "fast" or "reference", the unit, the pc and whether it ran as a check
// reference (g_reference_dry).
struct Interpreted {
    std::string which;
    int unit;
    std::uint32_t pc;
    bool dry;
    bool operator==(const Interpreted &) const = default;
};
std::vector<Interpreted> interpreted();
void clear_interpreted();
// Records one run of a fake interpreter (vu_fake_interp.cpp) and runs the script.
void interpreter(const char *which, int unit, std::uint32_t pc);
// Run after an interpreter run is recorded (for example to change registers or hand over).
extern std::function<void(const Interpreted &)> g_interpreter_script;

}  // namespace doubles
