// The sampling profiler: names from the executable's own symbol table (and from damaged files, no
// names and no fault), a busy function found by sampling, the start at a frame, the report's form,
// the buffer's limit, and the sampled thread's waits, which the samples interrupt.
#include "profile.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "options.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

extern "C" __attribute__((noinline)) int profile_known_function(int x) { return x * 3 + 1; }

// The flag is read with the compiler's own atomic load, which is no call even in a debug build, so
// that every sample of the loop lands in this function.
extern "C" __attribute__((noinline)) void profile_busy_loop(const bool *stop) {
    while (!__atomic_load_n(stop, __ATOMIC_RELAXED)) {
    }
}

namespace profile_test_names {
__attribute__((noinline)) int twice(int x) { return x * 2; }
}  // namespace profile_test_names

namespace {

namespace fs = std::filesystem;
using ps2::profile::describe;

std::string read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path report_path() {
    return fs::temp_directory_path() / ("kestrel-profile-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
}

// Runs `work` on a thread that samples itself from its start, then writes the report; its text.
template <typename Work>
std::string profiled(Work work) {
    const fs::path report = report_path();
    std::thread([&] {
        ps2::start_profile(0);
        work();
        ps2::write_profile(report.c_str());
    }).join();
    std::string text = read_file(report);
    fs::remove(report);
    return text;
}

// The samples the report's first line counts; -1 when the line is not there.
long samples_of(const std::string &report) {
    std::smatch m;
    if (!std::regex_search(report, m,
                           std::regex(R"(^# ([0-9]+) samples of the emulation thread \(about one per millisecond of )"
                                      R"(wall time\), [0-9]+ of them inside profile_test\n)"))) {
        return -1;
    }
    return std::stol(m[1]);
}

void spin_for(std::chrono::milliseconds time) {
    bool stop = false;
    std::thread timer([&] {
        std::this_thread::sleep_for(time);
        __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
    });
    profile_busy_loop(&stop);
    timer.join();
}

TEST(ProfileSymbols, NamesTheRunnersFunctionsAndTheLibrariesOutsideIt) {
    const auto known = reinterpret_cast<std::uint64_t>(&profile_known_function);
    EXPECT_EQ(describe(known), "profile_known_function");
    EXPECT_EQ(describe(known + 2), "profile_known_function");
    EXPECT_EQ(describe(reinterpret_cast<std::uint64_t>(&profile_test_names::twice)), "profile_test_names::twice(int)");
    EXPECT_EQ(describe(reinterpret_cast<std::uint64_t>(dlsym(RTLD_DEFAULT, "getpid"))), "libc.so.6!?");
    EXPECT_EQ(describe(16), "?");

    bool found = false;
    for (const auto &s : ps2::profile::load_symbols("/proc/self/exe"))
        found = found || s.name == "profile_known_function";
    EXPECT_TRUE(found);
    EXPECT_TRUE(ps2::profile::load_symbols("/nonexistent").empty());
}

// The smallest file the reader takes: an ELF64 header, a code section, a symbol table with one
// function and its string table, the section headers last.
std::string symbol_fixture() {
    const std::string names("\0fixture_fn\0", 12);
    std::string file(400, '\0');
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_EXEC;
    h.e_machine = EM_X86_64;
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof h;
    h.e_shoff = 144;
    h.e_shentsize = sizeof(Elf64_Shdr);
    h.e_shnum = 4;
    std::memcpy(file.data(), &h, sizeof h);
    Elf64_Sym sym{};
    sym.st_name = 1;
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = 1;
    sym.st_value = 0x1000;
    sym.st_size = 16;
    std::memcpy(file.data() + 80 + sizeof sym, &sym, sizeof sym);
    std::memcpy(file.data() + 128, names.data(), names.size());
    Elf64_Shdr sections[4] = {};
    sections[1] = Elf64_Shdr{0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, 64, 16, 0, 0, 16, 0};
    sections[2] = Elf64_Shdr{0, SHT_SYMTAB, 0, 0, 80, 2 * sizeof(Elf64_Sym), 3, 1, 8, sizeof(Elf64_Sym)};
    sections[3] = Elf64_Shdr{0, SHT_STRTAB, 0, 0, 128, names.size(), 0, 0, 1, 0};
    std::memcpy(file.data() + 144, sections, sizeof sections);
    return file;
}

template <typename T>
void put(std::string &file, std::size_t at, T value) {
    std::memcpy(file.data() + at, &value, sizeof value);
}

TEST(ProfileSymbols, DamagedFilesGiveNoSymbolsAndNoFault) {
    const fs::path path = report_path();
    const auto symbols_of = [&path](const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        return ps2::profile::load_symbols(path.string());
    };
    const std::string whole = symbol_fixture();
    const auto symbols = symbols_of(whole);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].address, 0x1000u);
    EXPECT_EQ(symbols[0].name, "fixture_fn");

    for (std::size_t size = 0; size < whole.size(); ++size) {
        EXPECT_TRUE(symbols_of(whole.substr(0, size)).empty()) << size;
    }
    const std::size_t sym = 80 + sizeof(Elf64_Sym);
    const std::size_t symtab = 144 + 2 * sizeof(Elf64_Shdr);
    const std::size_t strtab = 144 + 3 * sizeof(Elf64_Shdr);
    const struct {
        const char *what;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"symbol in a data section", [&](std::string &f) { put<Elf64_Half>(f, sym + 6, 2); }},
        {"symbol in no section", [&](std::string &f) { put<Elf64_Half>(f, sym + 6, 0); }},
        {"symbol section past the table", [&](std::string &f) { put<Elf64_Half>(f, sym + 6, 9); }},
        {"not a function", [&](std::string &f) { f[sym + 4] = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT); }},
        {"name past its table", [&](std::string &f) { put<Elf64_Word>(f, sym, 100); }},
        {"name without its zero byte", [&](std::string &f) { put<Elf64_Xword>(f, strtab + 32, 11); }},
        {"string table past the file", [&](std::string &f) { put<Elf64_Off>(f, strtab + 24, 1u << 30); }},
        {"string table link past the sections", [&](std::string &f) { put<Elf64_Word>(f, symtab + 40, 7); }},
        {"section headers past the file", [&](std::string &f) { put<Elf64_Off>(f, 0x28, ~0ull - 8); }},
        {"short section headers", [&](std::string &f) { put<Elf64_Half>(f, 0x3A, 10); }},
        {"32-bit file", [&](std::string &f) { f[EI_CLASS] = ELFCLASS32; }},
    };
    for (const auto &c : cases) {
        std::string damaged = whole;
        c.damage(damaged);
        EXPECT_TRUE(symbols_of(damaged).empty()) << c.what;
    }
    // A symbol table that claims far more than the file holds is read as far as the file goes.
    std::string long_table = whole;
    put<Elf64_Xword>(long_table, symtab + 32, 1ull << 62);
    bool found = false;
    for (const auto &s : symbols_of(long_table)) found = found || s.name == "fixture_fn";
    EXPECT_TRUE(found);
    fs::remove(path);
}

TEST(Profile, ABusyFunctionComesFirst) {
    const std::string report = profiled([] { spin_for(std::chrono::milliseconds(200)); });
    EXPECT_GT(samples_of(report), 10) << report;
    const std::string heading = "# where the thread was, in profile_test\n";
    const std::size_t table = report.find(heading);
    ASSERT_NE(table, std::string::npos) << report;
    const std::string first =
        report.substr(table + heading.size(), report.find('\n', table + heading.size()) - (table + heading.size()));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"( *[0-9.]+% +[0-9]+  profile_busy_loop)"))) << report;
}

TEST(Profile, AReportWithoutSamplesHasThreeEmptyTables) {
    const fs::path report = report_path();
    ps2::write_profile(report.c_str());
    EXPECT_EQ(read_file(report),
              "# 0 samples of the emulation thread (about one per millisecond of wall time), 0 of them inside "
              "profile_test\n"
              "# percent of all samples, samples, function\n\n"
              "# where the thread was, in profile_test\n\n"
              "# where the thread was, outside profile_test (system libraries)\n\n"
              "# the function of profile_test on top of the stack at those moments (usually the caller)\n");
    fs::remove(report);
    // A file that cannot be made: no report, and nothing else happens.
    ps2::write_profile("/nonexistent/folder/report.txt");
}

TEST(Profile, StartsAtItsFrameAndKeepsTheEarlierHook) {
    int calls = 0;
    ps2::g_options.on_frame = [&calls] { ++calls; };
    ps2::start_profile(600);
    for (ps2::u64 frame = 1; frame <= 700; ++frame) {
        ps2::g_frames = frame;
        ps2::g_options.on_frame();
        EXPECT_EQ(ps2::profile::armed(), frame >= 600) << frame;
    }
    EXPECT_EQ(calls, 700);
    ps2::write_profile(report_path().c_str());
    fs::remove(report_path());

    // Without an earlier hook there is nothing more to call.
    ps2::g_options.on_frame = nullptr;
    ps2::start_profile(5);
    ps2::g_frames = 4;
    ps2::g_options.on_frame();
}

TEST(Profile, TheBufferCountsExactlyUpToItsSize) {
    ps2::profile::set_capacity(20);
    const std::string report = profiled([] { spin_for(std::chrono::milliseconds(500)); });
    EXPECT_EQ(samples_of(report), 20) << report;
}

TEST(Profile, TheSampledThreadsWaitsGoOnThroughTheSamples) {
    const std::string report = profiled([] {
        // A sleep lasts as long as asked.
        const auto start = std::chrono::steady_clock::now();
        ps2::os::sleep_ms(150);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

        // A read that waits for data gets it instead of failing.
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(write(ends[1], "x", 1), 1);
        });
        char byte = 0;
        EXPECT_EQ(read(ends[0], &byte, 1), 1);
        writer.join();
        close(ends[0]);
        close(ends[1]);

        // An address wait returns (perhaps early); the caller's loop sees the change.
        std::atomic<std::uint32_t> word{0};
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            word = 1;
            ps2::os::wake_by_address_all(word);
        });
        while (word.load() == 0) ps2::os::wait_on_address(word, 0, -1);
        waker.join();
    });
    EXPECT_GT(samples_of(report), 0) << report;
}

}  // namespace
