// The window host. The window itself is a stand-in until it is built: no window can be opened, so
// window runs end at start. The sound output below is what the window host opens with its window.
#include "window.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/os.hpp"
#include "pads.hpp"
#include "vblank.hpp"

namespace ps2 {

bool open_window(bool) {
    std::fprintf(stderr, "[window] cannot open a window: this build has no window host yet; run without --window\n");
    return false;
}

int run_window(const std::function<int()> &body) { return body(); }

// ---- Sound output ----

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr u64 kBeepAmplitude = 3500;
constexpr u64 kBeepRamp = 240;  // 5 ms rise and fall
constexpr double kDryReportSeconds = 5.0;

SDL_AudioDeviceID g_audio = 0;
std::unique_ptr<ps2sound::SoundPipe> g_pipe;
WavOut g_dump;   // PS2_AUDIO_DUMP: what went to the device from the queue
WavOut g_heard;  // PS2_AUDIO_HEARD: everything the speaker played after the first sound
std::vector<s16> g_dump_buffer;

std::atomic<int> g_beep_request{0};
BeepPlayer g_beep;  // audio thread only
DryNotice g_dry;    // emulation thread only

// Every push and every frame mark, written at the end of the run (PS2_AUDIO_PUSHLOG).
struct PushLog {
    struct Row {
        double time;
        s32 kind;  // 0 a push, 1 a frame mark
        u32 frames;
        float queued_ms;
        u32 frame;
    };
    std::vector<Row> rows;
    std::string file;  // PS2_AUDIO_PUSHLOG, read when the device opens; empty: no log
};
PushLog g_pushlog;

const std::vector<BeepNote> kBeepSaved = {{1047, 90}};
const std::vector<BeepNote> kBeepLoaded = {{784, 80}, {0, 40}, {1047, 80}};
const std::vector<BeepNote> kBeepReport = {{1047, 70}, {0, 40}, {784, 70}, {0, 40}, {523, 110}};
const std::vector<BeepNote> kBeepTrouble = {{196, 300}};

bool beeps_on() {
    static const bool on = beeps_wanted(os::env("PS2_NO_BEEP"));
    return on;
}

void put_u32(u8 *p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}
void put_u16(u8 *p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}

void write_wav_header(WavOut &wav) {
    // Sizes in 64 bits first: the frame cap keeps them within 32.
    const u64 data = wav.frames * 4;
    u8 h[44];
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, u32(data + 36));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, 48000);
    put_u32(h + 28, 192000);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, u32(data));
    std::fseek(wav.file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, wav.file);
    std::fseek(wav.file, 0, SEEK_END);
    std::fflush(wav.file);
    wav.header_frames = wav.frames;
}

void take_into(ps2sound::Tap &tap, WavOut &wav) {
    if (!tap.on.load(std::memory_order_relaxed) || !wav.file) return;
    g_dump_buffer.clear();
    tap.take(g_dump_buffer);
    wav.write(g_dump_buffer.data(), g_dump_buffer.size() / 2);
}

}  // namespace

ps2sound::PipeConfig audio_config(const std::string &stretch, const std::string &max_stretch) {
    ps2sound::PipeConfig config;
    if (stretch.size() == 1) config.stretch = stretch != "0";
    if (!max_stretch.empty()) {
        const double v = std::atof(max_stretch.c_str());
        if (v >= 1.5 && v <= 20)
            config.max_stretch = v;
        else
            std::fprintf(stderr,
                         "[audio] PS2_AUDIO_STRETCH_MAX=%s is not a slow-down between 1.5 and 20; it stays at %.1f\n",
                         max_stretch.c_str(), config.max_stretch);
    }
    return config;
}

bool beeps_wanted(const std::string &no_beep) {
    if (no_beep.empty()) return true;
    return no_beep == "0";
}

u32 audio_device() { return g_audio; }
ps2sound::SoundPipe *sound_pipe() { return g_pipe.get(); }

double audio_clock() {
    static const double frequency = double(SDL_GetPerformanceFrequency());
    return double(SDL_GetPerformanceCounter()) / frequency;
}

bool open_audio() {
    static const ps2sound::PipeConfig config =
        audio_config(os::env("PS2_AUDIO_STRETCH"), os::env("PS2_AUDIO_STRETCH_MAX"));
    if (!g_pipe) g_pipe = std::make_unique<ps2sound::SoundPipe>(config);
    g_pushlog.file = os::env("PS2_AUDIO_PUSHLOG");

    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "[audio] no sound device: %s\n", SDL_GetError());
        return false;
    }
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 1024;
    want.callback = audio_callback;
    SDL_AudioSpec have{};
    g_audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_audio == 0) {
        std::fprintf(stderr, "[audio] no sound device: %s\n", SDL_GetError());
        return false;
    }

    char *name = nullptr;
    SDL_AudioSpec device{};
    if (SDL_GetDefaultAudioInfo(&name, &device, 0) != 0) {
        // Drivers that cannot say which device is the default (the dummy and disk drivers among
        // them): name none and show the format the device was opened with.
        name = nullptr;
        device = have;
    }
    const char *driver = SDL_GetCurrentAudioDriver();
    std::fprintf(stderr, "[audio] sound device %s (%s): %d Hz, %d channels; the game's sound is 48000 Hz stereo\n",
                 name ? name : "?", driver ? driver : "?", device.freq, int(device.channels));
    SDL_free(name);

    const std::string dump = os::env("PS2_AUDIO_DUMP");
    if (!dump.empty() && g_dump.open(dump)) {
        g_pipe->device_tap.on.store(true);
        std::fprintf(stderr, "[audio] writing the sound that goes to the device to %s\n", dump.c_str());
    }
    const std::string heard = os::env("PS2_AUDIO_HEARD");
    if (!heard.empty() && g_heard.open(heard)) {
        g_pipe->heard_tap.on.store(true);
        std::fprintf(stderr, "[audio] writing what the speaker plays (silence included) to %s\n", heard.c_str());
    }
    std::fprintf(stderr, "[audio] %s\n",
                 config.stretch ? "when the game runs slower than real time its sound is played slower, with the "
                                  "same pitch (PS2_AUDIO_STRETCH=0 switches that off)"
                                : "stretching is off: the sound is played as it comes, with silence where the game "
                                  "was too slow");
    SDL_PauseAudioDevice(g_audio, 0);
    set_audio_sink(queue_audio);
    return true;
}

void audio_callback(void *, u8 *stream, int bytes) {
    s16 *out = reinterpret_cast<s16 *>(stream);
    const u64 count = u64(std::max(bytes, 0)) / 4;
    if (!g_pipe) {
        std::memset(stream, 0, std::size_t(std::max(bytes, 0)));
        return;
    }
    g_pipe->render(out, count, audio_clock(), mix_beep);
}

void queue_audio(const s16 *frames, u32 count) {
    const double now = audio_clock();
    if (!g_pushlog.file.empty())
        g_pushlog.rows.push_back({now, 0, count, float(g_pipe->queued_ms()), u32(frames_run())});
    g_pipe->push(frames, count, now);
}

void write_audio_dumps() {
    if (!g_pipe) return;
    take_into(g_pipe->device_tap, g_dump);
    take_into(g_pipe->heard_tap, g_heard);
}

void note_audio() {
    if (!g_pipe) return;
    write_audio_dumps();
    const double now = audio_clock();
    if (!g_pushlog.file.empty()) g_pushlog.rows.push_back({now, 1, 0, float(g_pipe->queued_ms()), u32(frames_run())});
    g_dry.note(g_pipe->stats().underruns, now, frames_run(), g_pipe->config().stretch);
}

void finish_audio() {
    if (g_audio == 0) return;
    SDL_CloseAudioDevice(g_audio);  // no callback runs after this
    g_audio = 0;
    write_audio_dumps();
    const ps2sound::Stats s = g_pipe->stats();
    const double seconds = s.start_time >= 0 ? s.last_time - s.start_time : 0.0;
    std::fprintf(stderr,
                 "[audio] the device got %.2f s of sound in %.2f s; the queue ran dry %llu times (about %.2f s of "
                 "silence in between), %llu samples dropped\n",
                 double(s.pushed) / 48000.0, seconds, (unsigned long long)s.underruns, double(s.silence) / 48000.0,
                 (unsigned long long)s.dropped);
    const ps2sound::PipeConfig &config = g_pipe->config();
    if (config.stretch)
        std::fprintf(stderr,
                     "[audio] stretching: %.2f s of game sound played as %.2f s, %.2f s of that stretched (slowest "
                     "tempo x%.2f; %.2f s at the limit of x%.1f, where it runs dry like without stretching)\n",
                     s.position / 48000.0, double(s.played) / 48000.0, double(s.stretched) / 48000.0, 1.0 / s.min_tempo,
                     double(s.at_limit) / 48000.0, config.max_stretch);
    else
        std::fprintf(stderr, "[audio] stretching is off (PS2_AUDIO_STRETCH=0)\n");
    if (!g_pushlog.file.empty()) {
        if (std::FILE *f = os::open(g_pushlog.file, "w")) {
            for (const PushLog::Row &r : g_pushlog.rows)
                std::fprintf(f, "%.6f %d %.1f %u\n", r.time, int(r.kind * 100000 + s32(r.frames)), double(r.queued_ms),
                             r.frame);
            std::fclose(f);
        }
        g_pushlog.file.clear();
    }
    g_dump.close();
    g_heard.close();
}

// ---- Beeps ----

const std::vector<BeepNote> &beep_notes(int level) {
    switch (level) {
        case 1: return kBeepSaved;
        case 2: return kBeepLoaded;
        case 3: return kBeepReport;
        default: return kBeepTrouble;
    }
}

void BeepPlayer::start(int level) {
    notes = &beep_notes(level);
    index = 0;
    begin_note();
}

void BeepPlayer::begin_note() {
    phase = 0;
    while (notes && index < notes->size() && (*notes)[index].ms <= 0) ++index;
    if (!notes || index >= notes->size()) {
        notes = nullptr;
        return;
    }
    total = left = u64((*notes)[index].ms) * 48;
}

void BeepPlayer::mix(s16 *frames, u64 count) {
    for (u64 f = 0; f < count && notes; ++f) {
        const BeepNote &note = (*notes)[index];
        if (note.hz != 0) {
            const double envelope = std::min({double(total - left) / kBeepRamp, 1.0, double(left - 1) / kBeepRamp});
            const long v = std::lround(std::sin(phase) * double(kBeepAmplitude) * envelope);
            for (int c = 0; c < 2; ++c)
                frames[f * 2 + c] = s16(std::clamp<long>(long(frames[f * 2 + c]) + v, -32768, 32767));
            phase += 2 * kPi * note.hz / 48000.0;
        }
        if (--left == 0) {
            ++index;
            begin_note();
        }
    }
}

void mix_beep(s16 *frames, u64 count) {
    const int level = g_beep_request.exchange(0);
    if (level != 0) g_beep.start(level);
    g_beep.mix(frames, count);
}

void request_beep(int level) {
    if (level != 0 && beeps_on()) g_beep_request.store(level);
}

// ---- The "ran dry" line ----

void DryNotice::note(u64 underruns, double now, u64 frame, bool stretch) {
    if (underruns > seen && (last < 0 || now - last > kDryReportSeconds)) {
        std::fprintf(stderr,
                     "[audio] the sound ran dry at frame %llu (%llu times so far): the game runs slower than real "
                     "time%s\n",
                     (unsigned long long)frame, (unsigned long long)underruns,
                     stretch ? " than the sound can be stretched to" : "");
        last = now;
    }
    seen = underruns;
}

// ---- WAV dumps ----

bool WavOut::open(const std::string &path) {
    file = os::open(path, "wb");
    if (!file) {
        std::fprintf(stderr, "[audio] cannot write %s\n", path.c_str());
        return false;
    }
    name = path;
    write_wav_header(*this);
    return true;
}

void WavOut::write(const s16 *samples, u64 count) {
    if (!file) return;
    const u64 room = cap > frames ? cap - frames : 0;
    const u64 n = std::min(count, room);
    if (n == 0) return;
    std::fwrite(samples, 4, std::size_t(n), file);
    frames += n;
    if (frames - header_frames >= 48000) write_wav_header(*this);
}

void WavOut::close() {
    if (!file) return;
    write_wav_header(*this);
    std::fclose(file);
    file = nullptr;
    std::fprintf(stderr, "[audio] wrote %llu samples (%.2f s) to %s\n", (unsigned long long)frames,
                 double(frames) / 48000.0, name.c_str());
}

}  // namespace ps2
