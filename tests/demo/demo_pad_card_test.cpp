// The demo's pad and memory-card part through the real runner and the demo's disc: its IOP module
// drives the SIO2 port as a game's driver does. The card keeps a save across runs, a refused card
// file is left alone, a crash leaves the newest card in the crash sibling, and Cross held recolours
// the flat sprite (compared with golden pictures, no tolerance: the software rasteriser is exact).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/pictures.hpp"
#include "runtime/run_kestrel.hpp"
#include "test_folder.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoDisc;
using runner_test::kestrel;
using runner_test::Result;

const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/";
constexpr std::size_t kCardBytes = 8650752;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string read_file(const fs::path &p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return {};
    std::string out(size, '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(out.data(), static_cast<std::streamsize>(size));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// A folder of this test's own, removed at the end.
struct Folder : test_support::TestFolder {
    Folder() : TestFolder("kestrel-demo-card-") {}
};

Result run_disc(const std::string &card, const std::vector<std::string> &env = {}) {
    std::vector<std::string> all = {"PS2_PEEK=F0000,4"};
    all.insert(all.end(), env.begin(), env.end());
    return kestrel({"--disc", kDemoDisc, "--memcard", card}, all);
}

TEST(DemoCard, TwoRuns) {
    const Folder t;
    const std::string card = t / "card.ps2";
    const Result first = run_disc(card);
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(has(first.err, "[peek] 000F0000: 600DC0DE\n")) << first.err;
    EXPECT_TRUE(has(first.err, "[mc] card in slot 1: " + card + " (new, unformatted)\n")) << first.err;
    EXPECT_TRUE(has(first.err, "[iop-tty] demo: pad: ok (analog, id 73)\n")) << first.err;
    EXPECT_TRUE(has(first.err, "[iop-tty] demo: card: run 1: ok\n")) << first.err;
    EXPECT_TRUE(has(first.err, "[mc] card file written: " + card + "\n")) << first.err;
    EXPECT_EQ(fs::file_size(card), kCardBytes);

    // The second run finds the first run's save; the pad log follows the driver's mode switch.
    const Result second = run_disc(card, {"PS2_PAD_LOG=1"});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(has(second.err, "[mc] card in slot 1: " + card + "\n")) << second.err;
    EXPECT_TRUE(has(second.err, "[iop-tty] demo: card: run 2: ok\n")) << second.err;
    EXPECT_TRUE(has(second.err, "[pad] frame ")) << second.err;
    EXPECT_TRUE(has(second.err, "poll: pad is in analog (id 73)")) << second.err;

    // A raw image without the spare bytes is refused and left as it is; the run uses a fresh card.
    const std::string old = t / "old.ps2";
    {
        std::ofstream out(old, std::ios::binary);
        const std::string bytes(0x800000, '\x5A');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string before = read_file(old);
    const Result refused = run_disc(old);
    EXPECT_EQ(refused.code, 0) << refused.err;
    EXPECT_TRUE(has(refused.err, "[mc] warning: " + old + " cannot be used as a memory card: it has 8388608 bytes"))
        << refused.err;
    EXPECT_TRUE(has(refused.err, "[mc] card in slot 1: " + t / "old.fresh.ps2" + " (new, unformatted)\n"))
        << refused.err;
    EXPECT_TRUE(has(refused.err, "[iop-tty] demo: card: run 1: ok\n")) << refused.err;
    EXPECT_TRUE(read_file(old) == before) << "the refused card file changed";
    EXPECT_EQ(fs::file_size(t / "old.fresh.ps2"), kCardBytes);
}

TEST(DemoCard, CrashSibling) {
    const Folder t;
    const std::string card = t / "card.ps2";
    ASSERT_EQ(run_disc(card).code, 0);
    const std::string written = read_file(card);

    // The crash comes at frame 20, before the changed card's timed write: the crash reporter keeps
    // the newest card (with the test's mark) in the crash sibling, the card file stays as it was.
    const Result crashed = run_disc(card, {"PS2_TEST_CARD_DIRTY=20,crash"});
    EXPECT_NE(crashed.code, 0) << crashed.err;
    EXPECT_TRUE(has(crashed.err, "[mc] test: card marked as changed at frame 20\n")) << crashed.err;
    EXPECT_TRUE(has(crashed.err, "[crash] the program crashed")) << crashed.err;
    EXPECT_TRUE(has(crashed.err, "that newest card is kept in " + t / "card.crash.ps2")) << crashed.err;
    const std::string copy = read_file(t / "card.crash.ps2");
    ASSERT_EQ(copy.size(), kCardBytes);
    EXPECT_EQ(std::string(copy.c_str() + 4000 * 528), "Aerie card flush test, frame 20");
    EXPECT_TRUE(read_file(card) == written) << "the card file changed";

    const Result next = run_disc(card);
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_TRUE(has(next.err, "[mc] note: " + t / "card.crash.ps2" +
                                  " holds the card as it was when the program crashed on an earlier run; " + card +
                                  " is the last card written normally.\n"))
        << next.err;
    EXPECT_TRUE(has(next.err, "[iop-tty] demo: card: run 2: ok\n")) << next.err;
}

pictures::Picture frame_20(const Folder &d, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--disc", kDemoDisc, "--frames-dir", d.path.string(), "--frame-at", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = kestrel(args, {"PS2_PEEK=F0000,4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    pictures::Picture got;
    std::string error;
    EXPECT_TRUE(pictures::read_ppm(d / "frame_00020.ppm", got, error)) << error;
    return got;
}

void expect_golden(const pictures::Picture &got, const std::string &golden_name, const std::string &kept_name) {
    pictures::Picture golden;
    std::string error;
    ASSERT_TRUE(pictures::read_png(kGolden + golden_name, golden, error)) << error;
    const std::string difference = pictures::difference(got, golden);
    if (difference.empty()) return;
    const fs::path kept = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures" / (kept_name + ".png");
    fs::create_directories(kept.parent_path());
    std::string saved = "kept as " + kept.string();
    if (!pictures::write_png(kept.string(), got, error)) saved = "not kept: " + error;
    ADD_FAILURE() << kept_name << " differs from " << golden_name << ": " << difference << " (" << saved << ")";
}

TEST(DemoPad, PressedPicture) {
    const Folder pressed;
    expect_golden(frame_20(pressed, {"--press", "5:cross:40"}), "demo_pressed.png", "demo-pressed-frame_00020");
    const Folder plain;
    expect_golden(frame_20(plain, {}), "demo.png", "demo-disc-frame_00020");

    // The two golden pictures differ only inside the flat sprite, (90, 10) to (150, 50).
    pictures::Picture a, b;
    std::string error;
    ASSERT_TRUE(pictures::read_png(kGolden + "demo.png", a, error)) << error;
    ASSERT_TRUE(pictures::read_png(kGolden + "demo_pressed.png", b, error)) << error;
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    int inside = 0, outside = 0;
    for (unsigned y = 0; y < a.height; ++y) {
        for (unsigned x = 0; x < a.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 3;
            const bool same = std::equal(a.rgb.begin() + static_cast<std::ptrdiff_t>(at),
                                         a.rgb.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                         b.rgb.begin() + static_cast<std::ptrdiff_t>(at));
            if (same) continue;
            (x >= 90 && x < 150 && y >= 10 && y < 50 ? inside : outside) += 1;
        }
    }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
}

}  // namespace
