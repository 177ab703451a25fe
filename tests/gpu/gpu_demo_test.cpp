// The demo drawn by the GPU renderer alone, from the real runner: its frame dumps equal the golden
// picture within 1 per channel (the demo's Gouraud shading), also in the threaded layout and at
// scale 2 (every second pixel of every second row); and with both renderers the runner's own
// comparison finds no pixel apart.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "demo/pictures.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/demo.png";

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-gpu-demo-" + std::to_string(getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

// Every `step`-th pixel of every `step`-th row.
pictures::Picture every(const pictures::Picture &p, unsigned step) {
    pictures::Picture out;
    out.width = p.width / step;
    out.height = p.height / step;
    for (unsigned y = 0; y < out.height; ++y)
        for (unsigned x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) out.rgb.push_back(p.rgb[3 * (static_cast<size_t>(y) * step * p.width + x * step) + c]);
    return out;
}

// The demo in GPU-only mode: exit 0, the check word, and frames 1 and 20 like the golden picture.
void expect_demo_pictures(const std::vector<std::string> &extra_env, unsigned scale) {
    const Folder d;
    std::vector<std::string> env = {"PS2_GS=gpu", "PS2_PEEK=F0000,4"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const runner_test::Result r =
        runner_test::kestrel({runner_test::kDemoElf, "--frames-dir", d.path.string(), "--frame-at", "1", "--frame-at", "20"}, env);
    if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[peek] 000F0000: 600DC0DE\n"), std::string::npos) << r.err;
    pictures::Picture golden;
    std::string error;
    ASSERT_TRUE(pictures::read_png(kGolden, golden, error)) << error;
    for (const char *frame : {"frame_00001", "frame_00020"}) {
        pictures::Picture got;
        ASSERT_TRUE(pictures::read_ppm((d.path / (std::string(frame) + ".ppm")).string(), got, error)) << error << "\n" << r.err;
        ASSERT_EQ(got.width, golden.width * scale) << frame;
        ASSERT_EQ(got.height, golden.height * scale) << frame;
        const pictures::Picture first = every(got, scale);
        std::printf("%s: %zu pixels differ from the golden picture (none by more than 1 is allowed)\n", frame,
                    pictures::differing_pixels(first, golden, 0));
        const std::string difference = pictures::difference(first, golden, 1);
        if (difference.empty()) continue;
        const fs::path kept = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures" / ("demo-gpu-" + std::string(frame) + ".png");
        fs::create_directories(kept.parent_path());
        pictures::write_png(kept.string(), got, error);
        ADD_FAILURE() << frame << " differs from " << kGolden << ": " << difference << " (kept as " << kept.string() << ")";
    }
}

TEST(DemoPictureGpu, OneThread) { expect_demo_pictures({}, 1); }

TEST(DemoPictureGpu, ThreadedLayout) { expect_demo_pictures({"PS2_THREADS=1"}, 1); }

TEST(DemoPictureGpu, Scale2) { expect_demo_pictures({"PS2_SCALE=2"}, 2); }

TEST(DemoPictureGpu, BothRenderersCompared) {
    const Folder d;
    const runner_test::Result r = runner_test::kestrel(
        {runner_test::kDemoElf, "--frames-dir", d.path.string(), "--frame-at", "20"}, {"PS2_GS=both", "PS2_GS_COMPARE=1"});
    if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[gs\] gpu differs in 0 of \d+ pixels)"))) << r.err;
}

}  // namespace
