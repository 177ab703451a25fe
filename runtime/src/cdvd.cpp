// The IOP's DVD drive library cdvdman, replaced by host code over the disc image. Until it is
// built, its installer registers nothing and its "cdvd" state section holds only its tag.
#include "iop/kernel.hpp"
#include "state.hpp"

namespace ps2::iop::kernel {

void install_cdvd() {}

void cdvd_state(state::Stream &s) { s.tag("cdvd"); }

}  // namespace ps2::iop::kernel
