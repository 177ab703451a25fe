/*
 * Works out how long each emulated frame must wait, and measures the run for the window title and
 * an optional log. The free pace() attaches the sound pipe to the run's one Pacer while a device
 * exists, and Pacer then takes the unlimited, sound or clock path. Both waiting paths tell the
 * pipe how long the game was held. The speed meter and the frame log keep an earlier sample and
 * report differences from it, so their inputs are running totals.
 */
#include "pace.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "options.hpp"
#include "os/os.hpp"
#include "vblank.hpp"
#include "vu_thread.hpp"
#include "window.hpp"

namespace ps2 {

namespace {

constexpr double kStuckSeconds = 1.0;
constexpr double kNtscClockPeriod = 1.0 / 59.94;

// The window host's pipe as pacing sees it.
struct PipeSound final : PaceSound {
    // Looks the pipe up on each call and holds no pointer, so it may only be used after pace() has
    // found the pipe non-null.
    void frame(double now) override { sound_pipe()->frame(now); }
    double queued_ms() const override { return sound_pipe()->queued_ms(); }
    double target_ms() const override { return sound_pipe()->pacing_target_ms(); }
    void add_paused(double seconds) override { sound_pipe()->add_paused(seconds); }
    void note() override { note_audio(); }
};

PaceClock sdl_clock() {
    PaceClock c;
    c.counter = [] { return u64(SDL_GetPerformanceCounter()); };
    // At least 1, because seconds() and fallback() divide by it.
    c.frequency = std::max<u64>(1, SDL_GetPerformanceFrequency());
    c.delay = [](u32 ms) { SDL_Delay(ms); };
    c.yield = [] { std::this_thread::yield(); };
    return c;
}

Pacer &run_pacer() {
    static Pacer pacer = [] {
        Pacer p;
        p.mode = pace_mode(os::env("PS2_NO_LIMIT"), os::env("PS2_PACE"));
        if (p.mode == PaceMode::none)
            std::fprintf(stderr,
                         "[pace] PS2_NO_LIMIT is set: the game runs with no speed limit; the sound plays out of step\n");
        p.clock = sdl_clock();
        return p;
    }();
    return pacer;
}

}  // namespace

PaceMode pace_mode(const std::string &no_limit, const std::string &pace) {
    // The no-limit setting wins over the pace setting, and only the exact text "0" counts as off:
    // "00" still removes the limit.
    if (!no_limit.empty() && no_limit != "0") return PaceMode::none;
    if (pace == "clock") return PaceMode::clock;
    return PaceMode::sound;
}

void Pacer::pace(bool pal) {
    switch (mode) {
        case PaceMode::none: return;
        case PaceMode::clock: clock_pace(pal); return;
        case PaceMode::sound: sound_pace(pal); return;
    }
}

void Pacer::fallback(bool pal) {
    const s64 period = s64(clock.frequency / (pal ? 50 : 60));
    const u64 now = clock.counter();
    // Signed: the sleep is whole milliseconds, so a frame can begin a little before last + period.
    const s64 elapsed = s64(now - last);
    // At a frequency of 1,000,000 and 60 frames, the period is 16666 ticks; after 10000 the sleep
    // is 6 ms, cut down from 6.666. Advancing by a whole period, not to the current time, lets the
    // next frame make up the lost fraction.
    if (last != 0 && elapsed < period) {
        clock.delay(u32(u64(period - elapsed) * 1000 / clock.frequency));
        last += u64(period);
    } else {
        // A first or late frame restarts the schedule here, so lost time is not caught up.
        last = now;
    }
}

void Pacer::sound_pace(bool pal) {
    // Once stuck, the fallback paces without another one-second wait per frame, until the queue is
    // down to the target.
    if (sound == nullptr || (stuck && sound->queued_ms() > sound->target_ms())) {
        fallback(pal);
        return;
    }
    const double start = clock.seconds();
    sound->frame(start);
    double waited = 0;
    // The queue drains as the device plays, so waiting for it ties the game to the device's rate.
    // The time limit keeps a dead device from hanging the game.
    while (sound->queued_ms() > sound->target_ms() && waited < kStuckSeconds) {
        clock.delay(1);
        waited = clock.seconds() - start;
    }
    sound->add_paused(waited);
    sound->note();
    const bool now_stuck = waited >= kStuckSeconds;
    if (now_stuck && !stuck)
        std::fprintf(stderr,
                     "[audio] the sound device took no sound for a second (unplugged?); the clock paces the game "
                     "until it does\n");
    // A stuck device clears on the first frame whose queue is down to the target again.
    stuck = now_stuck;
}

void Pacer::clock_pace(bool pal) {
    double period = pal ? 0.02 : kNtscClockPeriod;
    double now = clock.seconds();
    if (sound != nullptr) {
        sound->frame(now);
        const double q = sound->queued_ms();
        // A long queue lengthens the period so that less sound is made, and a short one shortens
        // it: 60 ms gives 1.0, 120 ms gives 1.005 and 0 ms gives 0.995, which are also the limits.
        period *= std::clamp(1.0 + (q - 60.0) / 60.0 * 0.005, 0.995, 1.005);
        // Too much for the nudge to absorb: hold until 120 ms, then restart the schedule. Moving
        // now forward keeps this hold out of the second add_paused below.
        if (q > 160.0) {
            const double start = now;
            while (sound->queued_ms() > 120.0 && clock.seconds() - start < kStuckSeconds) clock.delay(1);
            now = clock.seconds();
            sound->add_paused(now - start);
            next = 0;
        }
    }
    // Up to 0.1 s of lateness is caught up by shorter waits; beyond that the schedule restarts
    // from now, which avoids a burst of fast frames.
    const double base = (next == 0 || next < now - 0.1) ? now : next;
    next = base + period;
    const double before = now;
    for (;;) {
        const double remaining = next - clock.seconds();
        if (remaining <= 0) break;
        // Sleeps can overrun, so the last stretch is yielded away: 10 ms remaining sleeps 8, then
        // rechecks.
        const u32 ms = remaining > 0.002 ? u32(1000.0 * (remaining - 0.0015)) : 0;
        if (ms > 0)
            clock.delay(ms);
        else
            clock.yield();
    }
    if (sound != nullptr) {
        sound->add_paused(clock.seconds() - before);
        sound->note();
    }
}

void pace() {
    Pacer &p = run_pacer();
    static PipeSound pipe;
    // Decided anew each frame, so a device that appears or goes away takes effect on the next one.
    p.sound = (audio_device() != 0 && sound_pipe() != nullptr) ? &pipe : nullptr;
    p.pace(g_options.pal);
}

void pace_forget_last() { run_pacer().last = 0; }

// ---- The speed line ----

std::string speed_text(double fps, double cpu_percent, double gpu_percent, double ram_mb, double audio_ms,
                       double tempo) {
    char stretched[40] = "";
    // A tempo of 0.5 shows as "x2.0"; the test above zero guards the division.
    if (tempo < 0.995 && tempo > 0) std::snprintf(stretched, sizeof stretched, ", stretched x%.1f", 1.0 / tempo);
    char line[192];
    std::snprintf(line, sizeof line, "Aerie  %.1f fps  CPU %.0f%%  GPU %.0f%%  RAM %.0f MB  audio %.0f ms%s", fps,
                  cpu_percent, gpu_percent, ram_mb, audio_ms, stretched);
    return line;
}

bool SpeedMeter::picture(const SpeedSample &now, double ram_mb, double audio_ms, double tempo, std::string &line) {
    if (!started) {
        started = true;
        start = now;
        frames = 0;
    }
    ++frames;
    const double elapsed = now.seconds - start.seconds;
    if (elapsed < 1.0) return false;
    // GPU time is in milliseconds, hence the factor 10: 500 ms busy in 1 s is 50%.
    line = speed_text(double(frames) / elapsed, (now.cpu_seconds - start.cpu_seconds) / elapsed * 100.0,
                      (now.gpu_ms - start.gpu_ms) / (elapsed * 10.0), ram_mb, audio_ms, tempo);
    start = now;
    frames = 0;
    return true;
}

void show_speed() {
    static SpeedMeter meter;
    const SpeedSample now{audio_clock(), os::process_cpu_seconds(), gpu_busy_ms()};
    const ps2sound::SoundPipe *pipe = sound_pipe();
    // The RAM figure is only read when a line is due.
    std::string line;
    if (!meter.started || now.seconds - meter.start.seconds >= 1.0) {
        const double ram = double(os::working_set_bytes()) / 1048576.0;
        if (meter.picture(now, ram, pipe ? pipe->queued_ms() : 0.0, pipe ? pipe->tempo() : 1.0, line))
            set_speed_title(line);
        return;
    }
    // The placeholder figures never reach the title, since picture() applies the same one-second
    // test and returns false.
    meter.picture(now, 0, 0, 1, line);
}

// ---- The frame log ----

void FrameLog::open(const std::string &path) {
    file = os::open(path, "w");
    if (file != nullptr)
        std::fputs("frame wall_ms cpu_ms wait_window_ms wait_sound_ms shapes interpreted audio_ms\n", file);
}

void FrameLog::line(u64 frame, const FrameSample &now, double window_wait_ms, double sound_wait_ms,
                    double queued_ms) {
    if (file == nullptr) return;
    // The first call has nothing to subtract from, so it only stores its sample.
    if (have_previous) {
        std::fprintf(file, "%llu %.2f %.2f %.2f %.2f %llu %llu %.0f\n", (unsigned long long)frame,
                     (now.seconds - previous.seconds) * 1000.0, (now.cpu_seconds - previous.cpu_seconds) * 1000.0,
                     window_wait_ms, sound_wait_ms, (unsigned long long)(now.primitives - previous.primitives),
                     (unsigned long long)(now.interpreted - previous.interpreted), queued_ms);
        if (frame % 60 == 0) std::fflush(file);
    }
    previous = now;
    have_previous = true;
}

void FrameLog::frame(double window_wait_ms, double sound_wait_ms, double queued_ms) {
    // Leaves before the sample is taken, so a run without a log skips that work.
    if (file == nullptr) return;
    line(frames_run(), {audio_clock(), os::process_cpu_seconds(), primitives_drawn(), vu1_interpreted_calls()},
         window_wait_ms, sound_wait_ms, queued_ms);
}

FrameLog &frame_log() {
    static FrameLog log = [] {
        FrameLog l;
        const std::string path = os::env("PS2_FRAME_LOG");
        if (!path.empty()) l.open(path);
        return l;
    }();
    return log;
}

}  // namespace ps2
