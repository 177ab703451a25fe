// The demo's tone through the real runner: its IOP module uploads a square-wave block into sound
// RAM, keys voice 0 on at field 10 and off at field 20; the sound chip's output goes to the WAV dump
// of a run without a sound device, and through the sound pipe into SDL's disk driver in a window
// run. Frequencies are measured by upward zero crossings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/run_kestrel.hpp"
#include "test_folder.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoDisc;
using runner_test::kestrel;
using runner_test::Result;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

uint32_t u32_at(const std::vector<unsigned char> &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The left channel of interleaved 16-bit stereo bytes.
std::vector<int16_t> left_channel(const unsigned char *data, std::size_t bytes) {
    std::vector<int16_t> left(bytes / 4);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], data + 4 * i, 2);
    return left;
}

// Upward zero crossings per second (48,000 Hz) over [from, to).
double frequency(const std::vector<int16_t> &s, std::size_t from, std::size_t to) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * 48000.0 / double(last - first);
}

// The largest magnitude over [from, to).
int peak(const std::vector<int16_t> &s, std::size_t from, std::size_t to) {
    int p = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) p = std::max(p, std::abs(int(s[i])));
    return p;
}

// A folder of this test's own, removed at the end.
struct Folder : test_support::TestFolder {
    Folder() : TestFolder("kestrel-demo-tone-") {}
};

TEST(DemoTone, WavDump) {
    const Folder t;
    const std::string wav = t / "out.wav";
    const std::string chip = t / "chip.wav";
    const Result r = kestrel({"--disc", kDemoDisc},
                             {"PS2_GS=soft", "PS2_AUDIO_DUMP=" + wav, "PS2_DUMP_AUDIO=" + chip, "PS2_PEEK=F0000,4"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE")) << r.err;
    EXPECT_TRUE(has(r.err, "[spu2] writing the sound to " + wav + " (no sound device)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[iop-tty] demo: tone: ok\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[spu2] wrote ")) << r.err;

    const std::vector<unsigned char> b = read_file(wav);
    ASSERT_GT(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(u32_at(b, 40), b.size() - 44);
    EXPECT_EQ(read_file(chip), b) << "the chip's dump holds the same frames";
    const std::vector<int16_t> s = left_channel(b.data() + 44, b.size() - 44);

    // Silence, then the tone from the key on, its release after the key off, and silence again.
    const auto loud = [](int16_t v) { return v != 0; };
    const std::size_t on = std::find_if(s.begin(), s.end(), loud) - s.begin();
    const std::size_t end = s.size() - (std::find_if(s.rbegin(), s.rend(), loud) - s.rbegin());
    ASSERT_LT(on, end);
    EXPECT_GT(on, 48000u / 60 * 5) << "silence before the key on at field 10";
    EXPECT_LT(end, s.size()) << "silence after the release";
    const int full = peak(s, on, on + 4800);
    EXPECT_GT(full, 8000);
    // The key off: the first 1 ms window (48 frames, one period) well below the full level.
    std::size_t off = on;
    while (off + 48 <= end && peak(s, off, off + 48) > full * 9 / 10) off += 48;
    EXPECT_GT(off - on, 48000u / 60 * 5) << "the tone lasts about ten fields";
    EXPECT_NEAR(frequency(s, on + 480, off - 48), 1000.0, 20.0);
    // The release falls to silence.
    EXPECT_LT(peak(s, off + 48, end), full);
    EXPECT_LE(peak(s, end - 48, end), peak(s, off, off + 48));
}

TEST(DemoTone, WindowDisk) {
    const Folder t;
    const std::string disk = t / "device.raw";
    const Result r = kestrel({"--disc", kDemoDisc, "--window", "--quick-dir", t.path.string()},
                             {"PS2_GS=soft", "PS2_PEEK=F0000,4", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                              "SDL_DISKAUDIOFILE=" + disk, "SDL_DISKAUDIODELAY=10"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE")) << r.err;
    EXPECT_TRUE(has(r.err, "[iop-tty] demo: tone: ok\n")) << r.err;
    EXPECT_FALSE(has(r.err, "(no sound device)")) << r.err;
    const std::vector<unsigned char> b = read_file(disk);
    const std::vector<int16_t> s = left_channel(b.data(), b.size());
    // The longest stretch of sound the device played.
    std::size_t best_from = 0, best_to = 0;
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && s[i] == 0) ++i;
        std::size_t j = i;
        int quiet = 0;
        while (j < s.size() && quiet < 24) quiet = s[j++] == 0 ? quiet + 1 : 0;
        if (j - i > best_to - best_from) {
            best_from = i;
            best_to = j;
        }
        i = j;
    }
    ASSERT_GT(best_to - best_from, 4800u) << "at least 0.1 s of the tone reached the device";
    EXPECT_GT(peak(s, best_from, best_to), 8000);
    EXPECT_NEAR(frequency(s, best_from + 480, best_to - 480), 1000.0, 20.0);
}

}  // namespace
