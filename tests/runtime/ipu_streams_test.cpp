// The IPU end to end against a real MPEG encoder: every clip of tests/runtime/data/ipu (ffmpeg's
// streams, see make_streams.sh there) walked through the IPU by the demo's stream walker
// (demo/mpeg_walk.c), here driving the IPU model through its registers and a stand-in for the DMA
// channels over a block of host memory. Each picture is compared with ffmpeg's own decoding of it:
// BDEC's samples within 1, IDEC's RGB32 pixels within 2 per channel and RGB16's within 1 in 5-bit
// units of the conversion of the reference frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../demo/mpeg_walk.h"
#include "ipu.hpp"
#include "ipu_fixture.hpp"

namespace {

using namespace ipu_test;

// The walk's memory: guest addresses index it directly.
std::vector<u8> g_memory(1 << 20);

constexpr u32 kD3 = 0x1000B000, kD4 = 0x1000B400;
constexpr u32 kChcr = 0x00, kMadr = 0x10, kQwc = 0x20;
constexpr u32 kStr = 0x100;

struct Channel {
    u32 chcr = 0, madr = 0, qwc = 0;
};
Channel g_from_ipu, g_to_ipu;

// Moves what the fromIPU stand-in took into memory at the channel's address.
void settle_output() {
    Channel &c = g_from_ipu;
    const u32 n = static_cast<u32>(g_taken.size());
    if (n == 0) return;
    std::memcpy(g_memory.data() + c.madr, g_taken.data(), n);
    c.madr += n;
    c.qwc -= n / 16;
    if (c.qwc == 0) c.chcr &= ~kStr;
    g_taken.clear();
}

Channel *channel_of(u32 address) {
    if ((address & ~0xFFu) == kD3) return &g_from_ipu;
    if ((address & ~0xFFu) == kD4) return &g_to_ipu;
    return nullptr;
}

u32 *field_of(Channel &c, u32 address) {
    switch (address & 0xFF) {
        case kChcr: return &c.chcr;
        case kMadr: return &c.madr;
        case kQwc: return &c.qwc;
        default: return nullptr;
    }
}

}  // namespace

extern "C" uint32_t mpeg_walk_read(uint32_t address) {
    settle_output();
    if (Channel *c = channel_of(address)) {
        const u32 *f = field_of(*c, address);
        return f ? *f : 0;
    }
    return ps2::ipu::read32(address);
}

extern "C" void mpeg_walk_write(uint32_t address, uint32_t value) {
    settle_output();
    Channel *c = channel_of(address);
    if (!c) {
        ps2::ipu::write32(address, value);
        settle_output();
        return;
    }
    if (u32 *f = field_of(*c, address)) *f = value;
    if ((address & 0xFF) != kChcr) return;
    if (c == &g_from_ipu) {
        g_out_room = (value & kStr) ? c->qwc : 0;
        if (value & kStr) ps2::ipu::dma_started(3);
    } else if (value & kStr) {
        // toIPU: the whole transfer is at hand at once; the channel counts as finished.
        for (u32 i = 0; i < c->qwc; ++i) {
            Quadword q;
            std::memcpy(q.data(), g_memory.data() + c->madr + 16 * i, 16);
            g_dma_in.push_back(q);
        }
        c->madr += 16 * c->qwc;
        c->qwc = 0;
        c->chcr &= ~kStr;
        ps2::ipu::dma_started(4);
    }
    settle_output();
}

extern "C" int mpeg_walk_slice(uint32_t command) {
    const int before = interrupts();
    ps2::ipu::write32(kCmd, command);
    settle_output();
    return interrupts() > before ? 0 : 1;
}

namespace {

std::vector<u8> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

struct Clip {
    const char *name;
    u32 width, height;
};

constexpr u32 kStream = 0x1000;
constexpr u32 kOutput = 0x10000;

// Walks the clip in one format; the pictures are in g_memory from kOutput.
MpegWalk walk(const std::vector<u8> &stream, int format) {
    restart();
    g_from_ipu = g_to_ipu = Channel{};
    std::fill(g_memory.begin(), g_memory.end(), 0);
    std::copy(stream.begin(), stream.end(), g_memory.begin() + kStream);
    MpegWalk w{};
    w.stream = kStream;
    w.stream_bytes = static_cast<u32>(stream.size());
    w.output = kOutput;
    w.output_bytes = static_cast<u32>(g_memory.size() - kOutput);
    w.format = format;
    mpeg_walk(&w);
    return w;
}

// The largest difference between a picture's BDEC samples and the reference frame, and where.
int bdec_difference(const u8 *picture, u32 mb_width, const u8 *ref, u32 width, u32 height, std::string &where) {
    const auto sample = [&](u32 mb, u32 index) {
        s16 v;
        std::memcpy(&v, picture + 768 * mb + 2 * index, 2);
        return std::clamp<int>(v, 0, 255);
    };
    int worst = 0;
    const auto note = [&](int got, int want, const char *plane, u32 x, u32 y) {
        if (std::abs(got - want) <= worst) return;
        worst = std::abs(got - want);
        where = std::string(plane) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                std::to_string(got) + " for " + std::to_string(want);
    };
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x)
            note(sample((y / 16) * mb_width + x / 16, (y % 16) * 16 + x % 16), ref[y * width + x], "Y", x, y);
    for (u32 plane = 0; plane < 2; ++plane) {
        const u8 *c = ref + width * height + plane * (width / 2) * (height / 2);
        for (u32 y = 0; y < height / 2; ++y)
            for (u32 x = 0; x < width / 2; ++x)
                note(sample((y / 8) * mb_width + x / 8, 256 + 64 * plane + (y % 8) * 8 + x % 8), c[y * (width / 2) + x],
                     plane ? "Cr" : "Cb", x, y);
    }
    return worst;
}

TEST(IpuStreams, AllClips) {
    const Clip clips[] = {
        {"mpeg2_default", 64, 48},  {"mpeg2_intra_vlc", 64, 48}, {"mpeg2_alternate_scan", 64, 48},
        {"mpeg2_non_linear", 64, 48}, {"mpeg2_dc9", 64, 48},     {"mpeg2_dc10", 64, 48},
        {"mpeg2_field_dct", 64, 48}, {"mpeg2_intra_matrix", 64, 48}, {"mpeg1", 64, 48},
        {"demo", 32, 32},
    };
    const std::string dir = std::string(KESTREL_SOURCE_DIR) + "/tests/runtime/data/ipu/";
    for (const Clip &clip : clips) {
        SCOPED_TRACE(clip.name);
        const std::vector<u8> stream = file_bytes(dir + clip.name + ".mpg");
        const std::vector<u8> frames = file_bytes(dir + clip.name + ".yuv");
        const u32 frame_size = clip.width * clip.height * 3 / 2;
        ASSERT_FALSE(stream.empty());
        ASSERT_EQ(frames.size() % frame_size, 0u);
        ASSERT_FALSE(frames.empty());
        const u32 count = static_cast<u32>(frames.size() / frame_size);
        for (const int format : {MPEG_WALK_BDEC, MPEG_WALK_RGB32, MPEG_WALK_RGB16}) {
            SCOPED_TRACE(format == MPEG_WALK_BDEC ? "BDEC" : format == MPEG_WALK_RGB32 ? "IDEC RGB32" : "IDEC RGB16");
            MpegWalk w{};
            const std::string printed = stderr_of([&] { w = walk(stream, format); });
            EXPECT_EQ(printed, "");
            ASSERT_EQ(w.error, MPEG_WALK_OK);
            ASSERT_EQ(w.pictures, count);
            EXPECT_EQ(w.width, clip.width);
            EXPECT_EQ(w.height, clip.height);
            EXPECT_GE(w.slices, count * (clip.height / 16));
            const Section s = section();
            EXPECT_EQ(s.busy | s.decoding | s.starved, 0) << "the IPU is left waiting";
            for (u32 f = 0; f < count; ++f) {
                SCOPED_TRACE(testing::Message() << "frame " << f);
                const u8 *picture = g_memory.data() + kOutput + f * w.frame_bytes;
                const u8 *ref = frames.data() + f * frame_size;
                if (format == MPEG_WALK_BDEC) {
                    std::string where;
                    EXPECT_LE(bdec_difference(picture, w.mb_width, ref, clip.width, clip.height, where), 1) << where;
                } else {
                    const u32 tolerance = format == MPEG_WALK_RGB32 ? 2 : 1;
                    EXPECT_EQ(mpeg_walk_compare(picture, format, w.mb_width, ref, clip.width, clip.height, tolerance), 0u);
                }
            }
        }
    }
}

}  // namespace
