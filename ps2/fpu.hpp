// Console floating point: single precision on 32-bit patterns with the console's rules.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::fp {}  // the arithmetic arrives with the floating-point work
