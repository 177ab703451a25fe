// Crafted files against the recompiler's readers: each is the smallest input that once made
// kestrel-aot allocate gigabytes or spin for minutes. They must end at once, with a refusal or a
// plain result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_files.hpp"
#include "program_run.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace {

using test_support::Bytes;
namespace fs = std::filesystem;

using test_support::bare_elf;
using test_support::elf;
using test_support::put16;
using test_support::put32;

// The 84-byte file: one 32 MiB segment, entry size 0 and 65,535 entries, so the same header is
// read again and again.
Bytes repeated_header() {
    Bytes d = elf({{0, 0x00100000, 0, 0x2000000, 5}});
    put16(d, 42, 0);
    put16(d, 44, 0xFFFF);
    return d;
}

// Two executable segments of 8 bytes, at 0 and at 0xFFFF0000.
Bytes far_segments() {
    const std::uint32_t code = 52 + 2 * 32;
    return elf({{code, 0, 8, 8, 5}, {code, 0xFFFF0000u, 8, 8, 5}}, Bytes(8, 0));
}

std::string refusal(const Bytes &d) {
    try {
        recomp::Image::load(std::span<const std::uint8_t>(d));
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "accepted";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

recomp::Search every_scan() {
    recomp::Search s;
    s.scan_prologues = true;
    s.scan_returns = true;
    return s;
}

TEST(Hostile, ElfHeadersThatWouldLoadMoreThanTheConsoleHoldsAreRefused) {
    struct Case {
        const char *what;
        Bytes file;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"entry size 0, 65535 entries", repeated_header(), "program headers of 0 bytes, smaller than the 32 of ELF32"},
        {"three 16 MiB segments",
         elf({{0, 0x00100000, 0, 0x1000000, 6}, {0, 0x01100000, 0, 0x1000000, 6}, {0, 0x00100000, 0, 0x1000000, 6}}),
         "the loadable segments add up to more than the console's memory"},
        {"executable segments 4 GiB apart", far_segments(),
         "the executable segments lie further apart than the console's memory"},
    };
    for (const Case &c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.what;
    EXPECT_EQ(repeated_header().size(), 84u);

    // Main memory and the scratchpad in full is still a program.
    const Bytes full = elf({{0, 0x00000000, 0, 0x2000000, 6}, {0, 0x70000000, 0, 0x4000, 6}});
    EXPECT_EQ(refusal(full), "accepted");
}

TEST(Hostile, DiscoveryMemoryFollowsTheCodeNotTheGapBetweenSegments) {
    // Built by hand, as no ELF file gets this far: the tables would cover 4 GiB.
    recomp::Image image;
    image.segments.push_back({0, Bytes{0x08, 0x00, 0xE0, 0x03, 0, 0, 0, 0}, true, 8});  // jr ra; nop
    image.segments.push_back({0xFFFF0000u, Bytes(8, 0), true, 8});
    const recomp::Program p = recomp::analyse(image, {}, {}, every_scan());
    EXPECT_TRUE(p.code.empty());
    EXPECT_TRUE(p.entries.empty());
}

TEST(Hostile, DiscoveryWithoutCodeOrWithAHugeTextSectionScansOnlyTheSegments) {
    // No executable segment at all: nothing to scan.
    const recomp::Image none = recomp::Image::load(std::span<const std::uint8_t>(bare_elf()));
    auto start = std::chrono::steady_clock::now();
    const recomp::Program empty = recomp::analyse(none, {}, {}, every_scan());
    std::printf("[figure] discovery of an image without code: %.3f s\n", seconds_since(start));
    EXPECT_TRUE(empty.code.empty());
    EXPECT_TRUE(empty.entries.empty());

    // A small program whose ".text" claims nearly the whole address space finds what it finds
    // with a ".text" of its own size.
    const Bytes code = {0x08, 0x00, 0xE0, 0x03, 0, 0, 0, 0, 0xF0, 0xFF, 0xBD, 0x27, 0x08, 0x00, 0xE0, 0x03, 0, 0, 0, 0};
    recomp::Image plain = recomp::Image::raw(0x00100000, code, {0x00100000, 0x00100014});
    plain.entry = 0x00100000;
    recomp::Image wide = plain;
    wide.text = {0, 0xFFFFFFF0u};
    start = std::chrono::steady_clock::now();
    const recomp::Program a = recomp::analyse(plain, {}, {}, every_scan());
    const recomp::Program b = recomp::analyse(wide, {}, {}, every_scan());
    std::printf("[figure] discovery with a 4 GiB .text claim: %.3f s\n", seconds_since(start));
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.entries, b.entries);
    EXPECT_TRUE(b.is_code(0x00100008)) << "the prologue after the return is found";
}

TEST(Hostile, Snr2HiItemsPairInOnePass) {
    // 320,000 hi16 items of one byte each (site +4), then one lo16 item: every hi16 pairs with it.
    constexpr std::uint32_t kItems = 320'000;
    const std::uint32_t stream = 64;
    const std::uint32_t size = stream + kItems + 1 + 16;
    Bytes d(size, 0);
    std::memcpy(d.data(), "SNR2", 4);
    put32(d, 44, size);
    put32(d, 52, stream);
    std::memset(d.data() + stream, 0x05, kItems);  // +4, type 1
    d[stream + kItems] = 0x04;                     // +4, type 0
    // The words the pairs read: the hi16 site at 4 holds 0x1234, the lo16 site 0x8000 (negative).
    put16(d, 4, 0x1234);
    put16(d, 4 * (kItems + 1), 0x8000);
    const auto start = std::chrono::steady_clock::now();
    const auto m = recomp::read_snr2_module(d);
    std::printf("[figure] SNR2 module with %u hi16 items read in %.3f s\n", kItems, seconds_since(start));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->links.size(), kItems + 1);
    EXPECT_EQ(m->links.at(4).value, 0x12340000u - 0x8000u);
    EXPECT_EQ(m->links.at(4 * (kItems + 1)).kind, recomp::kLo16);

    // A hi16 item with no lo16 after it is left out; one before a later lo16 takes the first.
    Bytes small(128, 0);
    std::memcpy(small.data(), "SNR2", 4);
    put32(small, 44, 128);
    put32(small, 52, 100);
    const std::uint8_t items[] = {0x05, 0x04, 0x08, 0x05};  // hi@4, lo@8, lo@16, hi@20
    std::memcpy(small.data() + 100, items, sizeof items);
    put16(small, 8, 2);
    put16(small, 16, 3);
    const auto s = recomp::read_snr2_module(small);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->links.at(4).value, 2u);
    EXPECT_EQ(s->links.count(20), 0u);
}

// kestrel-aot build on the crafted files, as a user runs it: a message and exit code 1.
TEST(Hostile, AotBuildRefusesCraftedElfFiles) {
    const fs::path dir = fs::temp_directory_path() / ("kestrel hostile " + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char *name;
        Bytes file;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"repeated.elf", repeated_header(), "program headers of 0 bytes"},
        {"far.elf", far_segments(), "further apart than the console's memory"},
    };
    for (const Case &c : cases) {
        const fs::path path = dir / c.name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(c.file.data()),
                                                    static_cast<std::streamsize>(c.file.size()));
        const auto r = test_support::run_program({KESTREL_AOT, "build", "--elf", path.string(), "--out",
                                                  (dir / "out").string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("[aot] ", 0), 0u) << r.err;
    }
    // No code at all: an empty build, not a scan of the address space.
    const fs::path bare = dir / "bare.elf";
    const Bytes header = bare_elf();
    std::ofstream(bare, std::ios::binary).write(reinterpret_cast<const char *>(header.data()), 52);
    const auto r = test_support::run_program({KESTREL_AOT, "build", "--elf", bare.string(), "--out", (dir / "out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 units written to " + (dir / "out").string() + "\n");
    fs::remove_all(dir);
}

}  // namespace
