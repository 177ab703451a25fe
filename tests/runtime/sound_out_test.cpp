// Sound output: the settings, the beeps, the WAV dumps, the "ran dry" line, and the SDL device
// itself on SDL's disk and dummy drivers (no sound card needed).
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "spu2_sink.hpp"
#include "window.hpp"

namespace {

using namespace ps2;
namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// The process id in the name keeps test processes that run at the same time apart. A folder left
// behind under the same name is cleared first, so no old dump can pass for a new one.
fs::path temp_dir(const char *name) {
    fs::path dir = fs::temp_directory_path() / (std::string("kestrel_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<unsigned char> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more stays an
// unsigned value. Bytes 80 BB 00 00 give 0xBB80 = 48000. There is no bounds check: the vector must
// reach at + 3.
ps2::u32 le32(const std::vector<unsigned char> &b, std::size_t at) {
    return ps2::u32(b[at]) | ps2::u32(b[at + 1]) << 8 | ps2::u32(b[at + 2]) << 16 | ps2::u32(b[at + 3]) << 24;
}

// Left-channel samples of interleaved stereo bytes.
std::vector<s16> left_channel(const std::vector<unsigned char> &bytes, std::size_t from) {
    std::vector<s16> left;
    // A stereo frame is four bytes, of which the first two are the left sample, low byte first.
    // The test on i + 3 leaves out an incomplete frame at the end, and the cast turns FF FF
    // (65535) into -1.
    for (std::size_t i = from; i + 3 < bytes.size(); i += 4) left.push_back(s16(bytes[i] | bytes[i + 1] << 8));
    return left;
}

// The frequency of a tone from its zero crossings over [from, to).
double frequency(const std::vector<s16> &left, std::size_t from, std::size_t to) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    // Starts one past `from` because each sample is compared with the one before it; the sample
    // before the range must not count as a crossing. Zero counts as positive.
    for (std::size_t i = from + 1; i < to; ++i)
        if ((left[i] >= 0) != (left[i - 1] >= 0)) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    // n crossings enclose n - 1 half periods. A 1,000 Hz tone crosses every 24 frames, so 11
    // crossings span 240 frames: 10 / 2 / (240 / 48000) = 1000. With fewer than two there is no
    // distance to measure, hence 0.
    return crossings < 2 ? 0.0 : (crossings - 1) / 2.0 / (double(last - first) / 48000.0);
}

// The stretches of non-silent frames (allowing a few near-zero samples inside a tone).
struct Span {
    // Half open: `end` is one past the last non-zero sample, so end - begin is the length in
    // frames.
    std::size_t begin, end;
};
std::vector<Span> sounding(const std::vector<s16> &left) {
    std::vector<Span> spans;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != 0) {
            // Up to 48 zeros in a row (1 ms) still belong to the same tone, since a sine passes
            // through zero and its faded ends round to it. With 49 zeros between them, two sounds
            // become two spans.
            if (spans.empty() || quiet > 48) spans.push_back({i, i + 1});
            // Moved on by non-zero samples alone, so trailing silence never lengthens a span.
            spans.back().end = i + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return spans;
}

TEST(SoundOut, Settings) {
    struct Stretch {
        const char *stretch, *max;
        bool on;
        double max_stretch;
    };
    // Only the exact text "0" turns stretching off; "00" and "off" leave it on. For the maximum,
    // 20 is still accepted, while 25 and text that is no number fall back to 5.0.
    const Stretch stretch_rows[] = {
        {"", "", true, 5.0},    {"off", "", true, 5.0}, {"0", "", false, 5.0},  {"1", "", true, 5.0},
        {"00", "", true, 5.0},  {"", "1", true, 5.0},   {"", "2.5", true, 2.5}, {"", "1.5", true, 1.5},
        {"", "20", true, 20.0}, {"", "25", true, 5.0},  {"", "x", true, 5.0},
    };
    for (const Stretch &r : stretch_rows) {
        testing::internal::CaptureStderr();
        const ps2sound::PipeConfig config = audio_config(r.stretch, r.max);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.stretch, r.on) << "PS2_AUDIO_STRETCH=" << r.stretch;
        EXPECT_EQ(config.max_stretch, r.max_stretch) << "PS2_AUDIO_STRETCH_MAX=" << r.max;
        // A maximum was given and yet the default 5.0 came out, so it was rejected and must be
        // reported. This works because no row asks for 5 itself: "20" expects no message, "25"
        // expects one.
        const bool refused = *r.max && r.max_stretch == 5.0;
        EXPECT_EQ(err.find("[audio] PS2_AUDIO_STRETCH_MAX=") != std::string::npos, refused) << err;
    }
    struct Beep {
        const char *no_beep;
        bool on;
    };
    // Here too the comparison is with the exact text "0", so "00" counts as a wish for no beeps,
    // just like "x".
    for (const Beep &r :
         {Beep{"", true}, Beep{"0", true}, Beep{"1", false}, Beep{"x", false}, Beep{"yes", false}, Beep{"00", false}})
        EXPECT_EQ(beeps_wanted(r.no_beep), r.on) << "PS2_NO_BEEP=" << r.no_beep;
}

TEST(Beep, Sequences) {
    // Each level's tones at their frequencies and lengths, the rests silent, nothing after.
    struct Row {
        int level;
        std::vector<BeepNote> notes;
    };
    const Row rows[] = {
        {1, {{1047, 90}}},
        {2, {{784, 80}, {0, 40}, {1047, 80}}},
        {3, {{1047, 70}, {0, 40}, {784, 70}, {0, 40}, {523, 110}}},
        {4, {{196, 300}}},
        {9, {{196, 300}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level));
        BeepPlayer player;
        player.start(r.level);
        // One second of interleaved stereo. The longest sequence, level 3, takes 70 + 40 + 70 + 40
        // + 110 = 330 ms, which leaves a long tail to check for silence.
        std::vector<s16> out(2 * 48000, 0);
        // In device-sized pieces, as the callback mixes it.
        for (std::size_t at = 0; at < 48000; at += 1024)
            player.mix(out.data() + at * 2, std::min<std::size_t>(1024, 48000 - at));
        // A null note pointer is how the player shows that it is idle.
        EXPECT_EQ(player.notes, nullptr) << "the sequence ended";
        std::vector<s16> left(48000);
        for (std::size_t i = 0; i < 48000; ++i) {
            left[i] = out[i * 2];
            ASSERT_EQ(out[i * 2], out[i * 2 + 1]) << "both channels, frame " << i;
        }
        std::size_t at = 0;
        for (const BeepNote &n : r.notes) {
            // 48 frames make a millisecond, so a 90 ms note covers 4,320 frames. Notes follow each
            // other without a gap; pauses are notes of 0 Hz.
            const std::size_t end = at + std::size_t(n.ms) * 48;
            if (n.hz == 0) {
                for (std::size_t i = at; i < end; ++i) ASSERT_EQ(left[i], 0) << "rest, frame " << i;
            } else {
                // Two percent of slack, because a short tone holds few crossings and each is known
                // only to a whole frame.
                EXPECT_NEAR(frequency(left, at, end), n.hz, n.hz * 0.02);
                EXPECT_EQ(left[at], 0) << "the rise starts at zero";
                EXPECT_EQ(left[end - 1], 0) << "the fall ends at zero";
                int peak = 0;
                for (std::size_t i = at; i < end; ++i) peak = std::max(peak, std::abs(int(left[i])));
                // The samples need not fall exactly on the top of the sine, so the peak may lie
                // slightly under 3,500.
                EXPECT_NEAR(peak, 3500, 5);
            }
            at = end;
        }
        for (std::size_t i = at; i < left.size(); ++i) ASSERT_EQ(left[i], 0) << "after the beep, frame " << i;
    }
}

TEST(Beep, EnvelopeAndSaturation) {
    BeepPlayer player;
    player.start(1);
    // Exactly the 90 ms of level 1's single note, so the last frame here is the end of its fall.
    std::vector<s16> out(2 * 4320, 0);
    player.mix(out.data(), 4320);
    // A 5 ms rise and fall: frame f of the note is sin(phase) x 3,500 x min(f / 240, 1, (4319 - f) / 240).
    for (std::size_t f : {1u, 60u, 120u, 239u, 240u, 2000u, 4100u, 4318u}) {
        // Frame 60 is a quarter of the way up (60 / 240), which limits it to 875; frame 4318 is
        // one step from the end, at 1 / 240. The chosen frames lie on the rise, at its corner, on
        // the level part and on the fall.
        const double envelope = std::min({f / 240.0, 1.0, (4319.0 - f) / 240.0});
        const double want = std::sin(2 * kPi * 1047 * double(f) / 48000) * 3500 * envelope;
        EXPECT_NEAR(out[f * 2], want, 1.0) << "frame " << f;
    }
    // Added to loud sound, a beep saturates instead of wrapping round.
    for (int base : {32000, -32000}) {
        BeepPlayer loud;
        loud.start(4);
        // 100 ms of the 300 ms tone, so the beep sounds to the end of the buffer. 32000 + 3500 =
        // 35500 must be clamped to 32767; wrapped it would be -30036.
        std::vector<s16> buffer(2 * 4800, s16(base));
        loud.mix(buffer.data(), 4800);
        int lowest = 32767, highest = -32768;
        for (s16 v : buffer) {
            lowest = std::min<int>(lowest, v);
            highest = std::max<int>(highest, v);
        }
        if (base > 0) {
            EXPECT_EQ(highest, 32767);
            // The true minimum is near 32000 - 3500 = 28500, so 25000 leaves room while a wrapped
            // sample would still fall far below it.
            EXPECT_GT(lowest, 25000) << "no wrap to negative";
        } else {
            EXPECT_EQ(lowest, -32768);
            EXPECT_LT(highest, -25000) << "no wrap to positive";
        }
    }
}

TEST(Beep, NewRequestCutsARunningBeep) {
    // The environment belongs to the whole process, so a value set outside or by another test
    // would otherwise silence this one.
    unsetenv("PS2_NO_BEEP");
    request_beep(4);
    std::vector<s16> out(2 * 48000, 0);
    mix_beep(out.data(), 4800);  // 100 ms of the 300 ms trouble tone
    request_beep(1);
    // Goes on at the frame where the first mix stopped, so the new beep has to begin at frame 4800
    // exactly.
    for (std::size_t at = 4800; at < 48000; at += 1024)
        mix_beep(out.data() + at * 2, std::min<std::size_t>(1024, 48000 - at));
    std::vector<s16> left(48000);
    for (std::size_t i = 0; i < 48000; ++i) left[i] = out[i * 2];
    EXPECT_NEAR(frequency(left, 0, 4800), 196, 4);
    // 4,320 frames are the 90 ms of level 1, measured from the cut.
    EXPECT_NEAR(frequency(left, 4800, 4800 + 4320), 1047, 21);
    for (std::size_t i = 4800 + 4320; i < 48000; ++i) ASSERT_EQ(left[i], 0) << "the trouble tone does not come back";
}

TEST(Beep, NoBeepSwitchesRequestsOff) {
    // The variable must be set before the request. It stays set after this test, which is why
    // tests that want a beep unset it first.
    setenv("PS2_NO_BEEP", "1", 1);
    request_beep(1);
    std::vector<s16> out(2 * 4800, 0);
    mix_beep(out.data(), 4800);
    // Mixing adds to what is in the buffer, so a buffer of zeros stays zero when no beep is
    // running.
    for (s16 v : out) ASSERT_EQ(v, 0);
}

TEST(Wav, ThreeSecondDumpHeader) {
    const fs::path dir = temp_dir("wav3");
    const std::string name = (dir / "dump.wav").string();
    WavOut wav;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(wav.open(name));
    std::vector<s16> piece(2 * 1000);
    // A ramp makes each sample equal to its index, so a shifted or swapped sample shows up in the
    // file.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = s16(i);
    // 144 x 1,000 frames are 144,000, or 3 s at 48,000 Hz; at four bytes a frame that makes
    // 576,000 bytes of data.
    for (int i = 0; i < 144; ++i) wav.write(piece.data(), 1000);
    wav.close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] wrote 144000 samples (3.00 s) to " + name + "\n"), std::string::npos) << err;

    const std::vector<unsigned char> b = read_file(name);
    ASSERT_EQ(b.size(), 44u + 576000u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 + 576000 = 576036.
    EXPECT_EQ(le32(b, 4), 576036u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    // One 32-bit read covers two 16-bit fields: the first in the low half, the second in the high
    // half.
    EXPECT_EQ(le32(b, 20), 1u | 2u << 16);  // PCM, two channels
    EXPECT_EQ(le32(b, 24), 48000u);
    EXPECT_EQ(le32(b, 28), 192000u);
    EXPECT_EQ(le32(b, 32), 4u | 16u << 16);  // block align 4, 16 bits
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(b, 40), 576000u);
    // Offset 4 in the data is sample 2, the left channel of the second frame, and the ramp gives
    // it the value 2.
    EXPECT_EQ(b[44 + 4], 2) << "the samples follow the header as written";
    fs::remove_all(dir);
}

TEST(Wav, HeaderRewrittenEvery48000Frames) {
    const fs::path dir = temp_dir("wavstep");
    const std::string name = (dir / "dump.wav").string();
    WavOut wav;
    ASSERT_TRUE(wav.open(name));
    // One frame short of the step at which the header is rewritten, so single frames can be used
    // to cross it.
    std::vector<s16> frames(2 * 47999, 7);
    // Reads the file while the dump is still open, so it sees what has really reached the disk.
    // The data size divided by 4 gives frames.
    auto on_disk = [&] { return le32(read_file(name), 40) / 4; };
    EXPECT_EQ(on_disk(), 0u) << "a header is there from the start";
    wav.write(frames.data(), 47999);
    EXPECT_EQ(on_disk(), 0u);
    wav.write(frames.data(), 1);
    EXPECT_EQ(on_disk(), 48000u);
    wav.write(frames.data(), 47999);
    // 95,999 frames are written by now, but the header still gives the count of the last rewrite.
    EXPECT_EQ(on_disk(), 48000u);
    wav.write(frames.data(), 2);
    // The write that crosses 96,000 is stored whole before the header is updated, so the count is
    // 96,001 and not 96,000.
    EXPECT_EQ(on_disk(), 96001u);
    testing::internal::CaptureStderr();
    wav.close();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(on_disk(), 96001u);
    fs::remove_all(dir);
}

TEST(Wav, FramesPastTheCapAreDropped) {
    const fs::path dir = temp_dir("wavcap");
    const std::string name = (dir / "dump.wav").string();
    WavOut wav;
    wav.cap = 1000;
    ASSERT_TRUE(wav.open(name));
    std::vector<s16> frames(2 * 600, 3);
    wav.write(frames.data(), 600);
    // This write is cut: 400 of its 600 frames reach the cap of 1,000. The next one adds nothing.
    wav.write(frames.data(), 600);
    wav.write(frames.data(), 600);
    EXPECT_EQ(wav.frames, 1000u);
    testing::internal::CaptureStderr();
    wav.close();
    testing::internal::GetCapturedStderr();
    std::vector<unsigned char> b = read_file(name);
    EXPECT_EQ(b.size(), 44u + 4000u);
    EXPECT_EQ(le32(b, 4), 4036u);
    EXPECT_EQ(le32(b, 40), 4000u);

    // At the format's own cap the sizes still fit their 32-bit fields.
    WavOut full;
    ASSERT_TRUE(full.open(name));
    // Setting the count directly stands in for writing about 4 GB; closing builds the header from
    // this number.
    full.frames = kWavMaxFrames;
    testing::internal::CaptureStderr();
    full.close();
    testing::internal::GetCapturedStderr();
    b = read_file(name);
    // 0xFFFFFFD8 bytes of data plus 36 is 0xFFFFFFFC. One more frame would bring the sum to 2^32
    // and wrap the field to 0.
    EXPECT_EQ(le32(b, 4), 0xFFFFFFFCu);
    EXPECT_EQ(le32(b, 40), 0xFFFFFFD8u);

    // A file that cannot be created: said once, no dump.
    WavOut none;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(none.open((dir / "no-such-folder" / "x.wav").string()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] cannot write "), std::string::npos);
    // After a failed open, writing does nothing and counts nothing, so a caller may go on without
    // checking.
    none.write(frames.data(), 10);
    EXPECT_EQ(none.frames, 0u);
    fs::remove_all(dir);
}

TEST(SoundOut, RanDryAtMostOnceInFiveSeconds) {
    // Time is passed in as a number, so the five seconds are tested without waiting. The arguments
    // are the underrun total, the time, the frame and whether stretching is on.
    DryNotice dry;
    testing::internal::CaptureStderr();
    // Ten underruns within five seconds: one line.
    for (int i = 1; i <= 10; ++i) dry.note(ps2::u64(i), 10.0 + i * 0.45, 100 + i, true);
    // The same count later: nothing new to say.
    dry.note(10, 16.0, 400, true);
    // More after five seconds: the total so far.
    dry.note(12, 16.2, 412, false);
    // Only 0.8 s after the line at 16.2, so this one is held back.
    dry.note(13, 17.0, 450, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, which also proves that no third line was printed. The count of
    // 10 at 16.0 gave none although the last line said 1: counts that were held back are
    // remembered too.
    EXPECT_EQ(err,
              "[audio] the sound ran dry at frame 101 (1 times so far): the game runs slower than real time than the "
              "sound can be stretched to\n"
              "[audio] the sound ran dry at frame 412 (12 times so far): the game runs slower than real time\n");
}

TEST(SoundOut, NoDevice) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_audio());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] no sound device: "), std::string::npos) << err;
    EXPECT_EQ(audio_device(), 0u);
    EXPECT_FALSE(iop::spu2::sink()) << "no sink, so nothing is queued";
    testing::internal::CaptureStderr();
    // Finishing must be harmless even when opening failed.
    finish_audio();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no statistics without a device";
    // SDL reads the driver name when its audio part starts, so it is shut down here to let another
    // test choose a different driver.
    SDL_Quit();
}

TEST(SoundOut, DummyDeviceWithoutStretching) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PS2_AUDIO_STRETCH", "0", 1);
    unsetenv("PS2_AUDIO_DUMP");
    unsetenv("PS2_AUDIO_HEARD");
    testing::internal::CaptureStderr();
    const bool opened = open_audio();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << err;
    EXPECT_NE(err.find("[audio] sound device ? (dummy): 48000 Hz, 2 channels"), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] stretching is off: the sound is played as it comes, with silence where the game was "
                       "too slow\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("[audio] writing"), std::string::npos) << "no dumps asked for";
    EXPECT_FALSE(sound_pipe()->config().stretch);
    std::vector<s16> batch(64, 100);
    // 100 batches of 32 frames are 3,200 frames, or 0.067 s, which the statistics round to 0.07 s.
    for (int i = 0; i < 100; ++i) queue_audio(batch.data(), 32);
    testing::internal::CaptureStderr();
    finish_audio();
    finish_audio();  // once only
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] the device got 0.07 s of sound in "), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] stretching is off (PS2_AUDIO_STRETCH=0)\n"), std::string::npos) << err;
    // The second search starts one past the first match; finding nothing there shows that the line
    // was printed once despite two calls.
    EXPECT_EQ(err.find("[audio] the device got", err.find("[audio] the device got") + 1), std::string::npos) << err;
    SDL_Quit();
}

TEST(SoundOut, DiskDevice) {
    const fs::path dir = temp_dir("disk");
    const fs::path disk = dir / "device.raw";
    const fs::path dump = dir / "dump.wav";
    const fs::path heard = dir / "heard.wav";
    const fs::path pushlog = dir / "push.log";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // SDL's disk driver writes the bare samples with no header, so this file is read from offset 0
    // and the WAV files from 44.
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "10", 1);  // a 1,024-frame buffer every 10 ms: twice real time
    setenv("PS2_AUDIO_DUMP", dump.c_str(), 1);
    setenv("PS2_AUDIO_HEARD", heard.c_str(), 1);
    setenv("PS2_AUDIO_PUSHLOG", pushlog.c_str(), 1);
    unsetenv("PS2_NO_BEEP");
    unsetenv("PS2_AUDIO_STRETCH");
    unsetenv("PS2_AUDIO_STRETCH_MAX");

    testing::internal::CaptureStderr();
    const bool opened = open_audio();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << err;
    EXPECT_NE(err.find("[audio] sound device ? (disk): 48000 Hz, 2 channels; the game's sound is 48000 Hz stereo\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[audio] writing the sound that goes to the device to " + dump.string()), std::string::npos);
    EXPECT_NE(err.find("[audio] writing what the speaker plays (silence included) to " + heard.string()),
              std::string::npos);
    EXPECT_NE(err.find("[audio] when the game runs slower than real time its sound is played slower"),
              std::string::npos);
    ASSERT_TRUE(iop::spu2::sink()) << "the pipe is the game's sound sink";
    // The reference is used again after finish_audio for the final counts, so the pipe has to
    // outlive the device.
    ps2sound::SoundPipe &pipe = *sound_pipe();

    // A second of 1 kHz sine through the sink, in the sound chip's 32-frame batches, kept ahead of
    // the device; the frame marks as pacing would give them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<s16> batch(64);
    for (ps2::u32 sent = 0; sent < 48000; sent += 32) {
        for (ps2::u32 i = 0; i < 32; ++i)
            batch[i * 2] = batch[i * 2 + 1] = s16(std::lround(10000 * std::sin(2 * kPi * 1000 * (sent + i) / 48000.0)));
        while (pipe.queued_ms() > 200 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        iop::spu2::sink()(batch.data(), 32);
        // `sent` grows by 32, so this holds for every 25th batch: one 60 Hz frame of 800 sound
        // frames, 60 times in the second.
        if (sent % 800 == 0) {
            pipe.frame(audio_clock());
            note_audio();
        }
    }
    // Let it play out, then beep once the device plays silence.
    auto wait_for_silence = [&](ps2::u64 frames) {
        // The wait is counted from the silence so far, because the device may already have played
        // some before the sine began.
        const ps2::u64 from = pipe.stats().silence;
        while (pipe.stats().silence < from + frames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // 100 ms of silence, far more than the 48 zeros that separate two spans, so the beep will
    // stand apart from the sine.
    wait_for_silence(4800);
    request_beep(1);
    // 300 ms, so the 90 ms beep has ended before the device is closed.
    wait_for_silence(14400);
    note_audio();

    testing::internal::CaptureStderr();
    finish_audio();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(audio_device(), 0u);
    EXPECT_NE(err.find("[audio] the device got 1.00 s of sound in "), std::string::npos) << err;
    EXPECT_NE(err.find("samples dropped\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] stretching: "), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] wrote "), std::string::npos) << err;

    // The disk file holds exactly what the callbacks produced: the sine, then the beep alone.
    const std::vector<s16> left = left_channel(read_file(disk), 0);
    const std::vector<Span> spans = sounding(left);
    ASSERT_GE(spans.size(), 2u);
    // On a busy machine the device may have run dry in between; the sine is then in several pieces.
    const Span beep = spans.back();
    std::size_t sine_frames = 0;
    Span longest{0, 0};
    // The last span is the beep and is left out. The frequency is then taken from the longest
    // piece, where a break has the least effect.
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        sine_frames += spans[i].end - spans[i].begin;
        if (spans[i].end - spans[i].begin > longest.end - longest.begin) longest = spans[i];
    }
    EXPECT_GE(sine_frames, 48000u - 1200) << "the sine plays for about a second";
    EXPECT_NEAR(frequency(left, longest.begin, longest.end), 1000, 20);
    // The first and last frames of the beep are zero and fall outside the span, so it measures
    // slightly less than 4,320.
    EXPECT_NEAR(double(beep.end - beep.begin), 4320, 4) << "a 90 ms beep";
    EXPECT_NEAR(frequency(left, beep.begin, beep.end), 1047, 21);

    // The dump holds the sound that came from the queue, the heard file everything from the first sound.
    const std::vector<unsigned char> dumped = read_file(dump);
    const std::vector<unsigned char> heard_bytes = read_file(heard);
    ASSERT_GE(dumped.size(), 44u);
    EXPECT_EQ(le32(dumped, 40), dumped.size() - 44);
    // The dump leaves out silence and beeps, so its length equals the count of frames taken from
    // the queue.
    EXPECT_EQ(le32(dumped, 40) / 4, pipe.stats().played);
    EXPECT_GT(le32(heard_bytes, 40), le32(dumped, 40));
    const std::vector<Span> heard_spans = sounding(left_channel(heard_bytes, 44));
    ASSERT_FALSE(heard_spans.empty());
    EXPECT_NEAR(double(heard_spans.back().end - heard_spans.back().begin), 4320, 4) << "the beep is heard too";

    // The push log: a row per batch and a frame mark (kind 1: 100000) per note.
    std::ifstream log(pushlog);
    std::string line;
    int pushes = 0, marks = 0;
    while (std::getline(log, line)) {
        double time, queued;
        int kind;
        unsigned frame;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %d %lf %u", &time, &kind, &queued, &frame), 4) << line;
        // For a push the kind column holds the batch's frame count, 32 here; frame marks use a
        // number no batch in this test has.
        pushes += kind == 32;
        marks += kind == 100000;
    }
    // 48,000 / 32 = 1,500 batches.
    EXPECT_EQ(pushes, 1500);
    // 60 marks from the sending loop and one from the last note_audio before closing.
    EXPECT_EQ(marks, 61);
    SDL_Quit();
    fs::remove_all(dir);
}

}  // namespace
