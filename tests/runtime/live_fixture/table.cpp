// Exports a one-module table with its stamp, init and soft functions. Init checks the host table's
// layout, copies the RAM, scratch and watch values into the library's globals, and only then
// returns the modules, so it must succeed before a unit runs.
#define PS2_LIVE_EE 1
#define PS2_LIVE_EE_DEFINE 1
#include "ps2/ee_live_abi.hpp"
#include "units.hpp"

namespace gen {

const ps2::UnitInfo m_fix_t1_units[] = {
    {0x00000000u, 256u, &m_fix_t1_unit_0000, m_fix_t1_entries_0000},
};

const std::uint32_t m_fix_t1_checks[] = {0x00000000u, 0x27BDFFE0u, 0x00000010u, 0x8C820000u, };

const ps2::ModuleInfo kModules[] = {
    {"fix", 0x00A00000u, 0x00000100u, m_fix_t1_checks, 2u, m_fix_t1_units, 1u},
};

}

#if defined(_WIN32)
#define PS2_LIVE_EXPORT extern "C" __declspec(dllexport)
#else
#define PS2_LIVE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PS2_LIVE_EXPORT std::uint64_t ps2_ee_live_stamp() { return 0x0123456789ABCDEFull; }

PS2_LIVE_EXPORT const ps2::ModuleInfo *ps2_ee_live_init(const ps2::EeLiveHost *host, std::uint32_t *count) {
    *count = 0;
    // Low half is the size of Cpu, high half that of EeLiveHost. A mismatch leaves by here with
    // count 0, before a global is stored.
    if (host->layout != (static_cast<std::uint64_t>(sizeof(ps2::Cpu)) | (static_cast<std::uint64_t>(sizeof(ps2::EeLiveHost)) << 32))) return nullptr;
    ps2::g_ee_host = host;
    ps2::g_live_ram = host->ram;
    ps2::g_live_spr = host->spr;
    ps2::g_watch_on = host->watch_on;
    ps2::g_watch_base = host->watch_base;
    ps2::g_watch_end = host->watch_end;
    *count = 1u;
    return gen::kModules;
}

PS2_LIVE_EXPORT const std::uint32_t *ps2_ee_live_soft(std::uint32_t module, std::uint32_t *count) {
    *count = 0;
    switch (module) {
    default: break;
    }
    return nullptr;
}
