/*
 * Carries stereo 16-bit sound from the game to the audio device and slows it down when the game
 * delivers too little, so that the queue lasts until more arrives. SoundPipe::push copies frames
 * into the Stretcher's ring; render pulls them out, unchanged at tempo 1 or as matched,
 * cross-faded blocks below it. Meanwhile frame measures how fast and how evenly the game delivers,
 * and aim turns that and the queue level into the tempo render uses. Ring positions are frame
 * counts that keep growing: push advances write, the pulling side advances keep, and frames from
 * keep up to write must not be overwritten.
 */
#include "sound_pipe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ps2sound {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr u64 kSearchBehind = 640;  // the search looks this far either side of the nominal position
// The furthest candidate starts 640 frames ahead and a block is 512 long, hence 1152.
constexpr u64 kLookAhead = 1152;    // frames a block needs beyond the nominal position
// Slightly more than kSearchBehind, so the left edge of the next search is still in the ring.
constexpr u64 kKeepBehind = 648;    // frames behind the position that a later search may read
constexpr double kPushIdle = 0.4;   // seconds without a push after which the tempo returns to 1
constexpr double kGameGap = 0.25;   // pauses between pushes this long do not count as game time

// Cross-fading can push a sum beyond 16 bits; 32900.4 becomes 32767 instead of wrapping to a
// negative sample.
s16 clamp16(double v) {
    const long r = std::lround(v);
    return s16(std::clamp<long>(r, -32768, 32767));
}

float mono(const std::vector<s16> &ring, u64 frame) {
    const u64 i = (frame % kRingFrames) * 2;
    return (float(ring[i]) + float(ring[i + 1])) * 0.5f;
}

}  // namespace

// ---- Tap ----

void Tap::add(const s16 *frames, u64 count) {
    // The flag is checked before the lock, so a tap that is off costs the audio path no locking.
    if (!on.load(std::memory_order_relaxed) || count == 0) return;
    std::lock_guard<std::mutex> guard(lock);
    samples.insert(samples.end(), frames, frames + count * 2);
}

// Appends to what the caller already has in out, then empties the tap.
void Tap::take(std::vector<s16> &out) {
    std::lock_guard<std::mutex> guard(lock);
    out.insert(out.end(), samples.begin(), samples.end());
    samples.clear();
}

// ---- Stretcher ----

Stretcher::Stretcher() {
    // The rising half of a raised cosine, from almost 0 to almost 1: the weight of the incoming
    // sound in a cross-fade.
    for (u64 i = 0; i < kBlockFrames; ++i) window[i] = float(0.5 - 0.5 * std::cos(kPi * (i + 0.5) / kBlockFrames));
}

// Returns how many frames fitted; the caller accounts for the rest. The acquire on keep pairs with
// the release in publish_keep, so a slot is reused only after the reader has finished with it.
u64 Stretcher::push(const s16 *frames, u64 count) {
    const u64 w = write.load(std::memory_order_relaxed);
    const u64 k = keep.load(std::memory_order_acquire);
    // w - k frames are still held, which leaves kRingFrames - (w - k) free.
    const u64 n = std::min(count, kRingFrames - (w - k));
    u64 done = 0;
    while (done < n) {
        const u64 at = (w + done) % kRingFrames;
        const u64 run = std::min(n - done, kRingFrames - at);
        std::memcpy(&ring[at * 2], frames + done * 2, run * 4);
        done += run;
    }
    // Published only after the copy, so a reader that sees the new position also sees the samples.
    write.store(w + n, std::memory_order_release);
    return n;
}

// Returns fewer than count frames when the ring runs dry; the caller fills the remainder.
u64 Stretcher::pull(s16 *out, u64 count, double tempo) {
    u64 n = 0;
    // Hands out what is left of the current stretched block. Both branches start with it, since
    // those frames come before anything still in the ring.
    auto hand_block = [&] {
        const u64 k = std::min(count - n, block_length - block_index);
        std::memcpy(out + n * 2, &block[block_index * 2], k * 4);
        block_index += k;
        n += k;
    };
    if (tempo >= 1.0) {
        hand_block();
        // next is the source frame that follows the last block, so plain copying resumes there
        // without a jump.
        if (stretching) {
            stretching = false;
            read = next;
        }
        const u64 w = write.load(std::memory_order_acquire);
        const u64 k = std::min(count - n, w - read);
        for (u64 done = 0; done < k;) {
            const u64 at = (read + done) % kRingFrames;
            const u64 run = std::min(k - done, kRingFrames - at);
            std::memcpy(out + (n + done) * 2, &ring[at * 2], run * 4);
            done += run;
        }
        read += k;
        n += k;
    } else {
        while (n < count) {
            hand_block();
            if (n == count) break;
            // Stretching starts with next and the nominal position on the same frame. The natural
            // continuation then matches itself perfectly at no penalty, so the first block joins
            // on without a seam.
            if (!stretching) {
                stretching = true;
                next = read;
                position = double(read);
            }
            if (!step(std::clamp(tempo, 0.05, 1.0))) break;
        }
    }
    publish_keep();
    return n;
}

// Builds one block of output while the nominal position moves on by only tempo times its length:
// at 0.5, 512 frames go out for 256 frames of input. Returns false, changing nothing, when the
// ring holds too little.
bool Stretcher::step(double tempo) {
    const u64 w = write.load(std::memory_order_acquire);
    const u64 h = u64(std::floor(position));
    // Both limits matter because next can lie ahead of the nominal position. Together they also
    // keep the new next from passing write, which the unsigned w - read in pull relies on.
    if (w < h + kLookAhead || w < next + kBlockFrames) return false;

    // The search region around the nominal position and the template: the 512 frames that would
    // naturally follow the last block.
    const u64 t = std::max(h, kSearchBehind) - kSearchBehind;
    const u64 region_frames = h + kLookAhead - t;
    for (u64 i = 0; i < region_frames; ++i) region[i] = mono(ring, t + i);
    double energy = 0;
    for (u64 i = 0; i < kBlockFrames; ++i) {
        templ[i] = mono(ring, next + i);
        energy += double(templ[i]) * templ[i];
    }

    const u64 last = h + kSearchBehind;  // the last candidate start
    // Favours candidates near the nominal position when several match about equally. The cost
    // grows to 0.02 at 640 frames; 320 frames cost 0.01.
    auto penalty = [&](u64 c) { return 0.02 * std::fabs(double(c) - double(h)) / kSearchBehind; };
    // Correlation divided by the energy of both signals, so a loud passage does not win by
    // loudness alone. The 1e-9 avoids dividing by zero in silence.
    auto full_score = [&](u64 c, double &corr) {
        double dot = 0, win = 0;
        const float *r = &region[c - t];
        const float *m = templ.data();
        for (u64 i = 0; i < kBlockFrames; ++i) {
            dot += double(r[i]) * m[i];
            win += double(r[i]) * r[i];
        }
        corr = dot / std::sqrt(1e-9 + energy * win);
        return corr - penalty(c);
    };

    u64 best = h;
    double best_corr = 0;
    // A template with a mean square of 1 or less is too quiet to match, so the block starts at the
    // nominal position.
    if (energy > double(kBlockFrames)) {
        // Coarse pass on sums of four samples.
        constexpr u64 kQuarter = kBlockFrames / 4;
        double templ_energy = 0;
        for (u64 k = 0; k < kQuarter; ++k) {
            templ4[k] = templ[4 * k] + templ[4 * k + 1] + templ[4 * k + 2] + templ[4 * k + 3];
            templ_energy += double(templ4[k]) * templ4[k];
        }
        // Away from the start of the stream last - t is 1280, giving 321 candidates four frames
        // apart and 448 sums, which cover exactly the 1792 frames of the region.
        const u64 candidates = (last - t) / 4 + 1;
        const u64 sums = candidates - 1 + kQuarter;
        for (u64 j = 0; j < sums; ++j)
            region4[j] = region[4 * j] + region[4 * j + 1] + region[4 * j + 2] + region[4 * j + 3];
        double win = 0;
        for (u64 j = 0; j < kQuarter; ++j) win += double(region4[j]) * region4[j];
        const float *t4 = templ4.data();
        double best_score = -1e300;
        u64 coarse = t;
        for (u64 k = 0; k < candidates; ++k) {
            // The window's energy slides along by dropping one sum and adding one, instead of
            // being recomputed. Rounding could take it just below zero, which the square root
            // could not accept.
            if (k > 0) {
                win -= double(region4[k - 1]) * region4[k - 1];
                win += double(region4[k + kQuarter - 1]) * region4[k + kQuarter - 1];
                win = std::max(win, 0.0);
            }
            double dot = 0;
            const float *r4 = &region4[k];
            for (u64 j = 0; j < kQuarter; ++j) dot += double(t4[j]) * r4[j];
            const u64 c = t + 4 * k;
            const double score = dot / std::sqrt(1e-9 + templ_energy * win) - penalty(c);
            if (score > best_score) {
                best_score = score;
                coarse = c;
            }
        }

        // Fine pass at full resolution around the coarse winner.
        best_score = -1e300;
        // Three frames either side cover everything the steps of four skipped. The bounds keep the
        // start inside the region and stop c from wrapping below zero.
        for (u64 c = coarse < t + 3 ? t : coarse - 3; c <= coarse + 3 && c <= last; ++c) {
            double corr;
            const double score = full_score(c, corr);
            if (score > best_score) {
                best_score = score;
                best = c;
                best_corr = corr;
            }
        }
        // The natural continuation wins when it scores better still.
        if (next >= t && next <= last) {
            double corr;
            if (full_score(next, corr) > best_score) {
                best = next;
                best_corr = 0;
            }
        }
    }

    // The block simply continues the last one, so the samples are copied untouched.
    if (best == next) {
        for (u64 i = 0; i < kBlockFrames; ++i) {
            const u64 at = ((next + i) % kRingFrames) * 2;
            block[i * 2] = ring[at];
            block[i * 2 + 1] = ring[at + 1];
        }
    } else {
        // Cross-fade from the natural continuation to the best match, keeping the loudness
        // constant for signals of this correlation (linear for 1, equal power for 0).
        const double d = std::clamp(best_corr, 0.0, 1.0);
        for (u64 i = 0; i < kBlockFrames; ++i) {
            const double wi = window[i];
            // Solves g² + wi² + 2·d·g·wi = 1 for the outgoing gain g. At wi = 0.5, d = 1 gives 0.5
            // and d = 0 gives about 0.87.
            const double g = std::sqrt(1.0 - wi * wi + d * d * wi * wi) - d * wi;
            const u64 from = ((next + i) % kRingFrames) * 2;
            const u64 to = ((best + i) % kRingFrames) * 2;
            for (int c = 0; c < 2; ++c) block[i * 2 + c] = clamp16(g * ring[from + c] + wi * ring[to + c]);
        }
    }
    block_index = 0;
    block_length = kBlockFrames;
    // next follows the place actually chosen, while position advances by the tempo alone, so
    // search offsets do not add up to drift.
    next = best + kBlockFrames;
    position += tempo * kBlockFrames;
    return true;
}

// While stretching, both the continuation at next and the search behind position will be read
// again, so the lower of the two bounds what push may overwrite. The sum is done in doubles
// because it goes negative early in the stream.
void Stretcher::publish_keep() {
    double k;
    if (stretching)
        k = std::min(double(next), std::floor(position) - double(kKeepBehind));
    else
        k = double(read);
    keep.store(u64(std::max(0.0, k)), std::memory_order_release);
}

// Skips everything queued by jumping to the write position. It changes the reader's own fields, so
// it belongs on the pulling side, where render calls it.
void Stretcher::flush() {
    read = write.load(std::memory_order_acquire);
    stretching = false;
    next = read;
    position = double(read);
    block_index = block_length = 0;
    keep.store(read, std::memory_order_release);
}

// ---- SoundPipe ----

SoundPipe::SoundPipe(const PipeConfig &config) : config_(config), pacing_target_(config.pace_ms) {}

void SoundPipe::push(const s16 *frames, u64 count, double now) {
    // Game time grows only by short gaps, less the time reported as paused: pushes 20 ms apart
    // with 5 ms paused add 15 ms. A longer gap adds nothing, so a halt does not look like slow
    // delivery.
    const double paused = paused_.load(std::memory_order_relaxed);
    if (game_push_time_ >= 0 && now - game_push_time_ < kGameGap)
        game_time_ += std::max(0.0, now - game_push_time_ - paused);
    paused_.store(0, std::memory_order_relaxed);
    game_push_time_ = now;
    last_push_.store(now, std::memory_order_relaxed);

    // The clocks above are already updated, so even a push dropped here keeps the pipe from
    // counting as idle. The reading position is the one render last published.
    const double queued =
        double(stretcher_.write.load(std::memory_order_relaxed)) - play_position_.load(std::memory_order_acquire);
    if (queued > double(kMaxQueuedFrames)) {
        dropped_.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    const u64 taken = stretcher_.push(frames, count);
    pushed_.fetch_add(taken, std::memory_order_release);
    if (taken < count) dropped_.fetch_add(count - taken, std::memory_order_relaxed);
}

void SoundPipe::frame(double now) {
    // The pacing target jumps up to its floor at once but comes down by at most 100 ms per second,
    // or 1.6 ms over a 16 ms frame.
    const double decay = last_frame_ < 0 ? 0.0 : std::max(0.0, now - last_frame_) * 100.0;
    last_frame_ = now;
    // While slowed down, the queue has to bridge the longest recent gap, the kAheadMs margin and
    // one device callback.
    const double floor = tempo() < 0.995
                             ? std::max(1000.0 * gap() + kAheadMs + callback_ms_.load(std::memory_order_relaxed),
                                        config_.stretch_pace_ms)
                             : config_.pace_ms;
    pacing_target_.store(std::max(pacing_target_ms() - decay, floor), std::memory_order_relaxed);

    // Adds the time since the last push without storing it, so the history keeps moving between
    // pushes.
    double game = game_time_;
    if (game_push_time_ >= 0 && now - game_push_time_ < kGameGap)
        game += std::max(0.0, now - game_push_time_ - paused_.load(std::memory_order_relaxed));
    history_[history_next_] = {game, pushed_.load(std::memory_order_relaxed)};
    history_next_ = (history_next_ + 1) % history_.size();
    history_count_ = std::min(history_count_ + 1, history_.size());
    if (history_count_ < 2) {
        rate_.store(1.0, std::memory_order_relaxed);
        gap_.store(0.0, std::memory_order_relaxed);
        return;
    }
    // Entry i counts back from the newest (0).
    auto entry = [&](std::size_t i) -> const HistoryEntry & {
        return history_[(history_next_ + history_.size() - 1 - i) % history_.size()];
    };
    const HistoryEntry &newest = entry(0);
    double rate = 1.0;
    // Uses the most recent entry at least 0.5 s of game time old. At 48 frames per millisecond,
    // 12,000 frames over 0.5 s give a rate of 0.5. Without an entry that old the rate stays 1.
    for (std::size_t i = 1; i < history_count_; ++i) {
        const HistoryEntry &e = entry(i);
        if (newest.game_time - e.game_time >= 0.5) {
            rate = double(newest.pushed - e.pushed) / ((newest.game_time - e.game_time) * kRate);
            rate = std::clamp(rate, 0.02, 8.0);
            break;
        }
    }
    // The largest step in game time between neighbouring entries over roughly the last 0.6 s.
    double gap = 0;
    for (std::size_t i = 0; i + 1 < history_count_; ++i) {
        const HistoryEntry &e = entry(i);
        if (newest.game_time - e.game_time >= 0.6) break;
        gap = std::max(gap, e.game_time - entry(i + 1).game_time);
    }
    rate_.store(rate, std::memory_order_relaxed);
    gap_.store(gap, std::memory_order_relaxed);
}

// Takes the lowest of three limits: the tempo at which the queue beyond kAheadMs lasts one gap,
// the delivery rate corrected towards low_ms, and 1. With 30 ms to spare and a gap of 0.05 s, the
// first is 0.6. The result never drops below 1 / max_stretch.
double SoundPipe::aim(double now, double queued_ms, double smoothed, bool stretching, bool &idle) const {
    const double last_push = last_push_.load(std::memory_order_relaxed);
    // With no push for 0.4 s there is nothing to stretch towards, so what remains plays at normal
    // speed.
    idle = last_push >= 0 && now - last_push > kPushIdle;
    if (idle) return 1.0;
    const double rate = this->rate();
    const double gap = this->gap();
    // A level 15 ms above low_ms raises a rate of 0.8 to 0.85, and a level below it lowers the
    // rate. From 0.98 up, delivery counts as full speed.
    const double r = rate < 0.98 ? rate + (smoothed - config_.low_ms) / 1000.0 / 0.3 : 1.0;
    double b = gap > 0 ? std::min({std::max(0.0, queued_ms - kAheadMs) / 1000.0 / gap, r, 1.0}) : std::min(r, 1.0);
    b = std::max(b, 1.0 / config_.max_stretch);
    // Keeps a tempo just short of 1 from starting the stretcher.
    if (!stretching && b > 0.995) b = 1.0;
    return b;
}

double SoundPipe::choose_tempo(double now, double queued_ms) const {
    bool idle;
    return aim(now, queued_ms, smoothed_.load(std::memory_order_relaxed), stretching(), idle);
}

// Fading out walks backwards from the last frame, so the same rising gain leaves the end quietest.
void SoundPipe::fade(s16 *frames, u64 count, bool in) {
    const u64 n = std::min(count, kFadeFrames);
    for (u64 i = 0; i < n; ++i) {
        const double gain = (double(i) + 0.5) / double(kFadeFrames);
        s16 *f = in ? frames + i * 2 : frames + (count - 1 - i) * 2;
        f[0] = clamp16(f[0] * gain);
        f[1] = clamp16(f[1] * gain);
    }
}

void SoundPipe::render(s16 *out, u64 count, double now, Mixer mixer) {
    callback_ms_.store(double(count) * 1000.0 / kRate, std::memory_order_relaxed);
    // The exchange consumes each restart request once. After sound has started, playback waits for
    // the start level again and fades in.
    if (restart_.exchange(false)) {
        stretcher_.flush();
        if (config_.stretch && started_) {
            waiting_ = true;
            fade_in_next_ = true;
        }
    }

    const double queued = (double(stretcher_.write.load(std::memory_order_acquire)) - stretcher_.current()) / 48.0;
    const double dt = last_callback_ < 0 ? 0.0 : now - last_callback_;
    double smoothed = smoothed_.load(std::memory_order_relaxed);
    // Smooths the level with a time constant of 0.12 s whatever the callback length; a 10 ms
    // callback moves it about 8% of the way. The first callback takes the level as it is.
    smoothed = last_callback_ < 0 ? queued : smoothed + (queued - smoothed) * (1.0 - std::exp(-dt / 0.12));
    smoothed_.store(smoothed, std::memory_order_relaxed);

    double used = tempo();
    bool at_limit = false;
    bool silent = false;  // waiting for the start level
    u64 got = 0;
    if (config_.stretch) {
        if (waiting_) {
            if (queued < config_.start_ms) {
                silent = true;
            } else {
                waiting_ = false;
                if (started_) fade_in_next_ = true;
            }
        }
        if (!silent) {
            const double old = tempo();
            const double rate = this->rate();
            const double settle = rate >= 0.98 && queued >= config_.low_ms ? 0.03 : 0.15;
            bool idle;
            const double b = aim(now, queued, smoothed, stretcher_.stretching, idle);
            double t = b;
            if (idle) {
                // The tempo glides back to 1 only if blocks are being stretched; otherwise it goes
                // there directly.
                t = old < 1.0 && stretcher_.stretching ? old + (1.0 - old) * (1.0 - std::exp(-dt / settle)) : 1.0;
            } else if (stretcher_.stretching && b > old) {
                // Only a rise is eased; a fall applies at once because the queue is running out.
                // From 0.6 towards 0.9, a 10 ms callback with tau 0.15 reaches about 0.62.
                const double tau = b != 1.0 ? 0.15 : settle;
                t = old + (b - old) * (1.0 - std::exp(-dt / tau));
            }
            // The easing only approaches 1, so this snap is what lets pull return to plain
            // copying.
            used = t > 0.995 ? 1.0 : t;
            got = stretcher_.pull(out, count, used);
            at_limit = used <= 1.0 / config_.max_stretch + 1e-9;
            if (got < count) {
                // The queue ran dry: fade out what came and wait for the start level again.
                fade(out, got, false);
                waiting_ = true;
            }
        }
    } else {
        got = stretcher_.pull(out, count, 1.0);
        used = 1.0;
    }

    const bool had_sound = got > 0;
    // The request stays pending through silent callbacks until there is sound to fade in.
    if (had_sound && fade_in_next_) {
        fade(out, got, true);
        fade_in_next_ = false;
    }
    std::memset(out + got * 2, 0, (count - got) * 4);

    if (config_.stretch) {
        if (!had_sound && last_full_stop_) {
            // The sound stopped exactly at a callback's edge: ramp the last sample down to zero.
            const u64 n = std::min(count, kFadeFrames);
            for (u64 i = 0; i < n; ++i) {
                const double gain = 1.0 - double(i + 1) / double(kFadeFrames);
                out[i * 2] = clamp16(last_sample_[0] * gain);
                out[i * 2 + 1] = clamp16(last_sample_[1] * gain);
            }
        }
        // A callback that was only partly filled has already been faded out, so only a full one
        // needs the ramp when silence follows.
        last_full_stop_ = got == count;
        if (had_sound) {
            // Taken before the mixer runs, so a later ramp contains none of the mixed-in sound.
            last_sample_[0] = out[(got - 1) * 2];
            last_sample_[1] = out[(got - 1) * 2 + 1];
        }
    }

    bool underrun = false;
    // Counts a dry spell once, when sound stops partway or right after a full callback; the silent
    // callbacks that follow add nothing. Silence before the first sound does not count.
    if (started_) {
        underrun = (had_sound && got < count) || (!had_sound && last_full_count_);
    } else if (had_sound) {
        started_ = true;
        start_time_ = now;
    }
    last_full_count_ = got == count;

    if (mixer) mixer(out, count);
    // Both taps receive the sound after mixing: device_tap only the frames pulled, heard_tap the
    // whole callback with its silence, from the first sound on.
    device_tap.add(out, got);
    if (started_) heard_tap.add(out, count);

    const bool stretching = stretcher_.stretching;
    stretch_mode_.store(stretching, std::memory_order_relaxed);
    tempo_.store(used, std::memory_order_relaxed);
    const double position = stretcher_.current();
    // push and queued_ms measure the queue from this value, so it moves once per callback.
    play_position_.store(position, std::memory_order_release);
    last_callback_ = now;

    std::lock_guard<std::mutex> guard(stats_lock_);
    stats_.played += got;
    if (started_) stats_.silence += count - got;
    if (underrun) ++stats_.underruns;
    if (stretching && had_sound) stats_.stretched += got;
    if (at_limit) stats_.at_limit += got;
    if (had_sound) stats_.min_tempo = std::min(stats_.min_tempo, used);
    stats_.start_time = start_time_;
    stats_.last_time = now;
    stats_.position = position;
}

Stats SoundPipe::stats() const {
    Stats s;
    {
        std::lock_guard<std::mutex> guard(stats_lock_);
        s = stats_;
    }
    // These two counters are kept as atomics by push and merged into the copy, so they can be
    // slightly newer than the other figures.
    s.pushed = pushed_.load(std::memory_order_acquire);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    return s;
}

double SoundPipe::queued_ms() const {
    return (double(stretcher_.write.load(std::memory_order_acquire)) - play_position_.load(std::memory_order_acquire)) /
           48.0;
}

// Adds up until the next push subtracts the total from its gap and clears it.
void SoundPipe::add_paused(double seconds) { paused_.fetch_add(seconds, std::memory_order_relaxed); }

}  // namespace ps2sound
