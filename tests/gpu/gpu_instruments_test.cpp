// The GPU renderer's profile of chosen frames, from the real runner on lavapipe.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;

bool no_adapter(const runner_test::Result &r) {
    return r.err.find("[gs] WebGPU unavailable") != std::string::npos && !gpu_test::in_ci();
}

TEST(GpuProfile, OnlyTheChosenFrames) {
    const fs::path file = fs::temp_directory_path() / ("kestrel-gpu-profile-" + std::to_string(getpid()) + ".txt");
    const runner_test::Result r = runner_test::kestrel({runner_test::kDemoElf, "--frames", "8"},
                                                       {"PS2_GS=gpu", "PS2_GPU_PROFILE=5,6," + file.string()});
    if (no_adapter(r)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream in(file);
    std::string line;
    int lines = 0, rasters = 0;
    while (std::getline(in, line)) {
        ++lines;
        std::istringstream fields(line);
        std::string frame, index, kind, word;
        fields >> frame >> index >> kind;
        int numbers = 0;
        while (fields >> word) ++numbers;
        EXPECT_EQ(frame, "5") << line;
        if (kind == "raster") {
            ++rasters;
            EXPECT_EQ(numbers, 3 + 8) << line;
        } else {
            EXPECT_EQ(numbers, 3) << line;
        }
    }
    fs::remove(file);
    if (r.err.find("timestamp") != std::string::npos && lines == 0) GTEST_SKIP() << "no timestamp queries here";
    EXPECT_GT(lines, 0) << r.err;
    EXPECT_GT(rasters, 0);
}

}  // namespace
