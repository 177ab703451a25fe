// The compiled-program interface: the lower-word tests, the reachability walk, the content key
// (pinned by a golden value), the registry, the VU1 rows with their remembered versions, the live
// build's part and the recording of programs without compiled code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options.hpp"
#include "ps2/generated.hpp"
#include "state.hpp"
#include "vu_doubles.hpp"
#include "vu_encode.hpp"
#include "vu_live/vu_live.hpp"
#include "vu_micro.hpp"

namespace {

using namespace ps2;
namespace enc = vu_encode;
namespace fs = std::filesystem;

// The interface compiled programs are built against.
static_assert(sizeof(Vu0Regs) == 608 && alignof(Vu0Regs) == 16);
// These offsets are fixed numbers for code compiled elsewhere against the struct, so a moved or
// resized field has to fail here at compile time and not as wrong register values at run time.
static_assert(offsetof(Vu0Regs, acc) == 512 && offsetof(Vu0Regs, vi) == 528 && offsetof(Vu0Regs, q) == 560 &&
              offsetof(Vu0Regs, tpc) == 592);
// The key and the function pointer take 8 bytes each, and the unit at 16 is padded to 24, so a
// table of rows has a stride of 24 bytes.
static_assert(sizeof(vu::Program) == 24 && offsetof(vu::Program, key) == 0 && offsetof(vu::Program, function) == 8 &&
              offsetof(vu::Program, unit) == 16);
// Five members of 8 bytes each without gaps; adding or reordering one breaks a live build made for
// the old layout.
static_assert(sizeof(vu::LiveHost) == 40 && offsetof(vu::LiveHost, interpret) == 0 &&
              offsetof(vu::LiveHost, kick) == 8 && offsetof(vu::LiveHost, top) == 16 &&
              offsetof(vu::LiveHost, itop) == 24 && offsetof(vu::LiveHost, stopped) == 32);

// The entry is passed twice on purpose: it steers the walk that collects the pairs, and it also
// goes into the hash itself.
u64 key_at(const u8 *code, u32 mask, u32 entry) {
    return vu::program_key(code, vu::reachable(code, mask, entry), entry);
}

// Checks the classification of lower words by their top seven bits, then the arithmetic of branch
// targets, then the test for a branch sitting in another branch's delay slot.
TEST(VuRegistry, LowerWordTests) {
    struct Case {
        u32 major;
        bool branch, jump_register, unconditional, links;
    };
    // 0x2A and 0x2B lie between branch values and must not count as branches. The jumps through a
    // register, 0x24 and 0x25, report unconditional as false, so that flag alone does not tell
    // whether the code falls through.
    const Case cases[] = {
        {0x20, true, false, true, false},   {0x21, true, false, true, true},   {0x24, true, true, false, false},
        {0x25, true, true, false, true},    {0x28, true, false, false, false}, {0x29, true, false, false, false},
        {0x2A, false, false, false, false}, {0x2B, false, false, false, false}, {0x2C, true, false, false, false},
        {0x2F, true, false, false, false},  {0x08, false, false, false, false}, {0x40, false, false, false, false},
    };
    for (const Case &k : cases) {
        // The low bits are filled with an arbitrary pattern, so an answer that depended on
        // anything but the top seven bits would show.
        const u32 lo = k.major << 25 | 0x1234;
        EXPECT_EQ(vu::is_branch(lo), k.branch) << std::hex << k.major;
        EXPECT_EQ(vu::is_jump_register(lo), k.jump_register) << std::hex << k.major;
        EXPECT_EQ(vu::is_unconditional(lo), k.unconditional) << std::hex << k.major;
        EXPECT_EQ(vu::links(lo), k.links) << std::hex << k.major;
    }
    // The offset counts pairs from the delay slot: 0x100 + 8 + 3 * 8 = 0x120. By the same rule the
    // offset -1 below is a branch to itself.
    EXPECT_EQ(vu::branch_target(enc::b(3), 0x100, 0x3FFF), 0x120u);
    EXPECT_EQ(vu::branch_target(enc::b(-1), 0x100, 0x3FFF), 0x100u);
    // 0x18 - 0x2000 is negative; masked with 0x3FFF it becomes 0x2018.
    EXPECT_EQ(vu::branch_target(enc::b(-1024), 0x10, 0x3FFF), 0x2018u) << "wraps within the mask";
    // The largest positive offset from the last pair: 0xFF8 + 8 + 0x1FF8 = 0x2FF8, which the 4 KiB
    // mask turns back into 0xFF8.
    EXPECT_EQ(vu::branch_target(enc::ibne(1, 2, 0x3FF), 0xFF8, 0xFFF), 0xFF8u);

    // Four neighbouring pairs, so that each one is at once a candidate branch and the delay slot
    // of the pair before it.
    u8 code[4096] = {};
    enc::put(code, 0x10, enc::b(4), enc::kUpperNop);
    enc::put(code, 0x18, enc::ibeq(1, 2, 4), enc::kUpperNop);
    enc::put(code, 0x20, enc::jr(3), enc::kUpperNop);
    enc::put(code, 0x28, enc::b(1), enc::imm(enc::kUpperNop));  // an immediate, not a branch
    EXPECT_TRUE(vu::branch_in_delay_slot(code, 0xFFF, 0x10));
    // A conditional branch counts as well as B, and the jump through a register at 0x20 counts as
    // the branch in its slot.
    EXPECT_TRUE(vu::branch_in_delay_slot(code, 0xFFF, 0x18));
    EXPECT_FALSE(vu::branch_in_delay_slot(code, 0xFFF, 0x20));
    // The pair at 0x08 is followed by a branch but is none itself, so nothing sits in a branch's
    // delay slot here.
    EXPECT_FALSE(vu::branch_in_delay_slot(code, 0xFFF, 0x08));
}

// Each case writes a few pairs into zeroed memory and compares the whole list of addresses. The
// list comes back in ascending order whatever order the walk took, as the case that wraps to pair
// 0 shows: it starts at 0xFF8 but expects 0x000 first.
TEST(VuRegistry, ReachablePairs) {
    struct Case {
        const char *name;
        std::vector<std::pair<u32, std::pair<u32, u32>>> pairs;  // pc, lo, hi
        u32 mask, entry;
        std::vector<u32> want;
    };
    const u32 nop = enc::kUpperNop, lnop = enc::kLowerNop;
    const Case cases[] = {
        {"an E bit ends after its delay slot", {{0x100, {lnop, enc::end(nop)}}}, 0x3FFF, 0x100, {0x100, 0x108}},
        {"a conditional branch follows both ways",
         {{0x100, {enc::ibne(1, 0, 4), nop}}, {0x110, {lnop, enc::end(nop)}}, {0x128, {lnop, enc::end(nop)}}},
         0x3FFF, 0x100, {0x100, 0x108, 0x110, 0x118, 0x128, 0x130}},
        {"B stops after its delay slot and follows its target",
         {{0x100, {enc::b(8), nop}}, {0x148, {lnop, enc::end(nop)}}}, 0x3FFF, 0x100, {0x100, 0x108, 0x148, 0x150}},
        {"BAL makes pc + 16 reachable",
         {{0x100, {enc::bal(15, 8), nop}}, {0x110, {lnop, enc::end(nop)}}, {0x148, {enc::jr(15), nop}}}, 0x3FFF, 0x100,
         {0x100, 0x108, 0x110, 0x118, 0x148, 0x150}},
        {"JR's target is never followed", {{0x100, {enc::jr(1), nop}}}, 0x3FFF, 0x100, {0x100, 0x108}},
        {"JALR links, its target is not followed",
         {{0x100, {enc::jalr(15, 1), nop}}, {0x110, {lnop, enc::end(nop)}}}, 0x3FFF, 0x100,
         {0x100, 0x108, 0x110, 0x118}},
        {"a branch in an I pair is an immediate", {{0x100, {enc::b(8), enc::imm(enc::end(nop))}}}, 0x3FFF, 0x100,
         {0x100, 0x108}},
        {"an E bit on the last pair: the delay slot is pair 0", {{0xFF8, {lnop, enc::end(nop)}}}, 0xFFF, 0xFF8,
         {0x000, 0xFF8}},
        {"the entry is masked", {{0x208, {lnop, enc::end(nop)}}}, 0x3FFF, 0x4208, {0x208, 0x210}},
    };
    for (const Case &k : cases) {
        // Pairs that a case does not name stay zero. A zero pair has neither an E bit nor a
        // branch, so the walk simply passes over it; that is why the delay slots need not be
        // written.
        std::vector<u8> code(k.mask + 1, 0);
        for (const auto &[pc, words] : k.pairs) enc::put(code.data(), pc, words.first, words.second);
        EXPECT_EQ(vu::reachable(code.data(), k.mask, k.entry), k.want) << k.name;
    }

    // With no end anywhere the walk goes round the memory once and stops at the entry.
    for (const u32 mask : {0xFFFu, 0x3FFFu}) {
        std::vector<u8> code(mask + 1, 0);
        const std::vector<u32> all = vu::reachable(code.data(), mask, 0x40);
        // One entry per pair: 512 for the 4 KiB mask and 2048 for 16 KiB. The assertion also
        // guards the loop below, which would otherwise compare a list of the wrong length.
        ASSERT_EQ(all.size(), (mask + 1) / 8);
        for (u32 i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i * 8);
    }
}

TEST(VuRegistry, GoldenKeyOfAHandEncodedProgram) {
    u8 code[16384] = {};
    // IADDIU vi1, vi0, 5 | ADD.xyzw vf1, vf2, vf3
    // IBNE vi1, vi0, -2  | NOP
    // NOP                | MUL.x vf4, vf4, vf4 with E
    // XGKICK vi1         | NOP
    // and an unreachable pair after it.
    const u32 words[] = {0x10010005, 0x01E31068, 0x520107FE, 0x000002FF,
                         0x8000033C, 0x4104212A, 0x80000EFC, 0x000002FF, 0xFFFFFFFF, 0xFFFFFFFF};
    // Ten words make five pairs, each stored with the lower word first. The last pair is all ones,
    // so including it by mistake changes both the address list and the key.
    std::memcpy(code + 0x100, words, sizeof words);
    const std::vector<u32> pcs = vu::reachable(code, 0x3FFF, 0x100);
    // The branch at 0x108 goes back to 0x110 - 2 * 8 = 0x100, already visited, so the loop adds
    // nothing. The E bit at 0x110 lets only its delay slot at 0x118 follow.
    EXPECT_EQ(pcs, (std::vector<u32>{0x100, 0x108, 0x110, 0x118}));
    // FNV-1a over (pc, lo, hi) of each pair, from 0xCBF29CE484222325 ^ 0x100.
    EXPECT_EQ(vu::program_key(code, pcs, 0x100), 0xB9400BB3B30228FCull);
}

// The key must change when code that can run changes, and must stay the same when other memory
// does. Otherwise a compiled program would be used for the wrong code, or missed because of
// unrelated bytes left in micro memory.
TEST(VuRegistry, KeyFollowsEntryAndReachableCodeOnly) {
    std::vector<u8> code(16384, 0);
    const auto program = [&](u32 at) {
        enc::put(code.data(), at, enc::iaddiu(1, 0, 3), enc::add(enc::kXyzw, 1, 2, 3));
        enc::put(code.data(), at + 8, enc::kLowerNop, enc::end(enc::kUpperNop));
        enc::put(code.data(), at + 16, enc::kLowerNop, enc::kUpperNop);  // delay slot
    };
    program(0x100);
    program(0x800);
    const u64 key = key_at(code.data(), 0x3FFF, 0x100);
    // The instructions are identical, but the address of each pair and the entry are hashed too,
    // so a program moved in memory is a different program.
    EXPECT_NE(key_at(code.data(), 0x3FFF, 0x800), key) << "the same program at two addresses";

    enc::put(code.data(), 0x200, enc::b(3), enc::kUpperNop);  // not reached from 0x100
    EXPECT_EQ(key_at(code.data(), 0x3FFF, 0x100), key);
    enc::put(code.data(), 0x118, enc::iaddiu(2, 0, 1), enc::kUpperNop);  // after the E bit's delay slot
    EXPECT_EQ(key_at(code.data(), 0x3FFF, 0x100), key);
    enc::put(code.data(), 0x110, enc::iaddiu(2, 0, 1), enc::kUpperNop);  // in the delay slot
    EXPECT_NE(key_at(code.data(), 0x3FFF, 0x100), key);
}

// Separate counters and functions let a test tell by pointer or by count which registered row was
// chosen.
int g_first = 0, g_second = 0, g_vu0 = 0;
void first(Vu0Regs &, u8 *) { ++g_first; }
void second(Vu0Regs &, u8 *) { ++g_second; }
void vu0_program(Vu0Regs &, u8 *) { ++g_vu0; }

// One pair with the E bit and its delay slot, the first lower word varied by `version`.
void upload(u32 pc, u32 version) {
    enc::put(g_vu1_code, pc, enc::iaddiu(1, 0, version), enc::end(enc::kUpperNop));
    // The delay slot belongs to the reachable code and so to the key. Writing it each time keeps
    // leftovers at pc + 8 from changing the key of a given version.
    enc::put(g_vu1_code, pc + 8, enc::kLowerNop, enc::kUpperNop);
    // The bytes were written directly, so the registry has to be told. Without this call a row
    // already looked up could still answer for the old code.
    vu::code_changed(1);
}

TEST(VuRegistry, RegistrationByUnitTheLaterRowWinsAndVu0RowsAreAskedAgain) {
    enc::put(g_vu0_code, 0x20, enc::kLowerNop, enc::end(enc::kUpperNop));
    const u64 vu0_key = key_at(g_vu0_code, 0xFFF, 0x20);
    // This lookup comes before the registration on purpose: the negative answer must not survive
    // it, which the same lookup further down checks.
    EXPECT_EQ(vu::lookup_vu0(0x20), nullptr);
    upload(0x40, 1);
    const u64 key = key_at(g_vu1_code, 0x3FFF, 0x40);

    // Three rows share one key, and the row with a null function in the middle must not end the
    // replacement: the last one wins. Rows without a unit are for VU1, as the lookups below show.
    const vu::Program table[] = {{key, first}, {key, nullptr}, {key, second, 1}, {vu0_key, vu0_program, 0}};
    ::testing::internal::CaptureStderr();
    vu::register_programs(table, 4);
    // An empty table prints nothing, so the captured text holds one line. The count in it is of
    // rows, duplicates and the null one included.
    vu::register_programs(table, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vu1] Statically registered 4 compiled vector programs\n");
    EXPECT_EQ(vu::lookup(0x40), &second);
    EXPECT_EQ(vu::lookup_vu0(0x20), &vu0_program) << "the VU0 row was invalidated by the registration";
    EXPECT_EQ(vu::lookup_vu0(0x1020), &vu0_program) << "the pc is masked";
    EXPECT_EQ(vu::lookup(0x40 + 0x4000), &second);
    EXPECT_EQ(vu::entry_key(0x40), key);
    // 0x48 lies inside the registered program, as its delay slot, yet a start there walks other
    // code and has its own key.
    EXPECT_EQ(vu::lookup(0x48), nullptr) << "another entry is another program";
}

TEST(VuRegistry, RowsRememberEightVersionsAndReplaceTheOldestInTurn) {
    // Holds the keys for comparison and is never registered, so the lookups in this test give
    // nullptr while still recording each version in the row.
    std::vector<vu::Program> rows;
    for (u32 v = 1; v <= 10; ++v) {
        upload(0x80, v);
        rows.push_back({key_at(g_vu1_code, 0x3FFF, 0x80), first});
        EXPECT_EQ(vu::lookup(0x80), nullptr);
    }
    // One row per pair address: entry 0x80 is index 16. The reference stays in use across the
    // later uploads, so it shows the live row and not a copy.
    const vu::Entry &row = vu::g_entries[0x80 >> 3];
    ASSERT_EQ(row.candidates.size(), 8u);
    // Versions 1 to 8 fill the slots in order; 9 then takes slot 0 and 10 takes slot 1. The
    // numbers are versions, counted from 1, hence the - 1 when indexing rows.
    const u32 kept[8] = {9, 10, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(row.candidates[i].key, rows[kept[i] - 1].key) << i;
    // The counter names the next slot to be replaced. It moved twice, for versions 9 and 10.
    EXPECT_EQ(row.counter, 2u);

    // A remembered version is found by its bytes: the list does not change.
    upload(0x80, 3);
    EXPECT_EQ(vu::lookup(0x80), nullptr);
    EXPECT_EQ(row.key, rows[2].key);
    EXPECT_EQ(row.counter, 2u);
    // A forgotten one is walked again and replaces the next in turn.
    upload(0x80, 1);
    EXPECT_EQ(vu::lookup(0x80), nullptr);
    EXPECT_EQ(row.counter, 3u);
    // Slot 2 held version 3 until now. It is replaced although version 3 was the last one found,
    // because the turn goes by slot and not by recent use.
    EXPECT_EQ(row.candidates[2].key, rows[0].key);
}

TEST(VuRegistry, AProgramWithoutAFunctionIsReportedRecordedOnceAndInstalledLive) {
    doubles::g_live_active = true;
    std::vector<std::string> names;
    g_options.vu_program_sink = [&names](const std::string &name, const u8 *data, u64 size) {
        // The sink gets the micro memory itself and not a copy, and always the full 16 KiB, so a
        // receiver that keeps the image has to copy it.
        EXPECT_EQ(data, g_vu1_code);
        EXPECT_EQ(size, 16384u);
        names.push_back(name);
    };
    upload(0x1F8, 7);
    const u64 key = key_at(g_vu1_code, 0x3FFF, 0x1F8);
    char name[40];
    std::snprintf(name, sizeof name, "%016llX_01F8.bin", static_cast<unsigned long long>(key));

    EXPECT_EQ(vu::lookup(0x1F8), nullptr);
    // The lookup that finds no function does both things at once: it reports the key to the live
    // build and hands the image to the sink.
    EXPECT_EQ(doubles::live_unknown(), std::vector<u64>{key});
    EXPECT_EQ(names, std::vector<std::string>{name});
    vu::code_changed(1);
    EXPECT_EQ(vu::lookup(0x1F8), nullptr) << "found among the row's versions: not reported again";
    EXPECT_EQ(doubles::live_unknown().size(), 1u);

    // The live build delivers it; until it is installed the rows stay as they are.
    doubles::g_live_loaded = {{key, first}};
    // The flag stands for a finished build. install_live takes the loaded rows and clears it, as
    // the next expectation requires.
    vu::live::g_ready.store(true);
    vu::install_live();
    EXPECT_FALSE(vu::live::g_ready.load());
    EXPECT_EQ(vu::lookup(0x1F8), &first);

    // Recorded once per name: the same program walked again after the rows were dropped.
    upload(0x1F8, 8);
    EXPECT_EQ(vu::lookup(0x1F8), nullptr);
    upload(0x1F8, 7);
    // Drops the versions the row remembers, so version 8 is walked a second time below. The rows
    // installed earlier stay registered, since version 7 is still found.
    vu::install_live();
    EXPECT_EQ(vu::lookup(0x1F8), &first);
    upload(0x1F8, 8);
    EXPECT_EQ(vu::lookup(0x1F8), nullptr);
    EXPECT_EQ(names.size(), 2u) << "version 8 once, though it was walked twice";
    // The three reports are version 7 once and version 8 twice; unlike the recording, the report
    // is not filtered by name.
    EXPECT_EQ(doubles::live_unknown().size(), 3u) << "the live build ignores keys it has seen itself";
}

// Reads raw bytes, whitespace included. A file that cannot be opened gives an empty vector, so a
// missing recording fails the comparison and does not throw.
std::vector<u8> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

TEST(VuRegistry, RecordFoldersGetEachImageOnceAndKeepExistingFiles) {
    // The process id keeps test processes running at the same time out of each other's folder;
    // leftovers under the same id are removed next.
    const fs::path folder = fs::temp_directory_path() / ("kestrel-vu-record-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    ::setenv("PS2_VU_RECORD", (folder / "vu1" / "deep").c_str(), 1);
    ::setenv("PS2_VU0_RECORD", (folder / "vu0").c_str(), 1);
    const auto name = [](u64 key, u32 entry) {
        char text[40];
        std::snprintf(text, sizeof text, "%016llX_%04X.bin", static_cast<unsigned long long>(key), entry);
        return std::string(text);
    };

    upload(0x10, 1);
    // Nothing here creates the nested folders, so the recorder must make both levels itself. The
    // key is computed from the memory before the lookup, and the lookup is what writes the file.
    const fs::path vu1_file = folder / "vu1" / "deep" / name(key_at(g_vu1_code, 0x3FFF, 0x10), 0x10);
    EXPECT_EQ(vu::lookup(0x10), nullptr);
    EXPECT_EQ(read_file(vu1_file), std::vector<u8>(g_vu1_code, g_vu1_code + 16384));

    // An existing file is never rewritten.
    upload(0x20, 2);
    const fs::path other = folder / "vu1" / "deep" / name(key_at(g_vu1_code, 0x3FFF, 0x20), 0x20);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the lookup. The folder already exists from the first recording.
    std::ofstream(other) << "kept";
    EXPECT_EQ(vu::lookup(0x20), nullptr);
    EXPECT_EQ(read_file(other), std::vector<u8>({'k', 'e', 'p', 't'}));

    enc::put(g_vu0_code, 0x30, enc::kLowerNop, enc::end(enc::kUpperNop));
    // VU0 has its own environment variable, its own folder and a 4 KiB image, and its rows must be
    // told of the direct write just as those of VU1.
    vu::code_changed(0);
    EXPECT_EQ(vu::lookup_vu0(0x30), nullptr);
    EXPECT_EQ(read_file(folder / "vu0" / name(key_at(g_vu0_code, 0xFFF, 0x30), 0x30)),
              std::vector<u8>(g_vu0_code, g_vu0_code + 4096));
    fs::remove_all(folder);
}

// The saved and the loaded memory are the same bytes, so a check that only compared contents would
// keep the cached rows. The test demands that loading drops them anyway and that a new lookup then
// finds the same functions again.
TEST(VuState, LoadingAnIdenticalStateStillInvalidatesEveryLookup) {
    upload(0x40, 1);
    enc::put(g_vu0_code, 0x40, enc::kLowerNop, enc::end(enc::kUpperNop));
    const vu::Program table[] = {{key_at(g_vu1_code, 0x3FFF, 0x40), first},
                                 {key_at(g_vu0_code, 0xFFF, 0x40), vu0_program, 0}};
    vu::register_programs(table, 2);
    EXPECT_EQ(vu::lookup(0x40), &first);
    EXPECT_EQ(vu::lookup_vu0(0x40), &vu0_program);
    // cached answers from the row without looking the program up, so it gives the function here
    // only because lookup filled the row just before.
    EXPECT_EQ(vu::cached(0x40), &first);

    const u32 vu0_generation = vu::generation(0);
    state::Writer w;
    vu::state(w);
    // The reader works on the writer's buffer, so the writer has to outlive it.
    state::Reader r(w.buffer().data(), w.buffer().size());
    vu::state(r);
    EXPECT_EQ(vu::cached(0x40), nullptr) << "the row must be checked against the loaded memory";
    EXPECT_EQ(vu::generation(0), vu0_generation + 1) << "VU0 rows are checked again too";
    EXPECT_EQ(vu::lookup(0x40), &first);
    EXPECT_EQ(vu::lookup_vu0(0x40), &vu0_program);
}

}  // namespace
