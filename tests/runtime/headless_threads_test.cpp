// The headless threaded layout (PS2_THREADS=1): its picture writer, and the real runner with the
// bundled demo, whose threaded run must end, stop and draw as the one-thread run does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "options.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Scratch folder named by process id, so test processes running side by side do not share it. It
// is emptied on entry because an earlier run may have left one under the same id. Two of these
// alive in one process would use the same path.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-headless-" + std::to_string(getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// Binary mode keeps the pixel bytes as written; a file that does not open gives an empty string.
std::string contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because a directory iterator promises no order.
std::vector<std::string> names(const fs::path &folder) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HeadlessThreads, PictureWriterWritesTheAskedPicturesAsP6) {
    const Folder d;
    ps2::g_options.frame_every = 60;
    ps2::g_options.frame_at = {7};
    // The top bytes differ from pixel to pixel so that the comparison shows they are left out:
    // 0xFF030201 must become 01 02 03.
    const ps2::u32 pixels[4] = {0xFF030201, 0x00060504, 0x12090807, 0x340C0B0A};
    // 60 and 120 are multiples of frame_every and 7 is named in frame_at; 59, 61 and 121 match
    // neither.
    for (const ps2::u64 number : {7, 59, 60, 61, 120, 121})
        ps2::shell::write_headless_picture(d.path.string(), number, pixels, 2, 2);
    EXPECT_EQ(names(d.path), (std::vector<std::string>{"frame_00007.ppm", "frame_00060.ppm", "frame_00120.ppm"}));
    EXPECT_EQ(contents(d.path / "frame_00060.ppm"),
              std::string("P6\n2 2\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 23));
    // A folder that cannot be written to is skipped without a word.
    testing::internal::CaptureStderr();
    ps2::shell::write_headless_picture((d.path / "missing").string(), 60, pixels, 2, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The options are global, so picture 7 must not stay asked for in later tests of the same
    // process.
    ps2::g_options.frame_every = 60;
    ps2::g_options.frame_at.clear();
}

TEST(HeadlessThreads, RunsToTheFrameLimitAndRefusesAMissingState) {
    Result r = kestrel({kDemoElf, "--frames", "10"}, {"PS2_THREADS=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[ee] stopped after 10 frames")) << r.err;
    r = kestrel({kDemoElf, "--load-state", "/nonexistent"}, {"PS2_THREADS=1"});
    EXPECT_EQ(r.code, 1) << r.err;
}

TEST(HeadlessThreads, FrameEveryWritesOnlyMultiples) {
    const Folder d;
    const Result r = kestrel({kDemoElf, "--frames-dir", d.path.string(), "--frame-every", "10"}, {"PS2_THREADS=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> files = names(d.path);
    EXPECT_GE(files.size(), 2u);
    const std::string header = "P6\n160 120\n255\n";
    for (const std::string &f : files) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f, m, std::regex("frame_(\\d{5})\\.ppm"))) << f;
        // stoi reads decimal in spite of the leading zeros: "00010" gives 10.
        EXPECT_EQ(std::stoi(m[1]) % 10, 0) << f;
        const std::string bytes = contents(d.path / f);
        EXPECT_EQ(bytes.substr(0, header.size()), header) << f;
        // Three bytes per pixel: 57,600 after a header of 15, so 57,615 in total.
        EXPECT_EQ(bytes.size(), header.size() + 160 * 120 * 3) << f;
    }
}

TEST(HeadlessThreads, DrawTheSameGraphicsMemoryAsOneThread) {
    const Folder d;
    const std::regex hash_line("\\[gs\\] graphics memory hash [0-9a-f]{16}");
    std::string hashes[2];
    for (int threads = 0; threads < 2; ++threads) {
        std::vector<std::string> env = {"PS2_DUMP_VRAM_RAW=" + (d.path / "raw.bin").string()};
        // Pass 0 is the one-thread run and pass 1 the threaded one. Both get the same raw.bin
        // path, since just the hash line on stderr is compared.
        if (threads != 0) env.push_back("PS2_THREADS=1");
        const Result r = kestrel({kDemoElf}, env);
        EXPECT_EQ(r.code, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, hash_line)) << r.err;
        hashes[threads] = m.str();
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

}  // namespace
