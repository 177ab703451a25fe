// The live build of vector-unit programs: its settings and stamp, the start-up sweep that the
// folder's manifest decides, batches built by clang++ at -O1 whose programs agree with the fast
// interpreter and load again in a fresh process, the failures that leave the service inactive,
// and the vector units' calls while the worker builds (also in the ThreadSanitizer pass).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/live_fixture.hpp"
#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"
#include "runtime/vu_interp_fixture.hpp"
#include "runtime/vu_transform_loop.hpp"
#include "ee_live/live_headers.hpp"
#include "vu_live/vu_live.hpp"
#include "vu_micro.hpp"

namespace {

using namespace live_test;
using namespace vu_encode;
namespace vl = ps2::vu::live;
using ps2::u32;
using ps2::u64;
using ps2::u8;

// The final 1 makes setenv replace an existing value. Nothing puts the old value back, so a
// setting lasts for the rest of the process and reaches the programs it starts.
void set(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 1); }

// Standard error into a file while the object lives, readable at any time.
struct StderrFile {
    fs::path file;
    int saved = -1;
    // Text already buffered is flushed to the old standard error first, which keeps it out of the
    // file. The file then takes over descriptor 2 itself, so output from other threads and from
    // child processes that inherit it is caught too.
    explicit StderrFile(const fs::path &f) : file(f) {
        std::fflush(stderr);
        saved = ::dup(2);
        // O_APPEND puts each write at the file's current end, so several writers do not overwrite
        // one another.
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // The flush has to come before descriptor 2 is given back, or the last buffered text would
    // miss the file. The tests declare this object after their TempDir, so it is destroyed first,
    // while the folder's object still exists.
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
    // Reading goes through the path and not through a shared file position, so each call returns
    // everything written since construction and a test can poll it repeatedly.
    std::string text() const {
        std::fflush(stderr);
        return read(file);
    }
    bool has(const std::string &part) const { return text().find(part) != std::string::npos; }
};

// Three VU1 programs in one micro memory: the transform loop at 0x0000, straight arithmetic with
// an integer store at 0x0400, a counting loop through MFIR and ITOF at 0x0800.
struct Program {
    // The byte address at which the program starts in micro memory. The key is computed from the
    // code reachable from there together with the entry itself.
    u32 entry;
    u64 key;
};
// `code` must have room for 16384 bytes, and all of them are overwritten. The programs are fixed,
// so each call gives the same keys; that lets a second process, or a private buffer, name the same
// programs.
std::vector<Program> three_programs(u8 *code) {
    std::memset(code, 0, 16384);
    auto place = [&](u32 pc, const std::vector<std::pair<u32, u32>> &pairs) {
        for (const auto &[lo, hi] : pairs) {
            put(code, pc, lo, hi);
            pc += 8;
        }
    };
    place(0x0000, transform_loop(0x100));
    // The end bit sits on the next-to-last pair because the unit still executes the pair after it.
    // The closing pair of no-ops fills that slot.
    place(0x0400, {{lq(kXyzw, 1, 0, 0x10), kUpperNop},
                   {kLowerNop, add(kXyzw, 2, 1, 1)},
                   {kLowerNop, mul(kXyzw, 3, 2, 1)},
                   {sq(kXyzw, 3, 0, 0x11), kUpperNop},
                   {iaddi(4, 0, 5), kUpperNop},
                   {isw(kX, 4, 0, 0x12), kUpperNop},
                   {kLowerNop, end(kUpperNop)},
                   {kLowerNop, kUpperNop}});
    // The five-bit immediate 0x1F is -1, so vi1 runs 4, 3, 2, 1 and the loop is executed four
    // times. The branch is pair 7 and counts from the pair after it: 8 - 6 = 2, the MFIR. With vf6
    // seeded to 3 in its first lane, the sums stored from quadword 0x40 on are 7, 10, 12 and 13.
    place(0x0800, {{iaddiu(1, 0, 4), kUpperNop},
                   {iaddiu(2, 0, 0x40), kUpperNop},
                   {mfir(kXyzw, 5, 1), kUpperNop},  // loop:
                   {kLowerNop, itof(0, kXyzw, 5, 5)},
                   {iaddi(1, 1, 0x1F), kUpperNop},
                   {kLowerNop, add(kXyzw, 6, 6, 5)},
                   {sqi(kXyzw, 6, 2), kUpperNop},
                   {ibne(1, 0, -6), kUpperNop},
                   {kLowerNop, kUpperNop},
                   {kLowerNop, end(kUpperNop)},
                   {kLowerNop, kUpperNop}});
    std::vector<Program> programs;
    // The key is taken after all three programs are in place, and 0x3FFF keeps addresses within
    // the 16 KiB of VU1 micro memory.
    for (const u32 entry : {0x0000u, 0x0400u, 0x0800u})
        programs.push_back({entry, ps2::vu::program_key(code, ps2::vu::reachable(code, 0x3FFF, entry), entry)});
    return programs;
}

// The start of every run: seeded registers and data, the transform loop's rows and counts.
void seed() {
    ps2::Vu0Regs &r = *ps2::vu::regs(1);
    // Register 0 is constant on the vector units, so seeding starts at 1. The factors are
    // multiples of a quarter, which floats hold exactly.
    for (int n = 1; n < 32; ++n) r.vf[n] = vutest::quadf(0.5f * n, -1.25f * n, 3.0f + n, 1.0f + 0.25f * n);
    r.vi[1] = 0x20;
    r.vi[2] = 0x60;
    r.vi[3] = 4;
    // The lanes repeat every 17, 5, 3 and 7 quadwords. These periods share no factor, so a whole
    // row recurs only after 1785 quadwords, and all 1024 rows differ: a load from a wrong address
    // shows in the result.
    for (u32 q = 0; q < 1024; ++q)
        vutest::mem(1, q) = vutest::quadf(0.125f * (q % 17) + 1, -0.5f * (q % 5), 2.0f + (q % 3), 1.0f + (q % 7));
}

struct Outcome {
    ps2::Vu0Regs r;
    std::vector<u8> mem;
};
// Both the registers and the 16 KiB of data memory are copied, so one run's result outlives the
// seeding and execution of the next.
Outcome outcome() { return {*ps2::vu::regs(1), std::vector<u8>(ps2::g_vu1_mem, ps2::g_vu1_mem + 16384)}; }

// Returns the names of the parts that differ, and an empty string when the outcomes agree. Vector
// registers are compared as bytes, so 0 and -0 count as different and equal NaN patterns count as
// the same, which a float comparison would get the other way round.
std::string differences(const Outcome &a, const Outcome &b) {
    std::string d;
    for (int n = 0; n < 32; ++n)
        if (std::memcmp(&a.r.vf[n], &b.r.vf[n], 16) != 0) d += "vf" + std::to_string(n) + " ";
    if (std::memcmp(&a.r.acc, &b.r.acc, 16) != 0) d += "acc ";
    if (std::memcmp(a.r.vi, b.r.vi, sizeof a.r.vi) != 0) d += "vi ";
    const std::pair<const char *, bool> words[] = {{"q", a.r.q != b.r.q},         {"p", a.r.p != b.r.p},
                                                   {"i", a.r.i != b.r.i},         {"r", a.r.r != b.r.r},
                                                   {"mac", a.r.mac != b.r.mac},   {"status", a.r.status != b.r.status},
                                                   {"clip", a.r.clip != b.r.clip}, {"tpc", a.r.tpc != b.r.tpc}};
    for (const auto &[name, differs] : words)
        if (differs) d += std::string(name) + " ";
    if (a.mem != b.mem) d += "data memory";
    return d;
}

// Call this before a test's own settings, because it overwrites the delay and removes any compiler
// choice. With PS2_VU_CXX unset, the service looks for a compiler itself.
void quick_build_settings() {
    set("PS2_VU_LIVE_OPT", "-O1");
    set("PS2_VU_LIVE_DELAY_MS", "0");
    ::unsetenv("PS2_VU_CXX");
}

// No compiler anywhere: PS2_VU_CXX names a missing file, no CXX, an empty search path.
void no_compiler(const TempDir &t) {
    set("PS2_VU_CXX", (t / "missing-cxx").string());
    ::unsetenv("CXX");
    set("PATH", "/nonexistent");
}

// Directory order is unspecified, so the names are sorted to make them comparable with a fixed
// list. Subfolders appear by name, but their contents do not.
std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VuLive, SettingsAndBatchSizes) {
    struct Row {
        const char *variable;
        const char *value;  // null: unset
        unsigned hardware;
        vl::Settings expected;
    };
    // Expected values start from the struct's own defaults plus the two that are spelled out here.
    // One job is right for the rows about other variables because they all use 4 hardware threads
    // with PS2_VU_LIVE_JOBS unset.
    const auto with = [](auto change) {
        vl::Settings s;
        s.optimisation = "-O3";
        s.jobs = 1;
        change(s);
        return s;
    };
    // The rows pin the limits: jobs stay within 1 and 16, and chunk within 1 and 4096. A word
    // where a number belongs reads as 0, so "five" jobs is raised to 1 while a delay of "soon"
    // stays 0. A negative delay is kept, and targets are switched on by exactly "1".
    const std::vector<Row> rows = {
        {"PS2_VU_LIVE_JOBS", nullptr, 2, with([](auto &s) { s.jobs = 1; })},
        {"PS2_VU_LIVE_JOBS", nullptr, 8, with([](auto &s) { s.jobs = 2; })},
        {"PS2_VU_LIVE_JOBS", nullptr, 32, with([](auto &s) { s.jobs = 3; })},
        {"PS2_VU_LIVE_JOBS", "0", 8, with([](auto &s) { s.jobs = 1; })},
        {"PS2_VU_LIVE_JOBS", "40", 8, with([](auto &s) { s.jobs = 16; })},
        {"PS2_VU_LIVE_JOBS", "five", 8, with([](auto &s) { s.jobs = 1; })},
        {"PS2_VU_LIVE_CHUNK", "0", 4, with([](auto &s) { s.chunk = 1; })},
        {"PS2_VU_LIVE_CHUNK", "100000", 4, with([](auto &s) { s.chunk = 4096; })},
        {"PS2_VU_LIVE_TARGETS", "1", 4, with([](auto &s) { s.targets = true; })},
        {"PS2_VU_LIVE_TARGETS", "yes", 4, with([](auto &) {})},
        {"PS2_VU_LIVE_TARGETS", "11", 4, with([](auto &) {})},
        {"PS2_VU_LIVE_DELAY_MS", "0", 4, with([](auto &s) { s.delay_ms = 0; })},
        {"PS2_VU_LIVE_DELAY_MS", "-5", 4, with([](auto &s) { s.delay_ms = -5; })},
        {"PS2_VU_LIVE_DELAY_MS", "soon", 4, with([](auto &s) { s.delay_ms = 0; })},
        {"PS2_VU_LIVE_OPT", "-O1", 4, with([](auto &s) { s.optimisation = "-O1"; })},
        {"PS2_VU_LIVE_KEEP", "yes", 4, with([](auto &s) { s.keep = true; })},
    };
    for (const Row &r : rows) {
        // Clearing all six variables keeps a row free of the previous row's value and of the
        // caller's environment.
        for (const char *v : {"PS2_VU_LIVE_JOBS", "PS2_VU_LIVE_CHUNK", "PS2_VU_LIVE_TARGETS", "PS2_VU_LIVE_DELAY_MS",
                              "PS2_VU_LIVE_OPT", "PS2_VU_LIVE_KEEP"})
            ::unsetenv(v);
        if (r.value != nullptr) set(r.variable, r.value);
        const vl::Settings s = vl::read_settings(r.hardware);
        SCOPED_TRACE(std::string(r.variable) + "=" + (r.value ? r.value : "(unset)") + " with " +
                     std::to_string(r.hardware) + " hardware threads");
        EXPECT_EQ(s.optimisation, r.expected.optimisation);
        EXPECT_EQ(s.keep, r.expected.keep);
        EXPECT_EQ(s.jobs, r.expected.jobs);
        EXPECT_EQ(s.delay_ms, r.expected.delay_ms);
        EXPECT_EQ(s.chunk, r.expected.chunk);
        EXPECT_EQ(s.targets, r.expected.targets);
    }
    const struct {
        // The last number is the expected count of programs in one source file. A hundred programs
        // for one job still give 8, while two programs for sixteen jobs give one each.
        u64 n, jobs, per_file;
    } sizes[] = {{24, 3, 8}, {1, 3, 1}, {3, 1, 4}, {10, 2, 8}, {10, 3, 5}, {100, 1, 8}, {2, 16, 1}};
    for (const auto &s : sizes) EXPECT_EQ(vl::per_file(s.n, s.jobs), s.per_file) << s.n << " programs, " << s.jobs << " jobs";
}

TEST(VuLive, TheStampChangesWithAFlagOrOneHeaderByte) {
    const std::vector<std::string> flags = ps2::live::compile_flags("-O3");
    const u64 base = vl::stamp_for(flags, vl::headers());
    EXPECT_EQ(vl::stamp_for(flags, vl::headers()), base);
    EXPECT_NE(vl::stamp_for(ps2::live::compile_flags("-O2"), vl::headers()), base);
    std::string changed = vl::headers()[3].text;
    // Flipping one bit keeps the text's length, so only a stamp that covers the content can notice
    // it.
    changed[changed.size() / 2] ^= 1;
    std::vector<ps2::live::HeaderFile> texts = vl::headers();
    texts[3].text = changed.c_str();
    EXPECT_NE(vl::stamp_for(flags, texts), base);
    // Flags are hashed with their ends: moving a character between two flags is another stamp.
    std::vector<std::string> moved = flags;
    // Run together, these two read "-mavx2-fPIC", exactly as "-mavx2" followed by "-fPIC" would.
    // The check has its point only while compile_flags keeps those two flags at places 5 and 6.
    moved[5] = "-mavx";
    moved[6] = "2-fPIC";
    EXPECT_NE(vl::stamp_for(moved, vl::headers()), base);
}

// Three programs met once each become one library; installed through the registry they leave
// the same registers and data as the fast interpreter. A fresh process loads the library again
// and builds nothing.
TEST(VuLive, BuildsThreeProgramsIntoOneLibraryThatAgreesWithTheInterpreterAndLoadsAgain) {
    TempDir t;
    const fs::path folder = t / "live";
    quick_build_settings();
    // The gathering delay puts the three programs met together into one batch.
    set("PS2_VU_LIVE_DELAY_MS", "500");
    // The fresh process is forked before anything starts, and waits for the build.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Forking this early gives the child a service that has never started, so whatever it later
    // knows about the programs must come from the folder. It also avoids forking a process that
    // already has a worker thread.
    const pid_t fresh = ::fork();
    ASSERT_GE(fresh, 0);
    if (fresh == 0) {
        ::close(go[1]);
        char byte = 0;
        // The child has closed its own write end, so if the parent ends without sending the byte,
        // read returns 0 and the child leaves with 10 instead of waiting forever.
        if (::read(go[0], &byte, 1) != 1) ::_exit(10);
        // A failed expectation in the child would not reach the parent's test result, so each
        // check sets a bit of the exit code: 3, for example, means both the log line and the
        // number of programs were wrong.
        int failed = 0;
        {
            // The inner block ends this object before _exit, which runs no destructors and flushes
            // no streams. The child's copy of the TempDir is skipped on purpose by the same call,
            // as the parent still uses the folder.
            StderrFile err(t / "fresh.txt");
            vutest::clear_units();
            const std::vector<Program> programs = three_programs(ps2::g_vu1_code);
            vl::start(folder.string());
            if (!err.has("] loaded 3 compiled vector programs from 1 files in " + folder.string() + "\n")) failed |= 1;
            if (vl::take().size() != 3) failed |= 2;
            // These keys came with the loaded library, so reporting them as unknown must leave the
            // queue empty.
            for (const Program &p : programs) vl::unknown(p.key, p.entry, ps2::g_vu1_code);
            if (vl::queued() != 0) failed |= 4;
        }
        ::_exit(failed);
    }
    ::close(go[0]);

    StderrFile err(t / "err.txt");
    vutest::clear_units();
    const std::vector<Program> programs = three_programs(ps2::g_vu1_code);
    // three_programs wrote into micro memory directly, so unit 1 has to be told that its code is
    // no longer what it was.
    ps2::vu::code_changed(1);
    vl::start(folder.string());
    ASSERT_TRUE(vl::active()) << err.text();
    for (const Program &p : programs) vl::unknown(p.key, p.entry, ps2::g_vu1_code);
    // The wait also ends when the service gives up, so a failed build is reported at once by the
    // next assertion instead of after the full time.
    ASSERT_TRUE(wait_until([] { return vl::g_ready.load(std::memory_order_acquire) || !vl::active(); }, 300))
        << err.text();
    ASSERT_TRUE(vl::g_ready.load()) << err.text();
    // The batch's line follows the library's load, which is what sets g_ready.
    EXPECT_TRUE(wait_until([&] { return err.has("new vector programs compiled in"); }, 60)) << err.text();
    EXPECT_TRUE(err.has("] 3 new vector programs compiled in ")) << err.text();
    EXPECT_TRUE(err.has(" (3 with jump targets; generate ")) << err.text();

    // Installing takes the finished programs over from the service, which is why g_ready is down
    // again afterwards.
    ps2::vu::install_live();
    EXPECT_FALSE(vl::g_ready.load());
    for (const Program &p : programs) {
        SCOPED_TRACE(p.entry);
        const ps2::vu::ProgramFn fn = ps2::vu::lookup(p.entry);
        ASSERT_NE(fn, nullptr);
        // The interpreter runs first and its outcome is copied. Seeding again then gives the
        // compiled function the same vector registers, loop counts and data memory; without it,
        // that run would start from the interpreter's results.
        seed();
        ps2::vu::run_fast(1, p.entry);
        const Outcome interpreted = outcome();
        seed();
        fn(*ps2::vu::regs(1), ps2::g_vu1_mem);
        EXPECT_EQ(differences(outcome(), interpreted), "");
    }
    // One library, listed with its digest; no work folder left.
    std::vector<std::string> libraries;
    for (const std::string &name : names_in(folder)) {
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_NE(name.rfind("work-", 0), 0u) << name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) libraries.push_back(name);
    }
    ASSERT_EQ(libraries.size(), 1u);
    const std::vector<ps2::live::ManifestLine> lines = ps2::live::read_manifest(folder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "library");
    EXPECT_EQ(lines[0].name, libraries[0]);
    // The digest is recomputed from the file on disk, so the manifest is checked against what the
    // next start will find there.
    EXPECT_EQ(lines[0].digest, ps2::live::file_digest(folder / libraries[0]));
    EXPECT_EQ(read(folder / "include/ps2/vu_ops.hpp"), ps2::live::kLiveHdrVuOps);

    // The byte is sent only after the folder has been checked, so the child cannot affect those
    // checks.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(fresh, &status, 0), fresh);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read(t / "fresh.txt");
    // Counting again after the child has ended shows that its start added nothing to the folder.
    EXPECT_EQ(names_in(folder).size(), 3u);  // the library, include, manifest.txt
}

// One start meets a folder holding each kind of entry. A file goes only when the manifest lists
// it, its name has the form the service gives, and it is stale; everything else stays, and what
// stays is not loaded unless its digest matches.
TEST(VuLive, StartRemovesOnlyWhatTheManifestLists) {
    TempDir t;
    const fs::path folder = t / "live";
    no_compiler(t);
    set("PS2_VU_LIVE_OPT", "-O2");
    // A library's name begins with the upper 32 bits of the stamp as eight hex digits. The flags
    // here must be those of the PS2_VU_LIVE_OPT set above, or the files meant as current would
    // count as old.
    const std::string prefix = ps2::live::hex(vl::stamp_for(ps2::live::compile_flags("-O2"), vl::headers()) >> 32, 8);
    std::string upper = prefix;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The stamp changes with the headers and flags; one without letters has no upper-case form, and
    // that one case is left out.
    const bool has_letters = upper != prefix;
    // The old library needs a prefix other than the current one, even if the stamp happens to
    // begin with 0badcafe.
    const std::string other = prefix == "0badcafe" ? "1badcafe" : "0badcafe";
    write(folder / (other + "-00000000001.so"), "old");
    if (has_letters) write(folder / (upper + "-00000000002.so"), "upper");
    write(folder / "work-00000000003/src/vu1_000.cpp", "cut short");
    write(folder / (prefix + "-00000000004.so"), "rewritten since");
    write(folder / "0123abcd-x.so", "not ours");
    write(folder / "notes.txt", "mine");
    write(folder / "work-mine/keep.txt", "mine");
    write(folder / "include/ps2/cpu.hpp", "// old\n");
    // The old and upper-case libraries carry their true digests and are removed, as is the listed
    // work folder. Number 4 has the current prefix but a digest that does not fit, so it is kept
    // and reported. Number 5 has no file, so only its line goes.
    ASSERT_TRUE(ps2::live::write_manifest(folder,
                                          {{"library", other + "-00000000001.so", ps2::live::file_digest(folder / (other + "-00000000001.so"))},
                                           {"library", upper + "-00000000002.so",
                                            has_letters ? ps2::live::file_digest(folder / (upper + "-00000000002.so")) : std::string(64, '0')},
                                           {"work", "work-00000000003", ""},
                                           {"library", prefix + "-00000000004.so", std::string(64, '0')},
                                           {"library", prefix + "-00000000005.so", std::string(64, '0')},
                                           // Edited lines naming the user's things: only the lines go.
                                           {"library", "notes.txt", ps2::live::file_digest(folder / "notes.txt")},
                                           {"work", "include", ""}},
                                          nullptr));
    StderrFile err(t / "err.txt");
    vl::start(folder.string());
    const std::string text = err.text();
    // The upper-case library is absent from this list: prefixes are compared as text, so the same
    // digits in capitals belong to another stamp.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0123abcd-x.so", prefix + "-00000000004.so", "include",
                                                          "manifest.txt", "notes.txt", "work-mine"}));
    EXPECT_TRUE(fs::exists(folder / "work-mine/keep.txt"));
    EXPECT_TRUE(fs::exists(folder / "include/ps2/cpu.hpp"));
    // Even the line for number 4 is dropped, so its file is an unlisted one from now on.
    EXPECT_TRUE(ps2::live::read_manifest(folder).empty());
    EXPECT_NE(text.find("] " + prefix + "-00000000004.so changed since it was built here: it is not loaded\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] 0123abcd-x.so is not listed in manifest.txt: it is not loaded\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("] loaded "), std::string::npos) << text;
    EXPECT_NE(text.find("] no C++ compiler found (PS2_VU_CXX names one, or put one in a compiler folder next to the "
                        "runner): vector programs the build does not know run in the interpreter\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(vl::active());
    EXPECT_TRUE(vl::take().empty());
}

// The folder already holds something named like a work folder. With no manifest to list it, the
// sweep must leave it alone.
TEST(VuLive, AFolderWithoutAManifestGetsOneAndKeepsItsFiles) {
    TempDir t;
    const fs::path folder = t / "live";
    no_compiler(t);
    write(folder / "work-1234/x", "");
    StderrFile err(t / "err.txt");
    vl::start("");
    vl::start(folder.string());
    vl::start((t / "second").string());  // a second start does nothing
    EXPECT_TRUE(fs::exists(folder / "work-1234/x"));
    // An empty result fits both an empty manifest and a missing one; the flag tells them apart.
    bool exists = false;
    EXPECT_TRUE(ps2::live::read_manifest(folder, &exists).empty());
    EXPECT_TRUE(exists);
    EXPECT_FALSE(fs::exists(t / "second"));
}

// A delay of 600000 ms is ten minutes, so no batch is taken from the queue while it is counted.
// Since a second start in one process does nothing, each test that starts the service needs a
// process of its own.
TEST(VuLive, AKeyIsQueuedOnce) {
    TempDir t;
    quick_build_settings();
    set("PS2_VU_LIVE_DELAY_MS", "600000");  // the worker gathers for the whole test
    StderrFile err(t / "err.txt");
    vl::start((t / "live").string());
    ASSERT_TRUE(vl::active()) << err.text();
    std::vector<u8> code(16384);
    const std::vector<Program> programs = three_programs(code.data());
    vl::unknown(programs[0].key, programs[0].entry, code.data());
    vl::unknown(programs[0].key, programs[0].entry, code.data());
    // Counting a call to a queued program must not add an entry.
    vl::note_call(programs[0].key);
    EXPECT_EQ(vl::queued(), 1u);
    vl::unknown(programs[1].key, programs[1].entry, code.data());
    EXPECT_EQ(vl::queued(), 2u);
}

TEST(VuLive, ABatchTheGeneratorRejectsWholeIsASuccessWithNothingWritten) {
    TempDir t;
    const fs::path folder = t / "live";
    quick_build_settings();
    StderrFile err(t / "err.txt");
    vl::start(folder.string());
    ASSERT_TRUE(vl::active()) << err.text();
    std::vector<u8> code(16384);
    const std::vector<Program> programs = three_programs(code.data());
    // Flipping the lowest bit gives a key that the generator cannot reproduce from this code, so
    // it skips the batch's only program before anything is compiled.
    vl::unknown(programs[0].key ^ 1, programs[0].entry, code.data());  // a key that does not match the code
    ASSERT_TRUE(wait_until([&] { return err.has("new vector programs compiled in"); }, 120)) << err.text();
    EXPECT_TRUE(err.has("] 0 new vector programs compiled in ")) << err.text();
    EXPECT_TRUE(err.has(" (0 with jump targets; generate ")) << err.text();
    EXPECT_TRUE(err.has("key mismatch, skipped")) << err.text();
    for (const std::string &name : names_in(folder)) EXPECT_NE(name.rfind("work-", 0), 0u) << name;
    EXPECT_TRUE(ps2::live::read_manifest(folder).empty());
    // Had the batch counted as a failure, it would be the first of the two that stop the service;
    // the 0 in the log line and the active service show it did not.
    EXPECT_TRUE(vl::active());
}

// A chunk of 1 makes each program a batch of its own, so three programs are enough for two
// failures. The second failure stops the service and drops the program still waiting, which is why
// the queue is empty at the end.
TEST(VuLive, TwoFailedBuildsStopTheService) {
    TempDir t;
    const fs::path folder = t / "live";
    quick_build_settings();
    set("PS2_VU_LIVE_CHUNK", "1");
    set("PS2_VU_CXX", script(t / "failing-cxx", "echo 'no good'\nexit 1\n").string());
    StderrFile err(t / "err.txt");
    vl::start(folder.string());
    ASSERT_TRUE(vl::active()) << err.text();
    EXPECT_TRUE(err.has("] compiling vector programs the build does not know with " + (t / "failing-cxx").string() +
                        ", into " + folder.string() + "\n"));
    std::vector<u8> code(16384);
    const std::vector<Program> programs = three_programs(code.data());
    for (const Program &p : programs) vl::unknown(p.key, p.entry, code.data());
    ASSERT_TRUE(wait_until([] { return !vl::active(); }, 120)) << err.text();
    const std::string text = err.text();
    EXPECT_NE(text.find("] the compiler stopped with code 1 on vu1_000.cpp:\n    no good\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] building failed twice: no more vector programs are built; the interpreter runs the rest "
                        "(a log is in " +
                        folder.string() + ")\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(vl::queued(), 0u);
    // The failed builds' work folders stay for a look, listed for the next start to clear.
    size_t work = 0;
    // A line counts only if its folder still exists, so the total covers both the listing and the
    // files.
    for (const ps2::live::ManifestLine &l : ps2::live::read_manifest(folder)) work += l.kind == "work" && fs::exists(folder / l.name);
    EXPECT_EQ(work, 2u);
    // A new key is used because a known one could be ignored merely for having been seen before.
    vl::unknown(programs[2].key ^ 7, 0, code.data());
    EXPECT_EQ(vl::queued(), 0u);
}

// Nothing is built that the manifest cannot list: here its temporary file cannot be made.
TEST(VuLive, AManifestThatCannotBeWrittenFailsTheBatch) {
    TempDir t;
    const fs::path folder = t / "live";
    quick_build_settings();
    set("PS2_VU_LIVE_CHUNK", "1");
    // A folder at the temporary file's name makes creating that file fail for every user, whereas
    // permission bits would not stop root. The compiler setting is left alone, so the manifest is
    // the only cause of failure.
    fs::create_directories(folder / "manifest.txt.tmp");
    StderrFile err(t / "err.txt");
    vl::start(folder.string());
    ASSERT_TRUE(vl::active()) << err.text();
    std::vector<u8> code(16384);
    const std::vector<Program> programs = three_programs(code.data());
    for (const Program &p : programs) vl::unknown(p.key, p.entry, code.data());
    ASSERT_TRUE(wait_until([] { return !vl::active(); }, 120)) << err.text();
    const std::string text = err.text();
    EXPECT_NE(text.find("] cannot create " + (folder / "manifest.txt.tmp").string() + ": nothing is built\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("building failed twice"), std::string::npos) << text;
    for (const std::string &name : names_in(folder)) EXPECT_NE(name.substr(name.size() - 3), ".so") << name;
}

TEST(VuLive, AWorkerThatCannotStartLeavesTheServiceInactive) {
    TempDir t;
    quick_build_settings();
    // This switch makes the thread's start fail on demand, which is hard to bring about otherwise.
    // It must be set before start.
    vl::g_fail_thread_start = true;
    StderrFile err(t / "err.txt");
    vl::start((t / "live").string());
    EXPECT_FALSE(vl::active());
    const std::string text = err.text();
    const size_t at = text.find("s] cannot start the build thread: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Searching back from the message finds the start of its line; npos means it is the first line
    // of the file. The ten characters compared are the service's prefix, so the failure is logged
    // in the usual form.
    const size_t line = text.rfind('\n', at);
    EXPECT_EQ(text.compare(line == std::string::npos ? 0 : line + 1, 10, "[vu-live +"), 0) << text;
}

// The vector-unit side asks, counts and takes while the worker builds (with a fake compiler that
// takes a moment and fails, so that the worker also gives up while they run).
TEST(VuLive, TheVectorUnitsCallInWhileTheWorkerBuilds) {
    TempDir t;
    quick_build_settings();
    set("PS2_VU_LIVE_CHUNK", "1");
    set("PS2_VU_CXX", script(t / "slow-failing-cxx", "sleep 0.2\nexit 1\n").string());
    StderrFile err(t / "err.txt");
    vl::start((t / "live").string());
    ASSERT_TRUE(vl::active()) << err.text();
    std::atomic<bool> done{false};
    // The thread has its own code buffer and program list, so the service's state and the done
    // flag are what the threads share.
    std::thread units([&] {
        std::vector<u8> code(16384);
        const std::vector<Program> programs = three_programs(code.data());
        u64 n = 0;
        while (!done.load()) {
            ++n;
            // The service may stop between this check and the two calls below. That is one of the
            // overlaps the test is after, so both calls must cope with it.
            if (vl::active()) {
                vl::note_call(programs[n % 3].key);
                vl::unknown(programs[n % 3].key, programs[n % 3].entry, code.data());
            }
            if (vl::g_ready.load(std::memory_order_acquire)) (void)vl::take();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The result is kept and checked after the join. An assertion here would leave the test with
    // the thread still joinable, and destroying such a std::thread ends the process.
    const bool gave_up = wait_until([] { return !vl::active(); }, 120);
    done = true;
    units.join();
    EXPECT_TRUE(gave_up) << err.text();
    EXPECT_TRUE(err.has("building failed twice")) << err.text();
}

}  // namespace
