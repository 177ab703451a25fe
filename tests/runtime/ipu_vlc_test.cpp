// The variable-length code tables, each checked on its own (a round trip through an encoder made
// from the same lists cannot find a mistyped code), and VDEC over every code of the tables it
// serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "ipu_tables.hpp"

namespace {

using namespace ipu_test;
namespace tables = ps2::ipu::tables;

std::string bits_of(const char *text) {
    std::string s;
    for (const char *p = text; *p; ++p)
        if (*p != ' ') s += *p;
    return s;
}

// A table as plain codes, with the sign bit that follows run/level codes written out (both
// values), so that completeness is judged on what really appears in a stream.
struct Listed {
    std::vector<std::string> codes;
};

template <std::size_t N>
Listed listed(const tables::Code (&t)[N]) {
    Listed l;
    for (const tables::Code &c : t) l.codes.push_back(bits_of(c.bits));
    return l;
}

template <std::size_t N>
Listed listed(const std::array<tables::DctCode, N> &t) {
    Listed l;
    for (const tables::DctCode &c : t) {
        const std::string b = bits_of(c.bits);
        if (c.run < 0) {
            l.codes.push_back(b);
        } else {
            l.codes.push_back(b + "0");
            l.codes.push_back(b + "1");
        }
    }
    return l;
}

// The share of all bit strings that begin with one of the codes, in units of 2^-20.
long long coverage(const Listed &l) {
    long long sum = 0;
    for (const std::string &c : l.codes) sum += 1ll << (20 - c.size());
    return sum;
}

struct TableCase {
    const char *name;
    Listed table;
    std::size_t codes;
    long long uncovered;  // 2^-20 units that no code begins; 0 for a complete table, -1 unknown
    std::vector<std::pair<std::string, std::string>> from_the_standard;  // code -> "value" text
};

std::string value_text(const tables::Code &c) { return std::to_string(c.value); }
std::string value_text(const tables::DctCode &c) {
    if (c.run == tables::kEscape) return "escape";
    if (c.run == tables::kEndOfBlock) return "eob";
    return std::to_string(c.run) + "/" + std::to_string(c.level);
}

template <class Table>
std::map<std::string, std::string> by_code(const Table &t) {
    std::map<std::string, std::string> m;
    for (const auto &c : t) m[bits_of(c.bits)] = value_text(c);
    return m;
}

template <class Table>
TableCase table_case(const char *name, const Table &t, std::size_t codes, long long uncovered,
                     std::vector<std::pair<std::string, std::string>> typed) {
    return TableCase{name, listed(t), codes, uncovered, std::move(typed)};
}

template <class Table>
void check_typed(const Table &t, const std::vector<std::pair<std::string, std::string>> &typed) {
    const auto m = by_code(t);
    for (const auto &[code, value] : typed) {
        const auto it = m.find(bits_of(code.c_str()));
        ASSERT_NE(it, m.end()) << code;
        EXPECT_EQ(it->second, value) << code;
    }
}

TEST(IpuVlc, EachTableOnItsOwn) {
    constexpr long long kWhole = 1ll << 20;
    struct Row {
        TableCase c;
        void (*typed)(const std::vector<std::pair<std::string, std::string>> &);
    };
    const std::vector<Row> rows = {
        {table_case("B-1", tables::kMbAddressIncrement, 35, -1,
                    {{"1", "1"},
                     {"0000 0101 11", "16"},
                     {"0000 0100 011", "22"},
                     {"0000 0011 000", "33"},
                     {"0000 0001 111", "34"},
                     {"0000 0001 000", "35"}}),
         [](const auto &t) { check_typed(tables::kMbAddressIncrement, t); }},
        {table_case("B-2", tables::kMbTypeI, 2, kWhole / 4, {{"1", "1"}, {"01", "17"}}),
         [](const auto &t) { check_typed(tables::kMbTypeI, t); }},
        {table_case("B-3", tables::kMbTypeP, 7, kWhole / 64, {{"1", "10"}, {"001", "8"}, {"0000 01", "17"}}),
         [](const auto &t) { check_typed(tables::kMbTypeP, t); }},
        {table_case("B-4", tables::kMbTypeB, 11, kWhole / 64,
                    {{"10", "12"}, {"11", "14"}, {"0001 0", "30"}, {"0000 10", "22"}}),
         [](const auto &t) { check_typed(tables::kMbTypeB, t); }},
        {table_case(
             "B-9", tables::kCodedBlockPattern, 64, kWhole / 512,
             {{"111", "60"}, {"0011 00", "63"}, {"0001 1010", "49"}, {"0000 0001 0", "39"}, {"0000 0000 1", "0"}}),
         [](const auto &t) { check_typed(tables::kCodedBlockPattern, t); }},
        {table_case("B-10", tables::kMotionCode, 33, -1,
                    {{"1", "0"},
                     {"011", "-1"},
                     {"0000 0110", "7"},
                     {"0000 0101 01", "-9"},
                     {"0000 0011 001", "-16"},
                     {"0000 0011 000", "16"}}),
         [](const auto &t) { check_typed(tables::kMotionCode, t); }},
        {table_case("B-11", tables::kDmVector, 3, 0, {{"0", "0"}, {"10", "1"}, {"11", "-1"}}),
         [](const auto &t) { check_typed(tables::kDmVector, t); }},
        {table_case("B-12", tables::kDcSizeLuma, 12, 0, {{"100", "0"}, {"00", "1"}, {"1111 1111 1", "11"}}),
         [](const auto &t) { check_typed(tables::kDcSizeLuma, t); }},
        {table_case("B-13", tables::kDcSizeChroma, 12, 0, {{"00", "0"}, {"110", "3"}, {"1111 1111 11", "11"}}),
         [](const auto &t) { check_typed(tables::kDcSizeChroma, t); }},
        {table_case("B-14", tables::kDctTable0, 113, kWhole / 4096,
                    {{"10", "eob"},
                     {"11", "0/1"},
                     {"0000 01", "escape"},
                     {"0010 0110", "0/5"},
                     {"0000 0001 1101", "0/8"},
                     {"0000 0000 0010 000", "0/40"},
                     {"0000 0000 0001 0000", "1/18"},
                     {"0000 0000 0001 1011", "31/1"}}),
         [](const auto &t) { check_typed(tables::kDctTable0, t); }},
        {table_case("B-15", tables::kDctTable1, 113, -1,
                    {{"0110", "eob"},
                     {"10", "0/1"},
                     {"110", "0/2"},
                     {"0111", "0/3"},
                     {"1111 1111", "0/15"},
                     {"0000 0011 01", "16/1"},
                     {"0000 0001 0001", "8/2"}}),
         [](const auto &t) { check_typed(tables::kDctTable1, t); }},
    };
    for (const Row &row : rows) {
        const TableCase &c = row.c;
        SCOPED_TRACE(c.name);
        const std::vector<std::string> &codes = c.table.codes;
        for (const std::string &code : codes) ASSERT_EQ(code.find_first_not_of("01"), std::string::npos) << code;
        for (std::size_t i = 0; i < codes.size(); ++i)
            for (std::size_t j = 0; j < codes.size(); ++j)
                if (i != j) EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << codes[i] << " begins " << codes[j];
        const bool dct = c.name == std::string("B-14") || c.name == std::string("B-15");
        EXPECT_EQ(dct ? (codes.size() - 2) / 2 + 2 : codes.size(), c.codes) << "number of codes";
        if (c.uncovered >= 0) EXPECT_EQ(kWhole - coverage(c.table), c.uncovered);
        row.typed(c.from_the_standard);
    }
}

TEST(IpuVlc, DctTablesHoldTheSameRunLevelPairs) {
    std::set<std::pair<int, int>> zero;
    std::set<std::pair<int, int>> one;
    for (const auto &c : tables::kDctTable0)
        if (c.run >= 0) zero.insert({c.run, c.level});
    for (const auto &c : tables::kDctTable1)
        if (c.run >= 0) one.insert({c.run, c.level});
    EXPECT_EQ(zero.size(), 111u);
    EXPECT_EQ(zero, one);
    // The runs each level reaches without the escape.
    std::map<int, int> longest;
    for (const auto &[run, level] : zero) longest[level] = std::max(longest[level], run);
    EXPECT_EQ(longest[1], 31);
    EXPECT_EQ(longest[2], 16);
    EXPECT_EQ(longest[3], 6);
    EXPECT_EQ(longest[40], 0);
}

TEST(IpuVlc, ScansAndQuantiserTables) {
    for (const u8 *scan : {tables::kZigzag, tables::kAlternate}) {
        std::set<int> seen(scan, scan + 64);
        EXPECT_EQ(seen.size(), 64u);
        EXPECT_EQ(*seen.rbegin(), 63);
    }
    EXPECT_EQ(tables::kZigzag[2], 8);
    EXPECT_EQ(tables::kZigzag[5], 2);
    EXPECT_EQ(tables::kZigzag[35], 56);
    EXPECT_EQ(tables::kZigzag[63], 63);
    EXPECT_EQ(tables::kAlternate[1], 8);
    EXPECT_EQ(tables::kAlternate[4], 1);
    EXPECT_EQ(tables::kAlternate[13], 56);
    EXPECT_EQ(tables::kAlternate[52], 7);
    for (int i = 2; i < 32; ++i) EXPECT_GT(tables::kNonLinearScale[i], tables::kNonLinearScale[i - 1]) << i;
    EXPECT_EQ(tables::kNonLinearScale[9], 10);
    EXPECT_EQ(tables::kNonLinearScale[17], 28);
    EXPECT_EQ(tables::kNonLinearScale[25], 64);
    EXPECT_EQ(tables::kNonLinearScale[31], 112);
    EXPECT_EQ(tables::kDefaultIntra[0], 8);
    EXPECT_EQ(tables::kDefaultIntra[9], 16);
    EXPECT_EQ(tables::kDefaultIntra[36], 32);
    EXPECT_EQ(tables::kDefaultIntra[63], 83);
}

struct VdecTable {
    const char *name;
    u32 select;        // VDEC bits 26-27
    u32 picture_type;  // IPU_CTRL bits 24-26
    std::vector<std::pair<std::string, s32>> codes;
};

template <std::size_t N>
std::vector<std::pair<std::string, s32>> pairs(const tables::Code (&t)[N]) {
    std::vector<std::pair<std::string, s32>> v;
    for (const tables::Code &c : t) v.push_back({bits_of(c.bits), c.value});
    return v;
}

TEST(IpuVlc, VdecDecodesEveryCode) {
    const VdecTable vdec_tables[] = {
        {"macroblock address increment", 0, 1, pairs(tables::kMbAddressIncrement)},
        {"macroblock type, I", 1, 1, pairs(tables::kMbTypeI)},
        {"macroblock type, P", 1, 2, pairs(tables::kMbTypeP)},
        {"macroblock type, B", 1, 3, pairs(tables::kMbTypeB)},
        {"motion code", 2, 0, pairs(tables::kMotionCode)},
        {"dmvector", 3, 0, pairs(tables::kDmVector)},
    };
    for (const VdecTable &t : vdec_tables) {
        for (const auto &[code, value] : t.codes) {
            SCOPED_TRACE(std::string(t.name) + ": " + code);
            restart(t.picture_type << 24);
            // Five bits skipped by FB, then the code; the read position afterwards shows its length.
            Bits b;
            b.code("10110").code(code);
            write_fifo(b.quadwords(0xFF));
            command(0x30000005u | t.select << 26);
            EXPECT_EQ(reg(kCmd), static_cast<u32>(code.size()) << 16 | (static_cast<u32>(value) & 0xFFFF));
            EXPECT_EQ(reg(kBp) & 0x7F, 5 + code.size());
            EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), 0u);
            EXPECT_EQ(interrupts(), 1);
        }
    }
}

TEST(IpuVlc, MacroblockTypeOfAnotherPictureTypeIsABadCode) {
    restart(4u << 24);
    write_fifo(Bits().code("1").quadwords());
    const std::string printed = stderr_of([] { command(0x34000000); });
    EXPECT_NE(printed.find("[ipu] bad code in command 0x34000000"), std::string::npos) << printed;
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), kBadCodeBit);
    EXPECT_EQ(interrupts(), 0);
}

TEST(IpuVlc, PartOfACodeWaitsForTheRest) {
    restart();
    // 30 bits skipped, then "00" of B-1's "0000 0100 011" (22): no code of these bits alone.
    ps2::ipu::write32(kFifo32, 0x00000000);
    command(0x3000001E);
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), kBusy) << "waits instead of a bad code";
    // The rest of the code: bits 32-40 "0001 0001 1", bytes 0x11 0x80 (the low byte first).
    ps2::ipu::write32(kFifo32, 0x00008011);
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), 0u);
    EXPECT_EQ(reg(kCmd), 11u << 16 | 22u);
}

}  // namespace
