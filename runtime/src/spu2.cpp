// The sound chip's stand-in until the SPU2 is built: silent sound RAM and nothing to report.
#include "spu2.hpp"

namespace ps2::iop::spu2 {

namespace {
u16 g_ram[kRamWords];
}  // namespace

u16 *ram() { return g_ram; }
void dump_audio(const char *) {}
void dump_voices() {}

}  // namespace ps2::iop::spu2
