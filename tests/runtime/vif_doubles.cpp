// Recording stand-ins for what the VIF calls outside the GIF and the vector units: the interrupt
// controller and the DMA controller's register read and resume.
#include <fmt/format.h>

#include <functional>

#include "dmac.hpp"
#include "hw.hpp"
#include "ring_doubles.hpp"

namespace doubles {
// Run when the VIF resumes a DMA channel.
std::function<void(int)> g_resume_hook;
}  // namespace doubles

namespace ps2 {
namespace hw {
void intc_raise(u32 cause) { doubles::log(fmt::format("intc {}", cause)); }
}  // namespace hw
namespace dmac {
// Each register reads as its own address plus one, so a report shows which one it read.
u32 read(u32 address) { return address + 1; }
void resume(int n) {
    doubles::log(fmt::format("dmac.resume {}", n));
    if (doubles::g_resume_hook) doubles::g_resume_hook(n);
}
}  // namespace dmac
}  // namespace ps2
