// kestrel-aot vu as a user or a build step runs it: images named on the command line and recorded
// folders become files that compile, a folder in the way of a file fails the run, and bad command
// lines get the usage text.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "vu_translator/programs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vu_encode;

const std::string kTool = KESTREL_BINARY_DIR "/bin/kestrel-aot";

// Each test gets a folder named after itself and the process id, so parallel runs of different
// tests or builds do not meet. Only the recorded subfolder is made up front; the out folder that
// the tests pass is left to the tool.
struct VuAot : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / fmt::format("kestrel-vuaot-{}-{}", info->name(), ::getpid());
        // Clears what a run that died before TearDown may have left under the same name and a
        // reused process id.
        fs::remove_all(dir);
        fs::create_directories(dir / "recorded");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
        // The stream is a temporary, closed and flushed at the end of this statement, so the bytes
        // are on disk before the tool is started.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Taken by value because the program path and the vu subcommand are put in front; callers pass
    // only what follows them.
    test_support::ProgramRun tool(std::vector<std::string> args) {
        args.insert(args.begin(), {kTool, "vu"});
        return test_support::run_program(args);
    }
};

// A VU1 program with a BAL (its return address is an extra entry) and a VU0 one.
const vu_programs::Pairs kWithLink = {{bal(15, 2), add(kXyzw, 1, 2, 3)},
                                      {kLowerNop, kUpperNop},
                                      {kLowerNop, end(kUpperNop)},
                                      {kLowerNop, kUpperNop},
                                      {jr(15), kUpperNop},
                                      {kLowerNop, kUpperNop}};
// No branch and no link, so the entry is the only way in. The E bit is on the second pair and the
// third is its delay slot.
const vu_programs::Pairs kPlain = {
    {lq(kXyzw, 1, 0, 3), mul(kX, 2, 3, 4)}, {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}};

TEST_F(VuAot, ImagesAndRecordedFoldersBecomeFilesThatCompile) {
    const ps2::tarnwick::Input vu1 = vu_programs::program(1, 0x100, kWithLink);
    const ps2::tarnwick::Input vu0 = vu_programs::program(0, 0x40, kPlain);
    write(dir / "program.bin", vu1.code);
    // The name gives the key as 16 hex digits and the entry as 4, here ending in _0040.bin. It
    // does not say which unit the code is for, yet the table below must list it as vu0.
    write(dir / "recorded" / fmt::format("{:016X}_{:04X}.bin", vu0.key, vu0.entry), vu0.code);
    write(dir / "recorded" / "0123456789ABCDEF_0000.bin", std::vector<std::uint8_t>(100));  // no micro memory
    write(dir / "recorded" / "notes.txt", {'x'});                                           // not an image name

    const fs::path out = dir / "out";
    // The entry after the comma is read as hexadecimal with or without 0x: the key looked for
    // below was made with entry 0x100.
    test_support::ProgramRun run = tool({"--out", out.string(), "--recorded", (dir / "recorded").string(), "--image",
                                         (dir / "program.bin").string() + ",100"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Two written are the named image and the recorded VU0 one. The 100-byte file counts as
    // refused because its name fits the pattern, while notes.txt is passed over uncounted; a
    // refusal leaves the status at 0.
    EXPECT_EQ(run.out, fmt::format("2 vector programs written to {} (0 added, 1 refused)\n", out.string()));
    EXPECT_NE(run.err.find("100 bytes"), std::string::npos) << run.err;
    // A missing table reads as an empty string, which makes both searches below fail.
    const std::string table = [&] {
        std::ifstream in(out / "vu1_table.cpp");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The doubled brace is fmt's escape for a single one, so the text searched for ends in ", 0}".
    EXPECT_NE(table.find(fmt::format("vu0_{:016X}, 0}}", vu0.key)), std::string::npos) << table;
    EXPECT_NE(table.find(fmt::format("vu1_{:016X}, 1}}", vu1.key)), std::string::npos) << table;

    std::vector<std::string> compile = {KESTREL_CXX, "-std=c++20", "-fsyntax-only", "-I" KESTREL_SOURCE_DIR};
    // Everything in the folder goes to one compiler call, so the tool may leave nothing there that
    // is not a source.
    for (const auto &e : fs::directory_iterator(out)) compile.push_back(e.path().string());
    const test_support::ProgramRun syntax = test_support::run_program(compile);
    EXPECT_EQ(syntax.status, 0) << syntax.err;

    // The extra entry points: the BAL's return address.
    run = tool({"--out", out.string(), "--per-file", "1", "--extra-entries", "--image",
                (dir / "program.bin").string() + ",0x100"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The BAL at 0x100 returns past its delay slot, to 0x100 + 2 * 8 = 0x110. That address becomes
    // a second program, the one added.
    EXPECT_EQ(run.out, fmt::format("2 vector programs written to {} (1 added, 0 refused)\n", out.string()));
    // With one program per file and numbers starting at 000, the second program lands in 001.
    EXPECT_TRUE(fs::exists(out / "vu1_001.cpp"));
}

TEST_F(VuAot, AFolderInTheWayOfAFileFailsTheRun) {
    write(dir / "program.bin", vu_programs::program(1, 0, kPlain).code);
    // A directory under the output file's own name blocks the write even for root, which removed
    // permissions would not.
    fs::create_directories(dir / "out" / "vu1_000.cpp");
    const test_support::ProgramRun run =
        tool({"--out", (dir / "out").string(), "--image", (dir / "program.bin").string() + ",0"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("cannot write " + (dir / "out" / "vu1_000.cpp").string()), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// An image is read no further than one byte past the largest micro memory: a file one byte too long
// and a device that never ends are both refused with the same message, and the rest still runs.
TEST_F(VuAot, OversizedImagesAreRefusedUnread) {
    write(dir / "long.bin", std::vector<std::uint8_t>(16385));
    write(dir / "program.bin", vu_programs::program(1, 0, kPlain).code);
    const fs::path out = dir / "out";
    // The good image comes last, so it is written only if both refusals before it let the run go
    // on.
    const test_support::ProgramRun run =
        tool({"--out", out.string(), "--image", (dir / "long.bin").string() + ",0", "--image", "/dev/zero,0",
              "--image", (dir / "program.bin").string() + ",0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("1 vector programs written to {} (0 added, 2 refused)\n", out.string()));
    // The count of two does not tell which images were refused, so each name is looked for with
    // its message.
    for (const std::string &name : {(dir / "long.bin").string(), std::string("/dev/zero")})
        EXPECT_NE(run.err.find(name + ": more than 16384 bytes is no VU micro memory"), std::string::npos) << run.err;
}

TEST_F(VuAot, BadCommandLinesGetTheUsage) {
    // This test never creates the file, so the refusals must come from the command line alone.
    const std::string image = (dir / "program.bin").string();
    // In order: no output folder, no entry, an entry that is not a number, zero programs per file,
    // an unknown option, and an option without its value.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--image", image + ",0"},
                                               {"--out", dir.string(), "--image", image},
                                               {"--out", dir.string(), "--image", image + ",xyz"},
                                               {"--out", dir.string(), "--per-file", "0"},
                                               {"--out", dir.string(), "--frobnicate"},
                                               {"--out"}}) {
        const test_support::ProgramRun run = tool(args);
        // The last argument differs in every case, so it is enough to tell which one failed.
        EXPECT_EQ(run.status, 2) << args.back();
        EXPECT_TRUE(run.err.starts_with("[aot] ")) << run.err;
        EXPECT_NE(run.err.find("kestrel-aot vu --out DIR"), std::string::npos) << run.err;
    }
}

}  // namespace
