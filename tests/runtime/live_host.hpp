// The runner's side of a live library for tests: the host table filled from the same function list
// the library's forwarders come from, and a loaded library with its three exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "os/os.hpp"
#include "ps2/ee_live_abi.hpp"

namespace live_host {

using StampFn = std::uint64_t (*)();
using InitFn = const ps2::ModuleInfo *(*)(const ps2::EeLiveHost *, std::uint32_t *);
using SoftFn = const std::uint32_t *(*)(std::uint32_t, std::uint32_t *);

inline ps2::EeLiveHost runner_host() {
    using namespace ps2;
    EeLiveHost host{};
    host.layout = static_cast<u64>(sizeof(Cpu)) | static_cast<u64>(sizeof(EeLiveHost)) << 32;
    host.ram = g_ram;
    host.spr = g_spr;
    host.watch_on = g_watch_on;
    host.watch_base = g_watch_base;
    host.watch_end = g_watch_end;
    host.dispatch = &dispatch;
#define FILL(result, name, params, args) host.name = &ps2::name;
    PS2_EE_LIVE_FUNCTIONS(FILL)
#undef FILL
    return host;
}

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
