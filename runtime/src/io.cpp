// The IOP's file library ioman, replaced by host code over the disc image. Until it is built, its
// installer registers nothing and its "iopio" state section holds only its tag.
#include "iop/kernel.hpp"
#include "state.hpp"

namespace ps2::iop {

void kernel::install_io() {}

void io::state(state::Stream &s) { s.tag("iopio"); }

}  // namespace ps2::iop
