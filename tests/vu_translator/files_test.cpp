// The generator's files and table: their exact text in the ahead-of-time and the live form, which
// inputs are taken, the extra entry points, how functions are spread over files, what is removed
// from the folder first, and a file that cannot be written.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ps2/vu_timing_programs.hpp"
#include "vu_translator/programs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vu_encode;
using ps2::tarnwick::generate_files;
using ps2::tarnwick::GenerateResult;
using ps2::tarnwick::Input;
using vu_programs::program;

// Each pair lists the lower instruction first, then the upper. The E bit sits on the second pair,
// and the third is its delay slot, which still belongs to the program. Most tests here use this
// program, placed at different entries, because they are about files and tables and not about
// translation.
const vu_programs::Pairs kSmall = {
    {kLowerNop, add(kXyzw, 1, 2, 3)}, {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}};

// Binary mode keeps line endings as they are on disk, so comparisons are byte for byte. A file
// that cannot be opened reads as an empty string, so a missing file shows up as a text mismatch
// and not as an exception.
std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder per test.
struct VuFiles : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test processes running at the same time apart. The folder is
        // cleared but not created: a test that needs something in it beforehand creates it, and
        // otherwise generate_files has to.
        dir = fs::temp_directory_path() / fmt::format("kestrel-vufiles-{}-{}", info->name(), ::getpid());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Sorted because directory iteration has no fixed order. Subdirectories are listed too, and a
    // folder that does not exist throws.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// What stands before the first function in each function file. It opens namespace gen, so the
// expected text ends with one more closing brace after the functions.
const char *kHead =
    "#include \"ps2/vu_ops.hpp\"\n#include <cstdio>\n\nnamespace gen {\n\nusing namespace ps2;\nusing namespace "
    "ps2::vuops;\n\n";

TEST_F(VuFiles, AheadOfTimeAndLiveFilesWordForWord) {
    const Input in = program(1, 0, kSmall);
    std::string name;
    // The function text comes from the generator itself, so this test pins only what
    // generate_files wraps around it and stays valid when the translation of an instruction
    // changes.
    const std::string function = ps2::tarnwick::generate(in, name);
    // Doubled braces are fmt escapes for single ones. This part is common to both forms; they
    // differ only in what follows the array.
    const std::string table_head = fmt::format(
        "#include \"ps2/vu_ops.hpp\"\n\nnamespace gen {{\nvoid {0}(ps2::Vu0Regs &r, std::uint8_t *mem);\n\n"
        "const ps2::vu::Program kVuPrograms[] = {{\n    {{0x{1:016X}ull, {0}, 1}},\n}};\n\n}}\n\n",
        name, in.key);

    // The arguments after the folder are the stamp, the number of functions per file and whether
    // to search for extra entries. Stamp 0 selects the ahead-of-time form, whose table ends in a
    // registering function; any other stamp used here selects the live form.
    GenerateResult r = generate_files({in}, dir, 0, 8, false);
    EXPECT_EQ(r.written, 1u);
    EXPECT_EQ(r.keys, std::vector<std::uint64_t>{in.key});
    EXPECT_EQ(names(), (std::vector<std::string>{"vu1_000.cpp", "vu1_table.cpp"}));
    EXPECT_EQ(read(dir / "vu1_000.cpp"), kHead + function + "}\n");
    EXPECT_EQ(read(dir / "vu1_table.cpp"),
              table_head + "void register_generated_vu() { ps2::vu::register_programs(gen::kVuPrograms, 1u); }\n");

    // Same folder again: the function file must come out identical, and only the table changes its
    // form.
    r = generate_files({in}, dir, 0x0123456789ABCDEFull, 8, false);
    EXPECT_EQ(r.written, 1u);
    EXPECT_EQ(read(dir / "vu1_000.cpp"), kHead + function + "}\n");
    // The live table defines the ps2::vu calls itself and forwards them through g_host, which is
    // filled only when ps2_vu_live_init copies the host's struct. That call therefore has to come
    // before any program runs. The stamp passed in comes back from ps2_vu_live_stamp.
    EXPECT_EQ(read(dir / "vu1_table.cpp"),
              table_head +
                  "#if defined(_WIN32)\n"
                  "#define PS2_LIVE_EXPORT extern \"C\" __declspec(dllexport)\n"
                  "#else\n"
                  "#define PS2_LIVE_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n"
                  "#endif\n"
                  "\n"
                  "namespace {\n"
                  "ps2::vu::LiveHost g_host;\n"
                  "}\n"
                  "\n"
                  "namespace ps2::vu {\n"
                  "void interpret(int unit, std::uint32_t pc) { g_host.interpret(unit, pc); }\n"
                  "void kick(int unit, std::uint32_t address) { g_host.kick(unit, address); }\n"
                  "std::uint32_t top() { return g_host.top(); }\n"
                  "std::uint32_t itop() { return g_host.itop(); }\n"
                  "bool stopped() { return g_host.stopped(); }\n"
                  "}\n"
                  "\n"
                  "PS2_LIVE_EXPORT std::uint64_t ps2_vu_live_stamp() { return 0x0123456789ABCDEFull; }\n"
                  "\n"
                  "PS2_LIVE_EXPORT const ps2::vu::Program *ps2_vu_live_init(const ps2::vu::LiveHost *host, "
                  "std::uint32_t *count) {\n"
                  "    g_host = *host;\n"
                  "    *count = 1u;\n"
                  "    return gen::kVuPrograms;\n"
                  "}\n");
}

TEST_F(VuFiles, NoProgramWritesOnlyTheTable) {
    const GenerateResult r = generate_files({}, dir, 0, 8, false);
    EXPECT_EQ(r.written, 0u);
    EXPECT_FALSE(r.write_failed);
    EXPECT_EQ(names(), std::vector<std::string>{"vu1_table.cpp"});
    // C++ has no arrays of length zero, so an empty table still gets one filler row, while the
    // count passed on is 0.
    EXPECT_EQ(read(dir / "vu1_table.cpp"),
              "#include \"ps2/vu_ops.hpp\"\n\nnamespace gen {\n\nconst ps2::vu::Program kVuPrograms[] = {\n"
              "    {0, nullptr},\n};\n\n}\n\n"
              "void register_generated_vu() { ps2::vu::register_programs(gen::kVuPrograms, 0u); }\n");
}

TEST_F(VuFiles, WhichInputsAreTaken) {
    // The unit is not part of the key, so these two collide on purpose. Both must still be
    // written, which means duplicates are told apart by unit as well as key.
    const Input vu1 = program(1, 0x100, kSmall), vu0 = program(0, 0x100, kSmall);
    ASSERT_EQ(vu0.key, vu1.key);  // the same pairs at the same entry
    Input wrong_key = program(1, 0x200, kSmall);
    // One flipped bit is enough: the key is computed again from the code and entry and compared
    // with the one given.
    wrong_key.key ^= 1;
    Input big_vu0 = vu0;
    // 0x4000 bytes is the size of VU1's micro memory, too large for a VU0 program.
    big_vu0.code.resize(0x4000);
    Input unit2 = vu1;
    unit2.unit = 2;
    Input odd = vu1;
    // Inside micro memory, but not a multiple of 8, the size of a pair.
    odd.entry = 0x3FFC;
    Input past = vu1;
    // One past the end: the highest entry that can be taken is 0x4000 - 8 = 0x3FF8, which the next
    // input uses.
    past.entry = 0x4000;
    const Input last = program(1, 0x3FF8, kSmall);  // its delay slot wraps to 0
    // The second branch sits in the delay slot of the first. Such a program is dropped without a
    // message and is not counted as failed.
    const Input slot = program(1, 0x300, {{b(2), kUpperNop}, {b(2), kUpperNop}, {kLowerNop, end(kUpperNop)}});

    ::testing::internal::CaptureStderr();
    GenerateResult r =
        generate_files({vu0, vu1, vu1, wrong_key, big_vu0, unit2, odd, past, last, slot}, dir, 0, 1, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Ten inputs go in: three are written, five are reported on stderr, and two are dropped
    // silently.
    EXPECT_EQ(r.written, 3u);  // vu0 and vu1 both, last
    EXPECT_EQ(r.failed, 0u);
    const std::string table = read(dir / "vu1_table.cpp");
    // Function names begin with the unit, which keeps two functions of one key from clashing in
    // namespace gen.
    const std::size_t at0 = table.find(fmt::format("{{0x{:016X}ull, vu0_", vu0.key));
    const std::size_t at1 = table.find(fmt::format("{{0x{:016X}ull, vu1_", vu1.key));
    ASSERT_NE(at0, std::string::npos) << table;
    EXPECT_LT(at0, at1) << "a VU0 and a VU1 program of one key keep their input order";
    EXPECT_NE(table.find(fmt::format("{{0x{:016X}ull, vu1_{:016X}, 1}}", last.key, last.key)), std::string::npos);
    EXPECT_NE(err.find(fmt::format("{:016X}_0200: key mismatch, skipped\n", wrong_key.key)), std::string::npos) << err;
    for (const std::string &line :
         {fmt::format("vu0 {:016X} at 0100: invalid", vu0.key), fmt::format("vu2 {:016X} at 0100: invalid", vu1.key),
          fmt::format("vu1 {:016X} at 3FFC: invalid", vu1.key),
          fmt::format("vu1 {:016X} at 4000: invalid input or unsupported VU0 live-library "
                      "request, skipped\n",
                      vu1.key)})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << "the duplicate and the delay-slot entry go silently\n"
                                                           << err;

    // A live library carries VU1 programs only.
    ::testing::internal::CaptureStderr();
    // The same VU0 input was accepted above with stamp 0; a nonzero stamp alone makes it invalid.
    r = generate_files({vu0, vu1}, dir, 7, 1, false);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.written, 1u);
    EXPECT_EQ(r.keys, std::vector<std::uint64_t>{vu1.key});
    EXPECT_NE(err.find(fmt::format("vu0 {:016X} at 0100: invalid", vu0.key)), std::string::npos) << err;
}

TEST_F(VuFiles, ProgramsSpreadOverFilesInKeyOrder) {
    std::vector<Input> inputs;
    // Entries 0, 0x40 and so on up to 0x280. The code is the same, but the entry goes into the
    // key, so there are eleven different keys whose order need not follow the entries.
    for (std::uint32_t k = 0; k < 11; ++k) inputs.push_back(program(1, 0x40 * k, kSmall));
    std::vector<std::uint64_t> keys;
    for (const Input &in : inputs) keys.push_back(in.key);
    std::sort(keys.begin(), keys.end());
    const GenerateResult r = generate_files(inputs, dir, 0, 4, false);
    EXPECT_EQ(r.keys, keys);
    EXPECT_EQ(names(), (std::vector<std::string>{"vu1_000.cpp", "vu1_001.cpp", "vu1_002.cpp", "vu1_table.cpp"}));
    std::size_t next = 0;
    // Eleven functions at four per file give 4 + 4 + 3.
    for (const auto &[file, count] : {std::pair{"vu1_000.cpp", 4}, {"vu1_001.cpp", 4}, {"vu1_002.cpp", 3}}) {
        const std::string text = read(dir / file);
        std::size_t at = 0;
        for (int n = 0; n < count; ++n, ++next) {
            // Each search starts at the previous match, so a function out of key order is not
            // found and fails here.
            at = text.find(fmt::format("void vu1_{:016X}(", keys[next]), at);
            EXPECT_NE(at, std::string::npos) << file << " function " << n;
        }
        // Starting one past the last match skips that function itself; anything found after it
        // would be one too many.
        EXPECT_EQ(text.find("void vu1_", at + 1), std::string::npos) << file;
    }
}

TEST_F(VuFiles, OnlyTheGeneratorsOwnFilesAreRemoved) {
    fs::create_directories(dir / "vu1_keep");
    for (const char *name : {"vu1_000.cpp", "vu1_001.cpp", "vu1_002.cpp", "vu1_1234.cpp", "vu1_table.cpp",
                             "vu1_notes.txt", "vu1_12.cpp", "vu1_x.cpp", "other.cpp"})
        std::ofstream(dir / name) << "old\n";
    generate_files({program(1, 0, kSmall)}, dir, 0, 8, false);
    // Of the old files, the table and the names with three or four digits go. Two digits, a
    // letter, another extension, another prefix or a directory are left alone.
    EXPECT_EQ(names(), (std::vector<std::string>{"other.cpp", "vu1_000.cpp", "vu1_12.cpp", "vu1_keep", "vu1_notes.txt",
                                                 "vu1_table.cpp", "vu1_x.cpp"}));
    // The name alone cannot tell a rewritten file from a kept one, so the content is checked too.
    EXPECT_NE(read(dir / "vu1_000.cpp"), "old\n");
}

TEST_F(VuFiles, AFileThatCannotBeWrittenFailsTheWholeCall) {
    // A directory in the place of the output file makes opening it fail, and the clean-up leaves
    // directories standing.
    fs::create_directories(dir / "vu1_000.cpp");
    const Input a = program(1, 0, kSmall), b = program(1, 0x100, kSmall);
    ::testing::internal::CaptureStderr();
    GenerateResult r = generate_files({a, b}, dir, 0, 8, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write " + (dir / "vu1_000.cpp").string()), std::string::npos) << err;
    EXPECT_TRUE(r.write_failed);
    EXPECT_EQ(r.written, 0u);
    // At eight per file both programs belong to the one file that failed, so both count as failed
    // and no key is reported.
    EXPECT_EQ(r.failed, 2u);
    EXPECT_TRUE(r.keys.empty());

    // Writing nothing is something else: every program refused, the table written.
    fs::remove(dir / "vu1_000.cpp");
    const vu_timing::Program fan = vu_timing::fan_in(25);  // a plan that needs too many states
    Input refused;
    refused.code.assign(0x4000, 0);
    std::copy(fan.code.begin(), fan.code.end(), refused.code.begin());
    // The key has to be taken after the code is in place, or the input would be skipped for a key
    // mismatch before any plan is tried.
    refused.key = vu_programs::key_of(refused);
    ::testing::internal::CaptureStderr();
    r = generate_files({refused}, dir, 0, 8, false);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(fmt::format(
                  "vu1 {:016X} at 0000: unsupported control flow or pipeline plan; using interpreter\n", refused.key)),
              std::string::npos);
    // A refused program counts in failed but leaves write_failed clear, which is how a caller
    // tells it from a disk error.
    EXPECT_FALSE(r.write_failed);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(names(), std::vector<std::string>{"vu1_table.cpp"});
}

TEST_F(VuFiles, ExtraEntriesFromLinksAndLoadedCodeAddresses) {
    // A BAL at 0x0100 returns to 0x0110; IADDIU vi05, vi00, 0x40 loads the code address 0x0200.
    Input in = program(1, 0x100,
                       {{bal(15, 6), kUpperNop},  // -> 0x0140
                        {kLowerNop, kUpperNop},
                        {iaddiu(5, 0, 0x40), kUpperNop},
                        {kLowerNop, end(kUpperNop)},
                        {kLowerNop, kUpperNop}});
    // The jump goes through vi15, the register BAL put its return address in, so its target is not
    // in the instruction. Link addresses and loaded constants are therefore taken as possible
    // entries.
    vu_encode::put(in.code.data(), 0x140, jr(15), kUpperNop);
    vu_encode::put(in.code.data(), 0x148, kLowerNop, kUpperNop);
    vu_encode::put(in.code.data(), 0x200, kLowerNop, end(kUpperNop));
    // The code was changed after program() had set the key.
    in.key = vu_programs::key_of(in);
    // An extra entry shares the whole code image and differs only in where it starts, so its key
    // follows from changing the entry alone.
    const auto key_at = [&](std::uint32_t entry) {
        Input other = in;
        other.entry = entry;
        return vu_programs::key_of(other);
    };
    GenerateResult r = generate_files({in}, dir, 0, 8, true);
    // The return address is 0x0100 plus two pairs, 0x0110, past the delay slot. The constant
    // counts pairs: 0x40 * 8 = 0x0200. With the original entry that makes three programs.
    EXPECT_EQ(r.added, 2u);
    EXPECT_EQ(r.written, 3u);
    for (const std::uint64_t key : {in.key, key_at(0x110), key_at(0x200)})
        EXPECT_NE(std::find(r.keys.begin(), r.keys.end(), key), r.keys.end()) << std::hex << key;
    // A candidate already among the inputs is not added again; without the search, none is.
    Input given = in;
    given.entry = 0x200;
    given.key = key_at(0x200);
    r = generate_files({in, given}, dir, 0, 8, true);
    // Only 0x0110 is new now: two inputs and one addition again give three.
    EXPECT_EQ(r.added, 1u);
    EXPECT_EQ(r.written, 3u);
    r = generate_files({in}, dir, 0, 8, false);
    EXPECT_EQ(r.added, 0u);
    EXPECT_EQ(r.written, 1u);
}

}  // namespace
