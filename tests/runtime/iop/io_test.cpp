// ioman over a small test disc: the descriptor table's range and reuse, reads across sectors and
// clamped seeks, rom0:ROMVER, getstat, the console and read-only writes, guest paths that must
// never reach the host, the unsupported exports, drivers added with AddDrv, and "iopio".
#include "io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/disc_image.hpp"
#include "runtime/iop/harness.hpp"
#include "state.hpp"

namespace {
namespace io_test {

using namespace ps2;
namespace kernel = iop::kernel;
namespace io = iop::io;
using iop::Cpu;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_text;
using iop_test::word;

// Guest addresses in IOP RAM, 64 KiB apart, so a path written for one call never overlaps the data
// or the 0xEE fill that a test checks in the buffer.
constexpr u32 kPath = 0x80000;
constexpr u32 kBuffer = 0x90000;
constexpr const char *kBig = "cdrom0:\\DATA\\BIG.BIN;1";

class IopIoman : public iop_test::WithLoops {
protected:
    // The base fixture is set up first and the disc opened after it, so each test starts with an
    // empty descriptor table and its first successful open gets 3.
    void SetUp() override {
        WithLoops::SetUp();
        iop_test::open_test_disc();
    }
    // Goes through the export by number, as a guest call would: 4 opens, 5 closes, 6 reads, 7
    // writes, 8 seeks, 16 is getstat, 20 AddDrv and 21 DelDrv. Signed arguments have to be cast to
    // u32, so an offset of -50 travels as 0xFFFFFFCE.
    s32 ioman(u32 number, std::initializer_list<u32> args) { return call_export("ioman", number, args); }
    // Overwrites whatever text was at kPath, so a test that keeps another string there must write
    // it again after an open. The fixed flags value 1 is the "flags 0x1" in the expected refusal
    // lines.
    s32 open(const std::string &path) {
        put_text(kPath, path);
        return ioman(4, {kPath, 1});
    }
};

TEST_F(IopIoman, DescriptorsRunFrom3To63ThenRefuseAndAreReused) {
    // 63 - 3 + 1 = 61 opens of the same file succeed, each with a descriptor of its own; the 62nd
    // is the one refused.
    for (s32 fd = 3; fd <= 63; ++fd) ASSERT_EQ(open(kBig), fd);
    EXPECT_EQ(open(kBig), io::kTooManyFiles);
    EXPECT_EQ(ioman(5, {10}), 0);
    EXPECT_EQ(ioman(5, {10}), io::kBadDescriptor);
    // Descriptor 10 is the only free slot, so a different file must land there, and the open after
    // it finds the table full again.
    EXPECT_EQ(open("cdrom0:\\DATA\\A.TXT;1"), 10);
    EXPECT_EQ(open(kBig), io::kTooManyFiles);
}

// Each read goes through the export into IOP RAM; the bytes must be the file's own at that offset.
TEST_F(IopIoman, ReadsCrossSectorsAndSeeksClamp) {
    const s32 fd = open(kBig);
    ASSERT_EQ(fd, 3);
    struct Case {
        s32 offset;
        s32 whence;
        u32 want_position;
        u32 size;
        u32 want_count;
    };
    // The rows share one descriptor and depend on their order, because whence 1 counts from where
    // the previous row's read stopped. Row one reads 100 bytes from 2000 and leaves the position
    // at 2100, so -50 gives 2050; reading 4096 bytes from there ends at 6146 and touches the
    // 2048-byte sectors 1, 2 and 3.
    const Case cases[] = {
        {2000, 0, 2000, 100, 100},                     // ends in the next sector
        {-50, 1, 2050, 4096, 4096},                    // from the position, across three sectors
        {-10, 2, iop_test::kBigSize - 10, 100, 10},    // the end cuts the read
        {0, 1, iop_test::kBigSize, 10, 0},             // at the end: nothing
        {5, 2, iop_test::kBigSize, 1, 0},              // past the end stops at the size
        {-100000, 1, 0, 3, 3},                         // before the start stops at 0
        {INT_MIN, 7, 0, 1, 1},                         // an unknown whence counts from 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " whence " << c.whence);
        ASSERT_EQ(ioman(8, {static_cast<u32>(fd), static_cast<u32>(c.offset), static_cast<u32>(c.whence)}),
                  static_cast<s32>(c.want_position));
        // One byte more than the request is filled, so there is a guard byte even when the whole
        // size is read. For the row that asks for 100 and gets 10, byte 10 must still be 0xEE.
        std::memset(iop::g_ram + kBuffer, 0xEE, c.size + 1);
        ASSERT_EQ(ioman(6, {static_cast<u32>(fd), kBuffer, c.size}), static_cast<s32>(c.want_count));
        for (u32 i = 0; i < c.want_count; ++i) ASSERT_EQ(iop::g_ram[kBuffer + i], iop_test::big_byte(c.want_position + i)) << i;
        EXPECT_EQ(iop::g_ram[kBuffer + c.want_count], 0xEE) << "nothing past the count";
    }
    // Descriptor 40 lies inside the table's range but was never opened, so this checks the slot's
    // state and not just the bounds.
    EXPECT_EQ(ioman(6, {40, kBuffer, 4}), io::kBadDescriptor);
    EXPECT_EQ(ioman(8, {40, 0, 0}), io::kBadDescriptor);
}

TEST_F(IopIoman, RomverOpensAndOtherNamesFailSilently) {
    s32 fd = 0;
    const std::string err = captured([&] {
        fd = open("rom0:ROMVER");
        // The ROM name is matched with its case, so the lower-case spelling is not found.
        EXPECT_EQ(open("rom0:romver"), io::kNoSuchFile);
        EXPECT_EQ(open("rom0:OSDSYS"), io::kNoSuchFile);
        EXPECT_EQ(open("cdrom0:\\DATA\\NONE.BIN;1"), io::kNoSuchFile);
        EXPECT_EQ(open("cdrom0:\\DATA"), io::kNoSuchFile) << "a directory";
    });
    EXPECT_EQ(err, "");
    ASSERT_EQ(fd, 3);
    // The request for 64 bytes is cut to the file's 15: fourteen characters and the newline, with
    // no terminating zero counted.
    EXPECT_EQ(ioman(6, {static_cast<u32>(fd), kBuffer, 64}), 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iop::g_ram + kBuffer), 15), "0220EC20060210\n");
}

// Guest paths on any other device are refused with a line and never touch the host.
TEST_F(IopIoman, HostAndCardPathsAreRefused) {
    const auto before = std::filesystem::current_path();
    // Remembered instead of assumed absent, so a file named x that already lies in the working
    // directory does not fail the test.
    const bool had_x = std::filesystem::exists("x");
    for (const char *path : {"host:x", "host0:/etc/passwd", "mc0:/x", "HOST1:x"}) {
        SCOPED_TRACE(path);
        s32 fd = 0;
        const std::string err = captured([&] { fd = open(path); });
        EXPECT_EQ(fd, io::kNoSuchFile);
        EXPECT_EQ(err, std::string("[io] open ") + path + " (flags 0x1) on unsupported device\n");
        u32 mode = 0;
        u32 size = 0;
        // Calls stat directly instead of through the getstat export, since host code can reach it
        // that way too and it must refuse the same paths.
        EXPECT_FALSE(io::stat(path, mode, size));
    }
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_EQ(std::filesystem::exists("x"), had_x);
}

TEST_F(IopIoman, GetstatOfFilesAndDirectories) {
    const u32 record = kBuffer;
    struct Case {
        const char *path;
        s32 result;
        u32 mode;
        u32 size;
    };
    // For the failing rows, 0xEEEEEEEE is the fill pattern itself: a getstat that fails must leave
    // the record untouched. ROMVER is among them because it can be opened but has no getstat.
    const Case cases[] = {
        {"cdrom0:\\DATA", 0, 0x27, 2048},
        {"cdrom0:\\DATA\\A.TXT;1", 0, 0x17, 5},
        {"cdrom0:\\NONE", io::kNoSuchFile, 0xEEEEEEEE, 0xEEEEEEEE},
        {"rom0:ROMVER", io::kNoSuchFile, 0xEEEEEEEE, 0xEEEEEEEE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // 44 bytes are the 40-byte record plus one guard word at +40. The fill also shows that a
        // success writes zero to the record's last word, at +36, instead of skipping it.
        std::memset(iop::g_ram + record, 0xEE, 44);
        put_text(kPath, c.path);
        EXPECT_EQ(ioman(16, {kPath, record}), c.result);
        EXPECT_EQ(word(record), c.mode);
        EXPECT_EQ(word(record + 8), c.size);
        EXPECT_EQ(word(record + 36), c.result == 0 ? 0u : 0xEEEEEEEE);
        EXPECT_EQ(word(record + 40), 0xEEEEEEEEu) << "40 bytes only";
    }
}

TEST_F(IopIoman, WritesGoToTheConsoleOrAreRefused) {
    std::memcpy(iop::g_ram + kBuffer, "hello\0world\n", 12);
    const std::string err = captured([&] {
        // The text stops at the zero byte, so only "hello" is shown, yet the answer is the full
        // count of 12.
        EXPECT_EQ(ioman(7, {1, kBuffer, 12}), 12);
        std::memcpy(iop::g_ram + kBuffer, " there\n", 7);
        // Four bytes give " the" and the next call's three give "re" and the newline. Pieces from
        // descriptors 1 and 2 join into one console line, with the prefix printed once.
        EXPECT_EQ(ioman(7, {2, kBuffer, 4}), 4) << "the count cuts the text";
        EXPECT_EQ(ioman(7, {2, kBuffer + 4, 3}), 3);
        kernel::console_end();
    });
    EXPECT_EQ(err, "[iop-tty] hello there\n");
    const s32 fd = open(kBig);
    EXPECT_EQ(ioman(7, {static_cast<u32>(fd), kBuffer, 4}), io::kReadOnly);
    EXPECT_EQ(ioman(7, {40, kBuffer, 4}), io::kBadDescriptor);
    // The direct host call gives the same answers as the export. Descriptor 0 is not a console,
    // unlike 1 and 2.
    EXPECT_EQ(io::write(fd, "abc", 3), io::kReadOnly);
    EXPECT_EQ(io::write(0, "abc", 3), io::kBadDescriptor);
}

TEST_F(IopIoman, UnsupportedExportsAnswerMinusOneAndAreReportedOnce) {
    put_text(kPath, "cdrom0:\\NEW");
    // The report prints the caller's return address, so it is set to a known value before the
    // calls.
    iop::g_cpu.r[iop::kRa] = 0x1234;
    const std::string err = captured([&] {
        EXPECT_EQ(ioman(11, {kPath}), -1);
        EXPECT_EQ(ioman(11, {kPath}), -1);
        EXPECT_EQ(ioman(9, {0xFFFFFFFF}), -1);
        // A different argument still prints nothing: the report is made once per export, not once
        // per argument.
        EXPECT_EQ(ioman(9, {5}), -1);
    });
    EXPECT_EQ(err,
              "[io] ioman mkdir(cdrom0:\\NEW) is not supported, answered -1 (shown once, ra 0x00001234)\n"
              "[io] ioman ioctl(-1) is not supported, answered -1 (shown once, ra 0x00001234)\n");
}

// A driver record at 0xA0000: name, ops table at +16, whose init (word 0) and deinit (word 1) are
// two-instruction functions answering -1 or 0.
class IopIomanDrivers : public IopIoman {
protected:
    // kWorks is kFails + 8 because each function is two 4-byte instructions. The name, at kRecord
    // + 0x40, stays clear of the ops pointer at +16.
    static constexpr u32 kRecord = 0xA0000;
    static constexpr u32 kOps = 0xA0100;
    static constexpr u32 kFails = 0xA0200;
    static constexpr u32 kWorks = 0xA0208;
    void SetUp() override {
        IopIoman::SetUp();
        put_text(kRecord + 0x40, "drv0");
        put_word(kRecord, kRecord + 0x40);
        put_word(kRecord + 16, kOps);
        // The load of v0 sits in the delay slot of the jump, so it still runs before control
        // reaches the caller. SetUp leaves the ops table itself to each test, which picks kFails
        // or kWorks for its slots.
        put_word(kFails, 0x03E00008);  // jr ra
        put_word(kFails + 4, 0x2402FFFF);  // li v0, -1
        put_word(kWorks, 0x03E00008);
        put_word(kWorks + 4, 0x24020000);  // li v0, 0
    }
    static void put_word(u32 a, u32 v) { iop_test::put_word(a, v); }
    // Calls an ioman export from a thread through call_once; the thread's registers at its exit.
    Cpu call_from_thread(u32 number, u32 a0, std::string *err) {
        // The init and deinit are guest code, so the export is run from a real thread: call_once
        // calls the stub, and the stub enters the export with that thread's registers.
        const u32 id = iop_test::export_id("ioman", number);
        const u32 stub = iop_test::builtin([id](Cpu &c) { iop::call_hle(c, id); });
        const s32 tid = iop_test::spawn(at("call_once"), 10, stub, a0);
        // Taken before the thread first runs and replaced on every call, so compare it only with
        // the registers returned by the latest call.
        sp_at_start = kernel::thread(tid)->regs.r[iop::kSp];
        *err = iop_test::run_captured(2000);
        const kernel::Thread *t = kernel::thread(tid);
        EXPECT_EQ(t->status, kernel::kDormant) << "it returned and exited";
        return t->regs;
    }
    u32 sp_at_start = 0;
};

TEST_F(IopIomanDrivers, AFailingInitLeavesNoDriverAndRestoresTheCaller) {
    put_word(kOps, kFails);
    std::string err;
    const Cpu regs = call_from_thread(20, kRecord, &err);
    EXPECT_EQ(static_cast<s32>(regs.r[iop::kV0]), -1);
    EXPECT_EQ(regs.r[iop::kSp], sp_at_start);
    EXPECT_EQ(regs.r[iop::kRa], at("call_once") + 12) << "ra back at the caller's return point";
    // The match ends before the value of ra, which this test does not fix.
    EXPECT_NE(err.find("[io] AddDrv drv0 (device 0x000A0000, init 0x000A0200, ra 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("[io] AddDrv: the init of driver 0x000A0000 failed (-1)\n"), std::string::npos) << err;
    // No driver is left: an open on its device has no suffix, and DelDrv finds nothing.
    EXPECT_EQ(captured([&] { open("drv0:x"); }), "[io] open drv0:x (flags 0x1) on unsupported device\n");
    put_text(kPath, "drv0");
    EXPECT_EQ(captured([&] { EXPECT_EQ(ioman(21, {kPath}), -1); }), "[io] DelDrv drv0: no such driver\n");
}

TEST_F(IopIomanDrivers, AWorkingDriverIsListedUntilItsDeinitSucceeds) {
    put_word(kOps, kWorks);
    put_word(kOps + 4, kFails);
    std::string err;
    Cpu regs = call_from_thread(20, kRecord, &err);
    EXPECT_EQ(regs.r[iop::kV0], 0u);
    // The driver was added as drv0, yet DRV1 gets the suffix: neither case nor unit number matters
    // when the device is looked up.
    EXPECT_EQ(captured([&] { open("DRV1:x"); }),
              "[io] open DRV1:x (flags 0x1) on unsupported device (a game driver added it with AddDrv; its file calls "
              "are not passed to it yet)\n");
    // The open just above left "DRV1:x" at kPath, so the name for DelDrv has to be written again.
    put_text(kPath, "drv0");
    regs = call_from_thread(21, kPath, &err);
    EXPECT_EQ(static_cast<s32>(regs.r[iop::kV0]), -1);
    EXPECT_EQ(regs.r[iop::kSp], sp_at_start);
    EXPECT_NE(err.find("[io] DelDrv: the deinit of driver 0x000A0000 failed (-1)\n"), std::string::npos) << err;
    // The failed deinit kept the driver listed. Switching the ops word in guest RAM is enough for
    // the second DelDrv to succeed, so the deinit pointer is not one remembered from AddDrv.
    put_word(kOps + 4, kWorks);
    regs = call_from_thread(21, kPath, &err);
    EXPECT_EQ(regs.r[iop::kV0], 0u);
    EXPECT_EQ(err, "[io] DelDrv drv0\n");
    EXPECT_EQ(captured([&] { open("drv0:x"); }), "[io] open drv0:x (flags 0x1) on unsupported device\n");
}

TEST_F(IopIoman, SectionRoundTripsAndRefusesCountsPastItsEnd) {
    const s32 rom = open("rom0:ROMVER");
    const s32 big = open(kBig);
    // Gives the two descriptors different positions, 3000 in the disc file and 4 in ROMVER, so a
    // restore that lost or swapped them would show in the reads at the end.
    ioman(8, {static_cast<u32>(big), 3000, 0});
    ioman(6, {static_cast<u32>(rom), kBuffer, 4});
    const auto save = [] {
        state::Writer w;
        w.version = 9;
        io::state(w);
        return w.take();
    };
    const std::vector<u8> first = save();
    io::reset();
    state::Reader r(first.data(), first.size());
    r.version = 9;
    io::state(r);
    EXPECT_EQ(r.available(), 0u);
    // Has to come before the reads below, which move the positions and would change the saved
    // bytes.
    EXPECT_EQ(save(), first);
    EXPECT_EQ(ioman(6, {static_cast<u32>(big), kBuffer, 1}), 1);
    EXPECT_EQ(iop::g_ram[kBuffer], iop_test::big_byte(3000));
    // 15 bytes less the 4 read before the save leaves 11.
    EXPECT_EQ(ioman(6, {static_cast<u32>(rom), kBuffer, 64}), 11);

    // Keeps the tag and the four bytes after it, so no entry follows the count. With 0xFF in it,
    // the count asks for more than the data holds, and loading must throw instead of reading past
    // the end.
    std::vector<u8> damaged(first.begin(), first.begin() + 12);
    damaged[8] = 0xFF;  // the count, just after the 8-byte tag
    state::Reader bad(damaged.data(), damaged.size());
    EXPECT_THROW(io::state(bad), std::runtime_error);
}

}  // namespace io_test
}  // namespace
