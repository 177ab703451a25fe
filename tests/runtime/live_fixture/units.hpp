// A live library written by hand in the shape the generator gives one: every file of the library
// defines PS2_LIVE_EE before the runtime headers, so memory is reached through the pointers the
// runner hands over and runtime functions through its table.
#pragma once

#define PS2_LIVE_EE 1
#include "ps2/generated.hpp"

namespace gen {

extern const std::uint16_t m_fix_t1_entries_0000[64];
void m_fix_t1_unit_0000(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);

}  // namespace gen
