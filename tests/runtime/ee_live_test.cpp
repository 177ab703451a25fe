// Starting the live translator of main-processor code: settings, stamp, the live folder (only what
// its manifest lists is removed or loaded) and loading libraries with the runtime's host table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ee_live/compiler.hpp"
#include "ee_live_fixture.hpp"
#include "ee_live/library.hpp"
#include "ee_live/setup.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "test_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;
using ee_live_test::program;
using ee_live_test::read;
using ee_live_test::write;

// The build passes this path in as a macro; the ready-made fake libraries lie there as
// ee_live_fake_<kind>.so.
const std::string kFakeDir = KESTREL_FAKE_DIR;

// The stamp start computes for a program with the default flags.
u64 stamp_of(const std::vector<u8> &elf) {
    // Views into the header texts are enough, because library_stamp reads them before this
    // function returns. The "-O1" is arbitrary: the stamp leaves the optimisation level out, so
    // the result also holds for a start that picked another level.
    std::vector<std::string_view> texts;
    for (const auto &[name, text] : live::live_headers()) texts.emplace_back(text);
    return live::library_stamp(texts, ps2::live::compile_flags("-O1"), elf);
}

// Gives a test its own temporary folder and a translator that has not been started. The
// translator's state hangs on the process-wide pointer live::g, so it is dropped both before and
// after a test.
class EeLiveBase : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-ee-live-"};
    const fs::path dir = folder.path;
    std::string err;

    void SetUp() override {
        // A start is ignored while live::g is set, so state left by an earlier test would make
        // this test's own start do nothing.
        live::forget_for_tests();
        // One test points this hook at a list of its own; clearing it keeps the starts of later
        // tests from calling it.
        live::g_on_kept_library = nullptr;
        ee_live_test::clear_live_settings();
        setenv("PS2_VU_CXX", "/bin/true", 1);  // any file serves as the compiler here
    }
    void TearDown() override { live::forget_for_tests(); }

    // Runs the start with stderr captured. `err` is replaced and not added to, so after a second
    // start it holds the output of that start alone. The parameter hides the fixture's member of
    // the same name.
    void start(const std::vector<u8> &elf, const fs::path &folder) {
        testing::internal::CaptureStderr();
        live::start(elf, folder.string(), "");
        err = testing::internal::GetCapturedStderr();
    }
    // A copy of a fake library under `name` in the live folder; its digest.
    std::string put(const std::string &name, const char *fake) {
        // The digest is taken from the copy, so a manifest line made from the result matches the
        // file until a test changes it. An earlier file of that name is replaced.
        fs::copy_file(kFakeDir + "/ee_live_fake_" + fake + ".so", dir / name, fs::copy_options::overwrite_existing);
        return ps2::live::file_digest(dir / name);
    }
    // Counts the places in the last start's output where `text` begins. The tests use it where a
    // line has to appear exactly once, which a plain find would not show.
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    }
};

// The three empty classes do nothing but give the tests separate suite names over the same
// fixture.
class EeLiveStart : public EeLiveBase {};
class EeLiveFolder : public EeLiveBase {};
class EeLiveLoad : public EeLiveBase {};

TEST_F(EeLiveStart, ASecondStartOrAnEmptyFolderChangesNothing) {
    start(program(), "");
    EXPECT_EQ(live::g, nullptr);
    EXPECT_EQ(err, "");

    // Unlike the start above, this one does create the state; it merely stays inactive. That is
    // why the pointer is asserted before active() is asked.
    start({}, dir);  // an ELF that could not be read: no translation, no line
    ASSERT_NE(live::g, nullptr);
    EXPECT_FALSE(live::active());
    EXPECT_EQ(err, "");

    // The start with the unreadable ELF left live::g set, so without this reset the next start
    // would be ignored.
    live::forget_for_tests();
    start(program(1), dir);
    EXPECT_TRUE(live::active());
    EXPECT_EQ(live::g->stamp, stamp_of(program(1)));
    live::State *first = live::g;
    // Both arguments differ from the first start. The same pointer, folder and ELF afterwards show
    // that nothing was replaced or half updated.
    start(program(2), dir / "other");
    EXPECT_EQ(live::g, first);
    EXPECT_EQ(live::g->live_dir, dir);
    EXPECT_EQ(live::g->elf, program(1));
    EXPECT_EQ(err, "");
}

TEST_F(EeLiveStart, TheStampCoversHeadersFlagsAndProgram) {
    const std::vector<std::string_view> headers{"abc", "def"};
    const std::vector<u8> elf = program();
    const std::vector<std::string> flags = ps2::live::compile_flags("-O1");
    // The reference value; the comparisons below change one input at a time against it.
    const u64 base = live::library_stamp(headers, flags, elf);
    // The optimisation level is not part of it.
    EXPECT_EQ(live::library_stamp(headers, ps2::live::compile_flags("-O3"), elf), base);
    // The list on the left has no -O flag at all and still gives the stamp of the "-O2" list, so
    // the level is skipped and not replaced by a default. The other flags have to agree in text
    // and order, since they are hashed one after another.
    EXPECT_EQ(live::library_stamp(headers, {"-std=c++20", "-DNDEBUG", "-ffp-contract=off", "-w", "-mavx2", "-fPIC"}, elf),
              live::library_stamp(headers, ps2::live::compile_flags("-O2", true), elf));
    // Header texts run together; flags end with their NUL.
    EXPECT_EQ(live::library_stamp({{"ab", "cdef"}}, flags, elf), base);
    // With the NUL the first list is hashed as "-w", NUL, "-mavx2", NUL and the second as
    // "-w-mavx2", NUL. Without it both would be the same bytes.
    EXPECT_NE(live::library_stamp(headers, {"-w", "-mavx2"}, elf), live::library_stamp(headers, {"-w-mavx2"}, elf));
    // One change each: a header byte, the flags, the program. "-g" takes the place of the level
    // but does not begin with "-O", so it is hashed like an ordinary flag.
    for (const u64 other : {live::library_stamp({{"abc", "deF"}}, flags, elf),
                            live::library_stamp(headers, ps2::live::compile_flags("-g"), elf),
                            live::library_stamp(headers, flags, program(1))}) {
        EXPECT_NE(other, base);
    }
    // The same bytes by hand: "ee-live 3", the texts, each flag with its NUL, the ELF, sizeof(Cpu).
    std::string bytes = "ee-live 3abcdef";
    // rfind with position 0 is a prefix test, so a flag is left out only if it begins with "-O".
    for (const std::string &f : flags)
        if (f.rfind("-O", 0) != 0) bytes += f + '\0';
    bytes.append(elf.begin(), elf.end());
    // Eight bytes, lowest first: B0 05 is 0x05B0, so Cpu has 1456 bytes. The length is given
    // because the literal contains NULs and would otherwise be cut after two bytes. A change to
    // the size of Cpu changes the stamp, and this literal has to follow it.
    bytes.append("\xB0\x05\0\0\0\0\0\0", 8);
    // The constant is the usual 64-bit FNV starting value; the bytes are hashed in one run, so
    // only their order counts and not where one part ends.
    EXPECT_EQ(base, ps2::live::fnv(0xCBF29CE484222325ull, bytes.data(), bytes.size()));
}

TEST_F(EeLiveStart, CompilerProcessesFollowTheProcessorCount) {
    struct Case {
        unsigned threads;
        const char *setting;
        size_t background, foreground;
    };
    // The columns are processors, setting, background and foreground. Twelve processors give 9 and
    // 12, while 32 give 9 and 16, so both counts have a ceiling. A number in the setting decides
    // both counts and is held between 1 and 16: "0" becomes 1 and "40" becomes 16. Text after the
    // number is ignored, so "3 jobs" is 3, and "x" ends up as 1.
    const Case cases[] = {
        {12, "", 9, 12}, {2, "", 2, 2},   {4, "", 3, 4},      {0, "", 2, 2},    {32, "", 9, 16},
        {8, "0", 1, 1},  {8, "x", 1, 1},  {8, "40", 16, 16}, {8, "5", 5, 5},  {8, "3 jobs", 3, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.threads << " '" << k.setting << "'");
        size_t background = 0, foreground = 0;
        live::job_counts(k.threads, k.setting, background, foreground);
        EXPECT_EQ(background, k.background);
        EXPECT_EQ(foreground, k.foreground);
    }
    // The same rule by way of start: the variable is read from the environment and both results
    // land in the state.
    setenv("PS2_EE_LIVE_JOBS", "40", 1);
    start(program(), dir);
    EXPECT_EQ(live::g->jobs_background, 16u);
    EXPECT_EQ(live::g->jobs_foreground, 16u);
}

TEST_F(EeLiveStart, OptimisationQuickAndBackgroundSettings) {
    struct Case {
        const char *opt, *quick, *bg, *keep;
        const char *normal_flag, *quick_flag;
        bool quick_on, background, keep_on;
    };
    // The quick pass is on only where its level differs from the normal one: "-O2" with "-O2"
    // turns it off. "off" does the same, and the quick flags then equal the normal ones, as in the
    // "-O3" row. For the background, "off" and "0" both mean no.
    const Case cases[] = {
        {"", "", "", "", "-O1", "-O0", true, true, false},
        {"-O2", "-O2", "off", "1", "-O2", "-O2", false, false, true},
        {"-O3", "off", "0", "", "-O3", "-O3", false, false, false},
        {"", "-Os", "on", "", "-O1", "-Os", true, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.opt << " " << k.quick << " " << k.bg);
        // The settings are read at the start, so a row needs a fresh state after the one before
        // it.
        live::forget_for_tests();
        setenv("PS2_EE_LIVE_OPT", k.opt, 1);
        setenv("PS2_EE_LIVE_QUICK", k.quick, 1);
        setenv("PS2_EE_LIVE_BG", k.bg, 1);
        setenv("PS2_EE_LIVE_KEEP", k.keep, 1);
        start(program(), dir);
        ASSERT_TRUE(live::active()) << err;
        EXPECT_EQ(live::g->normal_flags, ps2::live::compile_flags(k.normal_flag));
        EXPECT_EQ(live::g->quick_flags, ps2::live::compile_flags(k.quick_flag));
        EXPECT_EQ(live::g->quick_on, k.quick_on);
        EXPECT_EQ(live::g->background, k.background);
        EXPECT_EQ(live::g->keep, k.keep_on);
        // The four rows use different levels, yet the stamp stays that of "-O1": changing the
        // level does not make kept libraries stale.
        EXPECT_EQ(live::g->stamp, stamp_of(program()));
        // Only the end of the line is fixed text. What stands between "[ee-live +" and the bracket
        // is not checked, so the beginning is tested separately below.
        const std::string tail = std::string("] translating code the build does not have while the game runs") +
                                 (k.background ? " (windows that settle are translated in the background)" : "") +
                                 ", with /bin/true, into " + dir.string() + "\n";
        // If the output is shorter than the expected end, the subtraction would wrap and substr
        // would throw. The whole output is compared instead, and the failure then prints it.
        EXPECT_EQ(err.size() > tail.size() ? err.substr(err.size() - tail.size()) : err, tail);
        EXPECT_EQ(err.rfind("[ee-live +", 0), 0u) << err;
    }
}

TEST_F(EeLiveStart, OnlyOptimisationLevelsAreTaken) {
    // A value has to be a level as a whole: "-O1 -g" starts with a good one and is refused all the
    // same, "-O" lacks the level and "O2" the dash. Compilers commonly read "@args" as a file of
    // further arguments, so it must not reach the command line either.
    for (const char *value : {"-fplugin=x", "-O1 -g", "@args", "-O", "O2"}) {
        SCOPED_TRACE(value);
        live::forget_for_tests();
        setenv("PS2_EE_LIVE_OPT", value, 1);
        setenv("PS2_EE_LIVE_QUICK", value, 1);
        start(program(), dir);
        EXPECT_NE(err.find(std::string("] PS2_EE_LIVE_OPT=") + value +
                           " is not one of -O0, -O1, -O2, -O3, -Os: -O1 is used\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(std::string("] PS2_EE_LIVE_QUICK=") + value +
                           " is not one of -O0, -O1, -O2, -O3, -Os: -O0 is used\n"),
                  std::string::npos)
            << err;
        // The refusal changes the flags and not just the message: each of the two settings falls
        // back to its own default.
        EXPECT_EQ(live::g->normal_flags, ps2::live::compile_flags("-O1"));
        EXPECT_EQ(live::g->quick_flags, ps2::live::compile_flags("-O0"));
    }
}

TEST_F(EeLiveStart, WithoutACompilerNothingIsTranslated) {
    // Undoes the /bin/true of SetUp, so that the search for a compiler really takes place.
    setenv("PS2_VU_CXX", "", 1);
    const std::string path = ps2::os::env("PATH");
    setenv("PATH", "/nonexistent", 1);
    start(program(), dir);
    // PATH belongs to the whole process, so it is put back before the checks and later tests find
    // it unchanged.
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(live::active());
    // The state exists although the translator is inactive, so reading through live::g is allowed
    // here.
    EXPECT_TRUE(live::g->compiler_path.empty());
    EXPECT_NE(err.find("] no C++ compiler found (PS2_VU_CXX names one, or put one in a compiler folder next to the "
                       "runner): code the build does not have stops the game\n"),
              std::string::npos)
        << err;
}

// ---- the live folder ----

TEST_F(EeLiveFolder, OnlyWhatTheManifestListsIsRemovedOrLoaded) {
    // Fills the folder with listed, changed and unlisted files, starts twice, and compares what
    // was loaded, deleted and left alone. A listing alone does not decide: the name has to have
    // the runner's form, and a file's digest has to match as well.
    const std::vector<u8> elf = program(7);
    const u64 stamp = stamp_of(elf);
    // The stamp depends on the headers, flags and program, so the fakes get it at run time;
    // otherwise start would refuse them.
    setenv("KESTREL_FAKE_STAMP", ps2::live::hex(stamp, 16).c_str(), 1);
    // File names carry the upper half of the stamp: 0x0123456789ABCDEF gives "01234567".
    const std::string s = ps2::live::hex(stamp >> 32, 8);
    // A prefix that must differ from this stamp's, so the second choice covers the case where the
    // first happens to be equal.
    const std::string other = s == "deadbeef" ? "feedface" : "deadbeef";
    using Line = ps2::live::ManifestLine;
    std::vector<Line> lines;
    // Writes the file first and then records its digest, so the line is true when it is made.
    // Files meant to count as changed are altered after this.
    auto listed_file = [&](const std::string &name, const std::string &text) {
        write(dir / name, text);
        lines.push_back({"library", name, ps2::live::file_digest(dir / name)});
    };
    // Listed and stale: another stamp's library and marker, a work folder of a build cut short.
    listed_file(other + "-00000000001.so", "old library");
    listed_file(other + "-whole-01F00000_12345678.mark", "fast\n");
    write(dir / "work-0123456789a/src/a.cpp", "int a;");
    // A work folder is listed by name alone, with no digest, since its contents change while a
    // build runs.
    lines.push_back({"work", "work-0123456789a", ""});
    // Listed, of this stamp: three libraries (rank from their tags), two markers.
    for (const char *tag : {"0000000000aq", "0000000000a", "0000000000bbq"}) {
        // The ending of the tag gives the rank expected below: with a final "q" it is 0, without
        // it 1.
        const std::string name = s + "-" + tag + ".so";
        lines.push_back({"library", name, put(name, "ok")});
    }
    // The text of a marker matters: "fast" puts the image among the quick ones too, while the
    // empty marker after it only counts as translated.
    listed_file(s + "-whole-01F00000_AAAAAAAA.mark", "fast\n");
    listed_file(s + "-whole-01F04000_BBBBBBBB.mark", "");
    // Listed but changed since: a library and a marker.
    lines.push_back({"library", s + "-0000000000c.so", put(s + "-0000000000c.so", "ok")});
    {
        // Opened for reading and writing, so the file keeps its length and the rest of its
        // contents; opening for output alone would cut it to nothing. One different byte is enough
        // for the digest to fail.
        std::fstream f(dir / (s + "-0000000000c.so"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x5A');
    }
    listed_file(s + "-whole-01F0C000_DDDDDDDD.mark", "fast\n");
    write(dir / (s + "-whole-01F0C000_DDDDDDDD.mark"), "whole image translated\n");
    // Listed, of a name this runner never gives: left alone.
    listed_file("xyzw0123-00000000001.so", "not hexadecimal");
    // The folder of this name is filled below and has to survive: "work-mine" lacks the form of a
    // real work folder, so being listed is not enough to have it deleted.
    lines.push_back({"work", "work-mine", ""});
    ASSERT_TRUE(ps2::live::write_manifest(dir, lines, nullptr));
    // The user's own, never listed.
    write(dir / "notes.txt", "my notes");
    // The opposite case: the name has the same form as the stale work folder above, but it is not
    // in the manifest, so it stays.
    write(dir / "work-00000000000/keep.txt", "mine");
    write(dir / "0123abcd-x.so", "a user's file");
    // A loadable library with the right stamp in its name and inside. Only the missing manifest
    // line keeps it from being loaded.
    put(s + "-x.so", "ok");
    write(dir / (s + "-whole-01F08000_CCCCCCCC.mark"), "fast\n");
    write(dir / "work-mine/file", "mine too");

    // Taken once everything is written and before the first start, so both runs are measured
    // against the same contents.
    std::map<fs::path, std::string> before;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) before[e.path()] = read(e.path());
    const std::vector<fs::path> gone{dir / (other + "-00000000001.so"), dir / (other + "-whole-01F00000_12345678.mark"),
                                     dir / "work-0123456789a/src/a.cpp"};

    // Static because the lambda captures nothing and could not reach an ordinary local.
    static std::vector<std::pair<std::string, int>> loaded;
    loaded.clear();
    live::g_on_kept_library = [](const std::string &name, int rank) { loaded.emplace_back(name, rank); };
    // The second run works from the manifest the first one rewrote. Equal results show that the
    // rewrite lost nothing and that nothing left behind is picked up later.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        live::forget_for_tests();
        loaded.clear();
        start(elf, dir);
        ASSERT_TRUE(live::active()) << err;
        // Loading goes by file name and not by manifest order: "aq" is listed first, but "a.so"
        // comes before "aq.so" because '.' sorts before 'q'.
        EXPECT_EQ(loaded, (std::vector<std::pair<std::string, int>>{
                              {s + "-0000000000a.so", 1}, {s + "-0000000000aq.so", 0}, {s + "-0000000000bbq.so", 0}}));
        EXPECT_EQ(live::g->libraries, 3u);
        EXPECT_EQ(live::g->translated_images, (std::set<std::string>{"01F00000_AAAAAAAA", "01F04000_BBBBBBBB"}));
        EXPECT_EQ(live::g->quick_images, (std::set<std::string>{"01F00000_AAAAAAAA"}));
        // Three libraries with two modules each make the six windows.
        EXPECT_EQ(count("] loaded 6 translated code windows from 3 files in " + dir.string() + "\n"), 1u) << err;
        for (const std::string &name : {s + "-x.so", s + "-0000000000c.so"})
            EXPECT_EQ(count("] " + name + " was not made by this runner or has changed since: it is not loaded\n"), 1u)
                << err;
        EXPECT_FALSE(fs::exists(dir / "work-0123456789a"));
        for (const auto &[path, text] : before) {
            // The manifest was in the folder too when the contents were recorded, but start
            // rewrites it, so it cannot be compared.
            if (path.filename() == ps2::live::kManifestName) continue;
            if (std::find(gone.begin(), gone.end(), path) != gone.end()) {
                EXPECT_FALSE(fs::exists(path)) << path;
            } else {
                EXPECT_EQ(read(path), text) << path;
            }
        }
        std::set<std::string> names;
        // Lines for changed files and for names of the wrong form are gone from the manifest
        // although their files are still there. The runner stops claiming them and does not delete
        // them.
        for (const Line &l : ps2::live::read_manifest(dir)) names.insert(l.name);
        EXPECT_EQ(names, (std::set<std::string>{s + "-0000000000a.so", s + "-0000000000aq.so", s + "-0000000000bbq.so",
                                                 s + "-whole-01F00000_AAAAAAAA.mark",
                                                 s + "-whole-01F04000_BBBBBBBB.mark"}));
    }
}

TEST_F(EeLiveFolder, MarkersAreListedWhenWritten) {
    start(program(), dir);
    ASSERT_TRUE(live::active());
    // The flag chooses the text: true writes "fast", which the next start reads back as a quick
    // image.
    live::write_marker("01F00000_0000ABCD", true);
    live::write_marker("01F04000_0000ABCD", false);
    const std::string s = live::stamp8();
    EXPECT_EQ(read(dir / (s + "-whole-01F00000_0000ABCD.mark")), "fast\n");
    EXPECT_EQ(read(dir / (s + "-whole-01F04000_0000ABCD.mark")), "whole image translated\n");
    // Markers that are not in the manifest are ignored at a start, so finding both images again
    // proves that write_marker listed them with a matching digest.
    live::forget_for_tests();
    start(program(), dir);
    EXPECT_EQ(live::g->translated_images, (std::set<std::string>{"01F00000_0000ABCD", "01F04000_0000ABCD"}));
    EXPECT_EQ(live::g->quick_images, (std::set<std::string>{"01F00000_0000ABCD"}));
}

// ---- loading ----

TEST_F(EeLiveLoad, LibrariesAreCheckedBeforeTheirModulesAreTaken) {
    // The start comes first because load_library compares a library's stamp with the one in the
    // state.
    start(program(), dir);
    ASSERT_NE(live::g, nullptr);
    setenv("KESTREL_FAKE_STAMP", ps2::live::hex(live::g->stamp, 16).c_str(), 1);
    struct Case {
        const char *fake;
        bool accepted;
        u64 modules;
        int init_calls;
    };
    // A wrong stamp is refused before init runs; no modules is refused after it.
    const Case cases[] = {
        {"wrongstamp", false, 0, 0},
        {"nomodules", false, 0, 1},
        {"nosoft", true, 1, 1},
        {"ok", true, 2, 1},
    };
    // Starts above zero to show that load_library adds to the caller's count: "nosoft" takes it
    // from 10 to 11 and "ok" from 11 to 13, while a refused library leaves it as it was.
    u64 modules = 10;
    u64 libraries = 0;
    std::vector<const EeLiveHost *> hosts;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fake);
        const std::string path = kFakeDir + "/ee_live_fake_" + k.fake + ".so";
        const u64 had = modules;
        EXPECT_EQ(live::load_library(path, modules, 1), k.accepted);
        EXPECT_EQ(modules, had + k.modules);
        libraries += k.accepted ? 1 : 0;
        EXPECT_EQ(live::g->libraries, libraries);
        // Opening the same path again gives the copy that is already loaded, with its counters.
        // The count of 1 for "nomodules" therefore needs the refused library to be still loaded at
        // this point.
        void *handle = os::open_library(path, nullptr);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(reinterpret_cast<int (*)()>(os::library_symbol(handle, "fake_init_calls"))(), k.init_calls);
        // A library whose init did not run has been given no table, so only the other three are
        // compared.
        if (k.init_calls > 0)
            hosts.push_back(reinterpret_cast<const EeLiveHost *(*)()>(os::library_symbol(handle, "fake_host"))());
    }
    EXPECT_FALSE(live::load_library(dir / "missing.so", modules, 1));
    // One table for every library, filled once from the runtime.
    for (const EeLiveHost *h : hosts) EXPECT_EQ(h, &live::host());
    const EeLiveHost &h = live::host();
    // Two sizes in one number: Cpu in the low 32 bits, the table in the high 32. The shift binds
    // tighter than the "or". A library built against another layout of either one can tell by this
    // single value.
    EXPECT_EQ(h.layout, u64{sizeof(Cpu)} | u64{sizeof(EeLiveHost)} << 32);
    EXPECT_EQ(h.ram, g_ram);
    EXPECT_EQ(h.dispatch, &ps2::dispatch);
    EXPECT_EQ(h.watch_span, &ps2::watch_span);
}

TEST_F(EeLiveLoad, ListedLibrariesThatDoNotLoadAreRemoved) {
    const std::vector<u8> elf = program(3);
    setenv("KESTREL_FAKE_STAMP", ps2::live::hex(stamp_of(elf), 16).c_str(), 1);
    const std::string s = ps2::live::hex(stamp_of(elf) >> 32, 8);
    std::vector<ps2::live::ManifestLine> lines;
    // The first two are refused by the loader, before and after init. The third has a single
    // module and is accepted.
    for (const auto &[tag, fake] : std::vector<std::pair<std::string, const char *>>{
             {"00000000001", "wrongstamp"}, {"00000000002", "nomodules"}, {"00000000003", "nosoft"}}) {
        lines.push_back({"library", s + "-" + tag + ".so", put(s + "-" + tag + ".so", fake)});
    }
    // The digest below is that of this very text, so the file passes the manifest check and fails
    // only when it is opened as a library.
    write(dir / (s + "-00000000004.so"), "not a library");
    lines.push_back({"library", s + "-00000000004.so", ps2::live::file_digest(dir / (s + "-00000000004.so"))});
    ASSERT_TRUE(ps2::live::write_manifest(dir, lines, nullptr));
    start(elf, dir);
    EXPECT_EQ(live::g->libraries, 1u);
    EXPECT_EQ(count("] loaded 1 translated code windows from 1 files in "), 1u) << err;
    std::vector<std::string> left;
    // The whole folder is listed, so this shows the three refused files deleted. A listed file
    // that has changed is treated differently and stays, as the folder test shows.
    for (const auto &e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{s + "-00000000003.so", "manifest.txt"}));
    // Asserted first, since the next line reads element 0.
    ASSERT_EQ(ps2::live::read_manifest(dir).size(), 1u);
    EXPECT_EQ(ps2::live::read_manifest(dir)[0].name, s + "-00000000003.so");
}

// Libraries kept in the live folder load before boot; with PS2_WATCH they see the watch. The table
// is filled once per process, as in the runner: ctest runs this case in a process of its own.
TEST_F(EeLiveLoad, KeptLibrariesSeeTheWatchRange) {
    // Once filled, the table keeps its watch values, so after an earlier fill this start could not
    // show its own.
    if (live::host_filled()) GTEST_SKIP() << "an earlier test of this process filled the host table";
    const std::vector<u8> elf = program(4);
    setenv("KESTREL_FAKE_STAMP", ps2::live::hex(stamp_of(elf), 16).c_str(), 1);
    const std::string name = ps2::live::hex(stamp_of(elf) >> 32, 8) + "-00000000001.so";
    ASSERT_TRUE(ps2::live::write_manifest(dir, {{"library", name, put(name, "ok")}}, nullptr));
    // Both parts are read as hexadecimal, an address and a length: 0x100000 plus 0x10 ends at
    // 0x100010.
    setenv("PS2_WATCH", "100000,10", 1);
    start(elf, dir);
    // The variable and the watch itself are process-wide and are cleared at once. The table still
    // shows the range below, because it holds the values from the moment it was filled.
    unsetenv("PS2_WATCH");
    set_watch(false, 0, 0);
    ASSERT_EQ(live::g->libraries, 1u) << err;
    EXPECT_NE(err.find("[watch] writes to 0x00100000..0x00100010 will print\n"), std::string::npos) << err;
    const EeLiveHost &h = live::host();
    EXPECT_TRUE(h.watch_on);
    EXPECT_EQ(h.watch_base, 0x100000u);
    EXPECT_EQ(h.watch_end, 0x100010u);
}

}  // namespace
