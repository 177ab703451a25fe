/*
 * Defines the globals and functions that the memory paths and the dispatcher link against, with no
 * device behind them. An access appends one formatted line to g_calls, and reads then return a
 * value computed from the address, so a test can check both the order of calls and where a result
 * came from. Halting is reduced to a flag and a reason, which last until the process ends.
 */
#include "core_doubles.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "ee_live/ee_live.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "ipu.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vu_thread.hpp"

namespace doubles {

std::vector<std::string> g_calls;
std::uint64_t g_frame = 0;
std::function<bool(std::uint32_t)> g_translate;

// Differs for each address, so a read of the wrong one is noticed: 0x10003000 gives 0x4A5A3000.
std::uint32_t hw_word(std::uint32_t address) { return address ^ 0x5A5A0000u; }
std::uint32_t ipu_word(std::uint32_t address) { return 0x1B000000u | (address & 0xFFFFu); }

namespace {
bool g_halted = false;
std::string g_reason;
}  // namespace

}  // namespace doubles

using doubles::g_calls;

namespace ps2 {

Cpu g_cpu;
Options g_options;

void halt(const std::string &reason) {
    // Only the first halt prints; later ones replace the reason silently. Nothing here clears the
    // flag, so a test that expects halted() to be false needs a process in which halt has not run.
    if (!doubles::g_halted) std::fprintf(stderr, "[ee] halted: %s\n", reason.c_str());
    doubles::g_halted = true;
    doubles::g_reason = reason;
}
bool halted() { return doubles::g_halted; }
std::string halt_reason() { return doubles::g_reason; }

u64 frame_count() { return doubles::g_frame; }
void drain_vu_thread() { g_calls.push_back("drain"); }

alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];

namespace vu {
void code_changed(int unit) { g_calls.push_back(fmt::format("vu.code_changed {}", unit)); }
}  // namespace vu

namespace hw {
u64 g_slow_seq = 0;
u32 read_intc_stat() {
    g_calls.push_back("hw.read_intc_stat");
    return doubles::kIntcStatValue;
}
u32 read32(u32 a) {
    g_calls.push_back(fmt::format("hw.read32 {:08X}", a));
    return doubles::hw_word(a);
}
u64 read64(u32 a) {
    g_calls.push_back(fmt::format("hw.read64 {:08X}", a));
    // The word at a + 4 is the upper half, in little-endian order: 0x10003000 gives
    // 0x4A5A30044A5A3000. It is logged as one access, not as two word reads.
    return static_cast<u64>(doubles::hw_word(a + 4)) << 32 | doubles::hw_word(a);
}
void read128(u32 a, Reg128 &out) {
    g_calls.push_back(fmt::format("hw.read128 {:08X}", a));
    for (u32 i = 0; i < 4; ++i) out.w[i] = doubles::hw_word(a + 4 * i);
}
void write32(u32 a, u32 v) { g_calls.push_back(fmt::format("hw.write32 {:08X} {:08X}", a, v)); }
void write64(u32 a, u64 v) { g_calls.push_back(fmt::format("hw.write64 {:08X} {:016X}", a, v)); }
void write128(u32 a, const Reg128 &v) {
    // The high half is printed first, so the log shows the value as a single 128-bit number.
    g_calls.push_back(fmt::format("hw.write128 {:08X} {:016X}{:016X}", a, v.d[1], v.d[0]));
}
}  // namespace hw

namespace ipu {
u32 read32(u32 a) {
    g_calls.push_back(fmt::format("ipu.read32 {:08X}", a));
    return doubles::ipu_word(a);
}
void write32(u32 a, u32 v) { g_calls.push_back(fmt::format("ipu.write32 {:08X} {:08X}", a, v)); }
}  // namespace ipu

namespace iop {
u8 g_ram[0x200000];
}  // namespace iop

namespace ee::live {
bool translate_missing(u32 pc) {
    g_calls.push_back(fmt::format("translate {:08X}", pc));
    // With no g_translate set the answer is false, so the dispatcher goes on to report a miss.
    return doubles::g_translate ? doubles::g_translate(pc) : false;
}
}  // namespace ee::live

}  // namespace ps2
