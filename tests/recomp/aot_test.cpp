// kestrel-aot as a user runs it: the real executable (KESTREL_AOT, from the build), its output and
// its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "program_run.hpp"
#include "recomp/guest_files.hpp"

namespace {

struct AotRun {
    int status;
    std::string out;  // standard output and standard error together
};

AotRun aot(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KESTREL_AOT);
    const test_support::ProgramRun r = test_support::run_program(arguments);
    return {r.status, r.out + r.err};
}

std::size_t lines(const std::string &text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(Decoder, AotDisassemblesAFixture) {
    const AotRun r = aot({"disasm", guest::elf_path("recomp_ops")});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto symbols = guest::symbols("recomp_ops");
    char line[64];
    std::snprintf(line, sizeof line, "%08X: ", guest::symbol(symbols, "op_Paddw").address);
    EXPECT_NE(r.out.find(std::string(line) + "70641008 Paddw\n"), std::string::npos);
    EXPECT_NE(r.out.find(" Vrxor\n"), std::string::npos);
    EXPECT_NE(r.out.find(" 4C000000 Invalid\n"), std::string::npos);
    // One line per word of the code segment: from _start to the end of the last function, padded
    // to the 16-byte alignment of the code section.
    std::uint32_t end = 0;
    for (const auto &s : symbols)
        if (s.type == 'T' || s.type == 't') end = std::max(end, s.address + s.size);
    end = (end + 15) & ~15u;
    EXPECT_EQ(lines(r.out), (end - guest::symbol(symbols, "_start").address) / 4);
}

TEST(Image, AotRefusesWhatIsNotAnElf) {
    const std::string text = KESTREL_AOT_TEXT_FILE;
    const AotRun r = aot({"disasm", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[aot] " + text + ": not a little endian ELF32 file.\n");
    const AotRun missing = aot({"analyse", "/nonexistent/kestrel.elf"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "[aot] cannot open /nonexistent/kestrel.elf.\n");
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"frobnicate", "x"}, {"disasm"}, {"analyse", "x", "--list", "nothing"}, {"analyse", "x", "--fast"}};
    for (const auto &arguments : wrong) {
        const AotRun u = aot(arguments);
        EXPECT_EQ(u.status, 2) << arguments.size();
        EXPECT_NE(u.out.find("usage: kestrel-aot"), std::string::npos) << arguments.size();
    }
}

TEST(Discovery, AotAnalyseCountsAndLists) {
    const std::string elf = guest::elf_path("recomp_dispatch");
    const AotRun counts = aot({"analyse", elf});
    ASSERT_EQ(counts.status, 0) << counts.out;
    EXPECT_NE(counts.out.find("code words: "), std::string::npos);
    EXPECT_NE(counts.out.find("guessed functions: "), std::string::npos);
    EXPECT_NE(counts.out.find("dynamic calls: 0\n"), std::string::npos);

    // With symbols every function is a seed: the list matches nm's code symbols.
    const AotRun functions = aot({"analyse", elf, "--returns", "--list", "functions"});
    ASSERT_EQ(functions.status, 0) << functions.out;
    std::set<std::string> expected;
    for (const auto &s : guest::symbols("recomp_dispatch"))
        if (s.type == 'T' || s.type == 't') {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", s.address);
            expected.insert(text);
        }
    std::set<std::string> listed;
    std::istringstream in(functions.out);
    for (std::string line; std::getline(in, line);) listed.insert(line);
    EXPECT_EQ(listed, expected);
}

}  // namespace
