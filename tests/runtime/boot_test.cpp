// Loading ELF images and booting the machine.
#include "boot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;

// A program header as the loader reads it.
struct Ph {
    // Type 1 is a loadable segment (PT_LOAD). There is no physical address here, because elf()
    // writes vaddr into both address slots.
    u32 type = 1;
    u32 offset = 0;
    u32 vaddr = 0;
    u32 file_size = 0;
    u32 mem_size = 0;
};

// There is no bounds check, so the caller must make sure that the field lies inside the vector.
// The bytes go out in host order, which matches the image only on a little-endian host.
void put32(std::vector<u8> &b, u64 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<u8> &b, u64 at, u16 v) { std::memcpy(b.data() + at, &v, 2); }

// An ELF image of `size` bytes (at least the headers) whose program headers start at `ph_offset`;
// every byte after the headers holds its own offset's low byte plus 1, so copied data is visible.
std::vector<u8> elf(const std::vector<Ph> &headers, std::size_t size = 0x400, u32 ph_offset = 52, u16 ph_size = 32,
                    std::size_t count = ~std::size_t{0}) {
    std::vector<u8> b(size);
    for (std::size_t i = 52; i < size; ++i) b[i] = static_cast<u8>(i + 1);
    // Stored little-endian, this word is the byte 0x7F followed by the letters ELF. The fields
    // after it are the entry point at 24, the program header offset at 28, the header size at 42
    // and the header count at 44.
    put32(b, 0, 0x464C457F);
    put32(b, 24, 0x00100008);
    put32(b, 28, ph_offset);
    put16(b, 42, ph_size);
    // A given count overrides the number of headers really written, so an image can claim headers
    // that it does not hold.
    put16(b, 44, static_cast<u16>(count == ~std::size_t{0} ? headers.size() : count));
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const u64 at = ph_offset + i * ph_size;
        // A header that does not fit is left out, so damaged offsets never write past the test's
        // own buffer. The sum is made in 64 bits: an offset of 0xFFFFFFF0 stays large and is
        // skipped. Only the first 24 of a header's 32 bytes are filled in.
        if (at + 24 > size) continue;
        put32(b, at, headers[i].type);
        put32(b, at + 4, headers[i].offset);
        put32(b, at + 8, headers[i].vaddr);
        put32(b, at + 12, headers[i].vaddr);
        put32(b, at + 16, headers[i].file_size);
        put32(b, at + 20, headers[i].mem_size);
    }
    return b;
}

struct Loaded {
    bool ok;
    u32 entry;
    std::string err;
};

Loaded load_image(const std::vector<u8> &image) {
    // The entry starts as 0xFFFFFFFF, so a loader that never stores one can be told from one that
    // does.
    Loaded r{false, 0xFFFFFFFF, {}};
    // Only the load itself runs under the capture, so the text can be compared whole with the
    // expected message.
    testing::internal::CaptureStderr();
    r.ok = load_elf(std::span<const u8>(image), r.entry);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

constexpr const char *kPastEnd = "[elf] damaged ELF: program header 0 lies past the end of the file\n";
constexpr const char *kNoRam = "[elf] damaged ELF: segment 0 does not fit in the file or in memory\n";
constexpr const char *kNoSpr = "[elf] damaged ELF: segment 0 does not fit in the file or in the scratchpad\n";

struct ElfCase {
    const char *name;
    std::vector<u8> image;
    bool ok;
    std::string err;
};

// Images the loader must accept or refuse. The "wraps" cases hold sizes whose 32-bit sums wrap to
// small numbers that would pass a 32-bit check.
std::vector<ElfCase> elf_cases() {
    // An empty expected message means that the loader must stay silent, also when it refuses the
    // image.
    std::vector<ElfCase> c;
    auto short_file = elf({});
    // One byte short of the 52-byte ELF32 header.
    short_file.resize(51);
    c.push_back({"short file", short_file, false, ""});
    auto not_elf = elf({});
    not_elf[0] = 0x7E;
    c.push_back({"wrong magic", not_elf, false, ""});
    c.push_back({"header only", elf({}, 52), true, ""});
    c.push_back({"header start past the end", elf({{}}, 0x100, 0x1000), false, kPastEnd});
    // In 32 bits, 0xFFFFFFF0 + 32 wraps to 0x10, which would seem to lie inside the 0x100-byte
    // file.
    c.push_back({"header start wraps", elf({{}}, 0x100, 0xFFFFFFF0), false, kPastEnd});
    // The image ends 23 bytes into its only header. That header is never written, so the count of
    // 1 has to be passed by hand.
    c.push_back({"header with 23 bytes inside", elf({}, 52 + 23, 52, 32, 1), false, kPastEnd});
    c.push_back({"header with only its 24 read bytes inside", elf({{1, 0, 0x100000, 0, 0}}, 52 + 24), true, ""});
    // The second header would start at 52 + 65,535 = 65,587, far past the 1,024 bytes of the file.
    // The first one is sound, so the message must name header 1.
    c.push_back({"second header far away", elf({{1, 0x100, 0x100000, 4, 4}}, 0x400, 52, 0xFFFF, 2), false,
                 "[elf] damaged ELF: program header 1 lies past the end of the file\n"});
    c.push_back({"other type is not checked", elf({{4, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}), true, ""});
    // 0x3F0 + 0x11 = 0x401, one byte more than the file holds.
    c.push_back({"data past the file", elf({{1, 0x3F0, 0x100000, 0x11, 0x11}}), false, kNoRam});
    // 0xFFFFFF00 + 0x200 wraps to 0x100, which would pass as an offset inside the file.
    c.push_back({"data offset wraps", elf({{1, 0xFFFFFF00, 0x100000, 0x200, 0x200}}), false, kNoRam});
    // 0x00100000 + 0xFFF00001 wraps to 1, so a 32-bit sum would place the segment's end inside
    // RAM.
    c.push_back({"memory size wraps", elf({{1, 0x100, 0x100000, 0, 0xFFF00001}}), false, kNoRam});
    // Both sums wrap here: the file end becomes 0xF0 and the memory end 0x01FFFEF0, each of which
    // looks valid.
    c.push_back({"file size wraps", elf({{1, 0x100, 0x01FFFF00, 0xFFFFFFF0, 0}}), false, kNoRam});
    // 0x01FFF000 + 0x1000 is exactly 0x02000000, the end of the 32 MiB of main memory.
    c.push_back({"last byte of RAM", elf({{1, 0x100, 0x01FFF000, 0x10, 0x1000}}), true, ""});
    c.push_back({"one byte past RAM", elf({{1, 0x100, 0x01FFF000, 0x10, 0x1001}}), false, kNoRam});
    // Without its top three bits, 0xA1FFF000 is 0x01FFF000, so this is the same range as in the
    // case of the last byte of RAM.
    c.push_back({"uncached mirror folds to RAM", elf({{1, 0x100, 0xA1FFF000, 0x10, 0x1000}}), true, ""});
    // Offset 0x1000 plus 0x3000 ends exactly at the scratchpad's 16 KiB.
    c.push_back({"scratchpad fits", elf({{1, 0x100, 0x70001000, 0x10, 0x3000}}), true, ""});
    c.push_back({"scratchpad one byte over", elf({{1, 0x100, 0x70001000, 0x10, 0x3001}}), false, kNoSpr});
    c.push_back({"scratchpad size wraps", elf({{1, 0x100, 0x70001000, 0, 0xFFFFF001}}), false, kNoSpr});
    c.push_back({"scratchpad data past the file", elf({{1, 0x3F0, 0x70000000, 0x20, 0x20}}), false, kNoSpr});
    // With no file data, a segment outside memory is only reported and skipped. The same address
    // with four bytes of data is refused in the next case.
    c.push_back({"empty segment outside RAM", elf({{1, 0, 0x02000000, 0, 0x100}}), true,
                 "[elf] segment 0 (empty, 256 bytes at 0x02000000) lies outside main memory: ignored\n"});
    c.push_back({"data outside RAM", elf({{1, 0x100, 0x02000000, 4, 4}}), false, kNoRam});
    return c;
}

TEST(Elf, AcceptsAndRefusesImagesWithSizesThatWouldWrap32Bits) {
    for (const ElfCase &c : elf_cases()) {
        const Loaded r = load_image(c.image);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // A refusal over a bad program header still leaves the entry set. Only the short file and
        // the wrong magic keep the starting value.
        if (c.image.size() >= 52 && c.image[0] == 0x7F) {
            EXPECT_EQ(r.entry, 0x00100008u) << c.name << ": the entry is stored once the header is accepted";
        } else {
            EXPECT_EQ(r.entry, 0xFFFFFFFFu) << c.name;
        }
    }
}

TEST(Elf, TailsAreZeroedBeforeAnyDataIsCopied) {
    // The 0xEE fill tells three outcomes apart: untouched bytes, zeroed bytes and copied data.
    std::memset(g_ram + 0x200000, 0xEE, 0x200);
    // Segment 0 zero-fills 0x200004..0x200100; segment 1's data lands inside that tail and wins.
    const auto image = elf({{1, 0x100, 0x200000, 4, 0x100}, {1, 0x200, 0x200010, 8, 8}});
    ASSERT_TRUE(load_image(image).ok);
    EXPECT_EQ(std::memcmp(g_ram + 0x200000, image.data() + 0x100, 4), 0);
    EXPECT_EQ(g_ram[0x20000F], 0);
    // A loader that copied all data first and zeroed the tails last would wipe these eight bytes.
    EXPECT_EQ(std::memcmp(g_ram + 0x200010, image.data() + 0x200, 8), 0);
    EXPECT_EQ(g_ram[0x2000FF], 0);
    // The first byte past segment 0's memory size must keep the fill.
    EXPECT_EQ(g_ram[0x200100], 0xEE);
}

TEST(Elf, AFileLargerThanItsMemorySizeIsCopiedWhole) {
    std::memset(g_ram + 0x300000, 0xEE, 0x40);
    // The file size 0x20 is larger than the memory size 0x10. All 0x20 bytes must arrive, and the
    // byte after them must stay as it was.
    const auto image = elf({{1, 0x100, 0x300000, 0x20, 0x10}});
    ASSERT_TRUE(load_image(image).ok);
    EXPECT_EQ(std::memcmp(g_ram + 0x300000, image.data() + 0x100, 0x20), 0);
    EXPECT_EQ(g_ram[0x300020], 0xEE);
}

TEST(Elf, ARefusalCopiesNothing) {
    // Segment 0 is sound and segment 1 holds data outside RAM, so the refusal comes after segment
    // 0 has been dealt with. The fill shows how far that went.
    std::memset(g_ram + 0x400000, 0xEE, 0x100);
    const auto image = elf({{1, 0x100, 0x400000, 0x10, 0x80}, {1, 0x100, 0x02000000, 0x10, 0x10}});
    const Loaded r = load_image(image);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[elf] damaged ELF: segment 1 does not fit in the file or in memory\n");
    EXPECT_EQ(g_ram[0x400000], 0xEE);  // no data copied
    EXPECT_EQ(g_ram[0x400010], 0);     // the earlier tail was zeroed already
}

TEST(Elf, AFileThatCannotBeOpenedIsRefusedSilently) {
    u32 entry = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_elf(std::string("/nonexistent/kestrel/none.elf"), entry));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Elf, AFileLargerThanAnyProgramIsNotRead) {
    // The process id in the name keeps test runs at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("kestrel_huge_" + std::to_string(::getpid()) + ".elf");
    {
        std::ofstream out(path, std::ios::binary);
        // The literal is split because E is a hex digit: in one piece, the escape would take it in
        // as part of the number.
        out.write(
            "\x7F"
            "ELF",
            4);
    }
    std::filesystem::resize_file(path, kMaxElfBytes + 1);  // sparse: costs no disk
    u32 entry = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_elf(path.string(), entry));
    const std::string err = testing::internal::GetCapturedStderr();
    // The size is cut to whole MiB, so a file one byte over the limit is still reported as 256
    // MiB.
    EXPECT_NE(
        err.find("[elf] " + path.string() + " is 256 MiB, more than an EE program can be (256 MiB); it is not loaded"),
        std::string::npos)
        << err;
    std::filesystem::remove(path);
}

// The 84-byte file whose one header is read 65,535 times (entry size 0), and headers that load the
// same 16 MiB again: both refused before memory is touched 65,535 times over.
TEST(Hostile, RunnerRefusesHeadersThatWouldLoadMoreThanTheConsoleHolds) {
    // 52 + 32 = 84 bytes. With an entry size of 0, all 65,535 headers fall on the same bytes, and
    // each asks for 32 MiB to be zeroed.
    const auto repeated = elf({{1, 0, 0x00000000, 0, 0x2000000}}, 84, 52, 0, 0xFFFF);
    Loaded r = load_image(repeated);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[elf] damaged ELF: program headers of 0 bytes, smaller than the 32 of ELF32\n");

    // The first three segments add up to 32 MiB + 16 KiB, all of main memory and the scratchpad.
    // The 16 bytes of segment 3 go over that.
    const auto twice = elf({{1, 0, 0x00000000, 0, 0x1000000}, {1, 0, 0x01000000, 0, 0x1000000},
                            {1, 0, 0x70000000, 0, 0x4000}, {1, 0, 0x00000000, 0, 0x10}});
    r = load_image(twice);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "[elf] damaged ELF: the segments loaded up to segment 3 add up to more than the console's memory\n");
    // All of main memory and the scratchpad once is a program.
    EXPECT_TRUE(load_image(elf({{1, 0, 0x00000000, 0, 0x1000000}, {1, 0, 0x01000000, 0, 0x1000000},
                                {1, 0, 0x70000000, 0, 0x4000}}))
                    .ok);
}

TEST(Hostile, AFolderGivenAsTheElfIsCalledADirectory) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    u32 entry = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_elf(folder, entry));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[elf] " + folder + " is a directory, not an ELF file\n");
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each line must hold a hexadecimal address, a kind and a name, separated by white space. If a
// name occurs twice, the last address stays.
std::map<std::string, u32> read_symbols(const std::string &path) {
    std::map<std::string, u32> symbols;
    std::istringstream in(read_file(path));
    std::string address, kind, name;
    while (in >> address >> kind >> name) symbols[name] = static_cast<u32>(std::stoul(address, nullptr, 16));
    return symbols;
}

// The guest toolchain's own view of the fixture's sections against what the loader put in memory.
TEST(Elf, FixtureMemoryEqualsObjcopyOfItsSections) {
    const std::string dir = KESTREL_BOOT_FIXTURE;
    auto symbols = read_symbols(dir + "/fixture.nm");
    // Looking up a missing name in the map gives 0, so this stops the test early when the symbol
    // file was not read.
    ASSERT_EQ(symbols.count("_bss_end"), 1u);
    // Memory is filled with 0xAA first; otherwise zeros left from before could pass for a cleared
    // bss.
    std::memset(g_ram + 0x100000, 0xAA, 0x90000);
    std::memset(g_spr, 0xAA, kScratchpadSize);
    u32 entry = 0;
    ASSERT_TRUE(load_elf(dir + "/fixture.elf", entry));
    EXPECT_EQ(entry, symbols["_start"]);
    // Main memory symbols serve directly as offsets into g_ram, while scratchpad symbols need the
    // scratchpad's base taken off.
    const struct {
        const char *file;
        const u8 *memory;
    } sections[] = {
        {"text.bin", g_ram + symbols["_start"]},
        {"data.bin", g_ram + symbols["table"]},
        {"spad.bin", g_spr + (symbols["spad_data"] - kScratchpadBase)},
    };
    for (const auto &s : sections) {
        const std::string bytes = read_file(dir + "/" + s.file);
        ASSERT_FALSE(bytes.empty()) << s.file;
        EXPECT_EQ(std::memcmp(s.memory, bytes.data(), bytes.size()), 0) << s.file;
    }
    const auto all_zero = [](const u8 *p, u32 n) { return std::all_of(p, p + n, [](u8 b) { return b == 0; }); };
    EXPECT_TRUE(all_zero(g_ram + symbols["_bss_start"], symbols["_bss_end"] - symbols["_bss_start"]));
    // An empty range would pass the zero check, so the bss must also have a real size.
    EXPECT_GE(symbols["_bss_end"] - symbols["_bss_start"], 0x1234u);
    EXPECT_EQ(g_ram[symbols["_bss_end"]], 0xAA);
    EXPECT_TRUE(all_zero(g_spr + (symbols["_spadbss_start"] - kScratchpadBase),
                         symbols["_spadbss_end"] - symbols["_spadbss_start"]));
    EXPECT_EQ(g_spr[symbols["_spadbss_end"] - kScratchpadBase], 0xAA);
}

std::vector<std::string> guest_arguments() {
    std::vector<std::string> args;
    // Walks the pointer array at kArgBlock up to its null word. Each pointer is used as an offset
    // into g_ram and must lead to a NUL-terminated string.
    for (u32 i = 0;; ++i) {
        const u32 p = load<u32>(g_ram + kArgBlock + 4 * i);
        if (p == 0) break;
        args.emplace_back(reinterpret_cast<const char *>(g_ram + p));
    }
    return args;
}

TEST(Boot, Argv0BecomesTheDiscPathOfAHostFile) {
    g_options = Options{};
    // A host path loses its folders, split at either kind of slash, and is put in upper case with
    // ;1 added. One letter before the colon counts as a drive, so C: is converted; a longer prefix
    // such as host: or ab: marks a device path that is kept.
    const struct {
        const char *given;
        const char *guest;
    } cases[] = {
        {"C:\\games\\slus_123.45", "cdrom0:\\SLUS_123.45;1"},
        {"build/demo/demo.elf", "cdrom0:\\DEMO.ELF;1"},
        {"/abs/path\\mixed/Name.elf", "cdrom0:\\NAME.ELF;1"},
        {"demo.elf", "cdrom0:\\DEMO.ELF;1"},
        {"cdrom0:\\SLUS_123.45;1", "cdrom0:\\SLUS_123.45;1"},
        {"host:file.elf", "host:file.elf"},
        {"ab:c/d.elf", "ab:c/d.elf"},
    };
    for (const auto &c : cases) {
        // The second argument shows that only argument 0 is rewritten.
        boot(0x00100000, {c.given, "second"});
        EXPECT_EQ(guest_arguments(), (std::vector<std::string>{c.guest, "second"})) << c.given;
    }
}

TEST(Boot, TheArgumentBlockPacksPointersThenStrings) {
    g_options = Options{};
    std::memset(g_ram + 0x800, 0xEE, 0x20);
    boot(0x00100000, {"ho:st"});
    // One pointer and the null word take eight bytes, so the string starts at 0x808. With its NUL
    // it takes six bytes and ends before 0x80E, which must keep the fill.
    EXPECT_EQ(load<u32>(g_ram + 0x800), 0x808u);
    EXPECT_EQ(load<u32>(g_ram + 0x804), 0u);
    EXPECT_EQ(std::memcmp(g_ram + 0x808, "ho:st", 6), 0);
    EXPECT_EQ(g_ram[0x80E], 0xEE);
    // Registers 4 and 5 are a0 and a1, which carry the argument count and the address of the
    // pointer array.
    EXPECT_EQ(g_cpu.r[4].d[0], 1u);
    EXPECT_EQ(g_cpu.r[5].d[0], 0x800u);
}

TEST(Boot, ArgumentsThatWouldReachTheSystemCallTableAreLeftOut) {
    g_options = Options{};
    std::vector<std::string> args = {"host:x.elf"};
    // The 40 strings take 40 x 101 = 4,040 bytes, the first argument takes 11 and the 42 pointer
    // words take 168. That makes 4,219 bytes, more than the block's 4,096.
    for (int i = 0; i < 40; ++i) args.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    testing::internal::CaptureStderr();
    boot(0x00100000, args);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto seen = guest_arguments();
    ASSERT_LT(seen.size(), args.size());
    // What is kept must be an unbroken run from the start, with no later argument moved into a
    // gap.
    EXPECT_EQ(seen, std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(seen.size())));
    EXPECT_EQ(g_cpu.r[4].d[0], seen.size());
    const u32 last = load<u32>(g_ram + kArgBlock + 4 * (static_cast<u32>(seen.size()) - 1));
    // The end of the last string, with its NUL, may touch the end of the block but not pass it.
    EXPECT_LE(last + seen.back().size() + 1, kArgBlockEnd);
    for (u32 a = kArgBlockEnd; a < kArgBlockEnd + 0x400; ++a) ASSERT_EQ(g_ram[a], 0) << std::hex << a;
    EXPECT_NE(
        err.find("[ee] the program's arguments do not fit in the 4096 bytes of the argument block; only the first " +
                 std::to_string(seen.size()) + " of 41 are passed"),
        std::string::npos)
        << err;
}

TEST(Boot, StartsTheMainThreadAppliesBootPatchesAndArmsTheFirstVblank) {
    for (bool pal : {true, false}) {
        g_options = Options{};
        g_options.pal = pal;
        g_options.patches = {Patch{0, 4, 0x00090000, 0x12345678}, Patch{1, 4, 0x00090004, 0x9ABCDEF0}};
        // Memory outlives each round of the loop, so without this the second round could pass on a
        // value patched in by the first.
        store<u32>(g_ram + 0x90000, 0);
        store<u32>(g_ram + 0x90004, 0);
        boot(0x00100040, {"host:demo.elf", "-x"});
        EXPECT_EQ(g_cpu.pc, 0x00100040u);
        EXPECT_EQ(g_cpu.r[4].d[0], 2u);
        EXPECT_EQ(kernel::current_thread(), 1);
        EXPECT_EQ(load<u32>(g_ram + 0x90000), 0x12345678u);  // kind 0: at boot
        EXPECT_EQ(load<u32>(g_ram + 0x90004), 0u);           // kind 1: every vblank only
        // The two periods stand in the ratio 6 to 5, as 60 Hz and 50 Hz fields do at the same
        // clock rate.
        EXPECT_EQ(scheduled_at(kEventVblank), pal ? 0x5A0000u : 0x4B0000u);
    }
}

TEST(Boot, ADiscImageThatCannotBeOpenedIsReportedAndBootGoesOn) {
    g_options = Options{};
    g_options.disc = "/nonexistent/kestrel/disc.iso";
    testing::internal::CaptureStderr();
    boot(0x00100000, {"host:a.elf"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ee] cannot open disc image /nonexistent/kestrel/disc.iso\n"), std::string::npos) << err;
    EXPECT_EQ(g_cpu.pc, 0x00100000u);
}

// A guest thread that spins for ever, testing its budget as every backward jump does.
void spin_unit(Cpu &c, u32 entry, u32) {
    // The only valid entry number is the 1 held in the first slot of kSpinEntries.
    if (entry != 1u) {
        bad_entry(c, 0x00100000);
        return;
    }
    for (;;) {
        c.budget -= 2;
        // preempt is asked only once the budget is below zero. If it answers false the loop simply
        // goes on; if true, the unit must leave its address in pc, marked with kUnwind, and
        // return.
        if (c.budget < 0 && preempt(c)) {
            c.pc = 0x00100000u | kUnwind;
            return;
        }
    }
}
// One slot for each four-byte word of the 16-byte unit.
const u16 kSpinEntries[4] = {1, 0, 0, 0};
const UnitInfo kSpinUnits[] = {{0x00100000, 16, &spin_unit, kSpinEntries}};

TEST(Boot, AFrameLimitOfThreeStopsTheRunAtTheThirdVblank) {
    g_options = Options{};
    g_options.frames = 3;
    // The unit covers the address that boot starts at and has no end of its own, so the frame
    // limit has to stop the run.
    register_units(kSpinUnits, 1);
    boot(0x00100000, {"host:spin.elf"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(halt_reason(), "frame limit reached");
    EXPECT_EQ(frame_count(), 3u);
    EXPECT_NE(err.find("[ee] halted: frame limit reached\n"), std::string::npos) << err;
    // The first and the last match are at the same place only if the line was printed once.
    EXPECT_EQ(err.find("[ee] halted:"), err.rfind("[ee] halted:")) << err;
    EXPECT_NE(err.find("[ee] stopped after 3 frames, "), std::string::npos) << err;
    // Three PAL fields, each a little late by the slice that crossed it.
    EXPECT_GE(now(), 3u * 0x5A0000u);
    // This allows one slice of delay for each of the three fields. Both bounds count from a clock
    // that starts at zero with this boot.
    EXPECT_LT(now(), 3u * 0x5A0000u + 3u * kMaxSlice);
}

}  // namespace
