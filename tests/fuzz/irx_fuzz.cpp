// libFuzzer target over the IOP's module loader: the input is an IRX file, linked into a freshly
// booted IOP and, when it links, given its argument block and start thread. A refused image leaves
// the module list and the IOP's allocated blocks as they were.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "iop.hpp"
#include "iop/kernel.hpp"

namespace {

bool g_dirty = true;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace iop = ps2::iop;
    if (g_dirty) {
        iop::set_trace(false, false);
        iop::reset();
        g_dirty = false;
    }
    const std::size_t modules = iop::kernel::g_modules.size();
    const std::map<ps2::u32, ps2::u32> used = iop::kernel::g_used;
    const ps2::s32 id = iop::link_module(std::span<const std::uint8_t>(data, size), "host0:fuzz.irx");
    if (id < 0) {
        if (iop::kernel::g_modules.size() != modules) __builtin_trap();
        if (iop::kernel::g_used != used) __builtin_trap();
        return 0;
    }
    g_dirty = true;
    if (!iop::kernel::g_modules.contains(id)) __builtin_trap();
    iop::start_module(id, std::string("one\0two", 7), {});
    return 0;
}
