// Building libraries of main-processor code while the game runs: tags and work folders, the
// headers, the order of the sources, the move into the live folder and its manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ee_live/build.hpp"
#include "ee_live/compiler.hpp"
#include "ee_live/setup.hpp"
#include "os/os.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;

constexpr u64 kNow = 0x18000000000ull;  // the injected clock, in ms
u64 g_now = kNow;
u64 clock_ms() { return g_now; }

std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<u8> program() {
    std::vector<u8> e(84, 0);
    e[0] = 0x7F;
    e[1] = 'E';
    e[2] = 'L';
    e[3] = 'F';
    return e;
}

class EeLiveBuild : public ::testing::Test {
protected:
    fs::path dir;
    std::string err;

    void SetUp() override {
        live::forget_for_tests();
        dir = fs::path(testing::TempDir()) /
              ("ee_build_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        for (const char *v : {"PS2_EE_LIVE_OPT", "PS2_EE_LIVE_QUICK", "PS2_EE_LIVE_KEEP", "PS2_EE_LIVE_JOBS",
                              "PS2_EE_LIVE_BG", "PS2_WATCH"})
            unsetenv(v);
        setenv("PS2_VU_CXX", "/bin/true", 1);
        g_now = kNow;
        live::g_build_clock_ms = clock_ms;
    }
    void TearDown() override { live::forget_for_tests(); }

    void start() {
        live::forget_for_tests();
        testing::internal::CaptureStderr();
        live::start(program(), dir.string(), "");
        err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(live::active()) << err;
    }
    static std::string tag(u64 ms, const char *suffix = "") { return ps2::live::hex(ms, 11) + suffix; }
    std::set<std::string> listed() const {
        std::set<std::string> names;
        for (const ps2::live::ManifestLine &l : ps2::live::read_manifest(dir)) names.insert(l.kind + " " + l.name);
        return names;
    }
};

TEST_F(EeLiveBuild, TagsNeverShareAWorkFolderOrALibrary) {
    start();
    struct Case {
        bool background, quick;
        u64 ms;
        const char *suffix;
    };
    // Builds of every kind in one millisecond; the same kind again moves on; so do a work folder
    // and a library of that name that exist already (the clock stepped back), which stay as they were.
    write(dir / ("work-" + tag(kNow + 2)) / "mine.txt", "mine");
    write(live::library_path(tag(kNow + 3)), "an earlier library");
    const Case cases[] = {
        {false, false, kNow, ""},     {true, false, kNow, "b"},      {false, true, kNow, "q"},
        {true, true, kNow, "bq"},     {false, false, kNow + 1, ""},  {false, false, kNow + 4, ""},
    };
    std::set<std::string> want;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.ms << k.suffix);
        std::string t;
        fs::path work;
        ASSERT_TRUE(live::claim_work(k.background, k.quick, t, work));
        EXPECT_EQ(t, tag(k.ms, k.suffix));
        EXPECT_EQ(work, dir / ("work-" + t));
        EXPECT_TRUE(fs::is_directory(work));
        EXPECT_EQ(live::library_path(t), dir / (live::stamp8() + "-" + t + ".so"));
        want.insert("work work-" + t);
    }
    EXPECT_EQ(read(dir / ("work-" + tag(kNow + 2)) / "mine.txt"), "mine");
    EXPECT_EQ(read(live::library_path(tag(kNow + 3))), "an earlier library");
    // Each work folder was listed before it was made.
    EXPECT_EQ(listed(), want);
}

TEST_F(EeLiveBuild, HeadersAreWrittenOnceAndABlockedFolderFailsUntilFreed) {
    start();
    write(dir / "include", "a file in the way");  // works as root too, unlike a read-only folder
    EXPECT_FALSE(live::ensure_headers());
    EXPECT_FALSE(live::ensure_headers());
    fs::remove(dir / "include");
    ASSERT_TRUE(live::ensure_headers());
    std::set<std::string> headers;
    for (const auto &e : fs::directory_iterator(dir / "include" / "ps2")) headers.insert(e.path().filename().string());
    EXPECT_EQ(headers, (std::set<std::string>{"cpu.hpp", "fpu.hpp", "vu.hpp", "memory.hpp", "mmi.hpp",
                                              "generated.hpp", "ee_live_abi.hpp"}));
    for (const auto &[name, text] : live::live_headers()) EXPECT_EQ(read(dir / "include" / "ps2" / name), text);
    // Later builds of the run leave them alone.
    write(dir / "include" / "ps2" / "cpu.hpp", "changed");
    EXPECT_TRUE(live::ensure_headers());
    EXPECT_EQ(read(dir / "include" / "ps2" / "cpu.hpp"), "changed");
}

TEST_F(EeLiveBuild, SourcesGoLargestFirstEqualSizesByPath) {
    write(dir / "src/b.cpp", "12345");
    write(dir / "src/a.cpp", "12345");
    write(dir / "src/c.cpp", "1234567");
    write(dir / "src/d.cpp", "1");
    write(dir / "src/units.hpp", "123456789");
    EXPECT_EQ(live::sources_in(dir / "src"),
              (std::vector<fs::path>{dir / "src/c.cpp", dir / "src/a.cpp", dir / "src/b.cpp", dir / "src/d.cpp"}));
    // A file whose size cannot be read counts as the largest.
    std::vector<fs::path> files{dir / "src/d.cpp", dir / "src/missing.cpp", dir / "src/c.cpp"};
    std::sort(files.begin(), files.end(), live::source_order);
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "src/missing.cpp", dir / "src/c.cpp", dir / "src/d.cpp"}));
}

TEST_F(EeLiveBuild, TheJobFollowsTheKindOfBuild) {
    setenv("PS2_EE_LIVE_JOBS", "3", 1);
    start();
    live::g->jobs_background = 2;
    std::atomic<bool> urgent{false}, cancel{false};
    const std::vector<fs::path> four(4, dir / "x.cpp");
    const ps2::live::Job fg = live::compile_job(four, dir / "work-x", false, true, false, nullptr, nullptr);
    EXPECT_EQ(fg.processes, 3u);
    EXPECT_EQ(fg.urgent_processes, 3u);
    EXPECT_EQ(fg.flags, live::g->quick_flags);
    EXPECT_FALSE(fg.low_priority);
    EXPECT_TRUE(fg.may_escalate);
    EXPECT_EQ(fg.hold, nullptr);
    EXPECT_EQ(fg.output, dir / "work-x" / "library.so");
    EXPECT_EQ(fg.include_dir, dir / "include");
    const ps2::live::Job bg = live::compile_job({dir / "x.cpp"}, dir / "w", true, false, true, &urgent, &cancel);
    EXPECT_EQ(bg.processes, 1u);  // no more processes than sources
    EXPECT_EQ(bg.flags, live::g->normal_flags);
    EXPECT_TRUE(bg.low_priority);
    EXPECT_FALSE(bg.may_escalate);
    EXPECT_EQ(bg.hold, &live::g->pending);
    EXPECT_EQ(bg.urgent, &urgent);
    EXPECT_EQ(bg.cancel, &cancel);
    EXPECT_EQ(live::compile_job(four, dir, true, false, false, nullptr, nullptr).processes, 2u);
}

TEST_F(EeLiveBuild, ALibraryMovedInIsListedAndACutBuildIsClearedAtTheNextStart) {
    write(dir / "notes.txt", "my notes");
    write(dir / "work-00000000000/keep.txt", "mine");
    write(dir / "0123abcd-x.so", "a user's file");
    start();
    std::string t;
    fs::path work;
    ASSERT_TRUE(live::claim_work(false, false, t, work));
    write(work / "library.so", "library bytes");
    EXPECT_EQ(live::move_into_folder(work / "library.so", live::library_path(t)), "");
    live::forget_work(work);
    EXPECT_FALSE(fs::exists(work));
    const std::string name = live::library_path(t).filename().string();
    EXPECT_EQ(listed(), std::set<std::string>{"library " + name});
    EXPECT_EQ(ps2::live::read_manifest(dir)[0].digest, ps2::live::file_digest(live::library_path(t)));
    // Nothing to move: the reason, and the manifest stays.
    EXPECT_EQ(live::move_into_folder(work / "library.so", live::library_path("x")),
              "cannot move the library into " + dir.string() + ": No such file or directory");
    // A build cut short leaves its listed work folder; the next start removes it, and the library
    // (not a real one) that does not load, with their lines; the user's files stay.
    g_now += 5;
    ASSERT_TRUE(live::claim_work(true, false, t, work));
    write(work / "src/unit.cpp", "int x;");
    start();
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(dir / name));
    EXPECT_EQ(listed(), std::set<std::string>{});
    EXPECT_EQ(read(dir / "notes.txt"), "my notes");
    EXPECT_EQ(read(dir / "work-00000000000/keep.txt"), "mine");
    EXPECT_EQ(read(dir / "0123abcd-x.so"), "a user's file");
}

}  // namespace
