// Read-backs that do not wait: the one asynchronous download of GS memory (refused while the one
// before has not come back, finished only by its own serial, a failed map) and the displayed picture
// through three slots (the newest finished picture taken, older ones freed with it, a failed map
// freeing its slot).
#include <algorithm>
#include <chrono>
#include <thread>

#include "raster_harness.hpp"

namespace raster_test {
namespace {

// Polls until `ready` holds; the map callbacks run during polls.
template <typename Ready>
void poll_until(Ready ready) {
    while (!ready()) {
        poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Destroys `buffer` while its map is pending (the map then fails) and forgets it, so that the next
// read-back makes a new one.
void destroy(WGPUBuffer &buffer, u64 &size) {
    wgpu.BufferDestroy(buffer);
    wgpu.BufferRelease(buffer);
    buffer = nullptr;
    size = 0;
}

TEST(GpuAsyncRead, DownloadsOneAtATimeBySerial) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    std::mt19937 random(90);
    clear_both();
    Packets p;
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 64, 32, random_bytes(random, 64 * 32 * 4));
    p.send();
    const u32 offset = kTextureBlock * 256, len = 64 * 32 * 4;
    std::vector<u8> expected(kMemoryBytes), memory(kMemoryBytes), other(kMemoryBytes);
    ASSERT_TRUE(download(expected.data(), offset, len));

    // Callbacks run only while polling, so the first read cannot be mapped yet: the second is
    // refused, and a finish with another serial leaves the first alone.
    ASSERT_TRUE(download_async(memory.data(), offset, len, 7));
    EXPECT_FALSE(download_async(other.data(), offset, len, 8));
    EXPECT_FALSE(finish_download(8));
    EXPECT_TRUE(g_pending.active);
    EXPECT_EQ(g_pending.serial, 7u);
    ASSERT_TRUE(finish_download(7));
    EXPECT_TRUE(std::equal(memory.begin() + offset, memory.begin() + offset + len, expected.begin() + offset));
    EXPECT_FALSE(finish_download(7)) << "finished twice";

    // A first read that has been mapped is copied out when the second starts.
    std::fill(memory.begin(), memory.end(), 0);
    ASSERT_TRUE(download_async(memory.data(), offset, 256, 9));
    poll_until([] { return g_pending.mapped; });
    ASSERT_TRUE(download_async(other.data(), offset + 256, 512, 10));
    EXPECT_TRUE(std::equal(memory.begin() + offset, memory.begin() + offset + 256, expected.begin() + offset));
    ASSERT_TRUE(finish_download(10));
    EXPECT_TRUE(std::equal(other.begin() + offset + 256, other.begin() + offset + 768, expected.begin() + offset + 256));

    // A failed map: finish answers false and the destination is untouched; the next read works.
    std::fill(memory.begin(), memory.end(), 0xEE);
    ASSERT_TRUE(download_async(memory.data(), offset, len, 11));
    destroy(g_pending.buffer, g_pending.size);
    EXPECT_FALSE(finish_download(11));
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xEE), static_cast<long>(memory.size()));
    ASSERT_TRUE(download_async(memory.data(), offset, len, 12));
    ASSERT_TRUE(finish_download(12));
    EXPECT_TRUE(std::equal(memory.begin() + offset, memory.begin() + offset + len, expected.begin() + offset));
}

DisplaySource picture(u32 width, u32 height) {
    DisplaySource s;
    s.base = kTextureBlock;
    s.buffer_width = 1;
    s.psm = kCt32;
    s.width = width;
    s.height = height;
    return s;
}

TEST(GpuAsyncRead, PicturesNewestFirst) {
    RASTER_START("1");
    std::mt19937 random(91);
    clear_both();
    Packets p;
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 64, 32, random_bytes(random, 64 * 32 * 4));
    p.send();
    std::vector<u32> pixels, expected;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(picture(24, 12), expected, w, h));

    // Nothing has finished before the first call.
    std::vector<u32> none;
    EXPECT_FALSE(display_async(picture(8, 4), none, w, h));
    EXPECT_TRUE(none.empty());
    // Two more pictures start (whatever the calls return), then everything in flight finishes: the
    // next call returns the newest, 24 x 12, and frees every slot but the one it starts.
    display_async(picture(16, 8), pixels, w, h);
    display_async(picture(24, 12), pixels, w, h);
    poll_until([] {
        for (const PictureCopy &c : g_copies)
            if (c.in_flight && !c.mapped) return false;
        return true;
    });
    ASSERT_TRUE(display_async(picture(32, 16), pixels, w, h));
    EXPECT_EQ(w, 24u);
    EXPECT_EQ(h, 12u);
    EXPECT_EQ(pixels, expected);
    int in_flight = 0, mapped = 0;
    for (const PictureCopy &c : g_copies) {
        in_flight += c.in_flight;
        mapped += c.mapped;
    }
    EXPECT_EQ(in_flight, 1);
    EXPECT_EQ(mapped, 0);

    // A failed map frees its slot and returns nothing.
    for (PictureCopy &c : g_copies)
        if (c.in_flight) destroy(c.buffer, c.size);
    poll_until([] {
        for (const PictureCopy &c : g_copies)
            if (c.in_flight) return false;
        return true;
    });
    EXPECT_FALSE(display_async(picture(8, 4), pixels, w, h));
    EXPECT_EQ(w, 24u) << "a failed picture was returned";
}

}  // namespace
}  // namespace raster_test
