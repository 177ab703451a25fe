// Shared set-up of the interpreter tests: clean units, programs written pair by pair, both
// interpreters by name, and float patterns.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "ps2/vu.hpp"
#include "vu_encode.hpp"

namespace vutest {

using ps2::u32;

// Clears both units' registers and all four memories (vf0 = 0, 0, 0, 1), marks both micro memories
// changed and forgets any halt-free state of earlier runs.
void clear_units();
// Writes the pairs (lower, upper) from byte address pc of the unit's micro memory and marks it changed.
void load(int unit, u32 pc, std::initializer_list<std::pair<u32, u32>> pairs);
// One pair with the E bit and the delay slot after it: runs `lo` (with `hi`) and ends.
void load_one(int unit, u32 pc, u32 lo, u32 hi = vu_encode::kUpperNop);

// The two interpreters.
struct Interpreter {
    const char *name;
    void (*run)(int unit, u32 pc);
    bool fast;
};
extern const Interpreter kInterpreters[2];

inline u32 f(float x) { return std::bit_cast<u32>(x); }
inline float fl(u32 x) { return std::bit_cast<float>(x); }
inline ps2::Reg128 quad(u32 x, u32 y, u32 z, u32 w) {
    ps2::Reg128 r{};
    r.w[0] = x;
    r.w[1] = y;
    r.w[2] = z;
    r.w[3] = w;
    return r;
}
inline ps2::Reg128 quadf(float x, float y, float z, float w) { return quad(f(x), f(y), f(z), f(w)); }
// Quadword n of the unit's data memory.
ps2::Reg128 &mem(int unit, u32 n);
// Captures what the code under test prints to standard error.
std::string capture(void (*body)(void *), void *arg);
template <class F>
std::string captured(F &&body) {
    return capture([](void *p) { (*static_cast<F *>(p))(); }, &body);
}

}  // namespace vutest
