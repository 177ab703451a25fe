// Frame pacing, the speed line and the frame log of window runs. Pacing holds the emulation thread
// back once per emulated frame so that the game runs at the console's speed: by default the queued
// sound is the clock, with a fixed period while there is no sound device or it takes no sound;
// PS2_PACE=clock paces by the clock and nudges the period so that the sound queue stays near 60 ms;
// PS2_NO_LIMIT switches pacing off.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "ps2/cpu.hpp"

namespace ps2 {

enum class PaceMode { none, sound, clock };
// The mode from the texts of PS2_NO_LIMIT and PS2_PACE: no limit unless PS2_NO_LIMIT is empty or
// "0"; clock mode for exactly "clock"; sound pacing otherwise.
PaceMode pace_mode(const std::string &no_limit, const std::string &pace);

// What pacing needs of the sound: the window host's pipe in a run, a stand-in in tests.
struct PaceSound {
    virtual ~PaceSound() = default;
    virtual void frame(double now) = 0;         // the pipe's once-a-frame update
    virtual double queued_ms() const = 0;       // sound the device has still to play
    virtual double target_ms() const = 0;       // the pacing target
    virtual void add_paused(double seconds) = 0;  // the game was held that long
    virtual void note() = 0;                    // after the frame's wait (dumps, the "ran dry" line)
};

// The clock pacing runs on: a tick counter with its frequency, a sleep in whole milliseconds and a
// yield. Tests hand in a simulated one.
struct PaceClock {
    std::function<u64()> counter;
    u64 frequency = 1;
    std::function<void(u32 ms)> delay;
    std::function<void()> yield;
    double seconds() const { return double(counter()) / double(frequency); }
};

// The pacing state of one run.
struct Pacer {
    PaceMode mode = PaceMode::sound;
    PaceClock clock;
    PaceSound *sound = nullptr;  // null while there is no sound device
    u64 last = 0;                // tick of the last frame of the fixed-period fallback; 0 none
    bool stuck = false;          // the device took no sound for a second
    double next = 0;             // clock mode: when the next frame is due, in seconds; 0 none

    // The per-frame wait; `pal` chooses 50 frames a second, else 60 (clock mode 59.94).
    void pace(bool pal);
    void fallback(bool pal);
    void sound_pace(bool pal);
    void clock_pace(bool pal);
};

// The run's pacing, on the emulation thread once a frame: the SDL clock and the window host's pipe.
// The mode is read on the first call ("[pace] PS2_NO_LIMIT is set ..." is printed then).
void pace();
// Clears the fallback's last frame, so that no catch-up follows a pause.
void pace_forget_last();

// ---- The speed line ----
struct SpeedSample {
    double seconds = 0;      // wall clock
    double cpu_seconds = 0;  // the process's processor time
    double gpu_ms = 0;       // the GPU renderer's busy time
};
std::string speed_text(double fps, double cpu_percent, double gpu_percent, double ram_mb, double audio_ms,
                       double tempo);
// Counts pictures; once a second has passed since the period began, writes the line and starts the
// next period.
struct SpeedMeter {
    bool started = false;
    SpeedSample start;
    u64 frames = 0;
    bool picture(const SpeedSample &now, double ram_mb, double audio_ms, double tempo, std::string &line);
};
// For each presented picture: updates the speed line of the window title.
void show_speed();

// ---- The frame log (PS2_FRAME_LOG) ----
struct FrameSample {
    double seconds = 0;
    double cpu_seconds = 0;
    u64 primitives = 0;
    u64 interpreted = 0;
};
struct FrameLog {
    std::FILE *file = nullptr;
    bool have_previous = false;
    FrameSample previous;

    // Creates the file with its header; no log when it cannot.
    void open(const std::string &path);
    // One line from the second call on; the file is flushed every 60 frames.
    void line(u64 frame, const FrameSample &now, double window_wait_ms, double sound_wait_ms, double queued_ms);
    // The run's frame: takes the sample itself.
    void frame(double window_wait_ms, double sound_wait_ms, double queued_ms);
};
FrameLog &frame_log();

}  // namespace ps2
