// Running microprograms with fake compiled programs and recording fake interpreters: the VU1
// trampoline, the switches that keep compiled code or the live build out, the VU0 verification,
// the VU1 check, the timing report, and starts through VIF1 on the vector-unit thread and through
// CMSAR1 without it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cop_control.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "ps2/vu_trace.hpp"
#include "queue.hpp"
#include "vif.hpp"
#include "vu_doubles.hpp"
#include "vu_encode.hpp"
#include "vu_micro.hpp"
#include "vu_thread.hpp"

namespace {

using namespace ps2;
namespace enc = vu_encode;
using doubles::Interpreted;

// A program at pc of a unit's micro memory: one pair with the E bit and its delay slot, varied by
// `version`; returns its key.
u64 upload(int unit, u32 pc, u32 version = 1) {
    u8 *code = unit == 0 ? g_vu0_code : g_vu1_code;
    // The walk wraps with the mask of the unit: 4 KiB for VU0, 16 KiB for VU1. With the wrong one
    // the key would not match what the lookup computes.
    const u32 mask = unit == 0 ? 0xFFF : 0x3FFF;
    enc::put(code, pc, enc::iaddiu(1, 0, version), enc::end(enc::kUpperNop));
    enc::put(code, pc + 8, enc::kLowerNop, enc::kUpperNop);
    vu::code_changed(unit);
    return vu::program_key(code, vu::reachable(code, mask, pc), pc);
}

// Registers a single row and swallows the line it prints. GoogleTest permits one stderr capture at
// a time, so call this before a test starts its own capture.
void register_one(u64 key, vu::ProgramFn fn, int unit = 1) {
    const vu::Program row{key, fn, unit};
    ::testing::internal::CaptureStderr();  // the registration line
    vu::register_programs(&row, 1);
    ::testing::internal::GetCapturedStderr();
}

int lines_starting(const std::string &text, const std::string &start) {
    std::istringstream in(text);
    int n = 0;
    // With start position 0, rfind can match at the beginning of the line only, so this is a
    // prefix test that does not search the rest of the line.
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

// The report's program lines: "[vu-time] <key> calls ...".
int program_lines(const std::string &text) {
    // A match takes the newline before its line but ends at "calls ", ahead of the next newline,
    // so neighbouring lines are both counted. The summary line does not match, since it has no
    // 16-digit key.
    const std::regex line(R"((^|\n)\[vu-time\] [0-9A-F]{16} calls )");
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

// ---- the trampoline -------------------------------------------------------------------------

constexpr u32 kEntry = 0x40;
constexpr u32 kRest = 0x100;
// Large enough to expose nesting: 100000 round trips on a 256 KiB stack leave less than 3 bytes
// for each, so the hand-overs cannot be nested calls.
constexpr int kHandOffs = 100000;
int g_compiled_runs = 0;

// Ends by asking for the rest to be interpreted. Within a run that request has to be carried out
// after this function has returned, or the stack would grow with each round.
void hand_over_to_the_interpreter(Vu0Regs &, u8 *) {
    ++g_compiled_runs;
    vu::interpret(1, kRest);
}

void run_vu1_program(void *) { vu::run(1, kEntry); }

// Compiled code at kEntry and the interpreter at kRest pass control back and forth. The last
// interpreter run does not hand back, which ends the chain with both sides at exactly kHandOffs
// runs.
TEST(VuRun, CompiledCodeAndTheInterpreterHandOverWithinOneRunOnASmallStack) {
    register_one(upload(1, kEntry), hand_over_to_the_interpreter);
    int interpreter_runs = 0;
    doubles::g_interpreter_script = [&interpreter_runs](const Interpreted &run) {
        // The interpreter reaches a jump target that has compiled code and hands it back.
        if (run.which == "fast" && run.pc == kRest && ++interpreter_runs < kHandOffs) vu::interpret(1, kEntry);
    };
    os::ThreadHandle thread;
    int error = 0;
    ASSERT_TRUE(os::start_thread(run_vu1_program, nullptr, 256 * 1024, thread, error)) << error;
    // The counters are plain integers written on the other thread, so they may be read only after
    // the join.
    os::join_thread(thread);
    EXPECT_EQ(g_compiled_runs, kHandOffs);
    EXPECT_EQ(interpreter_runs, kHandOffs);
    EXPECT_EQ(vu::interpreted_calls(), static_cast<u64>(kHandOffs));
    const std::vector<Interpreted> runs = doubles::interpreted();
    ASSERT_EQ(runs.size(), static_cast<size_t>(kHandOffs));
    EXPECT_EQ(runs.front(), (Interpreted{"fast", 1, kRest, false}));
    // The trace address follows the hand-overs: it holds the place where the last interpreted part
    // began, not the entry of the run.
    EXPECT_EQ(vu::g_trace_vu1_pc.load(), kRest);
}

int g_calls = 0;
// Leaves 1.0 in VF2.x, a mark that the check test compares with the 2.0 written by its fake
// reference.
void counted(Vu0Regs &r, u8 *) {
    ++g_calls;
    r.vf[2].w[0] = 0x3F800000;
}

// Separates two reports to the live build: an unknown key is sent when the lookup first misses,
// while a note is sent at each start, so that frequent programs can be told from rare ones.
TEST(VuRun, AProgramWithoutCompiledCodeIsInterpretedAndCountedForTheLiveBuild) {
    doubles::g_live_active = true;
    const u64 key = upload(1, 0x200);
    vu::run(1, 0x200);
    vu::run(1, 0x200);
    EXPECT_EQ(doubles::interpreted(), (std::vector<Interpreted>(2, {"fast", 1, 0x200, false})));
    EXPECT_EQ(doubles::live_unknown(), std::vector<u64>{key}) << "reported once, when it was first looked up";
    EXPECT_EQ(doubles::live_noted(), (std::vector<u64>{key, key})) << "each start counts";
    EXPECT_EQ(vu::interpreted_calls(), 2u);
    EXPECT_EQ(vu::g_trace_vu1_pc.load(), 0x200u);
}

TEST(VuRun, WithExactVu1NeverCallsCompiledCode) {
    ::setenv("PS2_VU_EXACT", "", 1);
    // A matching compiled function is registered so that the switch has something to keep out;
    // without it the program would be interpreted anyway.
    register_one(upload(1, kEntry), counted);
    vu::run(1, kEntry);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(doubles::interpreted(), (std::vector<Interpreted>{{"reference", 1, kEntry, false}}));
}

TEST(VuRun, WithInterpretVu1ProgramsAreNeverLookedUpOrReported) {
    ::setenv("PS2_VU_INTERPRET", "1", 1);
    doubles::g_live_active = true;
    register_one(upload(1, kEntry), counted);
    // This one has no compiled function. It would normally be reported as unknown, so the empty
    // lists below show that the lookup itself was skipped.
    upload(1, 0x300);
    vu::run(1, kEntry);
    vu::run(1, 0x300);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(doubles::interpreted(),
              (std::vector<Interpreted>{{"fast", 1, kEntry, false}, {"fast", 1, 0x300, false}}));
    EXPECT_TRUE(doubles::live_unknown().empty());
    EXPECT_TRUE(doubles::live_noted().empty());
    EXPECT_EQ(vu::interpreted_calls(), 2u);
}

// ---- VU0 --------------------------------------------------------------------------------------

int g_vu0_calls = 0;
// Disagrees with the reference below: VF1.x 1.0 and a byte of data memory.
void wrong_vu0(Vu0Regs &r, u8 *mem) {
    // The count matters in the verification test, where a program that failed once must not be
    // called again.
    ++g_vu0_calls;
    r.vf[1].w[0] = 0x3F800000;
    mem[5] = 9;
}

TEST(VuRun, Vu0StartsRunCompiledCodeOrTheReferenceInterpreter) {
    // One program has a compiled function and the one at 0x80 has none, so the two starts take the
    // two different paths.
    register_one(upload(0, 0x20), wrong_vu0, 0);
    upload(0, 0x80);
    vcallms(g_cpu, 0x20);
    vcallms(g_cpu, 0x80);
    vu::interpret(0, 0x90);  // another unit's hand-over is interpreted exactly at once
    EXPECT_EQ(g_vu0_calls, 1);
    EXPECT_EQ(doubles::interpreted(),
              (std::vector<Interpreted>{{"reference", 0, 0x80, false}, {"reference", 0, 0x90, false}}));
    EXPECT_EQ(vu::interpreted_calls(), 0u) << "counts VU1 only";
}

TEST(VuRun, Vu0VerifyRejectsAMismatchingProgramAndKeepsTheReferenceResult) {
    ::setenv("PS2_VU0_VERIFY", "", 1);
    const u64 key = upload(0, 0x20);
    register_one(key, wrong_vu0, 0);
    // The reference writes 2.0 where the compiled function writes 1.0, and it leaves data memory
    // alone, so one register and one part of memory differ.
    doubles::g_interpreter_script = [](const Interpreted &run) {
        if (run.which == "reference") vu::regs(0)->vf[1].w[0] = 0x40000000;
    };
    ::testing::internal::CaptureStderr();
    vcallms(g_cpu, 0x20);
    // The key was rejected by the first start. The two further ones go straight to the reference,
    // print nothing more and leave the compiled count at 1.
    vcallms(g_cpu, 0x20);
    vcallms(g_cpu, 0x20);
    char mismatch[160];
    std::snprintf(mismatch, sizeof mismatch,
                  "[vu0-check] key %016llX entry 0020 mismatch: regs 1 mem 1; using reference\n"
                  "[vu0-check-summary] 1 calls, 1 mismatches\n",
                  static_cast<unsigned long long>(key));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), mismatch);
    EXPECT_EQ(g_vu0_calls, 1) << "interpreted from then on";
    EXPECT_EQ(doubles::interpreted(), (std::vector<Interpreted>(3, {"reference", 0, 0x20, false})));
    EXPECT_EQ(g_cpu.vu0.vf[1].w[0], 0x40000000u);
    EXPECT_EQ(g_vu0_mem[5], 0) << "the compiled function's store was undone";
    // The exit runs in a child process that inherits the counters: one compiled call, which was
    // also the one checked, and two interpreted starts after the rejection.
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0),
                "\\[vu0\\] compiled 1 interpreted 2 checked 1 mismatches 1\n");
}

// ---- the VU1 check ----------------------------------------------------------------------------

void hand_over_at_0x100(Vu0Regs &, u8 *) {
    ++g_calls;
    vu::interpret(1, 0x100);
}

TEST(VuRun, CheckSamplesEvery64thCompiledCallAndKeepsTheCompiledResult) {
    ::setenv("PS2_VU_CHECK", "1", 1);
    const u64 key = upload(1, kEntry);
    register_one(key, counted);
    doubles::g_interpreter_script = [](const Interpreted &run) {
        // Only the reference run of a check is marked dry. Other interpreter runs pass through
        // this script without any effect.
        if (run.dry) {
            vu::regs(1)->vf[2].w[0] = 0x40000000;
            vu::kick(1, 0);  // dropped: a check reference sends nothing
        }
    };
    for (int i = 0; i < 63; ++i) vu::run(1, kEntry);
    EXPECT_TRUE(doubles::interpreted().empty()) << "no check before the 64th call";
    ::testing::internal::CaptureStderr();
    vu::run(1, kEntry);
    char report[200];
    // The report names the first VF register that differs, and -1 stands for no difference in VI
    // or memory.
    std::snprintf(report, sizeof report,
                  "[vu-check] key %016llX entry 0040 call 0: vf2 vi-1 q/p/i/r 0 flags 0 mem -1\n"
                  "[vu-check-summary] sampled 1 calls, 1 mismatches\n",
                  static_cast<unsigned long long>(key));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), report);
    EXPECT_EQ(g_calls, 64);
    EXPECT_EQ(doubles::interpreted(), (std::vector<Interpreted>{{"fast", 1, kEntry, true}}));
    EXPECT_EQ(vu::regs(1)->vf[2].w[0], 0x3F800000u) << "the compiled result stays";
    EXPECT_TRUE(doubles::packets().empty());

    // A compiled program that hands over: its check compares nothing and the rest still runs.
    register_one(upload(1, 0x80), hand_over_at_0x100);
    doubles::clear_interpreted();
    // Another 64 calls, so the last one is sampled again. Each call interprets the rest at 0x100;
    // the sampled one adds a dry run from the entry in front of it.
    for (int i = 0; i < 64; ++i) vu::run(1, 0x80);
    std::vector<Interpreted> want(63, {"fast", 1, 0x100, false});
    want.push_back({"fast", 1, 0x80, true});
    want.push_back({"fast", 1, 0x100, false});
    EXPECT_EQ(doubles::interpreted(), want);
}

// ---- timing -----------------------------------------------------------------------------------

// Times `count` compiled programs (the same code at `count` entries, so `count` keys), one call each.
std::string time_programs(u32 count) {
    // A program takes two pairs, 16 bytes, so the entries follow each other without overlap. The
    // code is the same, but the entry is part of the key, so each one counts as its own program.
    for (u32 k = 0; k < count; ++k) register_one(upload(1, 0x400 + 16 * k), counted);
    for (u32 k = 0; k < count; ++k) vu::run(1, 0x400 + 16 * k);
    ::testing::internal::CaptureStderr();
    vu::time_report();
    return ::testing::internal::GetCapturedStderr();
}

TEST(VuRun, TimeReportOfFiveShowsTwelveProgramsLargestFirst) {
    ::setenv("PS2_VU_TIME", "5", 1);
    // Tick counts far above anything a real call takes, so these two keys head the list whatever
    // the twenty measured programs cost.
    vu::time_note(0xAAA, 1ull << 60);
    vu::time_note(0xBBB, 1ull << 61);
    const std::string text = time_programs(20);
    EXPECT_EQ(g_calls, 20);
    EXPECT_EQ(text.rfind("[vu-time] 22 programs, 22 calls, ", 0), 0u) << text;
    EXPECT_EQ(program_lines(text), 12) << text;
    // 2305843009213693952 is 1 << 61. Requiring the two lines to be adjacent checks the order by
    // ticks, as 0xBBB was noted second.
    EXPECT_NE(text.find("\n[vu-time] 0000000000000BBB calls 1 ticks 2305843009213693952 (2305843009213693952 per call)\n"
                        "[vu-time] 0000000000000AAA calls 1 "),
              std::string::npos)
        << text;
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "\\[vu-time\\] 22 programs, 22 calls");
}

TEST(VuRun, TimeReportOfFortyShowsForty) {
    ::setenv("PS2_VU_TIME", "40", 1);
    const std::string text = time_programs(41);
    // One program more than the limit was timed, so the count shows that the list is cut at 40
    // while the summary line still covers 41.
    EXPECT_EQ(program_lines(text), 40) << text;
    EXPECT_EQ(lines_starting(text, "[vu-time] 41 programs, 41 calls"), 1) << text;
}

// ---- starts from VIF1 and CMSAR1 --------------------------------------------------------------

void kick_at_zero(Vu0Regs &r, u8 *) {
    r.vf[9].w[1] = 5;
    vu::kick(1, 0);
}

TEST(VuRun, AVif1StartOnTheVectorUnitThreadKicksInOrderWithTheWorkAroundIt) {
    gs::queue::render().start(gs::queue::kRingBytes);
    start_vu_thread();
    // The program as VIF1's MPG will put it at 0x40, and its packet at quadword 0 (an IMAGE tag
    // of two quadwords with EOP).
    const u32 words[] = {0, 0x4A020008, enc::kLowerNop, enc::end(enc::kUpperNop), enc::kLowerNop, enc::kUpperNop,
                         0x14000008};
    // The key is needed before the upload takes place, so the program is laid out in a separate
    // image first. The rest of the image may stay zero, because the walk ends at the delay slot.
    u8 image[16384] = {};
    std::memcpy(image + 0x40, words + 2, 16);
    register_one(vu::program_key(image, vu::reachable(image, 0x3FFF, 0x40), 0x40), kick_at_zero);
    // Two quadwords of data, the EOP bit and the IMAGE format in bits 58 and 59. Together with the
    // tag itself the packet is three quadwords long, as checked below.
    const u64 packet_tag = 2 | 0x8000 | 2ull << 58;
    std::memcpy(g_vu1_mem, &packet_tag, 8);

    alignas(16) const u8 before[16] = {1};
    alignas(16) const u8 after[16] = {2};
    gs::queue::post(gs::queue::Type::Gif, 2, 1, before, 16);
    // Seven words: a NOP that puts the program on an 8-byte boundary, the upload command, two
    // pairs of code and the start at 8 * 8 = 0x40.
    vif::transfer_words(1, words, 7);
    gs::queue::post(gs::queue::Type::Gif, 3, 1, after, 16);
    // The thread starts only after all the work has been posted, so the order of the packets
    // cannot depend on timing. It is detached, and the drain below is what the test waits for.
    std::thread(run_vu_thread).detach();
    drain_vu_thread();

    const std::vector<doubles::Packet> sent = doubles::packets();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, 2);
    EXPECT_EQ(sent[1].path, 1);
    EXPECT_EQ(sent[1].quadwords, 3u);
    EXPECT_EQ(std::memcmp(sent[1].bytes.data(), &packet_tag, 8), 0);
    EXPECT_EQ(sent[2].path, 3);
    // The packets from the other two paths must be sent by the same thread role as the kick,
    // otherwise their order around it would not be guaranteed.
    for (const doubles::Packet &p : sent) EXPECT_EQ(p.role, 1);
    EXPECT_EQ(vu::regs(1)->vf[9].w[1], 5u);
    EXPECT_EQ(vu::g_trace_vu1_pc.load(), 0x40u);
}

TEST(VuRun, Cmsar1WithoutTheThreadRunsAProgramThatEnds) {
    register_one(upload(1, kEntry), counted);
    // At 0x100 a loop without an end: B to itself.
    enc::put(g_vu1_code, 0x100, enc::b(-1), enc::kUpperNop);
    Cpu c{};
    ::testing::internal::CaptureStderr();
    // The register takes the start address in pairs, so 0x40 is written as 8. The program there
    // ends, and it runs to completion within this call.
    ctc2(c, 31, kEntry / 8);
    ctc2(c, 31, 0x100 / 8);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vu1] program at 0x0100 never ends, not started\n");
    EXPECT_EQ(g_calls, 1);
    // The endless loop was refused before any interpreter was entered; had it been started, this
    // test would not return.
    EXPECT_TRUE(doubles::interpreted().empty());
    // The register keeps the last value written, 0x20, even though the program at that address was
    // not started.
    EXPECT_EQ(vu::regs(1)->cmsar0, 0x100u / 8);
}

}  // namespace
