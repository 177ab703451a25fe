// The C kernels of the EE differential test (tests/e2e/cdiff/kernels.c), compiled for the R3000 at
// -O0 and -O2 and run on the IOP interpreter, must give the answers of the same C built for the
// host into this program.
#include <gtest/gtest.h>

#include "e2e/cdiff/kernel_table.hpp"
#include "iop/cpu.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace cdiff_test {

using ps2::u32;

void every_kernel_gives_the_hosts_answer(const char *program) {
    iop_test::clear();
    const auto symbols = iop_test::load(program);
    for (const cdiff::Kernel &k : cdiff::kKernels) {
        for (u32 arg : k.args) {
            SCOPED_TRACE(testing::Message() << program << " " << k.name << "(" << arg << ")");
            const iop_test::Outcome out = iop_test::call(iop_test::address_of(symbols, k.name), {arg});
            ASSERT_TRUE(out.returned) << "stopped after " << out.instructions << " instructions";
            EXPECT_EQ(ps2::iop::g_cpu.r[ps2::iop::kV0], k.host(arg));
        }
    }
}

TEST(IopCpuDiff, KernelsBuiltAtO0) { every_kernel_gives_the_hosts_answer("iop_cdiff_o0"); }
TEST(IopCpuDiff, KernelsBuiltAtO2) { every_kernel_gives_the_hosts_answer("iop_cdiff_o2"); }

}  // namespace cdiff_test
}  // namespace
