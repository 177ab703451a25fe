// The demo's MPEG part from the real runner: the IPU decodes the demo's clip slice by slice (IDEC,
// one IPU interrupt each), the demo compares every picture with its reference and reports it, and
// the IPU's statistics and trace show the slice commands.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime/run_kestrel.hpp"

namespace {

using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(DemoMpeg, Run) {
    const Result r = kestrel({kDemoElf}, {"PS2_GS=soft", "PS2_PEEK=F0000,4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[iop-tty] demo: mpeg: 3 frames: ok\n")) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\n\[ipu\] commands:[^\n]* 1:(\d+) [^\n]*stalls)"))) << r.err;
    const int slices = std::stoi(m[1]);
    EXPECT_GE(slices, 3);

    // Each slice command is traced.
    const Result traced = kestrel({kDemoElf}, {"PS2_GS=soft", "PS2_TRACE_IPU=1"});
    EXPECT_EQ(traced.code, 0) << traced.err;
    int lines = 0;
    const std::regex idec(R"((^|\n)\[ipu\] cmd 0x1[0-9A-F]{7} -> result )");
    for (auto it = std::sregex_iterator(traced.err.begin(), traced.err.end(), idec); it != std::sregex_iterator(); ++it)
        ++lines;
    EXPECT_EQ(lines, slices) << traced.err;
}

}  // namespace
