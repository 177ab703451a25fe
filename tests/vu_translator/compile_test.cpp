// The texts of every table row, wrapped by the build step into functions that declare what the
// program generator provides, compile against ps2/vu_ops.hpp as a live build compiles them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "vu_translator/rows.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The live builds' compile flags, then the include folder and what to do with the file.
test_support::ProgramRun compile(const fs::path &source, const std::vector<std::string> &action) {
    std::vector<std::string> argv = {KESTREL_CXX,         "-std=c++20", "-O3",    "-DNDEBUG",
                                     "-ffp-contract=off", "-w",         "-mavx2", "-I" KESTREL_SOURCE_DIR};
    argv.insert(argv.end(), action.begin(), action.end());
    argv.push_back(source.string());
    return test_support::run_program(argv);
}

TEST(VuTransCompile, EveryRowTextCompiles) {
    const fs::path rows = KESTREL_VU_ROWS_FILE;
    const std::string text = read(rows);
    // The build step's file holds exactly what the rows give now.
    ASSERT_EQ(text, vu_rows::wrapped_file()) << rows;
    ASSERT_NE(text.find("void upper_"), std::string::npos);
    const fs::path object = fs::path(KESTREL_BINARY_DIR) / "tests" / "vu_trans_rows.o";
    const test_support::ProgramRun run = compile(rows, {"-c", "-o", object.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    fs::remove(object);
}

// The wrapping catches a text that names what the generator does not provide.
TEST(VuTransCompile, ATextNamingSomethingUnknownDoesNotCompile) {
    const fs::path dir = fs::path(KESTREL_BINARY_DIR) / "tests" / "vu_trans_compile";
    fs::create_directories(dir);
    const fs::path source = dir / "unknown.cpp";
    std::ofstream(source, std::ios::binary)
        << "#include \"ps2/vu_ops.hpp\"\nnamespace gen {\nusing namespace ps2;\nusing namespace ps2::vuops;\n"
           "void f(Vu0Regs &r, std::uint8_t *mem) {\n    FlagPipe fl;\n    vstore(r.vf[1], n7);\n}\n}\n";
    const test_support::ProgramRun run = compile(source, {"-fsyntax-only"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("n7"), std::string::npos) << run.err;
}

}  // namespace
