// The same C kernels (cdiff/kernels.c) compiled for the host into this program and for the guest,
// translated and run through the dispatcher: every guest answer must equal the host's. The guest
// build's optimisation level is the suite's suffix (E2eCDiffO0, E2eCDiffO2), from e2e2.cmake.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdiff/kernel_table.hpp"
#include "e2e/cdiff/kernels.h"
#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::u32;

using cdiff::Kernel;
using cdiff::kKernels;

class KESTREL_CDIFF_SUITE : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
};

TEST_F(KESTREL_CDIFF_SUITE, EveryKernelGivesTheHostsAnswer) {
    ps2::Cpu &c = e2e::cpu();
    for (const Kernel &k : kKernels) {
        for (u32 arg : k.args) {
            SCOPED_TRACE(testing::Message() << k.name << "(" << arg << ")");
            const e2e::Outcome out = e2e::call(k.name, {arg});
            ASSERT_TRUE(out.returned) << out.halt;
            EXPECT_EQ(c.r[2].w[0], k.host(arg));
        }
    }
}

TEST_F(KESTREL_CDIFF_SUITE, DeepRecursionUnwindsAndResumes) {
    const e2e::Outcome out = e2e::call("k_recursion", {500});
    ASSERT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(e2e::cpu().r[2].w[0], k_recursion(500));
    // Past the limit the run left the host stack and came back through the dispatcher.
    EXPECT_GT(out.dispatches, 1u);
}

// Everything the compiler made of the kernels has a lowering: no unit stops at run time.
TEST_F(KESTREL_CDIFF_SUITE, NoInstructionIsLeftUnlowered) {
    int units = 0;
    for (const auto &entry : std::filesystem::directory_iterator(KESTREL_E2E_UNITS)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("unit_") || !name.ends_with(".cpp")) continue;
        ++units;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        const std::size_t at = body.find("stop(");
        EXPECT_EQ(at, std::string::npos) << name << ": " << body.substr(at == std::string::npos ? 0 : at, 120);
    }
    EXPECT_GT(units, 1);
}

}  // namespace
