// The vector-unit headers as a live build compiles them: alone in an include folder that holds
// only cpu.hpp, fpu.hpp, vu.hpp and vu_ops.hpp, with the live compile flags; and the build's own
// compile commands keep every float operation rounded on its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The live builds' flags, then what a shared library needs.
const std::string kLiveFlags = "-std=c++20 -O2 -DNDEBUG -ffp-contract=off -w -mavx2 -fPIC";

// Returns the file's bytes unchanged. A file that can't be opened gives an empty string rather
// than an error, so a missing compiler log shows up as an empty failure message.
std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses every family of both headers, so that templates and the forms chosen for AVX2 are compiled.
constexpr const char *kOpsProbe = R"(#include "ps2/vu_ops.hpp"

using namespace ps2;

void probe(Vu0Regs &r, u8 *mem) {
    using namespace ps2::vuops;
    const v4u a = vfix(vload(r.vf[1]));
    const v4u b = vload_ptr(qword(mem, r.vi[2] + 4u));
    const v4u c = vmaddn(vload(r.acc), a, b);
    vstore(r.vf[3], vsel(vload(r.vf[3]), c, v4u{0xFFFFFFFFu, 0u, 0u, 0u}));
    flags(r, c, 8u);
    flags(r, r.vf[3], 15u);
    vstore(r.vf[4], vmax(vftoi(a, 4), vitof(b, 12)));
    vstore(r.vf[5], vmsub(vsub(a, b), vmul(a, b), vabs(vmin(a, b))));
    r.clip = clip_value(r, r.vf[6], r.vf[7].w[3]);
    r.vf[8].w[0] = madd(r.acc.w[0], mul(r.vf[1].w[1], r.q), max(r.i, r.p));
    efu(r, 0x7E, 9, 2);
    set_vi(r, 3, r.vi[3] + 1u);
    u16 i4 = r.vi[4];
    set_vi(i4, 7u);
    r.vi[4] = i4;
    drop_vi(5u);
    vu::madd(r, 15u, 10u, 11u, 12u);
    vu::opmsub(r, 13u, 14u, 15u);
    vu::div(r, r.vf[1].w[0], r.vf[2].w[1]);
    vu::clip(r, 1u, 2u);
    r.r = vu::rand_next(r.r);
    const std::uint8_t *row = qword<255u>(static_cast<const std::uint8_t *>(mem), 300u);
    r.vf[16].w[0] = row[0];
    // The compiled-program interface.
    const std::vector<std::uint32_t> pcs = vu::reachable(mem, 0x3FFFu, 0x40u);
    r.vf[17].d[0] = vu::program_key(mem, pcs, 0x40u);
    r.vi[6] = vu::branch_in_delay_slot(mem, 0x3FFFu, 0u) || vu::links(r.vf[18].w[0]);
    static const vu::Program table[] = {{0x1234u, probe}};
    const vu::LiveHost host{};
    r.vi[7] = table[0].unit + (host.stopped == nullptr ? 1 : 0);
}
)";

// Includes vu.hpp alone, so it compiles only if that header pulls in everything it needs itself;
// kOpsProbe can't show this, as it names only vu_ops.hpp.
constexpr const char *kVuProbe = R"(#include "ps2/vu.hpp"

void probe(ps2::Vu0Regs &r) {
    ps2::vu::maddbc(r, 15u, 1u, 2u, r.vf[3].w[1]);
    ps2::vu::itof(r, 7u, 4u, 5u, 15);
    ps2::vu::mfir(r, 15u, 6u, 7u);
    ps2::vu::sqrt(r, r.vf[8].w[2]);
}
)";

// Gives each test its own scratch folder and runs the real compiler there as a child process, so a
// header that doesn't compile fails one test instead of stopping the build of this test program.
class VuHeaders : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep apart tests that run at the same time in separate
        // processes.
        scratch = fs::temp_directory_path() /
                  (std::string("kestrel-vu-headers-") + info->name() + "-" + std::to_string(::getpid()));
        // Process ids get reused, and copy_file throws when its target exists, so leftovers of an
        // interrupted run have to go first.
        fs::remove_all(scratch);
        fs::create_directories(scratch / "include" / "ps2");
        // These four are all the project headers a probe can reach: a new include in one of them
        // fails the compile until it is listed here too.
        for (const char *name : {"cpu.hpp", "fpu.hpp", "vu.hpp", "vu_ops.hpp"}) {
            fs::copy_file(fs::path(KESTREL_SOURCE_DIR) / "ps2" / name, scratch / "include" / "ps2" / name);
        }
    }
    // Runs after failed checks as well, so the compiler's messages survive only in what the test
    // prints from its log.
    void TearDown() override { fs::remove_all(scratch); }

    // Compiles one source file in the scratch folder; the exit status, the compiler's messages in `log`.
    int compile(const std::string &name, const char *text, const std::string &flags, std::string &log) {
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the source before the compiler reads it.
        std::ofstream(scratch / name) << text;
        const fs::path messages = scratch / (name + ".log");
        // With -c nothing is linked, so a probe needs no main and no definitions for the functions
        // it only declares.
        const std::string command = std::string(KESTREL_CXX) + " " + flags + " -I " + (scratch / "include").string() +
                                    " -c " + (scratch / name).string() + " -o " + (scratch / (name + ".o")).string() +
                                    " >" + messages.string() + " 2>&1";
        const int raw = std::system(command.c_str());
        log = read(messages);
        // system returns a wait status, not an exit code. A compiler ended by a signal gives -1,
        // which still counts as a failure.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    fs::path scratch;
};

TEST_F(VuHeaders, EachCompilesAloneInALiveIncludeFolder) {
    std::string log;
    EXPECT_EQ(compile("ops.cpp", kOpsProbe, kLiveFlags, log), 0) << log;
    EXPECT_EQ(compile("vu.cpp", kVuProbe, kLiveFlags, log), 0) << log;
}

TEST_F(VuHeaders, FastMathIsRefused) {
    std::string log;
    EXPECT_NE(compile("fast.cpp", kVuProbe, kLiveFlags + " -ffast-math", log), 0);
    // A nonzero status could come from any failure; the flag's name in the messages ties it to the
    // refusal.
    EXPECT_NE(log.find("-ffast-math"), std::string::npos) << log;
}

// Every compile command of this build, the runtime's and the generated units' among them, carries
// -ffp-contract=off and none -ffast-math.
TEST_F(VuHeaders, CompileCommandsKeepContractionOff) {
    const fs::path database = fs::path(KESTREL_BINARY_DIR) / "compile_commands.json";
    if (!fs::exists(database)) GTEST_SKIP() << database << " is missing (configure with a preset)";
    const std::string text = read(database);
    int commands = 0, vu_micro = 0, generated = 0;
    // A plain text search, not a JSON parser: it relies on this exact spacing and on "file"
    // following "command" in each entry. The 12 and 9 added below are the lengths of the two
    // opening patterns.
    for (std::size_t at = text.find("\"command\": \""); at != std::string::npos;
         at = text.find("\"command\": \"", at + 1)) {
        const std::size_t start = at + 12;
        // Quotes inside a command are escaped but still contain a quote character, so the end is
        // looked for as quote, comma and newline together.
        const std::string command = text.substr(start, text.find("\",\n", start) - start);
        const std::size_t file_at = text.find("\"file\": \"", start) + 9;
        const std::string file = text.substr(file_at, text.find('"', file_at) - file_at);
        ++commands;
        EXPECT_NE(command.find(" -ffp-contract=off"), std::string::npos) << file;
        EXPECT_EQ(command.find("-ffast-math"), std::string::npos) << file;
        if (file.ends_with("/runtime/src/vu_micro.cpp")) ++vu_micro;
        if (file.find("/aot/") != std::string::npos) ++generated;
    }
    // If the search pattern matched nothing, the loop would check nothing and pass; these counts
    // make that a failure.
    EXPECT_GT(commands, 0);
    EXPECT_GE(vu_micro, 1) << "the runtime's vector units are among them";
    EXPECT_GT(generated, 0);
}

}  // namespace
