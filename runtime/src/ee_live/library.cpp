/*
 * Brings a built library into the running game: it is opened, its stamp is compared with the
 * translator's, it receives the host table, and the modules it returns are registered. Both
 * loading functions end in the same acceptance step; the one for listed libraries first checks the
 * digest through a held file. One host table, filled at first use, serves every library.
 */
#include "ee_live/library.hpp"

#include <atomic>
#include <vector>

#include "ee_live/compiler.hpp"
#include "ee_live/setup.hpp"
#include "os/os.hpp"

namespace ps2::ee::live {

namespace {

using StampFn = u64 (*)();
using InitFn = const ModuleInfo *(*)(const EeLiveHost *, u32 *);
using SoftFn = const u32 *(*)(u32, u32 *);

bool take(void *library, u64 &modules, int rank) {
    const auto stamp = reinterpret_cast<StampFn>(ps2::live::find_symbol(library, "ps2_ee_live_stamp"));
    const auto init = reinterpret_cast<InitFn>(ps2::live::find_symbol(library, "ps2_ee_live_init"));
    // The stamp comes before `init`, so a library with another stamp is not handed the host table.
    // The counters change only after all checks have passed.
    if (stamp == nullptr || init == nullptr || g == nullptr || stamp() != g->stamp) return false;
    u32 count = 0;
    const ModuleInfo *list = init(&host(), &count);
    if (count == 0 || list == nullptr) return false;
    // The soft checks are optional: without that symbol each module keeps a null pointer and a
    // count of 0.
    std::vector<SoftChecks> soft(count, SoftChecks{nullptr, 0});
    if (const auto soft_fn = reinterpret_cast<SoftFn>(ps2::live::find_symbol(library, "ps2_ee_live_soft"))) {
        for (u32 i = 0; i < count; ++i) soft[i].words = soft_fn(i, &soft[i].count);
    }
    add_modules_ranked(list, count, rank, soft.data());
    modules += count;
    ++g->libraries;
    return true;
}

// Kept apart from the table so that asking whether it is filled does not fill it.
std::atomic<bool> g_host_filled{false};

}  // namespace

bool host_filled() { return g_host_filled.load(); }

const EeLiveHost &host() {
    static const EeLiveHost h = [] {
        g_host_filled.store(true);
        EeLiveHost t{};
        // Cpu's size is in the low 32 bits and the table's in the high 32: sizes 0x400 and 0x100
        // would give 0x0000010000000400.
        t.layout = static_cast<u64>(sizeof(Cpu)) | static_cast<u64>(sizeof(EeLiveHost)) << 32;
        t.ram = g_ram;
        t.spr = g_spr;
        t.watch_on = g_watch_on;
        t.watch_base = g_watch_base;
        t.watch_end = g_watch_end;
        t.dispatch = &ps2::dispatch;
#define PS2_EE_LIVE_FILL(result, name, params, args) t.name = &ps2::name;
        PS2_EE_LIVE_FUNCTIONS(PS2_EE_LIVE_FILL)
#undef PS2_EE_LIVE_FILL
        return t;
    }();
    return h;
}

bool load_library(const std::filesystem::path &file, u64 &modules, int rank) {
    void *library = ps2::live::open_library(file);
    return library != nullptr && take(library, modules, rank);
}

Listed load_listed(const std::filesystem::path &file, const std::string &digest, u64 &modules, int rank) {
    std::string held;
    const int handle = os::hold_file(os::utf8(file), held);
    if (handle < 0) return Listed::changed;
    // An empty digest is turned away without reading. The digest and the load both use the held
    // name, so they concern the same file.
    if (digest.empty() || ps2::live::file_digest(os::path(held)) != digest) {
        os::release_file(handle);
        return Listed::changed;
    }
    void *library = ps2::live::open_library(os::path(held));
    if (library == nullptr) {
        os::release_file(handle);
        return Listed::refused;
    }
    // The loader knows the library by the held name from now on: the file stays open for the
    // rest of the run, so that name never names another file.
    return take(library, modules, rank) ? Listed::loaded : Listed::refused;
}

}  // namespace ps2::ee::live
