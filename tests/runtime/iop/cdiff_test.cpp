// The C kernels of the EE differential test (tests/e2e/cdiff/kernels.c), compiled for the R3000 at
// -O0 and -O2 and run on the IOP interpreter, must give the answers of the same C built for the
// host into this program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/cdiff/kernels.h"
#include "iop/cpu.hpp"
#include "runtime/iop/harness.hpp"

namespace {

using ps2::u32;

struct Kernel {
    const char *name;
    u32 (*host)(u32);
    std::vector<u32> args;
};

const Kernel kKernels[] = {
    {"k_crc32", k_crc32, {0, 1, 0xDEADBEEF}},
    {"k_sort", k_sort, {0, 42, 0x80000000}},
    {"k_states", k_states, {3, 77, 0xFFFFFFFF}},
    {"k_arith64", k_arith64, {0, 9, 0x12345678}},
    {"k_divide", k_divide, {1, 0xCAFEF00D}},
    {"k_pointers", k_pointers, {5, 0x0BADF00D}},
    {"k_packed", k_packed, {0, 1234567}},
    {"k_bits", k_bits, {0, 0xFFFFFFFF, 31337}},
    {"k_recursion", k_recursion, {0, 1, 150, 500}},
};

void every_kernel_gives_the_hosts_answer(const char *program) {
    iop_test::clear();
    const auto symbols = iop_test::load(program);
    for (const Kernel &k : kKernels) {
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

}  // namespace
