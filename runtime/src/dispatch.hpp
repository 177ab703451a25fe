// The registry of generated code and the dispatcher. Generated code reaches the dispatcher and the
// registration functions through ps2/generated.hpp; these are the registry's questions for the
// live translator.
#pragma once

#include <string>

#include "ps2/cpu.hpp"

namespace ps2 {

// Whether code can be entered at pc: a static unit with an entry there, or a module in place with
// one. May add instances to the cache and drop stale ones.
bool has_code(u32 pc);
// Whether a fixed-base module in place already covers [a, a + len).
bool window_covered(u32 a, u32 len);
// Why no fixed-base module serves pc: how many cover it, how many of them are not in place, and
// which check word of the first such module differs.
std::string module_report(u32 pc);

}  // namespace ps2
