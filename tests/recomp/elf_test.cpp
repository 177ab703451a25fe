#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "recomp/elf.hpp"
#include "recomp/guest_files.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A little-endian ELF32 file put together field by field.
struct ElfFile {
    Bytes d = Bytes(52, 0);

    ElfFile() {
        const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::memcpy(d.data(), ident, sizeof ident);
        u16(16, 2);  // executable
        u16(18, 8);  // MIPS
        u32(24, 0x00100000);
        u16(40, 52);
        u16(42, 32);
        u16(46, 40);
    }
    void grow(std::size_t n) {
        if (d.size() < n) d.resize(n);
    }
    void u32(std::size_t at, std::uint32_t v) {
        grow(at + 4);
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void u16(std::size_t at, std::uint16_t v) {
        grow(at + 2);
        d[at] = static_cast<std::uint8_t>(v);
        d[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    std::uint32_t append(const Bytes &blob) {
        const auto at = static_cast<std::uint32_t>(d.size());
        d.insert(d.end(), blob.begin(), blob.end());
        return at;
    }
    // Program headers at the end of the file, one per call of `load` before it.
    struct Ph {
        std::uint32_t type, offset, vaddr, filesz, memsz, flags;
    };
    void program_headers(const std::vector<Ph> &list) {
        const auto at = static_cast<std::uint32_t>(d.size());
        u32(28, at);
        u16(44, static_cast<std::uint16_t>(list.size()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::size_t h = at + 32 * i;
            u32(h, list[i].type);
            u32(h + 4, list[i].offset);
            u32(h + 8, list[i].vaddr);
            u32(h + 12, list[i].vaddr);
            u32(h + 16, list[i].filesz);
            u32(h + 20, list[i].memsz);
            u32(h + 24, list[i].flags);
        }
    }
    struct Sh {
        std::uint32_t name, type, addr, offset, size, link;
    };
    void section_headers(const std::vector<Sh> &list, std::uint16_t shstrndx) {
        const auto at = static_cast<std::uint32_t>(d.size());
        u32(32, at);
        u16(48, static_cast<std::uint16_t>(list.size()));
        u16(50, shstrndx);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::size_t h = at + 40 * i;
            u32(h, list[i].name);
            u32(h + 4, list[i].type);
            u32(h + 12, list[i].addr);
            u32(h + 16, list[i].offset);
            u32(h + 20, list[i].size);
            u32(h + 24, list[i].link);
            u32(h + 36, 0);
        }
    }
};

Bytes code_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
}

recomp::Image load(const Bytes &d) { return recomp::Image::load(std::span<const std::uint8_t>(d)); }

std::string refusal(const Bytes &d) {
    try {
        load(d);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "accepted";
}

// A file with one executable segment of 16 bytes at 0x00100000, symbols and sections: the base
// that the malformed cases below damage one field at a time.
struct Sample {
    ElfFile f;
    std::uint32_t ph = 0;     // offset of the program headers
    std::uint32_t sh = 0;     // offset of the section headers
    std::uint32_t syms = 0;   // offset of the symbol table
};

Sample sample() {
    Sample s;
    const std::uint32_t code = s.f.append(code_bytes(16));
    const std::uint32_t strtab = s.f.append({0, 'm', 'a', 'i', 'n', 0, 's', 't', 'e', 'p', 0, 'd', 'a', 't', 'a', 0});
    const std::uint32_t shstr = s.f.append({0, '.', 't', 'e', 'x', 't', 0, '.', 's', 'y', 'm', 't', 'a', 'b', 0});
    Bytes symbols(16 * 4, 0);
    const auto sym = [&](int i, std::uint32_t name, std::uint32_t value, std::uint8_t info) {
        for (int b = 0; b < 4; ++b) {
            symbols[16 * i + b] = static_cast<std::uint8_t>(name >> (8 * b));
            symbols[16 * i + 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
        }
        symbols[16 * i + 12] = info;
    };
    sym(1, 1, 0x00100000, 0x12);  // main, global function
    sym(2, 6, 0x00100008, 0x02);  // step, local function
    sym(3, 11, 0x00100010, 0x11); // data, an object: not a function
    s.syms = s.f.append(symbols);
    s.ph = static_cast<std::uint32_t>(s.f.d.size());
    s.f.program_headers({{1, code, 0x00100000, 16, 16, 5}});
    s.sh = static_cast<std::uint32_t>(s.f.d.size());
    s.f.section_headers({{0, 0, 0, 0, 0, 0},
                         {1, 1, 0x00100000, code, 16, 0},
                         {7, 2, 0, s.syms, 64, 3},
                         {0, 3, 0, strtab, 16, 0},
                         {0, 3, 0, shstr, 15, 0}},
                        4);
    return s;
}

TEST(Image, SampleFileParses) {
    const recomp::Image image = load(sample().f.d);
    EXPECT_EQ(image.entry, 0x00100000u);
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].vaddr, 0x00100000u);
    EXPECT_TRUE(image.segments[0].executable);
    EXPECT_EQ(image.segments[0].bytes, code_bytes(16));
    EXPECT_EQ(image.text, std::make_pair(0x00100000u, 0x00100010u));
    const std::map<std::uint32_t, std::string> functions = {{0x00100000, "main"}, {0x00100008, "step"}};
    EXPECT_EQ(image.functions, functions);
    EXPECT_EQ(image.word(0x00100000), 0x104030201ull);
    EXPECT_EQ(image.word(0x00100001), 0x105040302ull);  // unaligned is fine
    EXPECT_EQ(image.word(0x0010000C), 0x1100F0E0Dull);
    EXPECT_EQ(image.word(0x0010000D), 0u);  // straddles the end
    EXPECT_EQ(image.word(0x000FFFFE), 0u);
}

// Damaged files are refused with a reason, never read out of bounds, never allocated by a
// wrapped or huge size.
TEST(Image, MalformedFilesAreRefused) {
    struct Case {
        const char *what;
        Bytes data;
        const char *message;
    };
    std::vector<Case> cases;
    const auto damaged = [&](const char *what, auto change, const char *message) {
        Sample s = sample();
        change(s);
        cases.push_back({what, s.f.d, message});
    };
    cases.push_back({"empty", {}, "not a little endian ELF32 file"});
    const Bytes whole = sample().f.d;
    cases.push_back({"51 bytes", Bytes(whole.begin(), whole.begin() + 51), "not a little endian ELF32 file"});
    damaged("bad magic", [](Sample &s) { s.f.d[1] = 'X'; }, "not a little endian ELF32 file");
    damaged("64-bit class", [](Sample &s) { s.f.d[4] = 2; }, "not a little endian ELF32 file");
    damaged("big endian", [](Sample &s) { s.f.d[5] = 2; }, "not a little endian ELF32 file");
    damaged("truncated in the program header", [](Sample &s) { s.f.d.resize(s.ph + 20); }, "truncated ELF file");
    damaged("program headers past the end", [](Sample &s) { s.f.u32(28, 0xFFFFFFF0); }, "truncated ELF file");
    damaged("second program header cut short",
            [](Sample &s) { s.f.u16(44, 2); s.f.u32(s.ph + 32, 1); s.f.d.resize(s.ph + 32 + 12); },
            "truncated ELF file");
    damaged("program header stride past the end", [](Sample &s) { s.f.u16(42, 0xFFFF); s.f.u16(44, 0xFFFF); },
            "truncated ELF file");
    damaged("segment bytes past the end", [](Sample &s) { s.f.u32(s.ph + 16, 0x10000); s.f.u32(s.ph + 20, 0x10000); },
            "segment outside the file");
    damaged("segment offset wraps", [](Sample &s) { s.f.u32(s.ph + 4, 0xFFFFFF00); s.f.u32(s.ph + 16, 0x200); },
            "segment outside the file");
    damaged("memory size of 4 GiB", [](Sample &s) { s.f.u32(s.ph + 20, 0xFFFFFFFF); },
            "segment larger than the console's memory");
    damaged("memory size one past main memory", [](Sample &s) { s.f.u32(s.ph + 20, 0x2000001); },
            "segment larger than the console's memory");
    damaged("segment wraps past the address space", [](Sample &s) { s.f.u32(s.ph + 8, 0xFFFFF000); s.f.u32(s.ph + 20, 0x1001); },
            "segment passes the end of the address space");
    damaged("section headers past the end", [](Sample &s) { s.f.u32(32, 0xFFFFFFF0); }, "truncated ELF file");
    damaged("section count past the end", [](Sample &s) { s.f.u16(48, 200); }, "truncated ELF file");
    damaged("symbol table past the end", [](Sample &s) { s.f.u32(s.sh + 2 * 40 + 20, 0x10000); }, "truncated ELF file");
    damaged("symbol table offset wraps", [](Sample &s) { s.f.u32(s.sh + 2 * 40 + 16, 0xFFFFFFF0); s.f.u32(s.sh + 2 * 40 + 20, 0x20); },
            "truncated ELF file");
    damaged("string table header past the end", [](Sample &s) { s.f.u32(s.sh + 2 * 40 + 24, 0x1000); }, "truncated ELF file");
    for (const Case &c : cases) EXPECT_EQ(refusal(c.data), c.message) << c.what;

    // The limits themselves are accepted: a segment of exactly main memory's size, and one that
    // ends exactly at the top of the address space.
    Sample big = sample();
    big.f.u32(big.ph + 8, 0);
    big.f.u32(big.ph + 20, 0x2000000);
    EXPECT_EQ(load(big.f.d).segments.at(0).bytes.size(), 0x2000000u);
    Sample top = sample();
    top.f.u32(top.ph + 8, 0xFFFFF000);
    top.f.u32(top.ph + 20, 0x1000);
    EXPECT_EQ(load(top.f.d).word(0xFFFFFFFC), std::uint64_t{1} << 32);
}

TEST(Image, SegmentEdgeCases) {
    // A bare header: only the entry.
    ElfFile bare;
    const recomp::Image empty = load(bare.d);
    EXPECT_EQ(empty.entry, 0x00100000u);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.text, std::make_pair(0u, 0u));

    ElfFile f;
    const std::uint32_t code = f.append(code_bytes(8));
    f.program_headers({
        {6, 0, 0x00200000, 0, 0x100, 5},              // not PT_LOAD: ignored
        {1, code, 0x00100000, 8, 16, 5},              // code with a zero-filled tail
        {1, 0, 0x00300000, 0, 0x20, 6},               // zero-filled data area
        {1, 0, 0x00400000, 0, 0x1000, 5},             // overlay area: not part of the image
        {1, code, 0x00500000, 8, 4, 4},               // file bytes beyond the memory size: widened
        {1, code, 0x00100004, 8, 8, 4},               // overlaps the first: the first answers
    });
    const recomp::Image image = load(f.d);
    ASSERT_EQ(image.segments.size(), 4u);
    EXPECT_EQ(image.segments[0].bytes.size(), 16u);
    EXPECT_EQ(image.segments[0].file_size, 8u);
    EXPECT_TRUE(image.executable(0x00100004));
    EXPECT_FALSE(image.executable(0x00100008));  // tail
    EXPECT_EQ(image.word(0x00100008), std::uint64_t{1} << 32);
    EXPECT_EQ(image.word(0x00100004), 0x108070605ull);
    EXPECT_EQ(image.segments[1].bytes, Bytes(0x20, 0));
    EXPECT_FALSE(image.segments[1].executable);
    EXPECT_FALSE(image.executable(0x00300000));
    EXPECT_EQ(image.word(0x00400000), 0u);
    EXPECT_FALSE(image.executable(0x00400000));
    EXPECT_EQ(image.segments[2].bytes, code_bytes(8));
    EXPECT_EQ(image.segments[2].file_size, 8u);
    EXPECT_FALSE(image.executable(0x00500000));  // readable, not executable
    EXPECT_EQ(image.word(0x0010000C), std::uint64_t{1} << 32);  // from the first segment's tail

    const recomp::Image none = recomp::Image::raw(0x1000, {}, {0, 0});
    EXPECT_EQ(none.word(0x1000), 0u);
    EXPECT_FALSE(none.executable(0x1000));
    const recomp::Image raw = recomp::Image::raw(0x2000, code_bytes(8), {0x2000, 0x2008});
    EXPECT_EQ(raw.entry, 0u);
    EXPECT_TRUE(raw.executable(0x2007));
    EXPECT_FALSE(raw.executable(0x2008));
    EXPECT_EQ(raw.word(0x2004), 0x108070605ull);
    EXPECT_EQ(raw.text, std::make_pair(0x2000u, 0x2008u));
}

TEST(Image, SymbolAndSectionEdgeCases) {
    ElfFile f;
    // The string table runs into the end of the file without a NUL.
    Bytes symbols(16 * 5, 0);
    const auto sym = [&](int i, std::uint32_t name, std::uint32_t value, std::uint8_t info) {
        for (int b = 0; b < 4; ++b) {
            symbols[16 * i + b] = static_cast<std::uint8_t>(name >> (8 * b));
            symbols[16 * i + 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
        }
        symbols[16 * i + 12] = info;
    };
    sym(0, 1, 0, 0x12);           // value 0: ignored
    sym(1, 1, 0x1000, 0x12);      // "first"
    sym(2, 7, 0x1000, 0x02);      // same address, later: "second" wins
    sym(3, 14, 0x2000, 0x22);     // weak function, name cut at the end of the file
    sym(4, 0x100000, 0x3000, 0x12);  // name offset past the file: empty name
    const std::uint32_t syms = f.append(symbols);
    const std::uint32_t shstr = f.append({0, '.', 't', 'e', 'x', 't', 0, '.', 't', 'e', 'x', 't', 'x', 0});
    const std::uint32_t sh_at = static_cast<std::uint32_t>(f.d.size());
    f.section_headers({{0, 0, 0, 0, 0, 0},
                       {1, 1, 0x100, 0, 0x40, 0},     // .text
                       {1, 1, 0x200, 0, 0x80, 0},     // a later .text replaces it
                       {7, 1, 0x300, 0, 0x10, 0},     // .textx does not match
                       {0, 2, 0, syms, 16 * 5 + 8, 5},  // size not a whole number of records
                       {0, 3, 0, 0, 0, 0},            // string table: placed below
                       {0, 3, 0, shstr, 14, 0}},
                      6);
    const std::uint32_t strtab = f.append({0, 'f', 'i', 'r', 's', 't', 0, 's', 'e', 'c', 'o', 'n', 'd', 0, 'c', 'u', 't'});
    f.u32(sh_at + 5 * 40 + 16, strtab);
    const recomp::Image image = load(f.d);
    const std::map<std::uint32_t, std::string> expected = {{0x1000, "second"}, {0x2000, "cut"}, {0x3000, ""}};
    EXPECT_EQ(image.functions, expected);
    EXPECT_EQ(image.text, std::make_pair(0x200u, 0x280u));

    // A section name whose six bytes would run past the data does not match.
    ElfFile g;
    const std::uint32_t names = g.append({0, '.', 't', 'e', 'x'});
    (void)names;
    const std::uint32_t at = static_cast<std::uint32_t>(g.d.size());
    g.section_headers({{0, 0, 0, 0, 0, 0}, {1, 1, 0x100, 0, 0x40, 0}, {0, 3, 0, 0, 0, 0}}, 2);
    g.u32(at + 2 * 40 + 16, static_cast<std::uint32_t>(g.d.size()) - 5);  // names sit at the very end
    g.append({0, '.', 't', 'e', 'x'});
    EXPECT_EQ(load(g.d).text, std::make_pair(0u, 0u));
}

TEST(Image, FixtureMatchesNm) {
    const recomp::Image image = recomp::Image::load(guest::elf_path("recomp_dispatch"));
    const auto symbols = guest::symbols("recomp_dispatch");
    EXPECT_EQ(image.entry, guest::symbol(symbols, "_start").address);
    std::map<std::uint32_t, std::string> functions;
    for (const auto &s : symbols)
        if (s.type == 'T' || s.type == 't') functions[s.address] = s.name;
    EXPECT_EQ(image.functions, functions);
    // The code segment holds exactly .text, at the address the linker script gives it; no ELF
    // header or ABI notes are loaded.
    ASSERT_EQ(image.segments.size(), 2u);
    const recomp::Segment &code = image.segments[0];
    EXPECT_TRUE(code.executable);
    EXPECT_EQ(code.vaddr, 0x00100000u);
    EXPECT_EQ(image.text, std::make_pair(code.vaddr, code.vaddr + code.file_size));
    EXPECT_FALSE(image.segments[1].executable);
    const guest::Symbol &wide = guest::symbol(symbols, "g_wide");
    EXPECT_EQ(image.word(wide.address), std::uint64_t{1} << 32 | 1000000007u);
}

TEST(Image, MissingFileIsRefusedWithItsName) {
    try {
        recomp::Image::load(std::string("/nonexistent/kestrel/none.elf"));
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "cannot open /nonexistent/kestrel/none.elf");
    }
}

}  // namespace
