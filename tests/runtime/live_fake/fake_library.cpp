// A library that answers like a live library without code: its stamp (FAKE_STAMP, or when that is
// 0 the hexadecimal KESTREL_FAKE_STAMP of the environment), FAKE_MODULES empty modules at
// FAKE_BASE, 0x1000 apart, and a soft list for module 0 when FAKE_SOFT is 1. It counts the calls of
// its init and keeps the table it was given, where the test can see them.
#include <cstdlib>

#include "ps2/ee_live_abi.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int g_init_calls = 0;
const ps2::EeLiveHost *g_host = nullptr;
ps2::ModuleInfo g_modules[FAKE_MODULES > 0 ? FAKE_MODULES : 1];
// Entry offset 0 with one (offset, word) pair.
const ps2::u32 kSoft[] = {0, 1, 0, 0x1234};

}  // namespace

EXPORT ps2::u64 ps2_ee_live_stamp() {
    if (FAKE_STAMP != 0) return FAKE_STAMP;
    const char *text = std::getenv("KESTREL_FAKE_STAMP");
    return text != nullptr ? std::strtoull(text, nullptr, 16) : 0;
}

EXPORT const ps2::ModuleInfo *ps2_ee_live_init(const ps2::EeLiveHost *host, ps2::u32 *count) {
    ++g_init_calls;
    g_host = host;
    for (int i = 0; i < FAKE_MODULES; ++i)
        g_modules[i] = {"fake", FAKE_BASE + 0x1000u * static_cast<ps2::u32>(i), 0x100, nullptr, 0, nullptr, 0};
    *count = FAKE_MODULES;
    return g_modules;
}

#if FAKE_SOFT
EXPORT const ps2::u32 *ps2_ee_live_soft(ps2::u32 index, ps2::u32 *count) {
    *count = index == 0 ? 4 : 0;
    return index == 0 ? kSoft : nullptr;
}
#endif

EXPORT int fake_init_calls() { return g_init_calls; }
EXPORT const ps2::EeLiveHost *fake_host() { return g_host; }
