#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using recomp::Link;

void put32(Bytes &d, std::size_t at, std::uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A module file: the header with the given image size and nothing else set.
Bytes header(std::uint32_t size) {
    Bytes d(64, 0);
    std::memcpy(d.data(), "SNR2", 4);
    put32(d, 44, size);
    return d;
}

std::string show(const std::map<std::uint32_t, Link> &links) {
    std::string s;
    for (const auto &[site, l] : links)
        s += std::to_string(site) + ":" + std::to_string(l.kind) + (l.external ? "e" : "i") + std::to_string(l.value) + " ";
    return s;
}

TEST(Snr2, BareHeaderIsAnEmptyModule) {
    const auto m = recomp::read_snr2_module(header(64));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, std::make_pair(64u, 64u));
    EXPECT_TRUE(m->links.empty());
    EXPECT_TRUE(m->code_pointers.empty());
    EXPECT_EQ(m->name, "module");
    EXPECT_EQ(m->size, 64u);
    EXPECT_EQ(m->base, 0u);
    EXPECT_EQ(m->bytes.size(), 64u);
}

// Files that must be refused, among them tables whose end only fits because a 32-bit sum wraps.
TEST(Snr2, DamagedFilesAreRefused) {
    struct Case {
        const char *what;
        Bytes file;
    };
    std::vector<Case> cases;
    const Bytes bare = header(64);
    cases.push_back({"63 bytes", Bytes(bare.begin(), bare.begin() + 63)});
    Bytes magic = header(64);
    magic[3] = '3';
    cases.push_back({"wrong magic", magic});
    cases.push_back({"image larger than the file", header(65)});
    Bytes reloc = header(128);
    reloc.resize(128);
    put32(reloc, 4, 64);
    put32(reloc, 8, 6);  // 64 + 72 > 128
    cases.push_back({"relocation table past the image", reloc});
    Bytes reloc_wrap = header(128);
    reloc_wrap.resize(128);
    put32(reloc_wrap, 4, 64);
    put32(reloc_wrap, 8, 0x15555556);  // 12 x count = 2^32 + 8: wraps to 72 in 32 bits
    cases.push_back({"relocation count that wraps", reloc_wrap});
    Bytes symbol_wrap = header(128);
    symbol_wrap.resize(128);
    put32(symbol_wrap, 12, 0xFFFFFFF8);
    put32(symbol_wrap, 16, 1);  // offset + 12 wraps to 4
    cases.push_back({"symbol table offset that wraps", symbol_wrap});
    Bytes stream = header(128);
    stream.resize(128);
    put32(stream, 52, 128);
    cases.push_back({"stream at the image size", stream});
    for (const Case &c : cases) EXPECT_FALSE(recomp::read_snr2_module(c.file)) << c.what;
}

TEST(Snr2, NamesAreCutToIdentifiers) {
    struct Case {
        const char *stored;
        const char *name;
    };
    const Case cases[] = {
        {"a/b\\c.d.e", "c"},   {"dir\\sub/x-y z.bin", "x_y_z"}, {"!@#", "___"},
        {".hidden", "module"}, {"", "module"},                  {"plain", "plain"},
    };
    for (const Case &c : cases) {
        Bytes d = header(64);
        put32(d, 20, 64);
        d.insert(d.end(), c.stored, c.stored + std::strlen(c.stored) + 1);
        const auto m = recomp::read_snr2_module(d);
        ASSERT_TRUE(m) << c.stored;
        EXPECT_EQ(m->name, c.name) << c.stored;
    }
    // A name that runs to the end of the file without a NUL.
    Bytes d = header(64);
    put32(d, 20, 64);
    d.push_back('o');
    d.push_back('k');
    EXPECT_EQ(recomp::read_snr2_module(d)->name, "ok");
}

// A module with code, a compact stream, a relocation table and symbols.
TEST(Snr2, LinksAndCodePointers) {
    Bytes d = header(0);
    put32(d, 64, 0);                     // padding before the code
    put32(d, 68, 0x3C040001);            // 68: lui a0, 1          (hi16, paired with 76)
    put32(d, 72, 0x0C000020);            // 72: jal 0x80           (jump26: code at 0x80)
    put32(d, 76, 0x2484FFF0);            // 76: addiu a0, a0, -16  (lo16)
    put32(d, 80, 0x00000123);            // 80: a word32 site
    put32(d, 84, 0x3C050000);            // 84: lui a1, 0          (hi16, later replaced by the table)
    put32(d, 88, 0x0C000000);            // 88: jal, relocated by the table
    put32(d, 92, 0x0C000000);            // 92: jal to an imported symbol
    put32(d, 96, 0x03E00008);
    put32(d, 100, 0x00000004);           // 100: a low immediate of +4
    const std::uint32_t stream = 104;
    // Items: long 1 @68, short 2 @72, short 0 @76, short 3 @80, short 1 @84, long 0 @100, end.
    const Bytes items = {1, 68, 0, 0, 0, 4 | 2, 4 | 0, 4 | 3, 4 | 1, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0};
    d.insert(d.end(), items.begin(), items.end());
    const auto relocs = static_cast<std::uint32_t>(d.size());
    const std::uint32_t records[][3] = {
        {88, 0 << 8 | 4, 8},    // jump26 against symbol 0 (kind 0): code pointer value + addend
        {92, 1 << 8 | 4, 0},    // jump26 against symbol 1 (kind 1): link only
        {84, 2 << 8 | 5, 0},    // hi16 external: replaces the stream's link
        {76, 2 << 8 | 6, 0},    // lo16 external: replaces the stream's link
        {80, 3 << 8 | 2, 0},    // word32 external
        {96, 0 << 8 | 3, 0},    // type 3: ignored
        {96, 0 << 8 | 7, 0},    // type 7: ignored
        {92, 9 << 8 | 4, 0},    // symbol index past the count: link, no pointer
    };
    for (const auto &r : records) {
        const std::size_t at = d.size();
        put32(d, at, r[0]);
        put32(d, at + 4, r[1]);
        put32(d, at + 8, r[2]);
    }
    const std::uint32_t symbols = static_cast<std::uint32_t>(d.size());
    const std::uint32_t syms[][2] = {{0x90, 0}, {0x200, 1}, {0x300, 2}, {0x400, 3}};
    for (const auto &s : syms) {
        const std::size_t at = d.size();
        d.resize(at + 12, 0);
        put32(d, at + 4, s[0]);
        d[at + 10] = static_cast<std::uint8_t>(s[1]);
    }
    const std::uint32_t size = static_cast<std::uint32_t>(d.size());
    put32(d, 4, relocs);
    put32(d, 8, 8);
    put32(d, 12, symbols);
    put32(d, 16, 4);
    put32(d, 24, 0x44);
    put32(d, 28, 0);
    put32(d, 44, size);
    put32(d, 52, stream);
    d.push_back(0xEE);  // bytes past the image size are not part of the module

    const auto m = recomp::read_snr2_module(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, size);
    EXPECT_EQ(m->bytes.size(), size);
    EXPECT_EQ(m->text, std::make_pair(68u, stream));
    const std::map<std::uint32_t, Link> links = {
        {68, {recomp::kHi16, false, 0x10000 - 16}},
        {72, {recomp::kJump26, false, 0}},
        {76, {recomp::kLo16, true, 0}},
        {80, {recomp::kWord32, true, 0}},
        {84, {recomp::kHi16, true, 0}},
        {88, {recomp::kJump26, true, 0}},
        {92, {recomp::kJump26, true, 0}},
        {100, {recomp::kLo16, false, 0}},
    };
    EXPECT_EQ(show(m->links), show(links));
    const std::vector<std::uint32_t> pointers = {0x44, 0x80, 0x98};
    EXPECT_EQ(m->code_pointers, pointers);

    const recomp::Image image = recomp::snr2_image(*m);
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].vaddr, 0u);
    EXPECT_TRUE(image.executable(68));
    EXPECT_EQ(image.text, m->text);
    EXPECT_EQ(image.word(72), std::uint64_t{1} << 32 | 0x0C000020);
}

TEST(Snr2, StreamEdges) {
    // Short items that would step past the image size stop there; a hi16 without a later lo16
    // gives nothing; the stream's reads past the file read as zero.
    Bytes d = header(0);
    d.resize(72, 0);
    const Bytes items = {4 | 1, 0xFC | 3, 0xFC | 3};  // hi16 @4, word32 @256, then the image ends
    d.insert(d.end(), items.begin(), items.end());
    put32(d, 44, static_cast<std::uint32_t>(d.size() - 1));
    put32(d, 52, 72);
    const auto m = recomp::read_snr2_module(d);
    ASSERT_TRUE(m);
    const std::map<std::uint32_t, Link> links = {{256, {recomp::kWord32, false, 0}}};
    EXPECT_EQ(show(m->links), show(links));

    // A long item that does not fit in the file ends the stream.
    Bytes e = header(0);
    e.resize(72, 0);
    e.insert(e.end(), {4 | 3, 2, 100, 0});
    put32(e, 44, static_cast<std::uint32_t>(e.size()));
    put32(e, 52, 72);
    const auto n = recomp::read_snr2_module(e);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->links.size(), 1u);
    EXPECT_TRUE(n->code_pointers.empty());
}

// An image with an import table at a guest address: the loader's patched call sites.
TEST(Snr2, ImportTableOfAMainProgram) {
    Bytes code(0x100, 0);
    Bytes data(0x200, 0);
    // A first header with N = 0 and a second with N too large are skipped; the third is taken.
    std::memcpy(data.data() + 0x00, "SNR2", 4);
    put32(data, 0x04, 0x00200100);
    put32(data, 0x08, 0);
    std::memcpy(data.data() + 0x10, "SNR2", 4);
    put32(data, 0x14, 0x00200100);
    put32(data, 0x18, 0x100001);
    std::memcpy(data.data() + 0x20, "SNR2", 4);
    put32(data, 0x24, 0x00200100);
    put32(data, 0x28, 6);
    const std::uint32_t table[][2] = {
        {0x00100010, 4}, {0x00100020, 5}, {0x00100030, 6},
        {0x00100040, 2},  // word32: not taken
        {0x00300000, 4},  // not executable: skipped
        {0x00100050, 4},
    };
    for (int j = 0; j < 6; ++j) {
        put32(data, 0x100 + 12 * j, table[j][0]);
        put32(data, 0x100 + 12 * j + 4, table[j][1]);
    }
    recomp::Image image;
    image.segments.push_back({0x00100000, code, true, 0x100});
    image.segments.push_back({0x00200000, data, false, 0x200});
    const auto links = recomp::snr2_imports(image);
    const std::map<std::uint32_t, Link> expected = {
        {0x00100010, {recomp::kJump26, true, 0}},
        {0x00100020, {recomp::kHi16, true, 0}},
        {0x00100030, {recomp::kLo16, true, 0}},
        {0x00100050, {recomp::kJump26, true, 0}},
    };
    EXPECT_EQ(show(links), show(expected));

    // A table whose last record would lie past the image, or past the top of the address space,
    // is not a table.
    recomp::Image wrap;
    Bytes w(0x80, 0);
    std::memcpy(w.data(), "SNR2", 4);
    put32(w, 4, 0xFFFFFFF0);
    put32(w, 8, 0x15555556);
    wrap.segments.push_back({0, w, true, 0x80});
    wrap.segments.push_back({0xFFFFFF00, Bytes(0x100, 0), false, 0x100});
    EXPECT_TRUE(recomp::snr2_imports(wrap).empty());
    recomp::Image none;
    none.segments.push_back({0x00100000, code, true, 0x100});
    EXPECT_TRUE(recomp::snr2_imports(none).empty());
}

}  // namespace
