/*
 * Checks on real files that ps2::os::replace_file swaps a file's whole contents by way of a
 * neighbour named after the target plus ".tmp". Each test works in a fresh folder that its TempDir
 * removes at the end of the scope, calls replace_file, then reads the disk back, mostly through
 * slurp, and looks at the error text where a call has to fail. The last test makes the call in a
 * forked child, because there the process itself ends half-way.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/os.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path dir;
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/kestrel-replace-XXXXXX";
        dir = ::mkdtemp(name);
    }
    ~TempDir() {
        // With an error_code, remove_all reports file errors there instead of throwing; an
        // exception that left a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(ReplaceFile, ReplacesAndCreates) {
    TempDir t;
    const std::string target = (t.dir / "card.ps2").string();
    std::string error;
    ASSERT_TRUE(ps2::os::replace_file(target, "first", 5, &error)) << error;
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(ps2::os::replace_file(target, "second!", 7, nullptr));
    EXPECT_EQ(slurp(target), "second!");
    EXPECT_FALSE(fs::exists(target + ".tmp"));

    // Null data with a size of 0 is valid input: the target stays and becomes empty.
    ASSERT_TRUE(ps2::os::replace_file(target, nullptr, 0, &error)) << error;
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(ReplaceFile, MissingFolderNamesTheTemporaryFile) {
    TempDir t;
    const std::string target = (t.dir / "no-such-folder" / "state.bin").string();
    std::string error;
    EXPECT_FALSE(ps2::os::replace_file(target, "x", 1, &error));
    EXPECT_EQ(error, "cannot create " + target + ".tmp");
}

// A target that cannot be replaced for the whole second (here a folder with something in it).
TEST(ReplaceFile, UnreplaceableTargetKeepsItAndRemovesTemporary) {
    TempDir t;
    const fs::path target = t.dir / "busy";
    // A regular file cannot be renamed over a folder, whatever rights the user has, so this fails
    // even for root.
    fs::create_directory(target);
    std::ofstream(target / "inside") << "keep";
    std::string error;
    EXPECT_FALSE(ps2::os::replace_file(target.string(), "new", 3, &error));
    EXPECT_EQ(error.rfind("cannot replace " + target.string() + ": ", 0), 0u) << error;
    // Only asks that some reason follows the colon, since its wording depends on the system.
    EXPECT_GT(error.size(), ("cannot replace " + target.string() + ": ").size());
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    EXPECT_EQ(slurp(target / "inside"), "keep");
}

// The test cut ends the process between the write and the rename: both files must be there.
TEST(ReplaceFile, CutBeforeRenameLeavesOldFileAndCompleteTemporary) {
    TempDir t;
    const std::string target = (t.dir / "card.ps2").string();
    std::ofstream(target) << "old";  // not through replace_file: the child must read the setting first
    const std::string payload(100000, 'n');

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("PS2_TEST_CUT_BEFORE_RENAME", "1", 1);
        ps2::os::replace_file(target, payload.data(), payload.size(), nullptr);
        // Leaves without running the test program's exit handlers a second time; status 0 instead
        // of 3 then fails the parent's check.
        std::_Exit(0);  // not reached when the cut works
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(target + ".tmp"), payload);
}

}  // namespace
