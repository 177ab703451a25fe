// kestrel-aot build as a build step runs it: on guest programs of the end-to-end tests, with the
// generated folder compiled by the C++ compiler the project is built with.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the kestrel-aot binary as a child process and judges it by its exit status, its two output
// streams and the folder it generates. The fixture gives each test an empty scratch folder, and
// build points --out at gen inside it. The fixture doesn't create gen, so the tool has to. Builds
// within one test share that folder, which lets a second build meet the files of the first.
const std::string kTool = KESTREL_BINARY_DIR "/bin/kestrel-aot";
const std::string kControl = KESTREL_GUEST_DIR "/e2e_control_test_guest.elf";
const std::string kInteger = KESTREL_GUEST_DIR "/e2e_integer_test_guest.elf";

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Gives an empty string when the file can't be opened, so a missing shard shows up later as an
// include that isn't found.
std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CodegenTool : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep tests running at the same time out of each other's
        // folders.
        scratch =
            fs::temp_directory_path() / (std::string("kestrel-aot-") + info->name() + "-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left if it died before
        // TearDown.
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        out = scratch / "gen";
    }
    void TearDown() override { fs::remove_all(scratch); }

    static Result run(const std::vector<std::string> &argv) {
        const test_support::ProgramRun r = test_support::run_program(argv);
        return Result{r.status, r.out, r.err};
    }
    Result build(const std::string &elf, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv{kTool, "build", "--elf", elf, "--out", out.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    }

    fs::path scratch;
    fs::path out;
};

TEST_F(CodegenTool, WritesUnitsAndRewritesNothingTheSecondTime) {
    const Result first = build(kControl);
    ASSERT_EQ(first.status, 0) << first.err;
    std::smatch m;
    // regex_match must consume the whole output, so any additional line on stdout fails here.
    // Group 1 is the unit count, group 2 the folder.
    ASSERT_TRUE(std::regex_match(first.out, m, std::regex("([0-9]+) units written to (.*)\n"))) << first.out;
    EXPECT_GE(std::stoi(m[1]), 2);
    EXPECT_EQ(m[2], out.string());

    std::map<fs::path, fs::file_time_type> times;
    // Backdating by a day makes a rewrite visible even when both builds finish within one tick of
    // the file clock.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto &entry : fs::directory_iterator(out)) {
        fs::last_write_time(entry.path(), old);
        times[entry.path()] = old;
    }
    // Two units, the fewest accepted above, plus the header and the table make 4.
    EXPECT_GE(times.size(), 4u);  // units, units.hpp, table.cpp

    const Result second = build(kControl);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    for (const auto &entry : fs::directory_iterator(out)) {
        // A path not in the map is a file that only the second build created.
        ASSERT_TRUE(times.count(entry.path())) << entry.path();
        EXPECT_EQ(fs::last_write_time(entry.path()), old) << entry.path();
    }
}

TEST_F(CodegenTool, TheGeneratedFolderCompiles) {
    const Result r = build(kControl, {"--shards", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Checks syntax and types only; nothing is linked, so an undefined symbol wouldn't show.
    std::vector<std::string> argv{KESTREL_CXX, "-std=c++20", "-fsyntax-only", "-I", KESTREL_SOURCE_DIR, "-I", out.string()};
    for (const auto &entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".cpp") argv.push_back(entry.path().string());
    const Result compile = run(argv);
    EXPECT_EQ(compile.status, 0) << compile.err;
}

TEST_F(CodegenTool, ShardsIncludeEveryUnitOnce) {
    const Result r = build(kControl, {"--shift", "8", "--shards", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all;
    // Joining the shards lets one search catch a repeat within a shard as well as across two.
    for (int s = 0; s < 3; ++s) all += read(out / ("shard_" + std::to_string(s) + ".cpp"));
    int units = 0;
    for (const auto &entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("unit_")) continue;
        ++units;
        const std::string include = "#include \"" + name + "\"\n";
        const auto at = all.find(include);
        EXPECT_NE(at, std::string::npos) << name;
        // Searches from one past the first hit. If there was none, npos + 1 wraps to 0 and this
        // search finds nothing either, so only the check above fails.
        EXPECT_EQ(all.find(include, at + 1), std::string::npos) << name;
    }
    EXPECT_EQ(r.out, std::to_string(units) + " units written to " + out.string() + "\n");
}

TEST_F(CodegenTool, AUnitFileThatCannotBeWrittenFailsTheBuild) {
    ASSERT_EQ(build(kInteger, {"--shift", "8"}).status, 0);
    // Another program's unit 1 cannot be written where a folder stands (also for root, whom file
    // permissions would not stop).
    fs::remove(out / "unit_0001.cpp");
    // The regular file had to be removed first, because create_directory fails on a name a file
    // holds.
    fs::create_directory(out / "unit_0001.cpp");
    const Result r = build(kControl, {"--shift", "8"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find((out / "unit_0001.cpp").string()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("units written"), std::string::npos) << r.out;
}

TEST_F(CodegenTool, RefusesACommandLineItCannotUse) {
    // In order: no --out, no --elf, a shift of 40 that is refused, and an unknown option. Each
    // expects status 2 and the usage text.
    const std::vector<std::vector<std::string>> wrong = {
        {kTool, "build", "--elf", kControl},
        {kTool, "build", "--out", out.string()},
        {kTool, "build", "--elf", kControl, "--out", out.string(), "--shift", "40"},
        {kTool, "build", "--elf", kControl, "--out", out.string(), "--frobnicate", "1"}};
    for (const auto &argv : wrong) {
        const Result r = run(argv);
        EXPECT_EQ(r.status, 2) << argv.back();
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << argv.back();
    }
    // This command line is well formed and scratch starts empty, so only the absent input can
    // fail: status 1, with the file named.
    const Result missing = run({kTool, "build", "--elf", (scratch / "none.elf").string(), "--out", out.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.elf"), std::string::npos) << missing.err;
}

}  // namespace
