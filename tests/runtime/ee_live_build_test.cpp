// Building libraries of main-processor code while the game runs: tags and work folders, the
// headers, the order of the sources, the move into the live folder and its manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ee_live/build.hpp"
#include "ee_live/compiler.hpp"
#include "ee_live_fixture.hpp"
#include "dispatch.hpp"
#include "ee_live/library.hpp"
#include "ee_live/setup.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "test_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;
using ee_live_test::program;
using ee_live_test::read;
using ee_live_test::write;

constexpr u64 kNow = 0x18000000000ull;  // the injected clock, in ms
u64 g_now = kNow;
u64 clock_ms() { return g_now; }

// A window of 1 KiB at 0x01F00000: a function that returns 42.
recomp::LiveRequest request() {
    recomp::LiveRequest r;
    r.base = 0x01F00000;
    r.image.assign(1024, 0);
    const u32 words[] = {0x03E00008, 0x2402002A};  // jr ra; li v0, 42
    std::memcpy(r.image.data(), words, sizeof words);
    r.name = recomp::window_name(r.base, r.image.data(), r.image.size());
    r.entries = {r.base};
    r.focus = true;
    return r;
}

class EeLiveBuild : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-ee-live-build-"};
    const fs::path dir = folder.path / "live";  // made by the translator itself
    std::string err;

    void SetUp() override {
        live::forget_for_tests();
        ee_live_test::clear_live_settings();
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
    // A compiler that writes an empty file for "-o" and notes the source of each compile in
    // `calls`, one process per build.
    fs::path calls;
    void use_fake_compiler() {
        const fs::path tools = folder.path / "tools";
        calls = tools / "calls.txt";
        const fs::path fake = tools / "fake-c++";
        write(fake, "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n  case \"$prev\" in -o) : > \"$a\";; -c) echo \"$a\" >> \"" +
                        calls.string() + "\";; esac\n  prev=$a\ndone\n");
        ::chmod(fake.c_str(), 0755);
        setenv("PS2_VU_CXX", fake.c_str(), 1);
        setenv("PS2_EE_LIVE_JOBS", "1", 1);
    }
    live::Built build(bool background = false, bool quick = false, recomp::LiveRequest r = request()) {
        testing::internal::CaptureStderr();
        live::Built b = live::build_library(std::move(r), "0x01f00000", background, nullptr, nullptr, quick, false);
        err = testing::internal::GetCapturedStderr();
        return b;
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

// ---- whole builds ----

TEST_F(EeLiveBuild, WholeBuildsWithAFakeCompiler) {
    use_fake_compiler();
    start();
    // A foreground and a background build in the same millisecond, and a quick background one.
    struct Case {
        bool background, quick;
        const char *suffix;
    };
    for (const Case &k : {Case{false, false, ""}, Case{true, false, "b"}, Case{true, true, "bq"}}) {
        SCOPED_TRACE(k.suffix);
        const live::Built b = build(k.background, k.quick);
        ASSERT_TRUE(b.ok) << b.error << err;
        EXPECT_EQ(b.error, "");
        EXPECT_EQ(b.library, live::library_path(tag(kNow, k.suffix)));
        EXPECT_EQ(b.work, dir / ("work-" + tag(kNow, k.suffix)));
        EXPECT_TRUE(fs::is_regular_file(b.library));
        EXPECT_FALSE(fs::exists(b.work));
        EXPECT_GE(b.result.files, 1u);
        EXPECT_EQ(b.source_count, b.result.files + 1);  // and table.cpp
        EXPECT_GE(b.timing.translate_s, 0.0);
    }
    // Listed with their digests; no work folder is left listed.
    std::set<std::string> want;
    for (const char *suffix : {"", "b", "bq"})
        want.insert("library " + live::library_path(tag(kNow, suffix)).filename().string());
    EXPECT_EQ(listed(), want);
    // The sources went to the driver largest first, equal sizes by path (one process: in order).
    std::vector<fs::path> compiled;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) compiled.push_back(line);
    ASSERT_GE(compiled.size(), 6u);
    EXPECT_TRUE(std::is_sorted(compiled.begin(), compiled.begin() + static_cast<long>(compiled.size() / 3),
                               live::source_order));
}

TEST_F(EeLiveBuild, FailuresSayWhyAndKeepTheWorkFolder) {
    use_fake_compiler();
    start();
    // The include folder is blocked: every build fails the same way until it is free.
    write(dir / "include", "a file in the way");
    for (int i = 0; i < 2; ++i) {
        const live::Built b = build();
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.error, "cannot write into " + dir.string() + ": the game stops");
    }
    fs::remove(dir / "include");
    // The generator refuses the image.
    recomp::LiveRequest small = request();
    small.image.resize(1020);
    live::Built b = build(false, false, small);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error,
              "the translator could not use 0x01f00000: the window image is too small or not a whole number of words");
    EXPECT_TRUE(fs::is_directory(b.work));
    // The compiler fails: the driver said why, the error is empty, the log stays.
    const fs::path failing = calls.parent_path() / "failing-c++";
    write(failing, "#!/bin/sh\necho broken\nexit 3\n");
    ::chmod(failing.c_str(), 0755);
    live::g->compiler_path = failing;
    b = build();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "");
    EXPECT_NE(err.find("] the compiler stopped with code 3 on "), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(b.work / "log.txt"));
    EXPECT_FALSE(fs::exists(b.library));
    EXPECT_EQ(listed().count("work " + b.work.filename().string()), 1u);
    // The next start clears every work folder the failed builds left.
    start();
    EXPECT_EQ(listed(), std::set<std::string>{});
    for (const auto &e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string().rfind("work-", 0), 0u);
}

TEST_F(EeLiveBuild, KeptWorkFoldersHoldTheSourcesAndTheLog) {
    use_fake_compiler();
    setenv("PS2_EE_LIVE_KEEP", "1", 1);
    start();
    const live::Built b = build();
    ASSERT_TRUE(b.ok) << b.error << err;
    EXPECT_TRUE(fs::exists(b.work / "src" / "table.cpp"));
    EXPECT_TRUE(fs::exists(b.work / "log.txt"));
    EXPECT_FALSE(fs::exists(b.work / "library.so"));
    EXPECT_FALSE(fs::exists(b.work / b.library.filename()));
    EXPECT_TRUE(fs::exists(b.library));
}

// With clang++ at -O0: the library loads, serves its window, and loads again at the next start.
TEST_F(EeLiveBuild, TheRealCompilerMakesALibraryThatLoads) {
    setenv("PS2_VU_CXX", KESTREL_CXX, 1);
    setenv("PS2_EE_LIVE_OPT", "-O0", 1);
    start();
    const live::Built b = build();
    ASSERT_TRUE(b.ok) << b.error << err;
    u64 modules = 0;
    ASSERT_EQ(live::load_listed(b.library, ps2::live::file_digest(b.library), modules, 1), live::Listed::loaded);
    EXPECT_EQ(modules, 1u);
    std::memcpy(g_ram + 0x01F00000, request().image.data(), 1024);
    EXPECT_TRUE(has_code(0x01F00000));
    start();
    EXPECT_NE(err.find("] loaded 1 translated code windows from 1 files in " + dir.string() + "\n"), std::string::npos)
        << err;
}

}  // namespace
