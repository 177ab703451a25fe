/*
 * Gives each test the same starting state, writes its program into micro memory and captures what
 * a run prints. clear_units has to come before load and before registers or data are set, because
 * it wipes them all. Both end by calling code_changed, since they write micro memory directly.
 */
#include "vu_interp_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "vblank.hpp"
#include "vu_micro.hpp"

namespace ps2 {
// A fixed frame number, so the VU0 log lines can be matched as "frame 7".
u64 frame_count() { return 7; }
}  // namespace ps2

namespace vutest {

const Interpreter kInterpreters[2] = {{"fast", ps2::vu::run_fast, true}, {"reference", ps2::vu::run_reference, false}};

void clear_units() {
    std::memset(static_cast<void *>(ps2::vu::regs(0)), 0, sizeof(ps2::Vu0Regs));
    ps2::vu::regs(0)->vf[0].w[3] = f(1.0f);
    ps2::vu::reset();
    std::memset(ps2::g_vu0_code, 0, sizeof ps2::g_vu0_code);
    std::memset(ps2::g_vu0_mem, 0, sizeof ps2::g_vu0_mem);
    std::memset(ps2::g_vu1_code, 0, sizeof ps2::g_vu1_code);
    std::memset(ps2::g_vu1_mem, 0, sizeof ps2::g_vu1_mem);
    ps2::vu::code_changed(0);
    ps2::vu::code_changed(1);
}

void load(int unit, u32 pc, std::initializer_list<std::pair<u32, u32>> pairs) {
    ps2::u8 *code = unit == 0 ? ps2::g_vu0_code : ps2::g_vu1_code;
    const u32 mask = unit == 0 ? 0xFFF : 0x3FFF;
    for (const auto &[lo, hi] : pairs) {
        // The address wraps per pair: on unit 1, the pair after 0x3FF8 lands at 0.
        vu_encode::put(code, pc & mask, lo, hi);
        pc += 8;
    }
    ps2::vu::code_changed(unit);
}

void load_one(int unit, u32 pc, u32 lo, u32 hi) {
    load(unit, pc, {{lo, vu_encode::end(hi)}, {vu_encode::kLowerNop, vu_encode::kUpperNop}});
}

ps2::Reg128 &mem(int unit, u32 n) {
    ps2::u8 *m = unit == 0 ? ps2::g_vu0_mem : ps2::g_vu1_mem;
    return *reinterpret_cast<ps2::Reg128 *>(m + (n & (unit == 0 ? 255 : 1023)) * 16);
}

std::string capture(void (*body)(void *), void *arg) {
    testing::internal::CaptureStderr();
    body(arg);
    return testing::internal::GetCapturedStderr();
}

}  // namespace vutest
