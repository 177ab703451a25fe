#include "emulation.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "boot.hpp"
#include "crash.hpp"
#include "memory_card.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "profile.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "replay.hpp"
#include "system.hpp"

namespace ps2::shell {

int emulation_body(StartUp &values) {
    os::set_thread_name("ps2 emulation");
    crash::test_point("emu");

    u32 entry = 0;
    const bool loaded =
        values.no_elf ? load_elf(std::span<const u8>(values.boot_bytes), entry) : load_elf(g_options.elf_path, entry);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s\n", values.boot_name.c_str());
        return 1;
    }
    // The boot program is in guest memory now; its bytes are not needed again.
    std::vector<std::uint8_t>().swap(values.boot_bytes);

    boot(entry, values.guest_args);

    if (values.load_state == "newest") {
        values.load_state = quick_newest_state();
        if (values.load_state.empty()) {
            std::fprintf(stderr, "[state] there is no quick save yet: starting from the beginning\n");
        }
    }
    if (!values.load_state.empty() && !load_state(values.load_state)) return 1;
    g_options.loaded_state = values.load_state;

    if (!values.window || !g_options.replay_file.empty() || values.no_record) {
        g_options.record = false;
        if (!g_options.replay_file.empty()) {
            if (!replay_begin()) return 5;
        } else {
            record_begin_run();
        }
    } else {
        // Window runs record by default, so that a problem can be replayed; PS2_RECORD=0 says no.
        g_options.record = os::env("PS2_RECORD") != "0";
        record_begin_run();
    }

    int result = 0;
    if (const char *profile = std::getenv("PS2_PROFILE")) {
        const char *from = std::getenv("PS2_PROFILE_FROM");
        start_profile(from != nullptr ? std::strtoull(from, nullptr, 10) : 0);
        result = run();
        write_profile(profile);
    } else {
        result = run();
    }

    flush_memory_card(false);
    return replay_active() ? replay_status() : result;
}

void run_threads_headless(const std::function<int()> &body) {
    // Stand-in until the render ring has a headless consumer: the emulation stays on this thread,
    // and the run ends the way the threaded layout ends it.
    std::fprintf(
        stderr, "[thread] PS2_THREADS=1: the threaded headless layout is not built yet; the run stays on one thread\n");
    const int result = body();
    if (g_options.log_stop) g_options.log_stop();
    std::fflush(nullptr);
    os::quick_exit(result);
}

}  // namespace ps2::shell
