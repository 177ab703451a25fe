#include "runtime/iop/harness.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace iop_test {

namespace {

namespace kernel = ps2::iop::kernel;

bool g_returned = false;
u32 g_return_stub = 0;

}  // namespace

void clear() {
    std::memset(ps2::iop::g_ram, 0, ps2::iop::kRamBytes);
    ps2::iop::g_cpu = {};
    kernel::g_current = 0;
    kernel::g_switch = false;
    kernel::g_nesting = 0;
    kernel::g_nested_done = false;
    kernel::g_now = 0;
    kernel::g_hle.clear();
    kernel::g_hle_ids.clear();
    kernel::g_hle_versions.clear();
    kernel::g_libraries.clear();
    kernel::g_hle_stubs.clear();
    kernel::g_used.clear();
    kernel::g_kernel_top = kernel::kKernelAreaStart;
    ps2::iop::hw::reset();
    g_return_stub = kernel::hle_stub([](ps2::iop::Cpu &) {
        g_returned = true;
        kernel::reschedule();
    });
}

std::vector<guest::Symbol> load(const std::string &name) {
    const std::string path = std::string(KESTREL_GUEST_DIR "/iop/") + name + ".bin";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() > ps2::iop::kRamBytes - kLoadBase) throw std::runtime_error(path + " does not fit");
    std::memcpy(ps2::iop::g_ram + kLoadBase, bytes.data(), bytes.size());
    return guest::symbols("iop/" + name);
}

u32 address_of(const std::vector<guest::Symbol> &symbols, const std::string &name) {
    return guest::symbol(symbols, name).address;
}

u32 return_stub() { return g_return_stub; }

Outcome call(u32 entry, std::initializer_list<u32> args, u64 limit) {
    ps2::iop::Cpu &c = ps2::iop::g_cpu;
    int reg = ps2::iop::kA0;
    for (u32 a : args) c.r[reg++] = a;
    c.r[ps2::iop::kSp] = kStackTop;
    c.r[ps2::iop::kRa] = g_return_stub;
    c.pc = entry;
    c.npc = entry + 4;
    g_returned = false;
    Outcome out;
    while (out.instructions < limit) {
        const s64 slice = static_cast<s64>(std::min<u64>(limit - out.instructions, 1u << 20));
        s64 budget = slice;
        ps2::iop::execute(c, budget);
        out.instructions += static_cast<u64>(slice - std::max<s64>(budget, 0));
        const bool switched = kernel::g_switch;
        kernel::g_switch = false;
        if (g_returned) {
            out.returned = true;
            break;
        }
        if (switched) {
            out.stopped = true;
            break;
        }
    }
    return out;
}

}  // namespace iop_test
