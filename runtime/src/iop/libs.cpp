// The IOP system libraries, replaced by built-in functions. Until they are built, the installer
// registers nothing and their "ioplibs" state section holds only its tag.
#include "iop/kernel.hpp"
#include "state.hpp"

namespace ps2::iop::kernel {

void install_libraries() {}

void libs_state(state::Stream &s) { s.tag("ioplibs"); }

}  // namespace ps2::iop::kernel
