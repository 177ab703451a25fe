// The sound pipe: the queue between the game's 48,000 Hz stereo sound and the PC's sound device.
// The game side pushes what the sound chip mixed; the device side takes what its callback asks
// for. When the game runs slower than real time the queued sound is played slower at the same
// pitch (waveform-similarity overlap-add) instead of running dry, and the queue level is the clock
// that pacing holds the emulation thread to.
//
// All sound is interleaved 16-bit stereo; a frame is one left and one right sample; positions
// count frames since the start of the run; 48 frames are one millisecond.
//
// Threads: `push`, `frame` and `add_paused` run on the emulation thread, `render` on the audio
// thread, `restart` on the window thread. The ring has one producer and one consumer: `push`
// publishes what it copied with a release store of the write count, `render` publishes what it no
// longer needs (keep) and how far it played with release stores; each side reads the other's with
// acquire loads. The smaller values that cross (tempo, rate, gap, pacing target...) are relaxed
// atomics, the statistics have a mutex of their own, and each tap has its own.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2sound {

using ps2::s16;
using ps2::u64;

constexpr double kRate = 48000.0;        // frames per second
constexpr u64 kRingFrames = 131072;      // the queue's capacity (512 KiB)
constexpr u64 kBlockFrames = 512;        // one stretched output block
constexpr u64 kFadeFrames = 96;          // the ramp at starts and stops (2 ms)
constexpr u64 kMaxQueuedFrames = 24000;  // above 500 ms queued a pushed batch is dropped whole
constexpr u64 kAheadFrames = 1856;       // what the stretcher holds ahead of its position
constexpr double kAheadMs = kAheadFrames / 48.0;

struct PipeConfig {
    bool stretch = true;           // play slower at the same pitch when the game is slow
    double max_stretch = 5.0;      // the largest slow-down factor
    double low_ms = 60;            // the queue level the tempo correction aims at
    double pace_ms = 80;           // above this the game waits
    double stretch_pace_ms = 120;  // the smallest waiting level while stretching
    double start_ms = 50;          // queued before sound starts or restarts
};

// A copy of the pipe's output for the WAV dumps: the audio thread adds, the emulation thread takes.
struct Tap {
    std::atomic<bool> on{false};
    std::mutex lock;
    std::vector<s16> samples;

    void add(const s16 *frames, u64 count);
    // Appends everything collected to `out` and empties the tap.
    void take(std::vector<s16> &out);
};

// The queue and the stretching engine. `write` belongs to the producer; `read`, `keep`, the
// stretch state and the block to the consumer.
struct Stretcher {
    std::vector<s16> ring = std::vector<s16>(kRingFrames * 2);
    std::atomic<u64> write{0};  // frames pushed so far
    std::atomic<u64> keep{0};   // the oldest frame still needed; a push never overwrites it
    u64 read = 0;               // the next frame to play while not stretching
    bool stretching = false;
    double position = 0;  // input position of the stretched output
    u64 next = 0;         // where the last output block would naturally continue
    std::array<s16, kBlockFrames * 2> block{};
    u64 block_index = 0;
    u64 block_length = 0;

    // Work buffers of `step`, allocated once.
    std::vector<float> region = std::vector<float>(1800);
    std::vector<float> templ = std::vector<float>(kBlockFrames);
    std::vector<float> templ4 = std::vector<float>(kBlockFrames / 4);
    std::vector<float> region4 = std::vector<float>(452);
    std::array<float, kBlockFrames> window{};  // rising half cosine, 0 to 1

    Stretcher();

    // Producer: copies as many frames as fit without passing `keep`; answers how many it took.
    u64 push(const s16 *frames, u64 count);
    // Consumer: up to `count` frames at this tempo; answers how many it produced.
    u64 pull(s16 *out, u64 count, double tempo);
    // One block of 512 output frames at this tempo; false when too little is queued.
    bool step(double tempo);
    void publish_keep();
    // Drops everything queued.
    void flush();
    // The input position that has been played: the stretched position, else `read`.
    double current() const { return stretching ? position : double(read); }
};

// What `stats` answers, in this order.
struct Stats {
    u64 pushed = 0;
    u64 dropped = 0;
    u64 played = 0;   // frames that came from the queue
    u64 silence = 0;  // frames of silence after the first sound
    u64 underruns = 0;
    u64 stretched = 0;    // frames played while stretching
    u64 at_limit = 0;     // frames played at the largest slow-down
    double position = 0;  // the play position
    double min_tempo = 1.0;
    double start_time = -1;
    double last_time = -1;  // the last callback
};

using Mixer = void (*)(s16 *frames, u64 count);

class SoundPipe {
public:
    explicit SoundPipe(const PipeConfig &config);
    SoundPipe(const SoundPipe &) = delete;
    SoundPipe &operator=(const SoundPipe &) = delete;

    // Game side: a batch of the sound chip's frames; `now` in seconds.
    void push(const s16 *frames, u64 count, double now);
    // Game side, once per emulated frame before pacing: the pacing target, the rate and the gap.
    void frame(double now);
    // Device side: fills exactly `count` frames; `mixer` (may be null) adds the beeps.
    void render(s16 *out, u64 count, double now, Mixer mixer);
    // The tempo rule of `render` on the stored rate, gap and smoothed queue, without its smoothing.
    double choose_tempo(double now, double queued_ms) const;
    // The ramp at starts and stops: the first (in) or last (out) 96 frames scaled.
    static void fade(s16 *frames, u64 count, bool in);
    Stats stats() const;

    // Readers and writers outside the pipe.
    double queued_ms() const;  // what the device has still to play, in milliseconds
    double tempo() const { return tempo_.load(std::memory_order_relaxed); }
    double rate() const { return rate_.load(std::memory_order_relaxed); }
    double gap() const { return gap_.load(std::memory_order_relaxed); }
    double pacing_target_ms() const { return pacing_target_.load(std::memory_order_relaxed); }
    // The game was held (pacing or the quick menu) for this many seconds since its last push.
    void add_paused(double seconds);
    // Drops the queue (after a quick load), so the loaded state's sound is not preceded by old sound.
    void restart() { restart_.store(true, std::memory_order_relaxed); }
    const PipeConfig &config() const { return config_; }
    // Whether the last callback left the stretcher in stretch mode.
    bool stretching() const { return stretch_mode_.load(std::memory_order_relaxed); }

    Tap device_tap;  // frames that came from the queue, silence left out (PS2_AUDIO_DUMP)
    Tap heard_tap;   // every frame after the first sound, silence included (PS2_AUDIO_HEARD)

private:
    // The tempo the rule aims at (B, or 1 once the game has pushed nothing for 0.4 s).
    double aim(double now, double queued_ms, double smoothed, bool stretching, bool &idle) const;

    PipeConfig config_;
    Stretcher stretcher_;

    std::atomic<bool> restart_{false};
    std::atomic<bool> stretch_mode_{false};
    std::atomic<double> play_position_{0};
    std::atomic<double> tempo_{1.0};
    std::atomic<double> last_push_{-1};
    std::atomic<double> callback_ms_{0};
    std::atomic<double> rate_{1.0};
    std::atomic<double> gap_{0};
    std::atomic<double> pacing_target_;
    std::atomic<double> smoothed_{-1};
    std::atomic<double> paused_{0};
    std::atomic<u64> pushed_{0};
    std::atomic<u64> dropped_{0};

    // Emulation thread only.
    struct HistoryEntry {
        double game_time;
        u64 pushed;
    };
    std::array<HistoryEntry, 512> history_{};
    std::size_t history_next_ = 0;
    std::size_t history_count_ = 0;
    double game_time_ = 0;
    double game_push_time_ = -1;
    double last_frame_ = -1;

    // Audio thread only.
    double last_callback_ = -1;
    bool waiting_ = true;
    bool started_ = false;
    bool fade_in_next_ = false;
    bool last_full_count_ = false;  // for the underrun count
    bool last_full_stop_ = false;   // for the click-free stop
    s16 last_sample_[2] = {0, 0};
    double start_time_ = -1;

    mutable std::mutex stats_lock_;
    Stats stats_;
};

}  // namespace ps2sound
