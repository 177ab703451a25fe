// The demo's picture, from the real runner: its frame dumps and a dump of its frame buffer equal
// the golden picture tests/demo/golden/demo.png in every channel of every pixel (the rasteriser is
// exact and deterministic, so there is no tolerance); the renderer-choice line; the GS trace's
// draw lines; and the raw dump of GS memory with its hash. A picture that differs is left as a PNG
// under build/tests/pictures/ for a person to look at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "demo/pictures.hpp"
#include "gs.hpp"
#include "raster_scenes.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/demo.png";
const std::string kWebGpuLine = "[gs] WebGPU unavailable, using the software renderer\n";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A folder of this test's own, removed at the end.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-picture-" + std::to_string(getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
};

// The picture equals the golden picture; otherwise it is kept as build/tests/pictures/<name>.png.
void expect_golden(const pictures::Picture &got, const std::string &what, const std::string &name) {
    pictures::Picture golden;
    std::string error;
    ASSERT_TRUE(pictures::read_png(kGolden, golden, error)) << error;
    const std::string difference = pictures::difference(got, golden);
    if (difference.empty()) return;
    const fs::path kept = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures" / (name + ".png");
    fs::create_directories(kept.parent_path());
    std::string saved = "kept as " + kept.string();
    if (!pictures::write_png(kept.string(), got, error)) saved = "not kept: " + error;
    ADD_FAILURE() << what << " differs from " << kGolden << ": " << difference << " (" << saved << ")";
}

void expect_golden(const std::string &ppm, const std::string &name) {
    pictures::Picture got;
    std::string error;
    ASSERT_TRUE(pictures::read_ppm(ppm, got, error)) << error;
    expect_golden(got, ppm, name);
}

std::string head(const std::string &path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string text(bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(bytes));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

TEST(DemoPicture, OneThread) {
    // Also with VU1's programs on the exact interpreter: the demo's microprograms compute exactly in
    // both value models.
    for (const char *exact : {"", "PS2_VU_EXACT=1"}) {
        SCOPED_TRACE(exact);
        const Folder d;
        std::vector<std::string> env = {"PS2_PEEK=F0000,4"};
        if (*exact != 0) env.push_back(exact);
        const Result r =
            kestrel({kDemoElf, "--frames-dir", d.path.string(), "--frame-at", "1", "--frame-at", "20"}, env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
        EXPECT_FALSE(has(r.err, kWebGpuLine)) << "PS2_GS=soft asks for no GPU renderer";
        for (const char *frame : {"frame_00001", "frame_00020"}) {
            const std::string ppm = d / (std::string(frame) + ".ppm");
            EXPECT_EQ(head(ppm, 11), "P6\n160 120\n") << ppm;
            expect_golden(ppm, std::string(*exact != 0 ? "demo-exact-" : "demo-") + frame);
        }
    }
}

// The headless threaded layout (PS2_THREADS=1): the emulation thread posts the pictures, this run's
// main thread draws and writes them; with and without the vector-unit thread between them.
void expect_threaded_pictures(const std::vector<std::string> &extra_env, const std::string &name) {
    const Folder d;
    std::vector<std::string> env = {"PS2_THREADS=1", "PS2_PEEK=F0000,4"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const Result r = kestrel({kDemoElf, "--frames-dir", d.path.string(), "--frame-at", "1", "--frame-at", "20"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    for (const char *frame : {"frame_00001", "frame_00020"}) {
        const std::string ppm = d / (std::string(frame) + ".ppm");
        EXPECT_EQ(head(ppm, 11), "P6\n160 120\n") << ppm;
        expect_golden(ppm, name + "-" + frame);
    }
}

TEST(DemoPicture, Threads) { expect_threaded_pictures({}, "demo-threads"); }

TEST(DemoPicture, ThreadsNoVuThread) { expect_threaded_pictures({"PS2_NO_VU_THREAD=1"}, "demo-threads-no-vu"); }

TEST(DemoPicture, DumpOfTheFrameBuffer) {
    const Folder d;
    // The demo's frame buffer: CT32 at block 0, 3 x 64 pixels wide.
    const Result r = kestrel({kDemoElf, "--frames", "3"}, {"PS2_DUMP_VRAM=0,3,0,160,120," + (d / "region.ppm")});
    EXPECT_EQ(r.code, 0) << r.err;
    expect_golden(d / "region.ppm", "demo-region");
}

TEST(DemoPicture, TheGpuIsAskedForUnlessSoftIsChosen) {
    // The WebGPU library is named missing, so a GPU renderer asked for (also by default) falls back,
    // said once; with the software renderer chosen no GPU is tried.
    for (const char *choice : {"", "PS2_GS=gpu", "PS2_GS=both", "PS2_GS=soft"}) {
        const bool gpu = std::string(choice) != "PS2_GS=soft";
        std::vector<std::string> env = {"PS2_PEEK=F0000,4", "PS2_WEBGPU_LIBRARY=/nonexistent"};
        if (*choice != 0) env.push_back(choice);
        const Result r = kestrel({kDemoElf}, env, false);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(count(r.err, kWebGpuLine), gpu ? 1 : 0) << choice << "\n" << r.err;
        EXPECT_EQ(has(r.err, "/nonexistent"), gpu) << choice << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << choice << "\n" << r.err;
    }
}

TEST(DemoPicture, TracedFrameListsItsDraws) {
    const Result r = kestrel({kDemoElf, "--frames", "12"}, {"PS2_TRACE_DRAWS=10"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"((^|\n)\[gs-draw\] f10 #0-)"))) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(\[gs-draw\] f(9|11) )"))) << r.err;
}

TEST(DemoPicture, Vu1DumpAtATracedDraw) {
    const Folder d;
    const Result r =
        kestrel({kDemoElf}, {"PS2_PEEK=F0000,4", "PS2_TRACE_DRAWS=10", "PS2_DUMP_VU1AT=0," + (d / "vu1.txt")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    std::ifstream in(d / "vu1.txt");
    int vf = 0, m = 0;
    for (std::string line; std::getline(in, line);) {
        vf += line.rfind("vf", 0) == 0 ? 1 : 0;
        m += line.rfind("m", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(vf, 32);
    EXPECT_EQ(m, 1024);
    // Path 3's draws come after the last VU1 program of the field before (the fill program); the
    // bars kicked by the draw program name it.
    const std::regex draw(R"(\[gs-draw\] [^\n]*)");
    int draws = 0, bars = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), draw); it != std::sregex_iterator();
         ++it, ++draws) {
        const bool bar = it->str().find("| vu1pc 100 ") != std::string::npos;
        bars += bar ? 1 : 0;
        EXPECT_TRUE(bar || it->str().find("| vu1pc 400 ") != std::string::npos) << it->str();
    }
    EXPECT_GT(draws, bars) << r.err;
    EXPECT_GT(bars, 0) << r.err;
}

// Programs without compiled code are recorded once each. The draw program and the VU0 program are
// compiled into the runner, so only the second VU1 program (the fill, at 0x0400) is recorded, as a
// VU1 micro memory image, and nothing for VU0; a second run finds it there.
TEST(DemoPicture, RecordsItsMicroprogramsOnce) {
    const Folder d;
    const std::string vu1 = d / "vu1", vu0 = d / "vu0";
    fs::create_directories(vu1);
    fs::create_directories(vu0);
    const auto listing = [](const std::string &folder) {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string() + " " + std::to_string(entry.file_size()));
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Result r = kestrel({kDemoElf}, {"PS2_PEEK=F0000,4", "PS2_VU_RECORD=" + vu1, "PS2_VU0_RECORD=" + vu0});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
        const std::vector<std::string> names = listing(vu1);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9A-F]{16}_0400\\.bin 16384"))) << names[0];
        EXPECT_TRUE(listing(vu0).empty());
        if (run == 0) first = names;
        else EXPECT_EQ(names, first);
    }
}

// The compiled programs from the runner's side: registered at start, both compared with the
// interpreters on request (PS2_VU_CHECK for VU1, PS2_VU0_VERIFY for VU0) without a difference, and
// the whole demo drawn by the interpreter alone (PS2_VU_INTERPRET).
TEST(DemoPicture, CompiledVectorPrograms) {
    const std::string registered = "[vu1] Statically registered 2 compiled vector programs\n";
    {
        const Result r = kestrel({kDemoElf}, {"PS2_PEEK=F0000,4", "PS2_VU_CHECK=1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
        EXPECT_EQ(count(r.err, registered), 1) << r.err;
        EXPECT_TRUE(has(r.err, "[vu-check-summary] sampled 1 calls, 0 mismatches\n")) << r.err;
        EXPECT_FALSE(has(r.err, "[vu-check] ")) << r.err;
    }
    {
        const Result r = kestrel({kDemoElf}, {"PS2_PEEK=F0000,4", "PS2_VU0_VERIFY=1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
        EXPECT_TRUE(has(r.err, "[vu0-check-summary] 1 calls, 0 mismatches\n")) << r.err;
        EXPECT_TRUE(has(r.err, "\n[vu0] compiled 1 interpreted 0 checked 1 mismatches 0\n")) << r.err;
    }
    {
        const Folder d;
        const Result r = kestrel({kDemoElf, "--frames-dir", d.path.string(), "--frame-at", "1", "--frame-at", "20"},
                                 {"PS2_PEEK=F0000,4", "PS2_VU_INTERPRET=1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
        for (const char *frame : {"frame_00001", "frame_00020"})
            expect_golden(d / (std::string(frame) + ".ppm"), std::string("demo-interpreted-") + frame);
    }
}

TEST(DemoPicture, RawDumpOfGraphicsMemory) {
    const Folder d;
    std::string hashes[2];
    for (std::string &hash : hashes) {
        const Result r = kestrel({kDemoElf}, {"PS2_DUMP_VRAM_RAW=" + (d / "gs.bin")});
        EXPECT_EQ(r.code, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\[gs\] graphics memory hash ([0-9a-f]{16})\n)"))) << r.err;
        hash = m[1];
        EXPECT_EQ(fs::file_size(d / "gs.bin"), 4194304u);
        fs::remove(d / "gs.bin");
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

// The rasteriser benchmark's copy of the demo's drawing makes the same picture.
TEST(DemoPicture, TheBenchmarkDrawsTheDemoFrame) {
    setenv("PS2_GS", "soft", 1);
    ps2::gs::reset();
    bench::demo_frame();
    pictures::Picture got;
    got.width = bench::kDemoWidth;
    got.height = bench::kDemoHeight;
    for (ps2::u32 y = 0; y < got.height; ++y) {
        for (ps2::u32 x = 0; x < got.width; ++x) {
            const ps2::u32 p = ps2::gs::read_pixel(ps2::gs::kCt32, 0, bench::kDemoBufferWidth, x, y);
            got.rgb.insert(got.rgb.end(), {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                           static_cast<std::uint8_t>(p >> 16)});
        }
    }
    expect_golden(got, "the benchmark's demo frame", "benchmark-demo-frame");
}

}  // namespace
