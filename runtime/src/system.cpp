#include "system.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "clock.hpp"
#include "dmac.hpp"
#include "gif.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "ipu.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "quick.hpp"
#include "sif.hpp"
#include "spu2.hpp"
#include "tuning.hpp"
#include "vblank.hpp"
#include "vif.hpp"

namespace ps2 {

// The one register file; all zero until boot fills it.
Cpu g_cpu;

bool g_state_request = false;
bool g_file_state_request = false;
bool g_resumed = false;
u64 g_iop_synced = 0;

namespace {

std::atomic<bool> g_halted{false};
// Guards the reason and makes "first caller prints" exact when two threads halt at once.
std::mutex g_halt_mutex;
std::string g_halt_reason;

// A save or load asked for from another thread: 0 none, 1 save, 2 load.
std::atomic<int> g_state_operation{0};
std::mutex g_state_mutex;
std::string g_state_path;
StateComplete g_state_complete = nullptr;

// A waiting machine moves the clock towards the next event by at most half a millisecond of EE
// time at a time, so that a busy IOP still makes progress in small steps.
constexpr u64 kIdleStep = 0x24000;

void serve_state_operation() {
    const int operation = g_state_operation.load(std::memory_order_acquire);
    if (operation == 0) return;
    std::string path;
    StateComplete complete;
    {
        std::lock_guard lock(g_state_mutex);
        path = g_state_path;
        complete = g_state_complete;
    }
    const bool load = operation == 2;
    const bool ok = load ? load_state(path) : save_state(path);
    g_state_operation.store(0, std::memory_order_release);
    if (complete) complete(load, ok);
    if (load && !ok) halt("Quick load failed. Reload the player to continue safely.");
}

void serve_state_request() {
    if (!g_state_request) return;
    g_state_request = false;
    if (g_file_state_request) {
        g_file_state_request = false;
        save_state(g_options.save_state_file);
    }
    quick::service();
}

// Every guest thread waits: move the clock to the next event, or stop when nothing can ever wake
// the machine again.
void idle_step() {
    const u64 next = next_deadline();
    if (next == kNever && iop::idle()) {
        halt("deadlock: every thread waits and no event is pending");
        return;
    }
    const u64 t = now();
    const u64 target = std::max(t, std::min(t + kIdleStep, next));
    g_base = target;
    g_given = 0;
    g_cpu.budget = 0;
    run_due_events();
}

u32 peek_word(u32 address) {
    if (address < kRamSize - 3) {
        u32 w;
        std::memcpy(&w, g_ram + address, 4);
        return w;
    }
    if (address >= kScratchpadBase && address - kScratchpadBase <= kScratchpadSize - 4) {
        u32 w;
        std::memcpy(&w, g_spr + (address - kScratchpadBase), 4);
        return w;
    }
    return slow_ld32(address);
}

// PS2_PEEK="address,length" (hexadecimal): prints guest words at the end of a run.
void peek_report() {
    const std::string text = os::env("PS2_PEEK");
    unsigned address = 0, length = 0;
    if (std::sscanf(text.c_str(), "%x,%x", &address, &length) != 2 || length == 0) return;
    if (length > kLongestPeek) {
        std::fprintf(stderr, "[peek] PS2_PEEK asks for 0x%X bytes; only the first 0x%X are shown\n", length,
                     kLongestPeek);
        length = kLongestPeek;
    }
    const u64 end = static_cast<u64>(address) + length;
    for (u64 offset = 0; offset < length; offset += 16) {
        // The words are read before the line is printed: a read of an unmapped address reports
        // itself on a line of its own.
        u32 words[4];
        int count = 0;
        for (u64 k = 0; k < 16 && address + offset + k < end; k += 4)
            words[count++] = peek_word(static_cast<u32>(address + offset + k));
        char line[64];
        int at = std::snprintf(line, sizeof line, "[peek] %08X:", static_cast<unsigned>(address + offset));
        for (int k = 0; k < count; ++k) at += std::snprintf(line + at, sizeof line - at, " %08X", words[k]);
        std::fprintf(stderr, "%s\n", line);
    }
}

// PS2_DUMP=file: EE RAM, IOP RAM and sound RAM back to back, for comparing runs offline.
void memory_dump() {
    const std::string path = os::env("PS2_DUMP");
    if (path.empty()) return;
    std::FILE *f = os::open(path, "wb");
    if (!f) return;
    std::fwrite(g_ram, 1, kRamSize, f);
    std::fwrite(iop::g_ram, 1, iop::kRamBytes, f);
    std::fwrite(iop::spu2::ram(), sizeof(u16), iop::spu2::kRamWords, f);
    std::fclose(f);
}

void end_of_run_report(u64 started_at) {
    quick::finish();
    kernel::dump();
    iop::dump();
    sif::dump();
    peek_report();
    unmapped_report();
    memory_dump();
    // In a threaded run the GS and the GIF's render side belong to the GS thread: everything posted
    // so far is drawn before they are read.
    gs::drain_render();
    gs::stats();
    ipu::stats();
    // The sound chip's dumps (PS2_DUMP_AUDIO, and PS2_AUDIO_DUMP in a run without a sound device)
    // get their final sizes here: the threaded layouts end without the exit handlers.
    const std::string audio = os::env("PS2_DUMP_AUDIO");
    if (!audio.empty() || !os::env("PS2_AUDIO_DUMP").empty()) iop::spu2::dump_audio(audio.c_str());
    if (os::has_env("PS2_TRACE_SPU2")) iop::spu2::dump_voices();
    dmac::stats();
    gif::stats();
    vif::stats();
    const u64 skipped = hw::spin_skipped_cycles();
    if (skipped != 0) {
        const u64 elapsed = now() - started_at;
        std::fprintf(stderr,
                     "[spin] %llu cycles of waiting loops skipped (%.1f %% of the time since this run started)\n",
                     static_cast<unsigned long long>(skipped),
                     100.0 * static_cast<double>(skipped) / static_cast<double>(elapsed == 0 ? 1 : elapsed));
    }
    std::fprintf(stderr, "[ee] stopped after %llu frames, %llu cycles: %s\n",
                 static_cast<unsigned long long>(frame_count()), static_cast<unsigned long long>(now()),
                 halt_reason().c_str());
}

}  // namespace

int run() {
    thread_tune(Who::emulation);
    // A fresh run's first slice follows the slice rule too (after boot it is 20,000 cycles, the
    // first vblank being far away); a resumed run goes on with the loaded slice.
    if (!g_resumed) start_slice(g_cpu);
    const u64 started_at = now();
    while (!halted()) {
        core_sample(Who::emulation);
        serve_state_operation();
        if (halted()) break;
        serve_state_request();
        g_cpu.pc &= ~kUnwind;
        run_due_events();
        kernel::service(g_cpu);
        if (halted()) break;
        if (g_cpu.pc == kHostReturnPc) {
            // Only a guest function that the kernel called returns here, inside that call; a
            // thread arriving here in the run loop would have nothing to run, ever.
            halt("a thread went to the host-return address 0x00001000 outside a kernel call");
            break;
        }
        if (g_cpu.pc == kIdlePc) {
            idle_step();
        } else {
            if (g_cpu.budget <= 0) start_slice(g_cpu);
            dispatch(g_cpu, 0, 0);
        }
    }
    end_of_run_report(started_at);
    return 0;
}

bool preempt(Cpu &c) {
    run_due_events();
    start_slice(c);
    if (halted() || g_state_request || g_state_operation.load(std::memory_order_acquire) != 0) return true;
    return kernel::must_unwind();
}

void sync_iop() {
    cost::Timer timer(cost::kSyncIop);
    const u64 t = now();
    if (t > g_iop_synced) {
        iop::run(t - g_iop_synced);
        g_iop_synced = t;
    }
    cost::Timer pump_timer(cost::kSifPump);
    sif::pump();
}

void request_iop_sync() {
    if (g_cpu.budget > 64) set_budget(g_cpu, 64);
}

bool request_state_operation(bool load, const char *path, StateComplete complete) {
    std::lock_guard lock(g_state_mutex);
    if (g_state_operation.load(std::memory_order_acquire) != 0) return false;
    g_state_path = path ? path : "";
    g_state_complete = complete;
    g_state_operation.store(load ? 2 : 1, std::memory_order_release);
    return true;
}

void halt(const std::string &reason) {
    std::lock_guard lock(g_halt_mutex);
    if (!g_halted.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "[ee] halted: %s\n", reason.c_str());
    }
    g_halt_reason = reason;
    g_halted.exchange(true, std::memory_order_acq_rel);
}

bool halted() { return g_halted.load(std::memory_order_acquire); }

std::string halt_reason() {
    std::lock_guard lock(g_halt_mutex);
    return g_halt_reason;
}

}  // namespace ps2
