// The SIF link's stand-in until the link is built: no packets ever travel, its registers read
// as zero, and the IOP boot's SIF installer registers nothing.
#include "sif.hpp"

#include "iop/kernel.hpp"

namespace ps2::sif {

void pump() {}
void dump() {}
u32 get_reg(u32) { return 0; }
void set_reg(u32, u32) {}

// The SIF system calls: a transfer goes nowhere and has ended as soon as it was started, so that
// a game waiting for it goes on; each one still gets an id of its own.
namespace {
u32 g_last_transfer = 0;
}  // namespace

u32 set_dma(u32, u32) { return ++g_last_transfer; }
s32 dma_stat(u32) { return -1; }
void packet_processed() {}

}  // namespace ps2::sif

namespace ps2::iop::kernel {

void install_sif() {}

}  // namespace ps2::iop::kernel
