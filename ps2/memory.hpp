// Guest memory as generated code sees it: fast inline paths to RAM and the scratchpad, slow paths
// for everything else.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2 {}  // the access paths arrive with the guest memory work
