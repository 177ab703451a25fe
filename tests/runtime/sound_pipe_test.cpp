// The sound pipe on a simulated clock: a game that pushes the sound chip's batches at some speed
// with sound pacing, and a device whose callbacks come every 1,024 frames of real time.
#include "sound_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace ps2sound;
using ps2::s16;
using ps2::u64;

constexpr double kPi = 3.14159265358979323846;
constexpr u64 kCallbackFrames = 1024;

// The game's signal: a sine, starting at phase 0 so that the very first sound starts without a step.
s16 sine(u64 frame, double hz, double amplitude) {
    return s16(std::lround(amplitude * std::sin(2 * kPi * hz * double(frame) / kRate)));
}

struct Callback {
    double time;
    double queued;  // before the callback
    double tempo_before;
    double tempo;   // the tempo it used
    double chosen;  // choose_tempo with the rate, gap and smoothed queue it left
    u64 got;
    bool stretching;  // after it
};

struct Sim {
    SoundPipe pipe;
    double now = 0;
    double next_callback = 0.003;
    u64 generated = 0;  // frames of signal pushed
    double hz = 100;
    double amplitude = 10000;
    std::vector<s16> out;
    std::vector<Callback> callbacks;
    double last_push = -1;
    double mark = 0;                                 // a value a run notes for its checks
    std::vector<std::pair<double, double>> targets;  // time and pacing target after each frame

    explicit Sim(const PipeConfig &config) : pipe(config) {}

    void callback() {
        std::vector<s16> buffer(kCallbackFrames * 2);
        const double queued = pipe.queued_ms();
        const double before = pipe.tempo();
        const u64 played = pipe.stats().played;
        pipe.render(buffer.data(), kCallbackFrames, now, nullptr);
        const u64 got = pipe.stats().played - played;
        callbacks.push_back(
            {now, queued, before, pipe.tempo(), pipe.choose_tempo(now, queued), got, pipe.stretching()});
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    // Real time passes: the device's callbacks come when they are due.
    void advance(double t) {
        while (next_callback <= t) {
            now = next_callback;
            callback();
            next_callback += double(kCallbackFrames) / kRate;
        }
        now = t;
    }
    void push_batch(u64 frames) {
        std::vector<s16> batch(frames * 2);
        for (u64 i = 0; i < frames; ++i) batch[2 * i] = batch[2 * i + 1] = sine(generated + i, hz, amplitude);
        generated += frames;
        pipe.push(batch.data(), frames, now);
        last_push = now;
    }
    // One emulated 60 Hz frame that takes `work` seconds of real time: 25 batches of 32 frames
    // spread over it, the frame mark, then sound pacing (1 ms steps while the queue is above the
    // pacing target, at most a second), the wait counted as paused.
    void game_frame(double work) {
        const double start = now;
        for (int i = 0; i < 25; ++i) {
            advance(start + work * (i + 0.5) / 25);
            push_batch(32);
        }
        advance(start + work);
        pipe.frame(now);
        targets.emplace_back(now, pipe.pacing_target_ms());
        double waited = 0;
        while (pipe.queued_ms() > pipe.pacing_target_ms() && waited < 1.0) {
            advance(now + 0.001);
            waited += 0.001;
        }
        pipe.add_paused(waited);
    }
    void run(double work, int frames) {
        for (int i = 0; i < frames; ++i) game_frame(work);
    }
    // The largest step between neighbouring output samples, after the first frame of output.
    int largest_step(u64 from_frame = 0) const {
        int largest = 0;
        for (u64 i = std::max<u64>(from_frame, 1) * 2; i < out.size(); ++i)
            largest = std::max(largest, std::abs(int(out[i]) - int(out[i - 2])));
        return largest;
    }
};

PipeConfig with_max(double max_stretch) {
    PipeConfig config;
    config.max_stretch = max_stretch;
    return config;
}

// The rule that `choose_tempo` states must be the one `render` followed: a falling tempo, or any
// tempo outside stretch mode, is applied at once; a rising one in stretch mode moves towards it.
void expect_tempo_rule(const Sim &sim) {
    for (const Callback &c : sim.callbacks) {
        if (c.got == 0) continue;  // silent callbacks keep the tempo
        const double aim = c.chosen > 0.995 ? 1.0 : c.chosen;
        if (aim <= c.tempo_before + 1e-12) {
            EXPECT_NEAR(c.tempo, aim, 1e-9) << "at " << c.time;
        } else {
            EXPECT_GE(c.tempo, c.tempo_before - 1e-12) << "at " << c.time;
            EXPECT_LE(c.tempo, aim + 1e-12) << "at " << c.time;
        }
    }
}

TEST(SoundPipe, SimulatedRuns) {
    struct Run {
        const char *name;
        PipeConfig config;
        std::function<void(Sim &)> play;
        std::function<void(Sim &)> check;
    };
    const std::vector<Run> runs = {
        {"real time: a fast game held by pacing", PipeConfig{}, [](Sim &s) { s.run(0.005, 300); },
         [](Sim &s) {
             const Stats st = s.pipe.stats();
             EXPECT_EQ(st.stretched, 0u);
             EXPECT_EQ(st.underruns, 0u);
             EXPECT_EQ(st.min_tempo, 1.0);
             EXPECT_EQ(st.dropped, 0u);
             // Pacing keeps the queue near its target, so the sound runs with the game.
             EXPECT_LT(s.pipe.queued_ms(), 120);
             EXPECT_GT(st.played, u64(4 * kRate));
         }},
        {"half speed", PipeConfig{}, [](Sim &s) { s.run(1.0 / 30, 150); },
         [](Sim &s) {
             const Stats st = s.pipe.stats();
             EXPECT_NEAR(s.pipe.rate(), 0.5, 0.05);
             EXPECT_EQ(st.underruns, 0u) << "the device never ran dry";
             EXPECT_GE(st.min_tempo, 0.2);
             // Over the last two seconds the tempo stays near 0.5.
             for (const Callback &c : s.callbacks)
                 if (c.time > s.now - 2.0) EXPECT_NEAR(c.tempo, 0.5, 0.05) << "at " << c.time;
             EXPECT_GT(st.stretched, u64(4 * kRate));
             EXPECT_EQ(s.pipe.pacing_target_ms(), 120.0) << "the smallest waiting level while stretching";
         }},
        {"a tenth of real time, stretched at most 5 times", with_max(5), [](Sim &s) { s.run(1.0 / 6, 36); },
         [](Sim &s) {
             const Stats st = s.pipe.stats();
             EXPECT_NEAR(s.pipe.rate(), 0.1, 0.01);
             for (const Callback &c : s.callbacks)
                 if (c.time > 2.0 && c.got > 0) EXPECT_NEAR(c.tempo, 0.2, 1e-9) << "at " << c.time;
             EXPECT_NEAR(st.min_tempo, 0.2, 1e-9);
             // The queue runs dry between batches, and each dry period is counted once.
             EXPECT_GE(st.underruns, 5u);
             u64 dry = 0;
             for (std::size_t i = 1; i < s.callbacks.size(); ++i)
                 dry += s.callbacks[i].got < kCallbackFrames && s.callbacks[i - 1].got == kCallbackFrames;
             EXPECT_EQ(st.underruns, dry);
             EXPECT_GT(st.at_limit, 0u);
             EXPECT_GT(st.silence, 0u);
             // The game waits only above the longest gap plus what the stretcher holds and a callback.
             EXPECT_NEAR(s.pipe.pacing_target_ms(), 1000.0 / 6 + 1856 / 48.0 + 1024 / 48.0, 0.5);
         }},
        {"a slow game speeds up: the pacing target falls at 100 ms a second", with_max(5),
         [](Sim &s) {
             s.run(1.0 / 6, 18);
             s.mark = s.pipe.pacing_target_ms();
             s.targets.clear();
             s.run(0.01, 200);
         },
         [](Sim &s) {
             EXPECT_GT(s.mark, 220.0);
             double fastest = 0;
             for (std::size_t i = 1; i < s.targets.size(); ++i) {
                 const double dt = s.targets[i].first - s.targets[i - 1].first;
                 fastest = std::max(fastest, (s.targets[i - 1].second - s.targets[i].second) / dt);
             }
             EXPECT_NEAR(fastest, 100.0, 1e-6);
             EXPECT_EQ(s.targets.back().second, 80.0);
         }},
        {"a pause of several seconds in a slow game", with_max(20),
         [](Sim &s) {
             s.run(1.0 / 6, 60);
             s.mark = s.last_push;
             s.advance(s.now + 3.0);
             s.pipe.add_paused(3.0);
             s.run(1.0 / 6, 12);
         },
         [](Sim &s) {
             const double last_push = s.mark;
             // Before 0.4 s without pushes the sound is still stretched; after it the tempo rises.
             const Callback *first_idle = nullptr;
             const Callback *last_busy = nullptr;
             for (const Callback &c : s.callbacks) {
                 if (c.time <= last_push + 0.4 && c.time > last_push && c.got > 0) last_busy = &c;
                 if (c.time > last_push + 0.4 && c.got > 0 && !first_idle) first_idle = &c;
             }
             ASSERT_TRUE(last_busy && first_idle);
             EXPECT_LT(last_busy->tempo, 0.11);
             EXPECT_GT(first_idle->tempo, last_busy->tempo);
             EXPECT_EQ(first_idle->chosen, 1.0);
             // Then the queue plays out, once, with its end faded; silence until the game is back.
             EXPECT_EQ(s.pipe.stats().underruns, 1u);
             // Back: silence until 50 ms are queued, then sound again, faded in.
             bool back = false;
             for (const Callback &c : s.callbacks) {
                 if (c.time < 13.0) continue;
                 if (!back && c.got > 0) {
                     back = true;
                     EXPECT_GE(c.queued, 50.0);
                 } else if (!back) {
                     EXPECT_LT(c.queued, 50.0);
                 }
             }
             EXPECT_TRUE(back);
             EXPECT_LT(s.largest_step(), 400) << "no click at the stop or the restart";
         }},
        {"a batch pushed with 600 ms queued is dropped whole", PipeConfig{},
         [](Sim &s) {
             s.push_batch(28800);  // 600 ms, taken since nothing was queued
             s.push_batch(32);
             s.advance(0.2);    // the device plays about 200 ms...
             s.push_batch(32);  // ...and with under 500 ms queued a batch is taken again
         },
         [](Sim &s) {
             const Stats st = s.pipe.stats();
             EXPECT_EQ(st.dropped, 32u);
             EXPECT_EQ(st.pushed, 28800u + 32u);
         }},
        {"a full ring takes what fits", PipeConfig{},
         [](Sim &s) {
             s.push_batch(20000);
             s.push_batch(kRingFrames);
         },
         [](Sim &s) {
             const Stats st = s.pipe.stats();
             EXPECT_EQ(st.pushed, kRingFrames);
             EXPECT_EQ(st.dropped, 20000u);
         }},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        Sim sim(run.config);
        run.play(sim);
        run.check(sim);
        expect_tempo_rule(sim);
        if (testing::Test::HasFailure()) return;
    }
}

TEST(SoundPipe, StartsAndStopsWithoutClicks) {
    // A loud constant signal makes any unramped start or stop a step of 20,000.
    struct Case {
        const char *name;
        u64 first;      // frames pushed first
        bool restart;   // the window thread drops the queue after two callbacks
        u64 callbacks;  // before the second push
    };
    const Case cases[] = {
        {"the sound ends at a callback's edge", 4096, false, 6},
        {"the sound ends inside a callback", 3000, false, 6},
        {"a quick load drops the queue", 8192, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SoundPipe pipe{PipeConfig{}};
        std::vector<s16> loud(8192 * 2, 20000);
        std::vector<s16> out;
        std::vector<s16> buffer(kCallbackFrames * 2);
        double now = 0;
        auto callback = [&] {
            now += double(kCallbackFrames) / kRate;
            pipe.render(buffer.data(), kCallbackFrames, now, nullptr);
            out.insert(out.end(), buffer.begin(), buffer.end());
        };
        pipe.push(loud.data(), c.first, now);
        for (u64 i = 0; i < c.callbacks; ++i) {
            if (c.restart && i == 2) pipe.restart();
            callback();
        }
        EXPECT_EQ(out.back(), 0) << "the sound stopped";
        const std::size_t stopped = out.size();
        pipe.push(loud.data(), 4096, now);  // 85 ms: above the start level
        for (int i = 0; i < 3; ++i) callback();
        EXPECT_EQ(out[stopped], 104) << "the new sound is faded in (20,000 x 0.5 / 96)";
        int largest = 0;
        for (std::size_t i = 2; i < out.size(); ++i) largest = std::max(largest, std::abs(out[i] - out[i - 2]));
        EXPECT_LE(largest, 20000 / 96 + 1);
        EXPECT_EQ(pipe.stats().underruns, 1u);
    }
}

TEST(SoundPipe, FadeRounding) {
    struct Row {
        bool in;
        u64 count;
        u64 frame;  // the frame looked at
        s16 value;  // every sample before the fade
        s16 expected;
    };
    const Row rows[] = {
        {true, 96, 0, 1000, 5},                                         // 1000 x 0.5 / 96 = 5.21
        {true, 96, 95, 1000, 995},                                      // 1000 x 95.5 / 96 = 994.79
        {true, 96, 1, -1000, -16},                                      // -15.63, rounded to the nearest
        {true, 96, 0, 32767, 171},                                      // 170.66
        {true, 200, 96, 1000, 1000},                                    // only the first 96 frames change
        {true, 10, 9, 960, 95},                                         // a short buffer: 960 x 9.5 / 96 = 95
        {false, 96, 95, 1000, 5},                                       // fading out counts from the end
        {false, 96, 0, -32768, -32597}, {false, 200, 103, 1000, 1000},  // the 97th frame from the end is untouched
        {false, 200, 104, 1000, 995},   {false, 10, 0, 960, 95},       {false, 10, 9, 960, 5},
    };
    for (const Row &r : rows) {
        std::vector<s16> frames(r.count * 2, r.value);
        SoundPipe::fade(frames.data(), r.count, r.in);
        EXPECT_EQ(frames[r.frame * 2], r.expected)
            << (r.in ? "in" : "out") << " count " << r.count << " frame " << r.frame;
        EXPECT_EQ(frames[r.frame * 2 + 1], r.expected) << "both channels";
    }
}

TEST(Stretcher, SilentTemplateSkipsTheSearch) {
    // The block at nominal position 256 follows one that would continue at 512. Frames 512..1023,
    // the template, are a quiet constant that also lies at 512, so a search picks the natural
    // continuation (next becomes 1024); a silent template is not searched and the block goes to
    // the nominal position (next becomes 768). Energy 512 counts as silent, just above it does not.
    struct Case {
        const char *name;
        bool nudge;  // one frame of the template a little louder: energy 513.25
        u64 next;
    };
    for (const Case c : {Case{"energy 512: silent", false, 768}, Case{"energy 513.25: searched", true, 1024}}) {
        SCOPED_TRACE(c.name);
        Stretcher s;
        std::vector<s16> frames(2048 * 2, 1);
        for (u64 i = 0; i < 512; ++i) frames[i * 2] = frames[i * 2 + 1] = s16(i % 2 ? 1000 : -1000);
        for (u64 i = 1024; i < 2048; ++i) frames[i * 2] = frames[i * 2 + 1] = s16(i % 2 ? 1000 : -1000);
        if (c.nudge) frames[700 * 2] = 2;
        ASSERT_EQ(s.push(frames.data(), 2048), 2048u);
        s.stretching = true;
        s.position = 256;
        s.next = 512;
        ASSERT_TRUE(s.step(0.5));
        EXPECT_EQ(s.next, c.next);
        EXPECT_EQ(s.position, 512.0);
    }
}

TEST(Stretcher, HalfTempoKeepsThePitch) {
    // A 1 kHz sine played at tempo 0.5 for two seconds: twice as long, the same frequency.
    Stretcher s;
    std::vector<s16> chunk(4800 * 2);
    u64 generated = 0;
    auto feed = [&] {
        while (s.write.load() < u64(s.position) + 24000) {
            for (u64 i = 0; i < 4800; ++i) chunk[i * 2] = chunk[i * 2 + 1] = sine(generated + i, 1000, 12000);
            generated += 4800;
            ASSERT_EQ(s.push(chunk.data(), 4800), 4800u);
        }
    };
    constexpr u64 kOut = 94 * 1024;  // just over two seconds
    std::vector<s16> out(2 * kOut);
    for (u64 done = 0; done < kOut; done += 1024) {
        feed();
        ASSERT_EQ(s.pull(out.data() + done * 2, 1024, 0.5), 1024u);
    }
    EXPECT_NEAR(s.position, kOut / 2.0, 1024) << "the output used half as much input";
    int crossings = 0;
    for (u64 i = 1; i < kOut; ++i) crossings += (out[i * 2] >= 0) != (out[(i - 1) * 2] >= 0);
    const double hz = crossings / 2.0 / (double(kOut) / kRate);
    EXPECT_NEAR(hz, 1000, 20);
}

TEST(SoundPipe, TwoThreads) {
    // The game's thread pushes and marks frames while the audio thread renders; each keeps its
    // own simulated clock. Without stretching every frame that was pushed comes out once, in order,
    // with silence where the device was ahead; with stretching the window thread also drops the
    // queue now and then and the taps are drained while they fill.
    for (bool stretch : {false, true}) {
        SCOPED_TRACE(stretch ? "stretching" : "no stretching");
        PipeConfig config;
        config.stretch = stretch;
        SoundPipe pipe(config);
        pipe.device_tap.on = true;
        pipe.heard_tap.on = true;
        constexpr u64 kFrames = 96000;
        std::atomic<bool> done{false};
        std::vector<s16> tapped;

        std::thread game([&] {
            std::vector<s16> batch(64);
            for (u64 sent = 0; sent < kFrames; sent += 32) {
                for (u64 i = 0; i < 32; ++i) batch[i * 2] = batch[i * 2 + 1] = s16(1 + (sent + i) % 30000);
                while (pipe.queued_ms() > 100) std::this_thread::yield();
                pipe.push(batch.data(), 32, double(sent) / kRate);
                if (sent % 800 == 0) {
                    pipe.frame(double(sent) / kRate);
                    pipe.add_paused(0.0001);
                    pipe.device_tap.take(tapped);
                }
            }
            done = true;
        });
        std::vector<s16> played;
        std::thread audio([&] {
            std::vector<s16> buffer(kCallbackFrames * 2);
            double now = 0;
            int after = 0;
            while (after < 100) {
                if (done) ++after;
                pipe.render(buffer.data(), kCallbackFrames, now, nullptr);
                now += double(kCallbackFrames) / kRate;
                for (u64 i = 0; i < kCallbackFrames; ++i)
                    if (buffer[i * 2] != 0) played.push_back(buffer[i * 2]);
                std::this_thread::yield();
            }
        });
        std::thread window([&] {
            std::vector<s16> heard;
            while (!done) {
                if (stretch) pipe.restart();
                (void)pipe.tempo();
                (void)pipe.stats();
                pipe.heard_tap.take(heard);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        game.join();
        audio.join();
        window.join();

        const Stats st = pipe.stats();
        EXPECT_EQ(st.pushed + st.dropped, kFrames);
        if (!stretch) {
            ASSERT_EQ(played.size(), kFrames);
            for (u64 i = 0; i < kFrames; ++i)
                if (played[i] != s16(1 + i % 30000)) {
                    ADD_FAILURE() << "frame " << i << " came out as " << played[i];
                    break;
                }
            EXPECT_EQ(st.played, kFrames);
        } else {
            EXPECT_LE(st.position, double(st.pushed));
        }
    }
}

}  // namespace
