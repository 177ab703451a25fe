// cdvdman over a small test disc: timed reads with the busy refusal, sceCdSync's waits and polls,
// the read position, the 2 MiB cut, streaming, file searches, the clock in Japan's time, "cdvd";
// and module files fetched from the disc or served by the runtime.
#include "cdvd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disc.hpp"
#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "options.hpp"
#include "runtime/iop/disc_image.hpp"
#include "runtime/iop/harness.hpp"
#include "state.hpp"

namespace {
namespace cdvd_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_text;
using iop_test::Script;
using iop_test::step;
using iop_test::word;

// Destination of the reads, the search records and the clock record. Ten sectors from here take
// 0x5000 bytes, clear of the path text below.
constexpr u32 kBuffer = 0x90000;
constexpr u32 kPath = 0x80000;

// Opens the test disc for each test and looks up BIG.BIN, whose sectors most reads use. The disc
// must be open before the lookup, because its result is dereferenced unchecked. Exports are called
// by number, either straight from the test through cd() or from an emulated thread through a
// script.
class Cdvdman : public iop_test::WithScripts {
protected:
    void SetUp() override {
        WithScripts::SetUp();
        iop_test::open_test_disc();
        big = *disc::find("DATA\\BIG.BIN");
    }
    s32 cd(u32 number, std::initializer_list<u32> args = {}) { return call_export("cdvdman", number, args); }
    // The disc's own bytes of `count` sectors from `sector`.
    static std::vector<u8> sectors(u32 sector, u32 count) {
        std::vector<u8> b(count * 2048);
        disc::read(sector, count, b.data());
        return b;
    }
    static bool ram_holds(u32 address, const std::vector<u8> &bytes) {
        return std::memcmp(iop::g_ram + address, bytes.data(), bytes.size()) == 0;
    }
    disc::Entry big;
};

TEST_F(Cdvdman, ATenSectorReadCompletesOnTimeAndRefusesASecond) {
    // A read costs 400 microseconds plus 250 for each sector, which makes 2,900 for ten.
    const u64 took = kernel::usec_to_cycles(400) + 10 * kernel::usec_to_cycles(250);
    EXPECT_EQ(cd(6, {big.sector, 10, kBuffer}), 1);
    EXPECT_EQ(cd(6, {0, 1, 0x10000}), 0) << "busy";
    EXPECT_EQ(cd(28), 6);
    // Stops one cycle short of completion; the run of 2 below then passes it. Before that point
    // the buffer must still be untouched.
    iop_test::run(took - 1);
    EXPECT_TRUE(kernel::cd_busy());
    EXPECT_EQ(word(kBuffer), 0u);
    iop_test::run(2);
    EXPECT_FALSE(kernel::cd_busy());
    EXPECT_EQ(cd(28), 10);
    EXPECT_TRUE(ram_holds(kBuffer, sectors(big.sector, 10)));
    EXPECT_EQ(word(0x10000), 0u) << "the refused read stored nothing";
}

TEST_F(Cdvdman, SyncBlocksOrPollsAndCallsTheCallback) {
    // The script polls while the read is in flight, blocks, then polls and waits again on an idle
    // drive. Its results follow the steps: 1 for the accepted read, 1 for busy, then 0 for the
    // wait, the note and both later calls.
    Script &s = script({step("cdvdman", 6, {big.sector, 2, kBuffer}), step("cdvdman", 11, {1}), step("cdvdman", 11, {0}),
                        note('w'), step("cdvdman", 11, {1}), step("cdvdman", 11, {0})});
    cd(37, {at("return_a0")});
    iop_test::run(10);
    EXPECT_EQ(log, "") << "blocked in sceCdSync(0)";
    EXPECT_EQ(kernel::g_cd.waiters, std::vector<s32>{s.id});
    // Two sectors take 900 microseconds, so this is enough to finish the read and wake the thread.
    iop_test::run(kernel::usec_to_cycles(1000));
    EXPECT_EQ(log, "w");
    EXPECT_EQ(s.results, (std::vector<s32>{1, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(kernel::g_cd.waiters.empty());
    EXPECT_EQ(static_cast<u32>(cd(37, {0})), at("return_a0")) << "the previous callback";
}

TEST_F(Cdvdman, WaitsWhereTheCallerCannotWaitAndStaleWaiters) {
    cd(6, {big.sector, 10, kBuffer});
    // Called from the test itself there is no thread to put to sleep, so the wait is refused and
    // no waiter may be left behind.
    EXPECT_EQ(cd(11, {0}), kernel::kErrIllegalContext) << "no running thread";
    EXPECT_TRUE(kernel::g_cd.waiters.empty());
    Script &s = script({step("cdvdman", 11, {0}), note('x')});
    iop_test::run(10);
    ASSERT_EQ(kernel::g_cd.waiters, std::vector<s32>{s.id});
    EXPECT_EQ(call_export("thbase", 10, {static_cast<u32>(s.id)}), 0) << "TerminateThread";
    EXPECT_TRUE(kernel::g_cd.waiters.empty());
    // Builds a stale entry by hand: the thread is listed as a waiter for the drive but sleeps for
    // another reason. When the read completes, it must go by the kind of wait and not by the list
    // alone.
    kernel::start_thread(s.id, 0, 0);  // waiting for something else entirely
    kernel::thread(s.id)->status = kernel::kWait;
    kernel::thread(s.id)->wait_kind = kernel::WaitKind::Sleep;
    kernel::g_cd.waiters.push_back(s.id);
    // Ten sectors need 2,900 microseconds, so the read surely ends within this run.
    iop_test::run(kernel::usec_to_cycles(4000));
    EXPECT_FALSE(kernel::cd_busy());
    EXPECT_EQ(kernel::thread(s.id)->status, kernel::kWait) << "the read does not end someone else's wait";
    EXPECT_EQ(log, "");
}

TEST_F(Cdvdman, ReadPositionRoundsDownAndStopsShortOfTheEnd) {
    EXPECT_EQ(cd(44), 0);
    cd(6, {big.sector, 10, kBuffer});
    iop_test::run(kernel::usec_to_cycles(1000));
    // Position 3 agrees with the elapsed share of the whole 2,900 microseconds: 10 * 1000 / 2900
    // is 3.4, rounded down. Counting only the 600 microseconds after the fixed 400 would give 2.
    EXPECT_EQ(cd(44), 3 * 2048);
    // One cycle short of 2,800 microseconds in all; 10 * 2800 / 2900 is 9.6, so 9 sectors are
    // reported.
    iop_test::run(kernel::usec_to_cycles(1800) - 1);
    EXPECT_TRUE(kernel::cd_busy());
    EXPECT_EQ(cd(44), 9 * 2048);
}

TEST_F(Cdvdman, AnOversizedReadIsCutToTwoMiBWithOneReport) {
    // The read is accepted and not refused: 2 MiB is 1,024 sectors of 2,048 bytes. The emulated
    // clock is not run afterwards, so the job stays queued for the checks below.
    const std::string err = captured([&] { EXPECT_EQ(cd(6, {0, 2000, 0}), 1); });
    EXPECT_NE(err.find("sceCdRead"), std::string::npos) << err;
    // The first newline being the last character proves there is just one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(kernel::g_cd.read_count, 1024u);
    const std::vector<kernel::Event> events = kernel::events_in_order();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().job.kind, kernel::kJobCdRead);
    // The queued job carries its own sector count, so the cut has to reach it as well as g_cd.
    EXPECT_EQ(events.back().job.args[1], 1024u);
}

// The calls depend on order: 56 sets the stream up, 59 starts it at a sector, 57 reads on from the
// current position, 58 moves that position and 61 stops it. The data is in memory when 57 returns,
// with no cycles run in between.
TEST_F(Cdvdman, StreamingReadsOnFromTheStartSector) {
    EXPECT_EQ(cd(57, {16, kBuffer, 0, 0}), 0) << "before sceCdStStart";
    EXPECT_EQ(cd(56, {16, 4, 0x70000}), 1);
    EXPECT_EQ(cd(60), 0);
    EXPECT_EQ(cd(59, {big.sector}), 1);
    // Once started, 60 answers 16, the first argument given to 56; before the start and after the
    // stop it answers 0.
    EXPECT_EQ(cd(60), 16);
    // The path buffer serves as the error word here. It starts out nonzero so that the 0 written
    // by a good read can be seen; the next read passes 0 for that address and still succeeds.
    iop_test::put_word(kPath, 0xFFFF);
    EXPECT_EQ(cd(57, {2, kBuffer, 0, kPath}), 2);
    EXPECT_EQ(word(kPath), 0u) << "the error word";
    // Lands 4,096 bytes on, right behind the first two sectors, so that both reads can be checked
    // as one run of four.
    EXPECT_EQ(cd(57, {2, kBuffer + 4096, 0, 0}), 2);
    EXPECT_TRUE(ram_holds(kBuffer, sectors(big.sector, 4)));
    EXPECT_EQ(kernel::g_st.position, big.sector + 4);
    EXPECT_EQ(cd(57, {2, 0x00200000, 0, 0}), 0) << "outside the first 2 MiB";
    EXPECT_EQ(cd(57, {0, kBuffer, 0, 0}), 0);
    EXPECT_EQ(cd(58, {100}), 1);
    EXPECT_EQ(kernel::g_st.position, 100u);
    EXPECT_EQ(cd(61), 1);
    EXPECT_EQ(cd(57, {2, kBuffer, 0, 0}), 0) << "stopped";
    EXPECT_EQ(cd(60), 0);
}

TEST_F(Cdvdman, SearchesWriteTheRecordAndTheNameAsGiven) {
    struct Case {
        const char *path;
        u32 number;
        s32 result;
        const char *name;  // 16 bytes at +8, or null when none are written
    };
    // The record holds the sector, the size and then 16 bytes of name. The name is the last part
    // of the path in the caller's own case and with its version suffix. A shorter one is padded
    // with zeros, and one of 16 or more fills the field with no terminator. Number 84 writes the
    // sector and size alone, and a failed search writes nothing.
    const Case cases[] = {
        {"\\DATA\\BIG.BIN;1", 10, 1, "BIG.BIN;1\0\0\0\0\0\0\0"},
        {"data/a.txt", 10, 1, "a.txt\0\0\0\0\0\0\0\0\0\0\0"},
        {"\\DATA\\LONGER_NAME_FILE.BIN;1", 10, 1, "LONGER_NAME_FILE"},
        {"\\DATA", 10, 1, "DATA\0\0\0\0\0\0\0\0\0\0\0\0"},
        {"\\DATA\\BIG.BIN;1", 84, 1, nullptr},
        {"\\NONE.BIN;1", 10, 0, nullptr},
        {"\\NONE.BIN;1", 84, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " #" << c.number);
        std::memset(iop::g_ram + kBuffer, 0xEE, 32);
        put_text(kPath, c.path);
        EXPECT_EQ(cd(c.number, {kBuffer, kPath, 0}), c.result);
        const std::optional<disc::Entry> e = disc::find(c.path);
        // The entry is dereferenced only when the search is expected to succeed; otherwise the
        // marker bytes must have survived.
        EXPECT_EQ(word(kBuffer), c.result ? e->sector : 0xEEEEEEEE);
        EXPECT_EQ(word(kBuffer + 4), c.result ? e->size : 0xEEEEEEEE);
        const std::string name(reinterpret_cast<const char *>(iop::g_ram + kBuffer + 8), 16);
        // The explicit length of 16 keeps the zero padding, at which a plain C string would stop.
        EXPECT_EQ(name, c.name ? std::string(c.name, 16) : std::string(16, '\xEE'));
        EXPECT_EQ(iop::g_ram[kBuffer + 24], 0xEE) << "no date bytes";
    }
}

// The clock under a fixed emulated clock: UTC + 9 hours, the date moving on with the hour.
TEST_F(Cdvdman, ClockInJapansTime) {
    struct Case {
        u64 utc;
        // Two decimal digits to a byte: second, minute and hour at 1 to 3, day, month and year at
        // 5 to 7, with zeros at 0 and 4. For example, 20:30:05 UTC becomes 05:30:05 on the next
        // day, stored as 05 30 05 from the seconds up.
        u8 record[8];
    };
    const Case cases[] = {
        {1735677005, {0, 0x05, 0x30, 0x05, 0, 0x01, 0x01, 0x25}},  // 2024-12-31 20:30:05
        {1718463599, {0, 0x59, 0x59, 0x23, 0, 0x15, 0x06, 0x24}},  // 2024-06-15 14:59:59
        {1718463600, {0, 0x00, 0x00, 0x00, 0, 0x16, 0x06, 0x24}},  // 2024-06-15 15:00:00
        {1709136000, {0, 0x00, 0x00, 0x01, 0, 0x29, 0x02, 0x24}},  // 2024-02-28 16:00:00, a leap year
    };
    // The option is global to the program, so it is put back at the end for the tests that follow.
    const u64 saved = g_options.rtc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utc);
        g_options.rtc = c.utc;
        // The ninth byte is a guard that shows the record is no longer than 8.
        std::memset(iop::g_ram + kBuffer, 0xEE, 9);
        EXPECT_EQ(cd(24, {kBuffer}), 1);
        EXPECT_EQ(std::memcmp(iop::g_ram + kBuffer, c.record, 8), 0);
        EXPECT_EQ(iop::g_ram[kBuffer + 8], 0xEE);
        const std::array<u8, 8> shared = kernel::clock_record();
        EXPECT_EQ(std::memcmp(shared.data(), c.record, 8), 0);
    }
    g_options.rtc = saved;
}

TEST_F(Cdvdman, SectionRoundTripsWithAReadInFlight) {
    script({step("cdvdman", 11, {0})});
    cd(6, {big.sector, 10, kBuffer});
    cd(37, {0x1234});
    cd(56, {16, 4, 0x70000});
    cd(59, {77});
    // Lets the script's thread reach its wait, so that the saved section holds one waiter.
    iop_test::run(10);
    ASSERT_EQ(kernel::g_cd.waiters.size(), 1u);
    const auto save = [] {
        state::Writer w;
        w.version = 9;
        kernel::cdvd_state(w);
        return w.take();
    };
    const std::vector<u8> first = save();
    EXPECT_EQ(first.size(), 8u + 1 + 4 + 4 + 4 + 4 + 20);
    // With both globals cleared, whatever the second save writes must have come from the reader.
    kernel::g_cd = {};
    kernel::g_st = {};
    state::Reader r(first.data(), first.size());
    r.version = 9;
    kernel::cdvd_state(r);
    EXPECT_EQ(r.available(), 0u);
    EXPECT_EQ(save(), first);
    EXPECT_EQ(kernel::g_st.position, 77u);

    // Keeps the bytes up to the end of the waiter count, which starts at 8 + 1 + 4 + 4 = 17. The
    // count then promises waiters although no bytes follow, and loading must throw.
    std::vector<u8> damaged(first.begin(), first.begin() + 21);
    damaged[17] = 0xFF;  // the waiter count
    state::Reader bad(damaged.data(), damaged.size());
    EXPECT_THROW(kernel::cdvd_state(bad), std::runtime_error);
}

class IopModuleFiles : public Cdvdman {};

TEST_F(IopModuleFiles, AModuleFromTheDiscStarts) {
    std::vector<std::string> argv;
    // The library has to be in place before the module is loaded, since the module calls its
    // function 4.
    kernel::register_hle_library("kfixture", 0x0101);
    iop::register_hle("kfixture", 4, [&](Cpu &c) {
        // Reads argc from a0 and the array of string pointers from a1, copying the texts out of
        // emulated memory while the call is in progress.
        for (u32 i = 0; i < c.r[iop::kA0]; ++i) argv.push_back(iop_test::text(word(c.r[iop::kA1] + 4 * i)));
        c.r[iop::kV0] = 1;
    });
    std::vector<std::pair<s32, s32>> done;
    const s32 id = iop::load_module("cdrom0:\\MODULES\\HELLO.IRX;1", "x", [&](s32 m, s32 r) { done.emplace_back(m, r); });
    ASSERT_GT(id, 0);
    iop_test::run(5000);
    // The path itself is the first argument, ahead of those passed by the caller.
    EXPECT_EQ(argv, (std::vector<std::string>{"cdrom0:\\MODULES\\HELLO.IRX;1", "x"}));
    EXPECT_EQ(done, (std::vector<std::pair<s32, s32>>{{id, 1}}));
    EXPECT_EQ(kernel::g_modules.at(id).name, "HELLO");
}

TEST_F(IopModuleFiles, Rom0ModulesAreServedByNameAndOtherPathsRefused) {
    // Collects the completions of all the loads below. It must still hold only the first at the
    // end, because a refused load reports through its negative result and never calls back.
    std::vector<std::pair<s32, s32>> done;
    const auto remember = [&](s32 m, s32 r) { done.emplace_back(m, r); };
    // Taken before the load, to show that a module served by the runtime starts no emulated
    // thread.
    const std::size_t threads = kernel::g_threads.size();
    s32 id = 0;
    EXPECT_EQ(captured([&] { id = iop::load_module("rom0:SIFCMD", {}, remember); }), "");
    ASSERT_GT(id, 0);
    EXPECT_EQ(done, (std::vector<std::pair<s32, s32>>{{id, 0}})) << "completed at once";
    EXPECT_EQ(kernel::g_threads.size(), threads) << "no thread";
    EXPECT_EQ(kernel::g_modules.at(id).name, "SIFCMD");
    EXPECT_EQ(kernel::g_modules.at(id).size, 0u);

    s32 refused = 0;
    EXPECT_EQ(captured([&] { refused = iop::load_module("rom0:PADMAN", {}, remember); }),
              "[iop] rom0:PADMAN is not an ELF module\n");
    EXPECT_LT(refused, 0);
    // A path that cannot be read gives two lines, the failed read and then the missing ELF,
    // whereas the unserved rom0 name above gives only the second.
    EXPECT_EQ(captured([&] { refused = iop::load_module("host0:X.IRX", {}, remember); }),
              "[iop] cannot read module host0:X.IRX\n[iop] host0:X.IRX is not an ELF module\n");
    EXPECT_LT(refused, 0);
    EXPECT_EQ(captured([&] { refused = iop::load_module("cdrom0:\\MODULES\\NONE.IRX;1", {}, remember); }),
              "[iop] cannot read module cdrom0:\\MODULES\\NONE.IRX;1\n[iop] cdrom0:\\MODULES\\NONE.IRX;1 is not an ELF module\n");
    EXPECT_EQ(done.size(), 1u);
    EXPECT_TRUE(kernel::read_disc_file("cdrom0:\\DATA").empty()) << "a directory";
    EXPECT_EQ(kernel::read_disc_file("cdrom0:\\DATA\\A.TXT;1"), (std::vector<u8>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace cdvd_test
}  // namespace
