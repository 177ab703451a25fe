/*
 * Drives the disc image reader from outside: the path index it builds on opening, the second
 * layer, guest path lookup, sector reads and the boot program named in SYSTEM.CNF. A typical test
 * lays out a small tree in memory with write_volume, overwrites raw record bytes where it wants
 * damage, opens the image, and compares lookups, sector contents and the reader's stderr text with
 * values taken from the writer's layout. The reader is one state for the whole process: opening an
 * image replaces the last one and message counts carry on. Tests that expect no open image or a
 * full message allowance therefore need a process of their own.
 */
#include "disc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disc/iso_writer.hpp"
#include "os/os.hpp"
#include "tuning.hpp"

namespace {

using namespace disc_test;
using namespace std::string_literals;
namespace disc = ps2::disc;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The smallest thing the boot path accepts: an ELF32 little-endian header and a few bytes of code.
std::string tiny_elf() {
    // 52 bytes is the size of an ELF32 header. Beyond the identification bytes everything stays
    // zero, so a program without entry point or segments is enough for the boot path. With "code"
    // behind it the whole is 56 bytes long, a size the short-read test uses to recognise the
    // program's read.
    std::string elf(52, '\0');
    elf[0] = 0x7F;
    elf[1] = 'E';
    elf[2] = 'L';
    elf[3] = 'F';
    elf[4] = 1;  // 32-bit
    elf[5] = 1;  // little-endian
    elf[6] = 1;
    return elf + "code";
}

// The order of the children matters: tests pick nodes by position after write_volume has filled in
// their extents, such as children[3] for DATA and children[4] for lower.txt. README. keeps a
// trailing dot and lower.txt is in lower case to exercise the name rules.
Node sample_tree() {
    return dir("", {
                       file("SLUS_123.45;1", tiny_elf()),
                       file("README.;1", "read me"),
                       file("SYSTEM.CNF;1", "BOOT2 = cdrom0:\\SLUS_123.45;1\r\n"),
                       dir("DATA", {dir("SOUND", {file("BGM.BIN;1", std::string(5000, 'b'))}), file("X.BIN;1", "x")}),
                       file("lower.txt;1", "lower"),
                   });
}

// Opens the image as the disc; answers what the reader printed.
std::string open_image(const Image &image, const std::string &name = "test.iso") {
    // Capturing starts before the open, so damage messages and the summary line both land in the
    // answer. GoogleTest allows one stderr capture at a time, so a caller must not have its own
    // running here.
    CaptureStderr();
    disc::open(name, image.bytes.size(), memory_reader(image.bytes));
    return GetCapturedStderr();
}

// What the index must hold for a tree written at `base`, worked out from the writer's own layout.
void expected_entries(const Node &d, const std::string &prefix, std::uint32_t base,
                      std::map<std::string, disc::Entry> &out) {
    // Builds the keys the way the reader should: upper case, with everything from the ';' on cut
    // away, so "lower.txt;1" becomes LOWER.TXT and "README.;1" becomes README. with its dot. A
    // name without ';' is kept whole, because substr then runs to its end.
    for (const Node &c : d.children) {
        std::string key = prefix;
        for (char ch : c.name.substr(0, c.name.find(';'))) key += static_cast<char>(std::toupper(ch));
        // Extents in the nodes count from the start of their own volume, so the base turns them
        // into disc sectors. Assigning through the key lets a second call for layer 1 replace
        // entries of layer 0.
        out[key] = disc::Entry{base + c.extent, c.length, c.directory};
        if (c.directory) expected_entries(c, key + "/", base, out);
    }
}

void expect_entry(const std::string &path, const disc::Entry &want) {
    const auto got = disc::find(path);
    // A failed ASSERT leaves only this helper, which keeps the empty optional from being
    // dereferenced below while the caller's loop goes on to the next path.
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(got->sector, want.sector) << path;
    EXPECT_EQ(got->size, want.size) << path;
    EXPECT_EQ(got->directory, want.directory) << path;
}

std::vector<std::uint8_t> read_sectors(std::uint32_t sector, std::uint32_t count) {
    // The 0xEE filling makes a byte that the reader never wrote stand out from both file data and
    // zero padding.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(count) * kSector, 0xEE);
    EXPECT_TRUE(disc::read(sector, count, data.data()));
    return data;
}

// 64-bit FNV-1a, xor first and then multiply, wrapping modulo 2^64. It gives the check-report
// tests hashes computed apart from the reader's own.
std::uint64_t fnv1a(const std::uint8_t *p, std::size_t n) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    while (n--) h = (h ^ *p++) * 0x100000001B3ull;
    return h;
}

// ---------------------------------------------------------------------------------------------
// The index

TEST(DiscIndex, EveryFileAndDirectoryWithItsSectorAndSize) {
    Image image;
    Node root = sample_tree();
    const std::uint32_t sectors = write_volume(image, 0, root);
    const std::string log = open_image(image);

    std::map<std::string, disc::Entry> want;
    expected_entries(root, "", 0, want);
    // The number called "files" in the summary includes directories: this tree has six files plus
    // DATA and DATA/SOUND, so the line says 8.
    EXPECT_EQ(log, "[disc] test.iso: " + std::to_string(want.size()) + " files, " + std::to_string(sectors) +
                       " sectors, layer 1 at 0\n");
    for (const auto &[key, entry] : want) expect_entry(key, entry);

    // The file's bytes are where the entry says.
    const auto bgm = disc::find("DATA/SOUND/BGM.BIN");
    ASSERT_TRUE(bgm);
    // BGM.BIN has 5000 bytes, which take three sectors of 2048; the last 1144 bytes of the 6144
    // read are not part of the file.
    const auto data = read_sectors(bgm->sector, 3);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 5000), std::string(5000, 'b'));
    EXPECT_TRUE(disc::is_open());
    EXPECT_EQ(disc::sector_count(), sectors);
    EXPECT_EQ(disc::layer1_start(), 0u);
}

TEST(DiscIndex, DirectoryOverSeveralSectorsAndRootLengthFromItsOwnRecord) {
    // 150 records of 44 bytes fill four sectors, each padded at its end.
    std::vector<Node> files;
    for (int i = 0; i < 150; ++i) files.push_back(file("FILE" + std::to_string(1000 + i) + ".BIN;1", "f"));
    Image image;
    Node root = dir("", {dir("MANY", files)});
    write_volume(image, 0, root);
    // Guards the premise of the test: a directory longer than three sectors forces the reader to
    // carry on over sector boundaries.
    ASSERT_GT(root.children[0].length, 3 * kSector);

    // Some mastering tools leave the descriptor's root length at 0; the root's "." record has it.
    put32_both(image.sector(16) + 166, 0);
    // Offset 166 in the volume descriptor is the root's directory record at 156 plus 10, the place
    // of the data length in a record. With a 0 there, the names below can be found only through
    // the length in the root's "." record.
    open_image(image);
    // Steps of 7 sample the whole directory but end at i = 147, so the very last record, FILE1149,
    // gets a lookup of its own.
    for (int i = 0; i < 150; i += 7) {
        EXPECT_TRUE(disc::find("MANY/FILE" + std::to_string(1000 + i) + ".BIN")) << i;
    }
    EXPECT_TRUE(disc::find("MANY/FILE1149.BIN"));

    // ... but only when that record's extent is the root's.
    put32_both(image.sector(root.extent) + 2, root.extent + 1);
    // Offset 2 of a directory record holds its extent. The "." record now points one sector too
    // far, so its length no longer counts as the root's, and with the descriptor's length still 0
    // nothing of the root is indexed.
    open_image(image);
    EXPECT_FALSE(disc::find("MANY"));
}

TEST(DiscIndex, LoopsAndHardLinksAreReadOncePerLayer) {
    Image image;
    Node root = dir("", {dir("A", {dir("B", {file("F.BIN;1", "f")})})});
    write_volume(image, 0, root);
    // Extents are known only once write_volume has laid out the tree. The loops are therefore
    // added afterwards, by writing the contents of B and A again over the sectors they already
    // have.
    Node &a = root.children[0];
    Node &b = a.children[0];
    // B also names the root and A (its ancestors), and A a second link to B.
    put_directory(
        image, b.extent,
        {record(std::string(1, '\0'), b.extent, b.length, true), record(std::string(1, '\1'), a.extent, a.length, true),
         record("F.BIN;1", b.children[0].extent, 1, false), record("UP", root.extent, root.length, true),
         record("BACK", a.extent, a.length, true)});
    put_directory(image, a.extent,
                  {record(std::string(1, '\0'), a.extent, a.length, true),
                   record(std::string(1, '\1'), root.extent, root.length, true), record("B", b.extent, b.length, true),
                   record("LINK", b.extent, b.length, true)});

    // Counts reads by the sector they start in. Each of the three directories fits in one sector,
    // so a count of 1 means its contents were fetched once, however many names lead to it.
    std::map<std::uint64_t, int> reads;
    auto memory = memory_reader(image.bytes);
    CaptureStderr();
    // The source refers to locals of this test, so nothing may read from this image after the test
    // returns.
    disc::open("loop.iso", image.bytes.size(), [&](std::uint64_t offset, void *dst, std::uint64_t count) {
        ++reads[offset / kSector];
        return memory(offset, dst, count);
    });
    GetCapturedStderr();

    EXPECT_EQ(reads[root.extent], 1);
    EXPECT_EQ(reads[a.extent], 1);
    EXPECT_EQ(reads[b.extent], 1);
    EXPECT_TRUE(disc::find("A/B/F.BIN"));
    // The names that close a loop stay in the index as entries of the directory that lists them;
    // only the descent through them is left out, as the two failed lookups below show.
    EXPECT_TRUE(disc::find("A/B/UP"));
    EXPECT_TRUE(disc::find("A/B/BACK"));
    EXPECT_TRUE(disc::find("A/LINK"));
    EXPECT_FALSE(disc::find("A/B/UP/A"));
    EXPECT_FALSE(disc::find("A/LINK/F.BIN"));  // B's contents went in under the name that came first
}

TEST(DiscIndex, SeventeenLevelsAreReadAndTheEighteenthIsNot) {
    // Built from the inside out: D18 goes into D17, D17 into D16 and so on up to D1. Each level
    // has an F.BIN beside its subdirectory, so the lookups show exactly where reading stops.
    Node deepest = dir("D18", {file("F.BIN;1", "18")});
    Node node = dir("D17", {file("F.BIN;1", "17"), deepest});
    for (int level = 16; level >= 1; --level) node = dir("D" + std::to_string(level), {file("F.BIN;1", "x"), node});
    Node root = dir("", {node});
    Image image;
    write_volume(image, 0, root);
    open_image(image);

    std::string path;
    for (int level = 1; level <= 16; ++level) {
        path += "D" + std::to_string(level) + "/";
        EXPECT_TRUE(disc::find(path + "F.BIN")) << path;
    }
    // The root is the first level and D1 to D16 are the second to the seventeenth. D17 is still
    // listed, because its record stands in D16, but reading its contents would be the eighteenth
    // level.
    const auto d17 = disc::find(path + "D17");
    ASSERT_TRUE(d17);
    EXPECT_TRUE(d17->directory);
    EXPECT_FALSE(disc::find(path + "D17/F.BIN"));
    EXPECT_FALSE(disc::find(path + "D17/D18"));
}

TEST(DiscIndex, DamagedDirectoriesAreLeftOutWithTheirMessages) {
    Image image;
    Node root = dir("", {dir("SHORT", {}), dir("PAST", {}), dir("NAME", {}), dir("BIG", {}), dir("EDGE", {}),
                         file("OK.BIN;1", "ok")});
    write_volume(image, 0, root);
    // The first sector after the volume. The file records made below point at it, and it is added
    // to the image only once all the directories have been patched.
    const std::uint32_t fill = image.sectors();
    const Node &short_dir = root.children[0], &past = root.children[1], &name = root.children[2];
    const Bytes dot = record(std::string(1, '\0'), 0, kSector, true);
    const Bytes dotdot = record(std::string(1, '\1'), root.extent, root.length, true);

    // SHORT: a good file, then a record of 20 bytes, then one that is never reached.
    Bytes tiny = record("T.BIN;1", fill, 1, false);
    // Byte 0 of a record is its length and the only way to the next record. A record needs 33
    // bytes before its name, so 20 cannot be right, and the rest of the directory is given up:
    // KEPT.BIN before it stays, LOST.BIN after it does not.
    tiny[0] = 20;
    put_directory(image, short_dir.extent,
                  {dot, dotdot, record("KEPT.BIN;1", fill, 1, false), tiny, record("LOST.BIN;1", fill, 1, false)});
    // PAST: records up to the last 20 bytes of the sector, and there one that claims 200 bytes.
    put_directory(image, past.extent, {dot, dotdot});
    // Starts at 68, behind the two 34-byte records for "." and "..", and fills up to byte 2028.
    // The 1960 bytes between take seven records of 254 and one of 182, which makes P7 the last,
    // the name looked up at the end.
    for (std::uint32_t p = 68, n = 0; p < kSector - 20; ++n) {
        const std::uint32_t size = std::min<std::uint32_t>(254, kSector - 20 - p);
        Bytes pad = record("P" + std::to_string(n) + ";1", fill, 1, false);
        pad.resize(size);
        pad[0] = static_cast<std::uint8_t>(size);
        std::memcpy(image.sector(past.extent) + p, pad.data(), size);
        p += size;
    }
    // Only the first 20 bytes of this record are copied, as many as the sector has left, while its
    // length byte claims 200.
    Bytes runs = record("R.BIN;1", fill, 1, false);
    runs[0] = 200;
    std::memcpy(image.sector(past.extent) + kSector - 20, runs.data(), 20);
    // NAME: a name of 100 bytes in a 40-byte record; the record after it is still read.
    Bytes long_name = record("N.BIN;1", fill, 1, false);
    // Byte 32 is the length of the name. The record has room for 7 bytes of name after its first
    // 33, so 100 runs past it, but its own length byte is still right and leads on to AFTER.BIN.
    // That is why this damage costs one entry and not the rest of the directory.
    long_name[32] = 100;
    put_directory(image, name.extent, {dot, dotdot, long_name, record("AFTER.BIN;1", fill, 1, false)});
    // BIG: over 16 MiB; EDGE: exactly 16 MiB, which is read (the image ends long before: zeros).
    std::uint8_t *r = image.sector(root.extent);
    // Walks the root's records: the length in byte 0 leads to the next one and a 0 ends the list.
    // The name starts at byte 33 and the data length stands at byte 10. Only the claimed lengths
    // change, to one byte over 16 MiB for BIG and to the limit itself for EDGE.
    for (std::uint32_t p = 0; r[p] != 0; p += r[p]) {
        const std::string id(reinterpret_cast<const char *>(r + p + 33), r[p + 32]);
        if (id == "BIG") put32_both(r + p + 10, 0x1000001);
        if (id == "EDGE") put32_both(r + p + 10, 0x1000000);
    }
    // Comes after the loop because this sector is new: growing the image may move its bytes, and
    // `r` points into them.
    image.put(fill, "z", 1);

    const std::string log = open_image(image);
    // The message names a directory by its path with a slash at the end. The root's path is empty,
    // so a message about the root shows ''.
    auto line = [](const std::string &dir, std::uint32_t sector, const std::string &why) {
        return "[disc] damaged directory '" + dir + "' at sector " + std::to_string(sector) + ": " + why +
               " (left out)\n";
    };
    EXPECT_NE(log.find(line("SHORT/", short_dir.extent, "a record runs past its end")), std::string::npos) << log;
    EXPECT_NE(log.find(line("PAST/", past.extent, "a record runs past its end")), std::string::npos) << log;
    EXPECT_NE(log.find(line("NAME/", name.extent, "a name runs past its record")), std::string::npos) << log;
    EXPECT_NE(log.find(line("BIG/", root.children[3].extent, "too large")), std::string::npos) << log;
    EXPECT_EQ(log.find("'EDGE/'"), std::string::npos) << log;

    EXPECT_TRUE(disc::find("PAST/P7"));
    EXPECT_TRUE(disc::find("SHORT/KEPT.BIN"));
    EXPECT_FALSE(disc::find("SHORT/LOST.BIN"));
    EXPECT_FALSE(disc::find("NAME/N.BIN"));
    EXPECT_TRUE(disc::find("NAME/AFTER.BIN"));
    EXPECT_TRUE(disc::find("BIG"));  // the entry stays; its contents are left out
    // The entry keeps the length its record claims, even though the image holds far less.
    EXPECT_EQ(disc::find("EDGE")->size, 0x1000000u);
    EXPECT_TRUE(disc::find("OK.BIN"));
}

// Thousands of records each naming its own 16 MiB directory: none is read past the image's end,
// and all directories read together are no more than the image.
TEST(Hostile, DiscDirectoriesOfSixteenMebibytesEach) {
    for (const std::uint32_t bytes : {64u * 1024, 256u * 1024}) {
        Image image;
        const std::uint32_t records = huge_directories(image, bytes);
        // Adds up the bytes requested, not those delivered, so a request past the image's end
        // counts in full. For 64 KiB the limit below is 2 * 65536 + 128 * 2048 = 393216 bytes,
        // while a single one of these directories claims 16777216.
        std::uint64_t asked = 0;
        const auto source = memory_reader(image.bytes);
        const auto started = std::chrono::steady_clock::now();
        CaptureStderr();
        disc::open("huge.iso", image.bytes.size(), [&](std::uint64_t offset, void *dst, std::uint64_t count) {
            asked += count;
            return source(offset, dst, count);
        });
        const std::string log = GetCapturedStderr();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The time is only printed. The pass or failure comes from the byte count, which does not
        // depend on the machine.
        std::printf("[figure] %u KiB image, %u directory records of 16 MiB: opened in %.3f s, %llu bytes asked for\n",
                    bytes / 1024, records, seconds, static_cast<unsigned long long>(asked));
        // For 64 KiB this asks for more than 655 records, so that the byte limit below is tested
        // against a crowd of directories and not a handful.
        EXPECT_GT(records, bytes / 100) << "the root holds a record every few dozen bytes";
        // The descriptors, the root and what the directories inside the image hold; a few sectors
        // for the volume and second-layer probes on top.
        EXPECT_LE(asked, 2ull * bytes + 128 * kSector);
        EXPECT_TRUE(disc::find("D0"));
        EXPECT_NE(log.find("[disc] huge.iso: "), std::string::npos) << log;
    }
}

TEST(DiscIndex, AtMostTwentyDamageMessagesInARun) {
    std::vector<Node> dirs;
    for (int i = 0; i < 25; ++i) dirs.push_back(dir("D" + std::to_string(i), {}));
    Node root = dir("", dirs);
    Image image;
    write_volume(image, 0, root);
    // Each open meets 25 damaged directories. Without a limit the two opens would print 50
    // messages and with a limit per image 40, so the 20 expected below can only come from one
    // count shared by both. Damage messages printed earlier in the same process would use up part
    // of it.
    for (const Node &d : root.children) image.sector(d.extent)[0] = 10;  // the "." record is too short
    std::string log = open_image(image);
    log += open_image(image);  // the count is for the whole run, not per image
    std::size_t lines = 0;
    for (std::size_t at = log.find("damaged directory"); at != std::string::npos;
         at = log.find("damaged directory", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 20u);
}

TEST(DiscIndex, NoFileSystemGivesAnEmptyIndexNotAFailure) {
    Image image;
    image.sector(40)[0] = 1;  // 41 sectors of nothing
    std::string log;
    CaptureStderr();
    EXPECT_TRUE(disc::open("blank.iso", image.bytes.size(), memory_reader(image.bytes)));
    log = GetCapturedStderr();
    EXPECT_EQ(log, "[disc] blank.iso: 0 files, 41 sectors, layer 1 at 0\n");
    EXPECT_TRUE(disc::is_open());
    EXPECT_FALSE(disc::find("SYSTEM.CNF"));

    // An image shorter than its own descriptor sector.
    CaptureStderr();
    // 100 bytes do not fill one sector, and the summary counts whole sectors, hence 0. The line is
    // searched for and not compared with the whole log, so other messages may stand beside it.
    EXPECT_TRUE(disc::open("stub.iso", 100, memory_reader(Bytes(100, 0))));
    log = GetCapturedStderr();
    EXPECT_NE(log.find("[disc] stub.iso: 0 files, 0 sectors, layer 1 at 0\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Two layers

struct TwoLayers {
    Image image;
    Node layer0 = dir("", {file("SYSTEM.CNF;1", "BOOT2 = cdrom0:\\MAIN.ELF;1\n"), file("BOTH.BIN;1", "layer 0"),
                           dir("DATA", {file("A.BIN;1", "a0")})});
    Node layer1 = dir("", {file("BOTH.BIN;1", "layer 1"), dir("MOVIE", {file("INTRO.PSS;1", std::string(3000, 'm'))})});
    std::uint32_t volume0 = 0;
    std::uint32_t descriptor1 = 0;

    // `gap` runs from the end of the first volume to the second one's descriptor. A descriptor
    // sits in sector 16 of its volume, so the second volume starts 16 sectors before it: with a
    // gap of 40 that is volume0 + 24. Tests compute the same `descriptor1 - 16` as the base of
    // layer 1.
    explicit TwoLayers(std::uint32_t gap) {
        volume0 = write_volume(image, 0, layer0);
        descriptor1 = volume0 + gap;
        write_volume(image, descriptor1 - 16, layer1);
    }
};

TEST(DiscLayers, SecondVolumeFortySectorsOnIsTheSecondLayer) {
    TwoLayers disc_image(40);
    const std::uint32_t base = disc_image.descriptor1 - 16;
    const std::string log = open_image(disc_image.image, "dual.iso");
    EXPECT_EQ(disc::layer1_start(), base);
    EXPECT_NE(log.find("layer 1 at " + std::to_string(base) + "\n"), std::string::npos) << log;

    std::map<std::string, disc::Entry> want;
    expected_entries(disc_image.layer0, "", 0, want);
    expected_entries(disc_image.layer1, "", base, want);  // a path in both layers: layer 1 comes later and wins
    for (const auto &[key, entry] : want) expect_entry(key, entry);
    // BOTH.BIN counts once: four entries from layer 0 and three from layer 1 share that one key,
    // which leaves 6.
    EXPECT_NE(log.find(": " + std::to_string(want.size()) + " files"), std::string::npos) << log;

    const auto both = disc::find("BOTH.BIN");
    ASSERT_TRUE(both);
    const auto data = read_sectors(both->sector, 1);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "layer 1");
    EXPECT_GE(disc::find("MOVIE/INTRO.PSS")->sector, base);
}

// Together with the test before, this places the end of the search for a second volume between 40
// and 70 sectors past the first, without fixing the exact limit. A start of 0 stands for "no
// second layer", and the first layer has to stay usable.
TEST(DiscLayers, SecondVolumeSeventySectorsOnIsNotFound) {
    TwoLayers disc_image(70);
    const std::string log = open_image(disc_image.image);
    EXPECT_EQ(disc::layer1_start(), 0u);
    EXPECT_NE(log.find("layer 1 at 0\n"), std::string::npos);
    EXPECT_FALSE(disc::find("MOVIE"));
    EXPECT_TRUE(disc::find("DATA/A.BIN"));
}

TEST(DiscLayers, NonsenseVolumeSizeDoesNotMakeLayerZeroItsOwnSecondLayer) {
    // A volume size of 0 puts the search over the first sectors: neither the layer's own descriptor
    // nor a volume tag in the system area may become a second layer with a base at or below sector 0.
    Image image;
    Node root = dir("", {file("A.BIN;1", "a")});
    write_volume(image, 0, root);
    put32_both(image.sector(16) + 80, 0);
    // Offset 80, set to 0 above, is the volume size in the descriptor. The copy gives sector 3 a
    // complete descriptor as well; taken for a second layer's, it would put that layer's start at
    // 3 - 16 = -13.
    std::memcpy(image.sector(3), image.sector(16), kSector);
    open_image(image);
    EXPECT_EQ(disc::layer1_start(), 0u);
    EXPECT_TRUE(disc::find("A.BIN"));
}

TEST(DiscLayers, RecordWhoseSectorWouldWrapPastThirtyTwoBitsIsLeftOut) {
    TwoLayers disc_image(40);
    const std::uint32_t base = disc_image.descriptor1 - 16;
    const Node &root1 = disc_image.layer1;
    // Layer 1's root names a file at an extent that, added to the layer's base, passes 2^32.
    std::vector<Bytes> records{record(std::string(1, '\0'), root1.extent, root1.length, true),
                               record(std::string(1, '\1'), root1.extent, root1.length, true),
                               record("WRAP.BIN;1", 0xFFFFFFFFu - base + 5, 10, false),
                               record("BOTH.BIN;1", root1.children[0].extent, 7, false)};
    // WRAP.BIN's extent plus the base is 0xFFFFFFFF + 5, which 32 bits would turn into 4, a sector
    // of layer 0. The root's extent counts from its volume, so the base is added to reach the
    // directory in the whole image.
    put_directory(disc_image.image, base + root1.extent, records);
    const std::string log = open_image(disc_image.image);
    EXPECT_FALSE(disc::find("WRAP.BIN"));
    // The record after the bad one is still read, and its entry replaces the BOTH.BIN of layer 0.
    EXPECT_EQ(disc::find("BOTH.BIN")->sector, base + root1.children[0].extent);
    EXPECT_NE(log.find("[disc] damaged directory '' at sector " + std::to_string(base + root1.extent) +
                       ": a record points past the last sector a disc can have (left out)\n"),
              std::string::npos)
        << log;
}

TEST(DiscLayers, FirstReadInLayerOneIsReported) {
    TwoLayers disc_image(40);
    open_image(disc_image.image);
    const std::uint32_t base = disc::layer1_start();
    std::vector<std::uint8_t> buffer(4 * kSector);
    CaptureStderr();
    // Covers base - 4 to base - 1. The next read covers base - 2 to base + 1 and is the first to
    // touch layer 1. The third lies wholly inside layer 1 but prints nothing, because without the
    // trace one note is enough. The reads that built the index do not show in the number printed.
    disc::read(base - 4, 4, buffer.data());  // ends at the boundary: layer 0 only
    disc::read(base - 2, 4, buffer.data());  // reaches into layer 1
    disc::read(base + 20, 1, buffer.data());
    EXPECT_EQ(GetCapturedStderr(),
              "[disc] read in layer 1: sector " + std::to_string(base - 2) + " count 4 (read 1)\n");
}

TEST(DiscLayers, EveryReadInLayerOneIsReportedWithTheTraceOn) {
    // Set before the image is opened and not taken back, so the trace stays on for whatever runs
    // later in the same process.
    ASSERT_TRUE(ps2::os::set_env("PS2_TRACE_DISC", "1"));
    TwoLayers disc_image(40);
    open_image(disc_image.image);
    const std::uint32_t base = disc::layer1_start();
    std::vector<std::uint8_t> buffer(kSector);
    CaptureStderr();
    disc::read(base + 16, 1, buffer.data());
    disc::read(base + 17, 1, buffer.data());
    EXPECT_EQ(GetCapturedStderr(), "[disc] read in layer 1: sector " + std::to_string(base + 16) +
                                       " count 1 (read 1)\n[disc] read in layer 1: sector " +
                                       std::to_string(base + 17) + " count 1 (read 2)\n");
}

// ---------------------------------------------------------------------------------------------
// Guest paths

TEST(DiscPaths, TheFormsAGameUsesFindTheSameEntry) {
    Image image;
    Node root = sample_tree();
    write_volume(image, 0, root);
    open_image(image);
    // The expected sectors come from the writer's layout, by the positions of the nodes in
    // sample_tree.
    const std::uint32_t slus = root.children[0].extent;
    const std::uint32_t bgm = root.children[3].children[0].children[0].extent;

    struct Case {
        const char *path;
        std::uint32_t sector;  // 0: not found
    } cases[] = {
        {"cdrom0:\\SLUS_123.45;1", slus},
        {"/slus_123.45", slus},
        {"SLUS_123.45", slus},
        {"cdrom0:SLUS_123.45;1", slus},
        {"SLUS_123.45;2", slus},  // the version is cut, not compared
        {"cdrom0:\\\\SLUS_123.45", slus},
        {"cdrom0:\\DATA\\SOUND\\BGM.BIN;1", bgm},
        {"data/Sound/bgm.bin", bgm},
        {"//DATA/SOUND/BGM.BIN", bgm},
        {"README.", root.children[1].extent},
        {"readme.;1", root.children[1].extent},
        {"README", 0},  // the trailing dot is part of the name
        {"LOWER.TXT", root.children[4].extent},
        {"DATA/SOUND/", 0},
        {"SLUS_123", 0},
        {"", 0},
        {"cdrom0:", 0},
        // Host paths mean nothing here: the lookup never leaves the index.
        {"/etc/hostname", 0},
        {"host0:/etc/passwd", 0},
        {"../../etc/passwd", 0},
    };
    // Sector 0 can stand for "not found" because it belongs to the system area, where no entry of
    // this tree starts.
    for (const Case &c : cases) {
        const auto entry = disc::find(c.path);
        if (c.sector == 0) {
            EXPECT_FALSE(entry.has_value()) << c.path;
        } else {
            ASSERT_TRUE(entry.has_value()) << c.path;
            EXPECT_EQ(entry->sector, c.sector) << c.path;
        }
    }
    // The version is cut from a directory's name just as from a file's.
    const auto data = disc::find("cdrom0:\\DATA;1");
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->directory);
}

TEST(DiscPaths, NothingIsFoundBeforeAnImageIsOpen) {
    EXPECT_FALSE(disc::is_open());
    EXPECT_FALSE(disc::find("SYSTEM.CNF"));
    EXPECT_EQ(disc::sector_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Reading sectors

TEST(DiscRead, PastTheEndDeliversZerosAndSucceedsWhenAnyByteCame) {
    Image image;
    Node root = dir("", {file("A.BIN;1", "a")});
    write_volume(image, 0, root);
    // Taken before the image grows. The 1000 bytes added do not make a whole sector, so
    // sector_count() must still give this number although the bytes themselves can be read.
    const std::uint32_t sectors = image.sectors();
    image.grow(image.bytes.size() + 1000);  // half a sector more
    std::memset(image.bytes.data() + static_cast<std::size_t>(sectors) * kSector, 0x5A, 1000);
    open_image(image);
    EXPECT_EQ(disc::sector_count(), sectors);

    std::vector<std::uint8_t> data(3 * kSector, 0xEE);
    CaptureStderr();
    EXPECT_TRUE(disc::read(sectors - 1, 3, data.data()));
    // 3048 is the last full sector, 2048 bytes, plus the 1000 bytes behind it; 6144 is three
    // sectors. Some data came, so the read succeeds and the remainder is zeroed.
    EXPECT_EQ(GetCapturedStderr(), "[disc] short read: sector " + std::to_string(sectors - 1) +
                                       " count 3, 3048 of 6144 bytes (the rest is zero)\n");
    EXPECT_EQ(data[kSector], 0x5A);
    EXPECT_EQ(data[kSector + 999], 0x5A);
    for (std::size_t i = kSector + 1000; i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;

    std::fill(data.begin(), data.end(), 0xEE);
    CaptureStderr();
    // Nothing at all can be delivered here, so the answer is false, yet the two sectors asked for
    // are still zeroed.
    EXPECT_FALSE(disc::read(sectors + 5, 2, data.data()));
    EXPECT_NE(GetCapturedStderr().find("0 of 4096 bytes"), std::string::npos);
    for (std::size_t i = 0; i < 2 * kSector; ++i) ASSERT_EQ(data[i], 0) << i;
    EXPECT_EQ(data[2 * kSector], 0xEE);  // nothing beyond the sectors asked for

    // A count of 0 succeeds even past the end, and the null pointer shows that the buffer is not
    // needed then.
    EXPECT_TRUE(disc::read(sectors + 5, 0, nullptr));
}

TEST(DiscRead, AtMostTwentyShortReadMessages) {
    Image image;
    // Touching sector 20 grows the image to 21 sectors, so the 30 reads from sector 100 on all
    // fall past its end.
    image.sector(20);
    open_image(image);
    std::vector<std::uint8_t> data(kSector);
    CaptureStderr();
    for (int i = 0; i < 30; ++i) disc::read(100 + i, 1, data.data());
    const std::string log = GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = log.find("short read"); at != std::string::npos; at = log.find("short read", at + 1)) ++lines;
    EXPECT_EQ(lines, 20u);
}

TEST(DiscRead, NothingOpenReadsNothing) {
    std::vector<std::uint8_t> data(kSector, 0xEE);
    EXPECT_FALSE(disc::read(0, 1, data.data()));
    // With no image the buffer is left as it was, unlike a read past the end, which fills it with
    // zeros. ready() still answers true, so a caller that polls it is not held up.
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_TRUE(disc::ready(0, 1));
}

TEST(DiscRead, ReadyAsksTheProbeInBytes) {
    Image image;
    image.sector(20);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    CaptureStderr();
    // The last argument is the probe, which ready() asks. This one calls everything below byte
    // 20480 available, the first ten sectors.
    disc::open("stream.iso", image.bytes.size(), memory_reader(image.bytes),
               [&](std::uint64_t offset, std::uint64_t count) {
                   asked.emplace_back(offset, count);
                   return offset < 10 * kSector;
               });
    GetCapturedStderr();
    EXPECT_TRUE(disc::ready(2, 3));
    EXPECT_FALSE(disc::ready(12, 1));
    // One question for each ready() call and none from opening the image. Sector 2 and count 3
    // reach the probe as offset 4096 and length 6144; sector 12 starts at 24576 and is turned
    // down.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(std::uint64_t{2 * kSector}, std::uint64_t{3 * kSector}));
}

TEST(DiscRead, ReadsAreMetered) {
    Image image;
    image.sector(20);
    open_image(image);
    ps2::cost::g_on = true;
    // The counters belong to the whole process, so the test compares with their values just before
    // the read. A read of four sectors counts as one read and 8192 bytes.
    const std::uint64_t count = ps2::cost::g_count[ps2::cost::kDisc];
    const std::uint64_t bytes = ps2::cost::g_disc_bytes;
    std::vector<std::uint8_t> data(4 * kSector);
    disc::read(2, 4, data.data());
    EXPECT_EQ(ps2::cost::g_count[ps2::cost::kDisc], count + 1);
    EXPECT_EQ(ps2::cost::g_disc_bytes, bytes + 4 * kSector);
    ps2::cost::g_on = false;
}

TEST(DiscRead, SlowReadsShowInTheHitchLog) {
    ASSERT_TRUE(ps2::os::set_env("PS2_HITCH_LOG", "30"));  // reads over 10 ms are reported
    Image image;
    image.sector(20);
    auto memory = memory_reader(image.bytes);
    // Stays false through the open and the read of sector 3, so only the read of sector 5 is
    // slowed. The 25 ms sleep is well over the 10 ms limit.
    bool slow = false;
    CaptureStderr();
    disc::open("slow.iso", image.bytes.size(), [&](std::uint64_t offset, void *dst, std::uint64_t count) {
        if (slow) ps2::os::sleep_ms(25);
        return memory(offset, dst, count);
    });
    std::vector<std::uint8_t> data(kSector);
    disc::read(3, 1, data.data());
    slow = true;
    disc::read(5, 1, data.data());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("sector 3 "), std::string::npos) << log;
    // One sector is 2048 bytes, which rounds to 0.0 MB. The match stops before the time taken,
    // since that changes from run to run.
    EXPECT_NE(log.find("[hitch] disc read of 1 sectors at sector 5 (0.0 MB) took "), std::string::npos) << log;
}

TEST(DiscRead, ImageFileOpenedByItsUtf8Path) {
    char name[] = "/tmp/kestrel-disc-XXXXXX";
    // mkdtemp writes the final name over the six X's, so the template has to be a writable array
    // and not a string literal.
    const std::string folder = ::mkdtemp(name);
    // The two escaped bytes are the UTF-8 form of one letter outside ASCII; the blank and the
    // apostrophe must come through as well.
    const std::string path = folder + "/J\xC3\xBCrgen's game.iso";
    Image image;
    Node root = sample_tree();
    write_volume(image, 0, root);
    std::FILE *f = ps2::os::open(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
    std::fclose(f);

    CaptureStderr();
    EXPECT_FALSE(disc::open(folder + "/missing.iso"));
    EXPECT_FALSE(disc::open(folder));  // a folder is not an image, though it opens as a file here
    EXPECT_EQ(GetCapturedStderr(), "");  // the caller prints its own message
    EXPECT_FALSE(disc::is_open());

    CaptureStderr();
    ASSERT_TRUE(disc::open(path));
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the path exactly as it was given.
    EXPECT_EQ(GetCapturedStderr().rfind("[disc] " + path + ": ", 0), 0u);
    EXPECT_TRUE(disc::ready(0, 1000));
    const auto bgm = disc::find("DATA/SOUND/BGM.BIN");
    ASSERT_TRUE(bgm);
    const auto data = read_sectors(bgm->sector, 1);
    EXPECT_EQ(data[0], 'b');

    // A second image replaces the first (index and file).
    Image other;
    Node other_root = dir("", {file("OTHER.BIN;1", "o")});
    write_volume(other, 0, other_root);
    const std::string path2 = folder + "/other.iso";
    f = ps2::os::open(path2, "wb");
    std::fwrite(other.bytes.data(), 1, other.bytes.size(), f);
    std::fclose(f);
    CaptureStderr();
    ASSERT_TRUE(disc::open(path2));
    GetCapturedStderr();
    // DATA exists only in the first image, so finding it now would mean that old entries had
    // survived the second open.
    EXPECT_FALSE(disc::find("DATA"));
    EXPECT_TRUE(disc::find("OTHER.BIN"));
    std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// The check report

TEST(DiscRead, CheckReportHashesTheTellingSectorsAndLayerOneFiles) {
    // The report is printed while the image is opened, so the variable has to be set before
    // open_image below.
    ASSERT_TRUE(ps2::os::set_env("PS2_DISC_CHECK", "1"));
    TwoLayers disc_image(40);
    const std::uint32_t base = disc_image.descriptor1 - 16;
    const Bytes &bytes = disc_image.image.bytes;
    const std::uint32_t last = disc_image.image.sectors() - 1;
    // Hashes one whole sector of the image. A sector past the end keeps the zeros it starts with,
    // which is also what the reader delivers there. The text takes 16 hex digits and the closing
    // zero.
    auto hash = [&](std::uint32_t s) {
        std::uint8_t sector[kSector] = {};
        if (static_cast<std::uint64_t>(s) * kSector < bytes.size()) std::memcpy(sector, &bytes[s * kSector], kSector);
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(sector, kSector)));
        return std::string(text);
    };
    std::string want;
    // The order is that of the report: the first sector and the descriptor of layer 0, the same
    // two of layer 1, then the last sector of the image.
    for (std::uint32_t s : {0u, 16u, base, base + 16, last}) {
        want += "[disc-check] sector " + std::to_string(s) + " fnv1a " + hash(s) + "\n";
    }
    // Files of layer 1 in key order (BOTH.BIN, MOVIE/INTRO.PSS); directories are passed over.
    const Node &both = disc_image.layer1.children[0];
    const Node &intro = disc_image.layer1.children[1].children[0];
    for (const auto &[key, node] :
         {std::pair<std::string, const Node *>{"BOTH.BIN", &both}, {"MOVIE/INTRO.PSS", &intro}}) {
        const std::uint32_t first = base + node->extent;
        // Subtracting 1 first keeps a file that ends on a sector boundary from claiming one sector
        // more. INTRO.PSS has 3000 bytes, and 2999 / 2048 is 1, so it ends one sector after its
        // first; BOTH.BIN with 7 bytes ends where it starts.
        const std::uint32_t end = first + (node->length - 1) / kSector;
        want += "[disc-check] layer 1 file " + key + ": sectors " + std::to_string(first) + " to " +
                std::to_string(end) + ", first " + hash(first) + ", last " + hash(end) + "\n";
    }
    // The report's own reads go through the sector reader, so its layer-1 note may come in between.
    std::istringstream log(open_image(disc_image.image));
    std::string report;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("[disc-check]", 0) == 0) report += line + "\n";
    }
    EXPECT_EQ(report, want);
}

TEST(DiscRead, CheckReportLooksAtTheFourGigabyteMark) {
    ASSERT_TRUE(ps2::os::set_env("PS2_DISC_CHECK", "1"));
    // A virtual image of 0x200007 sectors: every sector holds its own number.
    const std::uint64_t sectors = 0x200007;
    auto reader = [](std::uint64_t offset, void *dst, std::uint64_t count) -> std::uint64_t {
        auto *out = static_cast<std::uint8_t *>(dst);
        // A byte holds only the low eight bits of the sector number: sector 0x1FFFFF reads as 0xFF
        // and sector 0x200001 as 1. The memset below builds the expected sectors by the same cut.
        for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((offset + i) / kSector);
        return count;
    };
    CaptureStderr();
    disc::open("big.iso", sectors * kSector, reader);
    const std::string log = GetCapturedStderr();
    std::string want;
    // With no second layer its start is 0, so sectors 0 and 16 come up twice. Sector 0x200000
    // times 2048 is 2^32 bytes, and the report takes the sector before that mark, the one at it
    // and the one after. 0x200006 is the last sector of the image.
    for (std::uint32_t s : {0u, 16u, 0u, 16u, 0x1FFFFFu, 0x200000u, 0x200001u, 0x200006u}) {
        std::uint8_t sector[kSector];
        std::memset(sector, static_cast<std::uint8_t>(s), kSector);
        char text[80];
        std::snprintf(text, sizeof text, "[disc-check] sector %u fnv1a %016llx\n", s,
                      static_cast<unsigned long long>(fnv1a(sector, kSector)));
        want += text;
    }
    ASSERT_NE(log.find("[disc-check]"), std::string::npos) << log;
    // Compares from the first report line to the end of the log, so nothing may be printed after
    // the report.
    EXPECT_EQ(log.substr(log.find("[disc-check]")), want);
}

// ---------------------------------------------------------------------------------------------
// The boot program

struct BootDisc {
    Image image;
    // An empty `cnf` leaves SYSTEM.CNF out altogether instead of writing an empty file; the first
    // refusal case depends on that. `extra` adds further programs to the root for a test to name.
    explicit BootDisc(const std::string &cnf, std::vector<Node> extra = {}) {
        std::vector<Node> files{file("SLUS_123.45;1", tiny_elf()), dir("DATA", {file("X.BIN;1", "x")})};
        if (!cnf.empty()) files.push_back(file("SYSTEM.CNF;1", cnf));
        for (Node &n : extra) files.push_back(std::move(n));
        Node root = dir("", files);
        write_volume(image, 0, root);
    }
};

struct BootResult {
    bool ok;
    std::string path;
    std::vector<std::uint8_t> elf;
    std::string error;
};

BootResult boot(const Image &image) {
    open_image(image);
    // The outputs start with stale contents, so the tests can tell that read_boot_elf clears them:
    // the path and the program after a refusal, the error after a success.
    BootResult r{false, "stale", {1, 2, 3}, "stale"};
    CaptureStderr();
    r.ok = disc::read_boot_elf(r.path, r.elf, r.error);
    // read_boot_elf prints nothing itself; its reason goes into the error string alone.
    EXPECT_EQ(GetCapturedStderr(), "");
    return r;
}

TEST(DiscBoot, SystemCnfFormsThatBoot) {
    const std::string elf = tiny_elf();
    struct Case {
        std::string cnf;
        std::string path;
    } cases[] = {
        {"BOOT2 = cdrom0:\\SLUS_123.45;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n", "cdrom0:\\SLUS_123.45;1"},
        {"\xEF\xBB\xBF"
         "BOOT2 = cdrom0:\\SLUS_123.45;1\n",
         "cdrom0:\\SLUS_123.45;1"},
        {"boot2=cdrom0:\\SLUS_123.45;1", "cdrom0:\\SLUS_123.45;1"},
        {" \tBOOT2\t =  Cdrom0:\\SLUS_123.45;1 \t\r\n", "Cdrom0:\\SLUS_123.45;1"},
        {"VER = 1.00\nnonsense\nBOOT2 = cdrom0:SLUS_123.45;1\nBOOT2 = cdrom0:\\DATA\\X.BIN;1\n",
         "cdrom0:SLUS_123.45;1"},
        {"BOOT2 = SLUS_123.45;1\n", "cdrom0:\\SLUS_123.45;1"},
        {"BOOT2 = \\SLUS_123.45;1\n", "cdrom0:\\SLUS_123.45;1"},
        {"BOOT2 = /slus_123.45\n", "cdrom0:/slus_123.45"},
        {"BOOT2 = cdrom0:\\SLUS_123.45;1\n\0BOOT2 = cdrom0:\\DATA\\X.BIN;1\n"s, "cdrom0:\\SLUS_123.45;1"},
    };
    // The path comes back as SYSTEM.CNF spells it, with its case and slashes kept and the blanks
    // around it gone. Only what is missing in front is added: "SLUS_123.45;1" becomes
    // "cdrom0:\\SLUS_123.45;1", while "/slus_123.45" needs just the device. Where two BOOT2 lines
    // are given, the first one counts.
    for (const Case &c : cases) {
        // The temporary BootDisc lives until the end of the full expression, by which time boot()
        // has done all its reading.
        const BootResult r = boot(BootDisc(c.cnf).image);
        EXPECT_TRUE(r.ok) << c.cnf << ": " << r.error;
        EXPECT_EQ(r.path, c.path) << c.cnf;
        EXPECT_EQ(std::string(r.elf.begin(), r.elf.end()), elf) << c.cnf;
        EXPECT_EQ(r.error, "") << c.cnf;
    }
}

TEST(DiscBoot, RefusalsSayWhy) {
    // In the identification bytes, 5 is the byte order, where 2 means big-endian, and 4 is the
    // class, where 2 means 64-bit. 51 bytes is one less than a complete header.
    std::string big_endian = tiny_elf(), elf64 = tiny_elf(), short_elf = tiny_elf().substr(0, 51);
    big_endian[5] = 2;
    elf64[4] = 2;
    // The `s` suffix on the case with a zero byte keeps the text behind it, which a plain literal
    // would lose. That case shows that the zero ends the text: the BOOT2 line after it is not
    // seen.
    struct Case {
        std::string cnf;
        std::string error;
    } cases[] = {
        {"", "SYSTEM.CNF: file not found in the disc image"},
        {"VER = 1.00\r\nVMODE = NTSC\r\n", "SYSTEM.CNF does not name a BOOT2 program"},
        {"BOOT = cdrom0:\\SLUS_123.45;1\n", "SYSTEM.CNF does not name a BOOT2 program"},
        {"BOOT2 cdrom0:\\SLUS_123.45;1\n", "SYSTEM.CNF does not name a BOOT2 program"},
        {"VER = 1\n\0BOOT2 = cdrom0:\\SLUS_123.45;1\n"s, "SYSTEM.CNF does not name a BOOT2 program"},
        {"BOOT2 = cdrom:\\SLUS_123.45;1\n", "SYSTEM.CNF: BOOT2 must name a file on cdrom0"},
        {"BOOT2 = host0:SLUS_123.45\n", "SYSTEM.CNF: BOOT2 must name a file on cdrom0"},
        {"BOOT2 = \r\n", "SYSTEM.CNF: BOOT2 must name a file on cdrom0"},
        {"BOOT2 = cdrom0:\\MISSING.ELF;1\n", "cdrom0:\\MISSING.ELF;1: file not found in the disc image"},
        {"BOOT2 = cdrom0:\\DATA;1\n", "cdrom0:\\DATA;1: file not found in the disc image"},
        {"BOOT2 = cdrom0:\\DATA\\X.BIN;1\n", "cdrom0:\\DATA\\X.BIN;1: not a little endian ELF32 file"},
        {"BOOT2 = cdrom0:\\BIG.ELF;1\n", "cdrom0:\\BIG.ELF;1: not a little endian ELF32 file"},
        {"BOOT2 = cdrom0:\\E64.ELF;1\n", "cdrom0:\\E64.ELF;1: not a little endian ELF32 file"},
        {"BOOT2 = cdrom0:\\SHORT.ELF;1\n", "cdrom0:\\SHORT.ELF;1: not a little endian ELF32 file"},
        {"BOOT2 = cdrom0:\\EMPTY.ELF;1\n", "cdrom0:\\EMPTY.ELF;1: empty, too large or outside the disc image"},
    };
    for (const Case &c : cases) {
        // All four unusable programs are on every disc, so the cases differ only in what
        // SYSTEM.CNF says.
        const BootResult r = boot(BootDisc(c.cnf, {file("BIG.ELF;1", big_endian), file("E64.ELF;1", elf64),
                                                   file("SHORT.ELF;1", short_elf), file("EMPTY.ELF;1", "")})
                                      .image);
        EXPECT_FALSE(r.ok) << c.cnf;
        EXPECT_EQ(r.error, c.error) << c.cnf;
        EXPECT_EQ(r.path, "") << c.cnf;
        EXPECT_TRUE(r.elf.empty()) << c.cnf;
    }
}

TEST(DiscBoot, NoImageOpen) {
    // Path and program start non-empty to show that they are cleared even when there is no image
    // to look in.
    std::string path = "x", error;
    std::vector<std::uint8_t> elf{1};
    EXPECT_FALSE(disc::read_boot_elf(path, elf, error));
    EXPECT_EQ(error, "no disc image is open");
    EXPECT_EQ(path, "");
    EXPECT_TRUE(elf.empty());
}

TEST(DiscBoot, FilesOutsideTheImageOrOverTheirCapAreRefused) {
    // SYSTEM.CNF may be 64 KiB, not more.
    const std::string line = "BOOT2 = cdrom0:\\SLUS_123.45;1\n";
    // Blanks after the BOOT2 line pad the file to exactly 65536 bytes, and the next line makes it
    // one byte longer. Both have the same valid first line, so only the size can decide.
    EXPECT_TRUE(boot(BootDisc(line + std::string(0x10000 - line.size(), ' ')).image).ok);
    EXPECT_EQ(boot(BootDisc(line + std::string(0x10001 - line.size(), ' ')).image).error,
              "SYSTEM.CNF: empty, too large or outside the disc image");

    // Records that reach past the image's end.
    BootDisc disc_image("BOOT2 = cdrom0:\\PAST.ELF;1\nBOOT2 = x\n", {file("PAST.ELF;1", tiny_elf())});
    Image &image = disc_image.image;
    std::uint32_t root = 0;
    // The root node was local to BootDisc's constructor, so its extent is read back from the
    // image: the root record at 156 in the descriptor plus 2. The first four bytes there are
    // little-endian and are copied as they stand, which suits a little-endian host.
    std::memcpy(&root, image.sector(16) + 158, 4);
    std::uint8_t *r = image.sector(root);
    std::uint8_t *past = nullptr;
    // Steps from record to record by the length in byte 0, looking for the name as stored on the
    // disc, version included. `past` then points into the image's bytes, so the image must not
    // grow while the record is being patched.
    for (std::uint32_t p = 0; r[p] != 0; p += r[p]) {
        if (std::string(reinterpret_cast<const char *>(r + p + 33), r[p + 32]) == "PAST.ELF;1") past = r + p;
    }
    ASSERT_NE(past, nullptr);
    const std::uint32_t sectors = image.sectors();
    put32_both(past + 2, sectors);  // starts at the end
    EXPECT_EQ(boot(image).error, "cdrom0:\\PAST.ELF;1: empty, too large or outside the disc image");
    put32_both(past + 2, sectors - 1);  // starts inside, ends outside
    // Offset 10 is the record's data length. One sector plus one byte, starting in the last
    // sector, passes the end by a single byte.
    put32_both(past + 10, kSector + 1);
    EXPECT_EQ(boot(image).error, "cdrom0:\\PAST.ELF;1: empty, too large or outside the disc image");
    put32_both(past + 10, kSector);  // the last sector exactly
    // The file now covers the image's last sector, so the program has to be put there for the boot
    // to get past the ELF check.
    std::memcpy(image.sector(sectors - 1), tiny_elf().data(), tiny_elf().size());
    EXPECT_TRUE(boot(image).ok);

    // The boot program may be 128 MiB, not more: a virtual image big enough for both.
    for (const std::uint32_t size : {0x8000000u, 0x8000001u}) {
        put32_both(past + 2, sectors);
        put32_both(past + 10, size);
        auto memory = memory_reader(image.bytes);
        CaptureStderr();
        disc::open("huge.iso", (sectors + 0x10000ull) * kSector,
                   [&](std::uint64_t offset, void *dst, std::uint64_t count) -> std::uint64_t {
                       // The real image answers for its own bytes, and everything behind it reads
                       // as zeros. Only a read that starts exactly at PAST.ELF's first sector gets
                       // the 52-byte header in front, so the big program needs no bytes in the
                       // image.
                       if (offset < image.bytes.size()) return memory(offset, dst, count);
                       std::memset(dst, 0, count);
                       if (offset == static_cast<std::uint64_t>(sectors) * kSector)
                           std::memcpy(dst, tiny_elf().data(), 52);
                       return count;
                   });
        GetCapturedStderr();
        std::string path, error;
        std::vector<std::uint8_t> elf;
        const bool ok = disc::read_boot_elf(path, elf, error);
        EXPECT_EQ(ok, size == 0x8000000u) << error;
        // On success the whole program is returned at the size its record gives, and after a
        // refusal it must be empty.
        EXPECT_EQ(elf.size(), ok ? size : 0u);
        if (!ok) EXPECT_EQ(error, "cdrom0:\\PAST.ELF;1: empty, too large or outside the disc image");
    }
}

TEST(DiscBoot, ShortReadFromTheSourceIsAFailure) {
    BootDisc disc_image("BOOT2 = cdrom0:\\SLUS_123.45;1\n");
    auto memory = memory_reader(disc_image.image.bytes);
    bool cut = false;
    CaptureStderr();
    disc::open("cut.iso", disc_image.image.bytes.size(), [&](std::uint64_t offset, void *dst, std::uint64_t count) {
        // Shortens only the read that asks for exactly 56 bytes, the size of the program;
        // SYSTEM.CNF has 30 here and passes untouched. `cut` stays false during the open, so the
        // index is complete and the failure can come only from loading the program.
        const std::uint64_t n = memory(offset, dst, count);
        return cut && count == tiny_elf().size() ? n - 1 : n;
    });
    GetCapturedStderr();
    cut = true;
    std::string path, error;
    std::vector<std::uint8_t> elf;
    EXPECT_FALSE(disc::read_boot_elf(path, elf, error));
    EXPECT_EQ(error, "cdrom0:\\SLUS_123.45;1: short read from the disc image");
    // 55 of the 56 bytes did arrive, but a partial program must not be handed to the caller.
    EXPECT_TRUE(elf.empty());
}

}  // namespace
