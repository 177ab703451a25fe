/*
 * Checks that UTF-8 text passes unchanged through the wrappers for environment variables and file
 * names. One test sets, reads and removes a variable in the running process. The other builds a
 * folder in a fresh temporary directory, writes through the C stream it opened, then looks for the
 * file with std::filesystem.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/os.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Os, EnvironmentRoundTrip) {
    EXPECT_TRUE(ps2::os::set_env("PS2_OS_TEST", "\xC3\xA9t\xC3\xA9"));  // "été"
    EXPECT_EQ(ps2::os::env("PS2_OS_TEST"), "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(ps2::os::has_env("PS2_OS_TEST"));

    ::unsetenv("PS2_OS_TEST");
    EXPECT_EQ(ps2::os::env("PS2_OS_TEST"), "");
    EXPECT_FALSE(ps2::os::has_env("PS2_OS_TEST"));

    ASSERT_TRUE(ps2::os::set_env("PS2_OS_TEST", ""));
    EXPECT_EQ(ps2::os::env("PS2_OS_TEST"), "");
    EXPECT_TRUE(ps2::os::has_env("PS2_OS_TEST"));  // present, though empty
}

TEST(Os, PathsAndFilesByUtf8Name) {
    // mkdtemp writes the unique name over the six X's, so this has to be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/kestrel-os-XXXXXX";
    const std::string dir = ::mkdtemp(name);
    const std::string folder = dir + "/J\xC3\xBCrgen's games";
    fs::create_directories(ps2::os::path(folder));
    const std::string file = folder + "/card.ps2";

    std::FILE *f = ps2::os::open(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);
    EXPECT_EQ(ps2::os::utf8(ps2::os::path(file)), file);
    EXPECT_TRUE(fs::exists(ps2::os::path(file)));

    EXPECT_EQ(ps2::os::open(dir + "/missing/x.bin", "rb"), nullptr);

    // Bytes that are not UTF-8 still name a usable file.
    const std::string odd = dir + "/odd\xFF\xFE.bin";
    std::FILE *g = ps2::os::open(odd, "wb");
    ASSERT_NE(g, nullptr);
    std::fclose(g);
    EXPECT_TRUE(fs::exists(ps2::os::path(odd)));
    fs::remove_all(dir);
}

}  // namespace
