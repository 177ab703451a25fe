// What the ahead-of-time build reads of a run's captures: entries.txt, image names and the window
// address in a capture's file name.
#include "recomp/captures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recomp/aot_inputs.hpp"

namespace {

// The process id in the name keeps test processes running at the same time apart; a second call in
// one process overwrites the first file. The caller removes it.
std::string write_temp(const std::string &text) {
    const auto path =
        std::filesystem::temp_directory_path() / ("kestrel_entries_" + std::to_string(::getpid()) + ".txt");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before anyone opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

TEST(AotEntries, ReadsCommentsProgramAddressesAndImageLines) {
    const std::string path = write_temp(
        "# 1234 is a comment up to the line end\n100000 0x1f0a10\t01F00000_1A2B3C4D:40\n"
        "01F00000_1A2B3C4D:0x1c 100000 zz 123456789 7g\n");
    const recomp::Entries e = recomp::read_entries(path);
    // "zz" has no digit and 123456789 does not fit in 32 bits: both are skipped; "7g" reads as 7.
    EXPECT_EQ(e.addresses, (std::vector<std::uint32_t>{0x100000, 0x1F0A10, 0x100000, 0x7}));
    ASSERT_EQ(e.offsets.size(), 1u);
    // Offsets from separate lines gather under one image name in file order, read as hexadecimal
    // with or without 0x.
    EXPECT_EQ(e.offsets.at("01F00000_1A2B3C4D"), (std::vector<std::uint32_t>{0x40, 0x1C}));
    std::filesystem::remove(path);
    // A file that cannot be opened gives empty entries, not an error.
    const recomp::Entries none = recomp::read_entries("/nonexistent/kestrel/entries.txt");
    EXPECT_TRUE(none.addresses.empty());
    EXPECT_TRUE(none.offsets.empty());
}

TEST(AotEntries, ImageNamesAndCaptureFileNames) {
    EXPECT_EQ(recomp::window_name(0x01F00000, nullptr, 0), "01F00000_00000000");
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The second half is the CRC-32 of the bytes: 352441C2 for "abc", and 0 for no bytes, as
    // above.
    EXPECT_EQ(recomp::window_name(0x01F00000, abc, 3), "01F00000_352441C2");
    // The address comes last in a frame name but first in an image name, where the extension is
    // optional; a short frame number, lower-case hex or a different separator is refused.
    const struct {
        const char *name;
        bool ok;
        std::uint32_t address;
    } cases[] = {
        {"frame_0000000060_00A00000.bin", true, 0x00A00000},
        {"01F00000_352441C2.bin", true, 0x01F00000},
        {"01F00000_352441C2", true, 0x01F00000},
        {"frame_60_00A00000.bin", false, 0},
        {"01f00000_352441C2.bin", false, 0},
        {"01F00000-352441C2.bin", false, 0},
        {"overlay.bin", false, 0},
    };
    for (const auto &c : cases) {
        // Fresh for each case, so an address left by the previous name cannot satisfy the check.
        std::uint32_t address = 0;
        EXPECT_EQ(recomp::window_address(c.name, address), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(address, c.address) << c.name;
    }
}

}  // namespace
