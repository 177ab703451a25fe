// The runner's side of a live library for tests: the runtime's host table, and a loaded library with
// its three exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ee_live/library.hpp"
#include "os/os.hpp"
#include "ps2/ee_live_abi.hpp"

namespace live_host {

using StampFn = std::uint64_t (*)();
using InitFn = const ps2::ModuleInfo *(*)(const ps2::EeLiveHost *, std::uint32_t *);
using SoftFn = const std::uint32_t *(*)(std::uint32_t, std::uint32_t *);

// The runtime's own table (filled once, on first use), copied so that a test may change it.
inline ps2::EeLiveHost runner_host() { return ps2::ee::live::host(); }

struct Library {
    void *handle = nullptr;
    StampFn stamp = nullptr;
    InitFn init = nullptr;
    SoftFn soft = nullptr;
};

inline Library load(const char *path) {
    Library lib;
    std::string error;
    lib.handle = ps2::os::open_library(path, &error);
    EXPECT_NE(lib.handle, nullptr) << error;
    if (lib.handle == nullptr) return lib;
    lib.stamp = reinterpret_cast<StampFn>(ps2::os::library_symbol(lib.handle, "ps2_ee_live_stamp"));
    lib.init = reinterpret_cast<InitFn>(ps2::os::library_symbol(lib.handle, "ps2_ee_live_init"));
    lib.soft = reinterpret_cast<SoftFn>(ps2::os::library_symbol(lib.handle, "ps2_ee_live_soft"));
    return lib;
}

}  // namespace live_host
