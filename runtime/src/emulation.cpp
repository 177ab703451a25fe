#include "emulation.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "big_stack_thread.hpp"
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
#include "vblank.hpp"
#include "vu_thread.hpp"

namespace ps2::shell {

namespace {
// The headless threaded layout serves the render ring for at most about this long per call, and
// waits at most this long for work when there was none.
constexpr double kServiceBudgetMs = 8.0;
constexpr int kServiceWaitMs = 4;
}  // namespace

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

void write_headless_picture(const std::string &folder, u64 number, const u32 *pixels, u32 width, u32 height) {
    if (frame_capture_requested(number)) write_frame_picture(folder, number, pixels, width, height);
}

void EmulationThreads::start(const std::function<int()> &body) {
    start_render_thread();
    if (std::getenv("PS2_NO_VU_THREAD") == nullptr) {
        start_vu_thread();
        std::thread(run_vu_thread).detach();
    }
    emulation = std::make_unique<host::BigStackThread>([this, body] {
        result = body();
        done.store(true);
        wake_render_thread();
    });
}

void run_threads_headless(const std::function<int()> &body) {
    init_graphics();
    g_options.on_frame = post_present;
    // This thread writes the pictures, as the window thread shows them: the displayed picture, not
    // a copy of a frame buffer, and the machine's own vblank dump writes nothing.
    const std::string folder = std::move(g_options.frames_dir);
    g_options.frames_dir.clear();
    g_options.headless_capture = true;

    EmulationThreads threads;
    threads.start(body);

    PictureFn picture;
    if (!folder.empty())
        picture = [&folder](const u32 *pixels, u32 width, u32 height) {
            write_headless_picture(folder, picture_frame(), pixels, width, height);
        };
    while (!threads.done.load()) {
        if (render_pending(false, picture, nullptr, kServiceBudgetMs) == 0) wait_render_work(kServiceWaitMs);
    }

    threads.emulation->join();
    if (g_options.log_stop) g_options.log_stop();
    std::fflush(nullptr);
    os::quick_exit(threads.result);
}

}  // namespace ps2::shell
