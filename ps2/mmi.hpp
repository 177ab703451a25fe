// Multimedia (MMI) and multiply/divide arithmetic that generated code calls.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::mmi {}  // the operations arrive with the multimedia work
