// The DVD file server, replaced by built-in RPC servers. Until it is built, its "cdvdfsv" state
// section holds only its tag.
#include "iop/kernel.hpp"
#include "state.hpp"

namespace ps2::iop::kernel {

void cdvdfsv_state(state::Stream &s) { s.tag("cdvdfsv"); }

}  // namespace ps2::iop::kernel
