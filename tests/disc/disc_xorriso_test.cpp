// Images written by xorriso, an independent ISO 9660 writer, at build time (see disc.cmake): the
// reader's index must put every file where xorriso says it put it, and the packaged disc must boot.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "disc.hpp"

#ifndef KESTREL_DISC_FIXTURES
#error "KESTREL_DISC_FIXTURES names the folder of the build-time disc fixtures"
#endif

namespace {

namespace disc = ps2::disc;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kFixtures = KESTREL_DISC_FIXTURES;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Placed {
    std::string path;  // "/DATA/F001.BIN"
    std::uint32_t sector;
    std::uint32_t size;
};

// xorriso's "-exec report_lba" lines: "File data lba:  0 ,  56 ,  1 ,  5 , '/DATA/SUB/A.BIN'".
std::vector<Placed> xorriso_report(const std::string &file) {
    std::vector<Placed> placed;
    std::istringstream in(slurp(file));
    const std::regex line(R"(^File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*\d+\s*,\s*(\d+)\s*,\s*'(.*)'$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            placed.push_back(
                {m[3], static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2]))});
        }
    }
    return placed;
}

TEST(DiscXorriso, EveryFileIsWhereXorrisoPutIt) {
    const std::string image = kFixtures + "/tree.iso";
    CaptureStderr();
    ASSERT_TRUE(disc::open(image));
    GetCapturedStderr();
    EXPECT_EQ(disc::layer1_start(), 0u);  // xorriso pads the image: the search past the volume finds nothing

    const std::vector<Placed> placed = xorriso_report(kFixtures + "/tree.lba");
    ASSERT_GE(placed.size(), 95u);
    for (const Placed &p : placed) {
        const auto entry = disc::find("cdrom0:" + p.path + ";1");
        ASSERT_TRUE(entry.has_value()) << p.path;
        EXPECT_FALSE(entry->directory) << p.path;
        EXPECT_EQ(entry->size, p.size) << p.path;
        if (p.size == 0) continue;  // an empty file's extent is not meaningful
        EXPECT_EQ(entry->sector, p.sector) << p.path;

        // The bytes read from those sectors are the file's.
        const std::uint32_t count = (p.size + disc::kSectorSize - 1) / disc::kSectorSize;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(count) * disc::kSectorSize);
        ASSERT_TRUE(disc::read(entry->sector, count, data.data()));
        EXPECT_EQ(std::string(data.begin(), data.begin() + p.size), slurp(kFixtures + "/tree" + p.path)) << p.path;
    }
    for (const char *folder : {"DATA", "DATA/SOUND", "A/B/C/D/E", "MOVIE"}) {
        const auto entry = disc::find(folder);
        ASSERT_TRUE(entry.has_value()) << folder;
        EXPECT_TRUE(entry->directory) << folder;
    }

    // Its SYSTEM.CNF has CR LF line ends and more keys than BOOT2.
    std::string path, error;
    std::vector<std::uint8_t> elf;
    ASSERT_TRUE(disc::read_boot_elf(path, elf, error)) << error;
    EXPECT_EQ(path, "cdrom0:\\SLUS_123.45;1");
}

TEST(DiscXorriso, PackagedDiscBootsItsProgram) {
    CaptureStderr();
    ASSERT_TRUE(disc::open(kFixtures + "/boot.iso"));
    GetCapturedStderr();
    std::string path, error;
    std::vector<std::uint8_t> elf;
    ASSERT_TRUE(disc::read_boot_elf(path, elf, error)) << error;
    EXPECT_EQ(path, "cdrom0:\\SLUS_123.45;1");
    EXPECT_EQ(std::string(elf.begin(), elf.end()), slurp(kFixtures + "/BOOT.ELF"));
    EXPECT_FALSE(elf.empty());

    // The packaging wrote SYSTEM.CNF as a console disc has it.
    const auto cnf = disc::find("SYSTEM.CNF");
    ASSERT_TRUE(cnf.has_value());
    std::vector<std::uint8_t> sector(disc::kSectorSize);
    ASSERT_TRUE(disc::read(cnf->sector, 1, sector.data()));
    EXPECT_EQ(std::string(sector.begin(), sector.begin() + cnf->size), "BOOT2 = cdrom0:\\SLUS_123.45;1\r\n");
}

}  // namespace
