#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/guest_files.hpp"

namespace {

using Set = std::set<std::uint32_t>;

// Instruction encoders for hand-made programs (the decoder itself is checked against GNU as).
namespace enc {
constexpr std::uint32_t kZero = 0, kV0 = 2, kV1 = 3, kA0 = 4, kT9 = 25, kSp = 29, kRa = 31;
constexpr std::uint32_t nop = 0;
constexpr std::uint32_t syscall = 12;
constexpr std::uint32_t brk = 13;
constexpr std::uint32_t invalid = 0x4C000000;
constexpr std::uint32_t special(std::uint32_t fn, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
constexpr std::uint32_t imm(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t value) {
    return op << 26 | rs << 21 | rt << 16 | (value & 0xFFFF);
}
constexpr std::uint32_t jr(std::uint32_t rs) { return special(8, rs, 0, 0); }
constexpr std::uint32_t jalr(std::uint32_t rs) { return special(9, rs, 0, kRa); }
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return special(33, rs, rt, rd); }
constexpr std::uint32_t sll(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) { return special(0, 0, rt, rd, sa); }
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t value) { return imm(15, 0, rt, value); }
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::uint32_t value) { return imm(9, rs, rt, value); }
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t value) { return imm(13, rs, rt, value); }
constexpr std::uint32_t j(std::uint32_t target) { return 2u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr std::uint32_t jal(std::uint32_t target) { return 3u << 26 | (target >> 2 & 0x03FFFFFF); }
constexpr std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::uint32_t at, std::uint32_t target) {
    return imm(4, rs, rt, (target - at - 4) >> 2);
}
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::uint32_t at, std::uint32_t target) {
    return imm(5, rs, rt, (target - at - 4) >> 2);
}
}  // namespace enc
using namespace enc;

// A raw executable image of words at their addresses (gaps are zero), entered at its first word;
// its ".text" covers it all, so that the search looks at the whole image.
recomp::Image program(const std::map<std::uint32_t, std::uint32_t> &words) {
    const std::uint32_t base = words.begin()->first;
    const std::uint32_t end = words.rbegin()->first + 4;
    std::vector<std::uint8_t> bytes(end - base, 0);
    for (const auto &[a, w] : words)
        for (int i = 0; i < 4; ++i) bytes[a - base + i] = static_cast<std::uint8_t>(w >> (8 * i));
    recomp::Image image = recomp::Image::raw(base, std::move(bytes), {base, end});
    image.entry = base;
    return image;
}

Set code_of(const recomp::Program &p) {
    Set s;
    for (std::size_t k = 0; k < p.code.size(); ++k)
        if (p.code[k]) s.insert(p.base + 4 * static_cast<std::uint32_t>(k));
    return s;
}

Set range(std::uint32_t from, std::uint32_t to) {  // [from, to) in words
    Set s;
    for (std::uint32_t a = from; a < to; a += 4) s.insert(a);
    return s;
}

recomp::Program run(const recomp::Image &image, const recomp::Search &search = {}, const Set &dynamic = {},
                    const std::vector<std::uint32_t> &extra = {}) {
    return recomp::analyse(image, extra, dynamic, search);
}

TEST(Discovery, WalkRecordsEntriesAtTheRightPlaces) {
    const recomp::Image image = program({
        {0x1000, syscall},                      // the word after it is an entry
        {0x1004, brk},                          // the word after it is not
        {0x1008, beq(kZero, kZero, 0x1008, 0x1018)},  // forward: queued, not an entry
        {0x100C, nop},
        {0x1010, bne(kA0, kZero, 0x1010, 0x1010)},    // to itself: an entry
        {0x1014, nop},
        {0x1018, jal(0x1030)},                  // a function; its return point is an entry
        {0x101C, nop},
        {0x1020, jalr(kT9)},                    // return point again
        {0x1024, nop},
        {0x1028, jr(kRa)},
        {0x102C, nop},
        {0x1030, bne(kA0, kZero, 0x1030, 0x1028)},    // backward into other code: an entry
        {0x1034, nop},
        {0x1038, jr(kRa)},
        {0x103C, nop},
    });
    const recomp::Program p = run(image);
    EXPECT_EQ(p.base, 0x1000u);
    EXPECT_EQ(p.end, 0x1040u);
    EXPECT_EQ(code_of(p), range(0x1000, 0x1040));
    EXPECT_EQ(p.functions, (Set{0x1000, 0x1030}));
    EXPECT_EQ(p.entries, (Set{0x1000, 0x1004, 0x1010, 0x1020, 0x1028, 0x1030}));
    EXPECT_TRUE(p.guessed.empty());
    EXPECT_TRUE(p.rejected.empty());
}

TEST(Discovery, DelaySlotsStopsAndTails) {
    // An invalid delay slot stays unmarked while the walk goes on after it; ERET and invalid words
    // stop a path; the zero-filled tail of an executable segment is never code.
    recomp::Image image = program({
        {0x1000, beq(kA0, kZero, 0x1000, 0x1010)},
        {0x1004, invalid},
        {0x1008, 0x42000018},  // eret
        {0x100C, nop},
        {0x1010, nop},
        {0x1014, nop},
        {0x1018, 0},
        {0x101C, 0},
    });
    image.segments[0].file_size = 0x18;
    const recomp::Program p = run(image);
    EXPECT_EQ(p.end, 0x1020u);
    EXPECT_EQ(code_of(p), (Set{0x1000, 0x1008, 0x1010, 0x1014}));
}

TEST(Discovery, LeaveTargetsAndDynamicSites) {
    const recomp::Image image = program({
        {0x1000, jal(0x1040)},  // to a leave target: an entry, not a function, not walked
        {0x1004, nop},
        {0x1008, jal(0x1048)},  // dynamic: its target is not looked at, its return point is
        {0x100C, nop},
        {0x1010, j(0x1040)},    // a J to a leave target: an entry again
        {0x1014, nop},
        {0x1018, j(0x1050)},    // unreachable
        {0x101C, nop},
        {0x1040, jr(kRa)},
        {0x1044, nop},
        {0x1048, jr(kRa)},
        {0x104C, nop},
        {0x1050, jr(kRa)},
        {0x1054, nop},
    });
    recomp::Search search;
    search.leave = {0x1040};
    const recomp::Program p = run(image, search, {0x1008});
    EXPECT_EQ(code_of(p), range(0x1000, 0x1018));
    EXPECT_EQ(p.functions, Set{0x1000});
    EXPECT_EQ(p.entries, (Set{0x1000, 0x1008, 0x1010, 0x1040}));
    EXPECT_EQ(p.dynamic, Set{0x1008});

    // A dynamic call and a dynamic J record nothing for their targets.
    const recomp::Program q = run(image, {}, {0x1000, 0x1010});
    EXPECT_EQ(q.entries, (Set{0x1000, 0x1008, 0x1010, 0x1048}));
    EXPECT_EQ(q.functions, (Set{0x1000, 0x1048}));
    EXPECT_FALSE(q.is_code(0x1040));
    EXPECT_FALSE(q.is_code(0x1018));
}

// The candidate search: what each source finds, what the trial walk accepts and rejects.
TEST(Discovery, CandidatesFromLuiPairs) {
    const recomp::Image image = program({
        {0x1000, lui(kA0, 0)},
        {0x1004, addiu(kA0, kA0, 0x1040)},  // a function only a pointer reaches
        {0x1008, lui(kV0, 0)},
        {0x100C, ori(kV0, kV0, 0x1014)},    // a pointer into code already known
        {0x1010, lui(kV1, 0)},
        {0x1014, addiu(kV1, kV1, 0x1060)},  // a pointer at data: rejected
        {0x1018, lui(kT9, 0)},
        {0x101C, addiu(kT9, kT9, 0x1000)},  // the entry itself: nothing new
        {0x1020, lui(kA0, 0)},
        {0x1024, addiu(kA0, kA0, 0x1080)},  // guessed first, called later: a function in the end
        {0x1028, jr(kRa)},
        {0x102C, nop},
        {0x1040, addiu(kSp, kSp, 0xFFF0)},
        {0x1044, jal(0x1080)},
        {0x1048, nop},
        {0x104C, jr(kRa)},
        {0x1050, addiu(kSp, kSp, 16)},
        {0x1060, invalid},
        {0x1080, jr(kRa)},
        {0x1084, nop},
    });
    const recomp::Program p = run(image);
    EXPECT_EQ(p.guessed, (Set{0x1014, 0x1040}));
    EXPECT_EQ(p.functions, (Set{0x1000, 0x1080}));
    EXPECT_EQ(p.rejected, Set{0x1060});
    EXPECT_TRUE(p.entries.count(0x1040) && p.entries.count(0x1014) && p.entries.count(0x1080));
    Set code = range(0x1000, 0x1030);
    code.merge(range(0x1040, 0x1054));
    code.merge(range(0x1080, 0x1088));
    EXPECT_EQ(code_of(p), code);
}

TEST(Discovery, TrialWalks) {
    // Candidates given as hints: one whose path meets a branch in a delay slot (refused), one that
    // jumps out of the image (accepted: it may be a tail call elsewhere), one that branches out of
    // the image (refused), one that runs into the non-executable tail (refused).
    recomp::Image image = program({
        {0x1000, jr(kRa)},
        {0x1004, nop},
        {0x1010, beq(kA0, kZero, 0x1010, 0x1020)},
        {0x1014, beq(kA0, kZero, 0x1014, 0x1020)},
        {0x1020, j(0x00900000)},
        {0x1024, nop},
        {0x1030, bne(kA0, kZero, 0x1030, 0x2000)},
        {0x1034, nop},
        {0x1040, addiu(kV0, kZero, 1)},
        {0x1044, addiu(kV0, kV0, 1)},
        {0x1048, 0},
        {0x104C, 0},
    });
    image.segments[0].file_size = 0x48;
    recomp::Search search;
    search.hints = {0x1010, 0x1020, 0x1030, 0x1040, 0x1048};
    const recomp::Program p = run(image, search);
    EXPECT_EQ(p.guessed, Set{0x1020});
    EXPECT_EQ(p.rejected, (Set{0x1010, 0x1030, 0x1040}));  // 0x1048 is not executable: never tried
}

TEST(Discovery, ComputedJumpIntoATableOfCode) {
    // index * 8 + table, then a jump through the register: every 8-byte step of the table up to
    // its closing return is an entry.
    const std::map<std::uint32_t, std::uint32_t> words = {
        {0x1000, lui(kV0, 0)},
        {0x1004, addiu(kV0, kV0, 0x1100)},
        {0x1008, sll(kA0, kA0, 3)},
        {0x100C, addu(kV0, kV0, kA0)},
        {0x1010, jr(kV0)},
        {0x1014, nop},
        {0x1100, beq(kZero, kZero, 0x1100, 0x1200)},
        {0x1104, addiu(kV1, kZero, 0)},
        {0x1108, beq(kZero, kZero, 0x1108, 0x1200)},
        {0x110C, addiu(kV1, kZero, 1)},
        {0x1110, beq(kZero, kZero, 0x1110, 0x1200)},
        {0x1114, addiu(kV1, kZero, 2)},
        {0x1118, jr(kRa)},
        {0x111C, addiu(kV1, kZero, 3)},
        {0x1200, jr(kRa)},
        {0x1204, nop},
    };
    const recomp::Program p = run(program(words));
    EXPECT_EQ(p.guessed, (Set{0x1100, 0x1108, 0x1110, 0x1118}));
    EXPECT_TRUE(p.entries.count(0x1110));

    // The same through ra is a return, never a table jump: only the pointer itself is found.
    auto ret = words;
    ret[0x100C] = addu(kRa, kV0, kA0);
    ret[0x1010] = jr(kRa);
    const recomp::Program q = run(program(ret));
    EXPECT_EQ(q.guessed, Set{0x1100});
    EXPECT_TRUE(q.is_code(0x1110));
    EXPECT_FALSE(q.entries.count(0x1110));
}

TEST(Discovery, ScansThatNeedTheirSwitch) {
    // A function after a return and padding (prologue), a function after a return with no
    // prologue, a code pointer in a data segment. Only LUI pairs and code tables work without the
    // switches.
    recomp::Image image = program({
            {0x1000, jr(kRa)},
            {0x1004, nop},
            {0x1008, 0},
            {0x100C, addiu(kSp, kSp, 0xFFE0)},  // prologue
            {0x1010, jr(kRa)},
            {0x1014, addiu(kSp, kSp, 0x20)},
            {0x1018, 0},
            {0x101C, addiu(kV0, kZero, 7)},     // after a return, no prologue
            {0x1020, jr(kRa)},
            {0x1024, nop},
            {0x1028, 0},
            {0x1030, addiu(kV0, kZero, 9)},     // only a data word points here
            {0x1034, jr(kRa)},
            {0x1038, nop},
    });
    std::vector<std::uint8_t> data = {0x30, 0x10, 0, 0};
    image.segments.push_back({0x8000, data, false, 4});

    EXPECT_TRUE(run(image).guessed.empty());
    recomp::Search prologues;
    prologues.scan_prologues = true;
    EXPECT_EQ(run(image, prologues).guessed, (Set{0x100C, 0x1030}));
    recomp::Search returns;
    returns.scan_returns = true;
    // After 0x1000: the first non-zero word within 40 bytes is 0x100C; after 0x1010, 0x101C (0x1018
    // is the slot's neighbour, zero, stepped over); after 0x1020, 0x1030.
    EXPECT_EQ(run(image, returns).guessed, (Set{0x100C, 0x101C, 0x1030}));
    recomp::Search hints;
    hints.hints = {0x101C, 0x1018, 0x9000};  // a zero word and an address outside are not offered
    const recomp::Program h = run(image, hints);
    EXPECT_EQ(h.guessed, Set{0x101C});
    EXPECT_TRUE(h.rejected.empty());
}

// A compiled program: every target of the switch's jump table (read from the ELF's data) becomes
// an entry, and the function that only a pointer reaches is found, with symbols stripped as a
// game's would be.
TEST(Discovery, CompiledSwitchAndPointerOnlyFunction) {
    recomp::Image image = recomp::Image::load(guest::elf_path("recomp_dispatch"));
    const auto symbols = guest::symbols("recomp_dispatch");
    const guest::Symbol &dispatch = guest::symbol(symbols, "dispatch");
    const guest::Symbol &pointer_only = guest::symbol(symbols, "only_by_pointer");
    ASSERT_GT(dispatch.size, 0u);

    // The jump table: words of the data segment that point into dispatch.
    Set table;
    for (const recomp::Segment &s : image.segments) {
        if (s.executable) continue;
        for (std::uint32_t off = 0; off + 4 <= s.file_size; off += 4) {
            const auto w = static_cast<std::uint32_t>(image.word(s.vaddr + off));
            if (w > dispatch.address && w < dispatch.address + dispatch.size) table.insert(w);
        }
    }
    ASSERT_GE(table.size(), 6u) << "the compiler made no jump table";

    image.functions.clear();
    recomp::Search search;
    search.scan_prologues = true;
    const recomp::Program p = recomp::analyse(image, {}, {}, search);
    for (std::uint32_t target : table) {
        EXPECT_TRUE(p.entries.count(target)) << std::hex << target;
        EXPECT_TRUE(p.is_code(target)) << std::hex << target;
    }
    EXPECT_TRUE(p.guessed.count(pointer_only.address));
    EXPECT_FALSE(p.functions.count(pointer_only.address));
    // Everything called directly is a function, the division helpers included.
    for (const char *name : {"_start", "main", "dispatch", "step", "__divdi3", "__moddi3", "__udivdi3", "__umoddi3"})
        EXPECT_TRUE(p.functions.count(guest::symbol(symbols, name).address)) << name;
    // Every word the compiler emitted is something the R5900 has: no MIPS32-only encodings crept
    // in from a library.
    for (std::uint32_t a = image.text.first; a < image.text.second; a += 4)
        if (p.is_code(a)) {
            const recomp::Insn in = recomp::decode(static_cast<std::uint32_t>(image.word(a)), a);
            EXPECT_NE(in.op, recomp::Op::Madd1) << std::hex << a;
        }
}

}  // namespace
