// What the GPU tests share: the device started once per test process (every case is a process of
// its own), skipped with the reason when there is no adapter, and a failure under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/device.hpp"

namespace gpu_test {

// Starts the renderer with these PS2_ settings (name, value); stderr of the start-up is returned.
// Skips (or fails under CI=true) when no adapter could be had.
bool start(std::string &log, const std::vector<std::pair<const char *, const char *>> &settings = {});
// Whether the test run asks that the device tests never be skipped.
bool in_ci();
// Whether a run of the runner (its stderr) found no adapter, and that may skip the test.
inline bool runner_without_adapter(const std::string &err) {
    return err.find("[gs] WebGPU unavailable") != std::string::npos && !in_ci();
}

}  // namespace gpu_test

// Starts the device or leaves the test (skipped with the reason, or failed under CI=true).
#define GPU_TEST_START(log, ...)                                                                   \
    do {                                                                                           \
        if (!gpu_test::start(log, ##__VA_ARGS__)) {                                                \
            if (gpu_test::in_ci()) FAIL() << "no WebGPU adapter under CI=true:\n" << log;          \
            GTEST_SKIP() << "no WebGPU adapter here:\n" << log;                                    \
        }                                                                                          \
    } while (0)
