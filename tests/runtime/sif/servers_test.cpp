// The built-in LOADFILE, FILEIO and IOPHEAP servers, reached as the game reaches them: a bind and
// call packets from the EE's side, over a small test disc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/disc_image.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {
namespace servers_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
using ps2::iop::Cpu;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The three ids are what a test binds to. The addresses from kClient down are places in EE memory,
// fixed so that a test can fill a buffer before a call and read the answer from it afterwards.
constexpr u32 kLoadfile = 0x80000006;
constexpr u32 kFileio = 0x80000001;
constexpr u32 kIopheap = 0x80000003;
constexpr u32 kClient = 0x00140000;
constexpr u32 kReply = 0x00200000;
constexpr u32 kResultBlock = 0x00210000;
constexpr u32 kFileBuffer = 0x00220000;
constexpr u32 kStatRecord = 0x00230000;
constexpr u32 kDevctlOut = 0x00240000;
constexpr const char *kBig = "cdrom0:\\DATA\\BIG.BIN;1";

// A request block: words and strings at offsets.
struct Request {
    std::vector<u8> bytes;
    // Zero-filled, so a field that a test leaves unset goes out as zero.
    explicit Request(u32 size) : bytes(size, 0) {}
    // The offset is not checked: offset + 4 must fit the size given at construction.
    // Request(2072), for example, has its last word at 2068. Returning the request lets fields be
    // chained.
    Request &word(u32 offset, u32 value) {
        std::memcpy(bytes.data() + offset, &value, 4);
        return *this;
    }
    // Copies the terminating zero too, so the text needs its length plus one byte. kBig is 22
    // characters and takes 23 bytes: at offset 20 it ends before 43, inside a 64-byte request.
    Request &text(u32 offset, const std::string &t) {
        std::memcpy(bytes.data() + offset, t.c_str(), t.size() + 1);
        return *this;
    }
};

u64 iop_us(u64 us) { return ikernel::usec_to_cycles(us); }

class Servers : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        iop_test::open_test_disc();
        init();
    }

    // Sends a call of `function` to server `id` with the request; the packets delivered at once.
    std::vector<Packet> send_call(u32 id, u32 function, const Request &request, u32 recv_size = 16) {
        // Every call binds again through the same client record, so a test needs no bind of its
        // own. Tests that expect no end packet yet rely on the bind's own packet not being among
        // those returned.
        const Client c = bind(kClient, id);
        call(c, function, request.bytes, kReply, recv_size);
        return take();
    }
    // The call, then 60 microseconds of IOP time for its reply; the reply's first word. `last` keeps
    // the packets that came.
    s32 rpc(u32 id, u32 function, const Request &request, u32 recv_size = 16) {
        last = send_call(id, function, request, recv_size);
        // Long enough for a refused LOADFILE path, which answers after 50 microseconds, but not
        // for a module start. Tests that start a module use send_call and advance further
        // themselves.
        advance_iop(iop_us(60));
        for (Packet &p : take()) last.push_back(std::move(p));
        // Counts the packets from before and after the wait together, so a reply may come at
        // either time, but a missing or doubled one fails.
        EXPECT_EQ(ends_for(last, kClient).size(), 1u) << "one end packet for function " << function;
        // Signed, so that error replies such as -2 compare directly.
        return static_cast<s32>(word(kReply));
    }
    // Replaced by each rpc(). FileioAsync::async() reads it right after its call to check the
    // packet order.
    std::vector<Packet> last;
};

// --- LOADFILE ---------------------------------------------------------------------------------------

class Loadfile : public Servers {
protected:
    void SetUp() override {
        Servers::SetUp();
        ikernel::register_hle_library("kfixture", 0x0101);
        // Export 4 puts 7 in v0, the number the tests below expect as a loaded module's start
        // result. It is registered before any test loads a module.
        ps2::iop::register_hle("kfixture", 4, [](Cpu &c) { c.r[ps2::iop::kV0] = 7; });
    }
    // Word 0 is the byte count of the arguments, the path starts at 8 and the arguments at 260.
    // For "x" the count is 1 and byte 260 holds 'x'. The arguments are copied without a
    // terminator, relying on the zero fill. A path over 251 characters would run into them, and
    // they have 252 bytes themselves.
    static Request load(const std::string &path, const std::string &args = {}) {
        Request r(512);
        r.word(0, static_cast<u32>(args.size())).text(8, path);
        std::memcpy(r.bytes.data() + 260, args.data(), args.size());
        return r;
    }
};

TEST_F(Loadfile, AModuleFromTheDiscRepliesOnlyAfterItsStart) {
    std::vector<Packet> now = send_call(kLoadfile, 0, load("cdrom0:\\MODULES\\HELLO.IRX;1", "x"));
    EXPECT_TRUE(ends_for(now, kClient).empty()) << "held while the module starts";
    advance_iop(iop_us(2000));
    ASSERT_EQ(ends_for(take(), kClient).size(), 1u);
    const s32 id = static_cast<s32>(word(kReply));
    ASSERT_GT(id, 0);
    EXPECT_EQ(ikernel::g_modules.at(id).name, "HELLO");
    EXPECT_EQ(word(kReply + 4), 7u) << "its start result";

    EXPECT_EQ(rpc(kLoadfile, 9, Request(512).text(8, "hello")), id) << "found ignoring case";
    // The start of a name is not enough: the whole name has to match.
    EXPECT_EQ(rpc(kLoadfile, 9, Request(512).text(8, "HELL")), -202);
}

TEST_F(Loadfile, RefusedPathsAnswerAfter50MicrosecondsAndServedRom0ModulesAtOnce) {
    CaptureStderr();
    std::vector<Packet> now = send_call(kLoadfile, 0, load("cdrom0:\\MODULES\\NONE.IRX;1"));
    EXPECT_TRUE(ends_for(now, kClient).empty());
    // 49 and then 2 more microseconds step across the 50: nothing may have come at 49, and the
    // reply must be there at 51.
    advance_iop(iop_us(49));
    EXPECT_TRUE(ends_for(take(), kClient).empty()) << "not before 50 microseconds";
    advance_iop(iop_us(2));
    EXPECT_EQ(ends_for(take(), kClient).size(), 1u);
    EXPECT_LT(static_cast<s32>(word(kReply)), 0);
    // The second word is the start result, which is zero when no module was started.
    EXPECT_EQ(word(kReply + 4), 0u);
    const std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("[loadfile] cdrom0:\\MODULES\\NONE.IRX;1\n"), std::string::npos) << lines;

    now = send_call(kLoadfile, 0, load("rom0:SIFCMD"));
    ASSERT_EQ(ends_for(now, kClient).size(), 1u) << "answered at once";
    EXPECT_EQ(ikernel::g_modules.at(static_cast<s32>(word(kReply))).name, "SIFCMD");
    EXPECT_EQ(word(kReply + 4), 0u);
    EXPECT_LT(rpc(kLoadfile, 0, load("rom0:PADMAN")), 0) << "a rom0: module not served";
}

TEST_F(Loadfile, AModuleInIopMemoryAndTheVersion) {
    const std::vector<u8> image = iop_test::irx("iop_fixture");
    constexpr u32 kImage = 0x100000;
    std::memcpy(ps2::iop::g_ram + kImage, image.data(), image.size());
    // Function 6 takes an IOP address in word 0 where function 0 takes a path. The image has to be
    // in IOP memory before the call.
    send_call(kLoadfile, 6, Request(512).word(0, kImage));
    advance_iop(iop_us(2000));
    ASSERT_EQ(ends_for(take(), kClient).size(), 1u);
    EXPECT_GT(static_cast<s32>(word(kReply)), 0);
    EXPECT_EQ(word(kReply + 4), 7u);

    ps2::iop::write32(kImage, 0);  // no ELF any more
    EXPECT_EQ(rpc(kLoadfile, 6, Request(512).word(0, kImage)), -1);
    // The load before left 7 in this word, so zero shows that the refusal wrote it.
    EXPECT_EQ(word(kReply + 4), 0u);

    // A segment whose end passes 4 GiB is measured in 64 bits: the image takes the rest of IOP
    // memory, not the few bytes a 32-bit sum would wrap to.
    std::memset(ps2::iop::g_ram + kImage, 0, 0x100);
    // The literal is split because 'E' is a hex digit and would otherwise be read as part of the
    // \x7F escape.
    std::memcpy(ps2::iop::g_ram + kImage, "\x7F" "ELF", 4);
    ps2::iop::write32(kImage + 0x1C, 0x34);           // e_phoff
    ps2::iop::write16(kImage + 0x2A, 32);             // e_phentsize
    ps2::iop::write16(kImage + 0x2C, 1);              // e_phnum
    // 0xFFFFFF00 + 0x200 is 0x100000100, which 32 bits would cut to 0x100, or 256 bytes. In 64
    // bits the end lies beyond IOP memory, so the size is limited to 0x200000 - 0x100000 =
    // 1048576, the number expected in the log line.
    ps2::iop::write32(kImage + 0x34 + 4, 0xFFFFFF00);  // p_offset
    ps2::iop::write32(kImage + 0x34 + 16, 0x200);      // p_filesz
    CaptureStderr();
    rpc(kLoadfile, 6, Request(512).word(0, kImage));
    const std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("[loadfile] buffer at 0x100000, 1048576 bytes\n"), std::string::npos) << lines;

    rpc(kLoadfile, 255, Request(16));
    // Four raw characters at the reply address, not a number, hence the byte comparison.
    EXPECT_EQ(std::memcmp(ps2::g_ram + kReply, "3000", 4), 0);
}

// --- FILEIO -----------------------------------------------------------------------------------------

class Fileio : public Servers {};

TEST_F(Fileio, SynchronousOpenReadSeekAndCloseOfADiscFile) {
    const s32 fd = rpc(kFileio, 0, Request(64).word(0, 1).text(4, kBig));
    ASSERT_GE(fd, 3);
    EXPECT_EQ(rpc(kFileio, 4, Request(16).word(0, fd).word(4, 100).word(8, 0)), 100);
    EXPECT_EQ(rpc(kFileio, 2, Request(16).word(0, fd).word(4, kFileBuffer).word(8, 5000)), 5000);
    // ASSERT rather than EXPECT, so that a wrong read stops at its first bad byte instead of
    // reporting thousands.
    for (u32 i = 0; i < 5000; ++i) ASSERT_EQ(ps2::g_ram[kFileBuffer + i], iop_test::big_byte(100 + i)) << i;
    // The seek to 100 and the read of 5000 leave the position at 5100, so asking for 5000 again
    // returns just what remains of the file.
    EXPECT_EQ(rpc(kFileio, 2, Request(16).word(0, fd).word(4, kFileBuffer).word(8, 5000)),
              static_cast<s32>(iop_test::kBigSize - 5100));
    EXPECT_EQ(rpc(kFileio, 1, Request(16).word(0, fd)), 0);
    EXPECT_EQ(rpc(kFileio, 1, Request(16).word(0, fd)), -9) << "closed";
    EXPECT_EQ(rpc(kFileio, 0, Request(64).word(0, 1).text(4, "cdrom0:\\NONE;1")), -2);
}

TEST_F(Fileio, SynchronousGetstatAndWrites) {
    // The 0xEE fill tells written zeros from untouched bytes: after a success the last word, at
    // 36, must be zero, and after a failure the fill must still be there.
    std::memset(ps2::g_ram + kStatRecord, 0xEE, 40);
    EXPECT_EQ(rpc(kFileio, 12, Request(64).word(0, kStatRecord).text(4, kBig)), 0);
    EXPECT_EQ(word(kStatRecord), 0x17u);
    EXPECT_EQ(word(kStatRecord + 8), iop_test::kBigSize);
    EXPECT_EQ(word(kStatRecord + 36), 0u) << "the rest zero";
    std::memset(ps2::g_ram + kStatRecord, 0xEE, 40);
    EXPECT_EQ(rpc(kFileio, 12, Request(64).word(0, kStatRecord).text(4, "cdrom0:\\NONE;1")), -2);
    EXPECT_EQ(word(kStatRecord), 0xEEEEEEEEu) << "left alone";

    const char text[] = "one line\nand half";
    std::memcpy(ps2::g_ram + kFileBuffer, text, sizeof text);
    CaptureStderr();
    // sizeof text is 18 with its zero byte, so 28 bytes are asked for and answered, while printing
    // stops after 17 characters.
    EXPECT_EQ(rpc(kFileio, 3, Request(16).word(0, 1).word(4, kFileBuffer).word(8, sizeof text + 10)),
              static_cast<s32>(sizeof text + 10))
        << "the console answers the size, printing up to the zero byte";
    std::memcpy(ps2::g_ram + kFileBuffer, " more\n", 7);
    rpc(kFileio, 3, Request(16).word(0, 2).word(4, kFileBuffer).word(8, 6));
    // An unfinished line is held until its newline comes. "and half" from descriptor 1 is
    // completed by " more" from descriptor 2, so both share one line buffer.
    EXPECT_EQ(GetCapturedStderr(), "[iop-tty] one line\n[iop-tty] and half more\n");

    const s32 fd = rpc(kFileio, 0, Request(64).word(0, 1).text(4, kBig));
    EXPECT_EQ(rpc(kFileio, 3, Request(16).word(0, fd).word(4, kFileBuffer).word(8, 6)), -30) << "nothing is stored";
    // Descriptor 40 was never opened and gets the same error as a closed one.
    EXPECT_EQ(rpc(kFileio, 3, Request(16).word(0, 40).word(4, kFileBuffer).word(8, 6)), -9);
    EXPECT_EQ(rpc(kFileio, 77, Request(16)), -1);
}

class FileioAsync : public Servers {
protected:
    void SetUp() override {
        Servers::SetUp();
        sif::g_fileio_async = true;  // as an IOPRP reboot leaves it
        // Hands over the address of the result block, which async() reads, so this has to come
        // before the first asynchronous call.
        rpc(kFileio, 255, Request(16).word(0, kResultBlock));
        EXPECT_EQ(std::memcmp(ps2::g_ram + kReply, "3000", 4), 0);
    }
    // An asynchronous call: the reply word is 1, the file-result packet comes before the end packet,
    // and the result block holds the header (the request's own words and the function) and the body.
    std::vector<u32> async(u32 function, Request request) {
        // The first three words are marks that must come back in the header, so a caller's own
        // arguments start at offset 12. The request is taken by value, and the marks go into the
        // copy.
        request.word(0, 0xA0).word(4, 0xA4).word(8, 0xA8);
        EXPECT_EQ(rpc(kFileio, function, request), 1);
        EXPECT_EQ(last.size(), 2u);
        // The size check above does not stop the test, so this guards the two indexed reads.
        if (last.size() == 2) {
            EXPECT_EQ(last[0].command(), sif::kCmdFileResult);
            EXPECT_EQ(last[1].command(), sif::kCmdEnd);
        }
        // The function number sits between the request's first and second words: 0xA0, function,
        // 0xA4, 0xA8. The body follows at 16.
        EXPECT_EQ(word(kResultBlock), 0xA0u);
        EXPECT_EQ(word(kResultBlock + 4), function);
        EXPECT_EQ(word(kResultBlock + 8), 0xA4u);
        EXPECT_EQ(word(kResultBlock + 12), 0xA8u);
        std::vector<u32> body(12);
        for (u32 i = 0; i < 12; ++i) body[i] = word(kResultBlock + 16 + 4 * i);
        return body;
    }
};

TEST_F(FileioAsync, OpenReadCloseGetstatDevctlAndWrite) {
    const s32 fd = static_cast<s32>(async(0, Request(64).word(12, 1).text(20, kBig))[0]);
    ASSERT_GE(fd, 3);
    // Asks for 50 bytes more than the file has; the result is the file's size.
    EXPECT_EQ(async(2, Request(32).word(12, fd).word(16, kFileBuffer).word(20, iop_test::kBigSize + 50))[0],
              iop_test::kBigSize);
    for (u32 i = 0; i < iop_test::kBigSize; ++i) ASSERT_EQ(ps2::g_ram[kFileBuffer + i], iop_test::big_byte(i)) << i;
    EXPECT_EQ(async(3, Request(32).word(12, fd).word(16, kFileBuffer).word(20, 4))[0], static_cast<u32>(-30));
    EXPECT_EQ(async(1, Request(32).word(12, fd))[0], 0u);

    std::vector<u32> stat = async(12, Request(64).word(12, 0x5555).text(16, kBig));
    EXPECT_EQ(stat[0], 0u);
    // The request's word 12 comes back ahead of the stat record. The record therefore starts at
    // body word 2, and its size field, 8 bytes in, is word 4.
    EXPECT_EQ(stat[1], 0x5555u);
    EXPECT_EQ(stat[2], 0x17u);
    EXPECT_EQ(stat[4], iop_test::kBigSize);
    EXPECT_EQ(async(12, Request(64).text(16, "cdrom0:\\NONE;1"))[0], static_cast<u32>(-2));

    sif_test::put_word(kDevctlOut, 0);
    EXPECT_EQ(async(23, Request(2072).text(12, "cdrom0:").word(2060, 0x4322).word(2068, kDevctlOut))[0], 0u);
    EXPECT_EQ(word(kDevctlOut), 10u);
    // Cleared again, so that the 10 found after the refused call can only come from that call.
    sif_test::put_word(kDevctlOut, 0);
    EXPECT_EQ(async(23, Request(2072).text(12, "host0:").word(2060, 0x4322).word(2068, kDevctlOut))[0],
              static_cast<u32>(-19));
    EXPECT_EQ(word(kDevctlOut), 10u) << "written all the same";

    std::memcpy(ps2::g_ram + kFileBuffer, "async\n", 7);
    CaptureStderr();
    EXPECT_EQ(async(3, Request(32).word(12, 1).word(16, kFileBuffer).word(20, 6))[0], 6u);
    EXPECT_EQ(GetCapturedStderr(), "[iop-tty] async\n");
}

// --- IOPHEAP ----------------------------------------------------------------------------------------

class Iopheap : public Servers {};

TEST_F(Iopheap, AllocateFreeLoadAndSizes) {
    EXPECT_EQ(rpc(kIopheap, 5, Request(16)), 0x200000);
    const u32 total = ikernel::free_total();
    EXPECT_EQ(static_cast<u32>(rpc(kIopheap, 7, Request(16))), total);
    const s32 block = rpc(kIopheap, 1, Request(16).word(0, 0x1000));
    ASSERT_GT(block, 0);
    // The free total drops by exactly the 0x1000 asked for, and freeing the block restores it.
    EXPECT_EQ(ikernel::free_total(), total - 0x1000);
    EXPECT_EQ(rpc(kIopheap, 2, Request(16).word(0, static_cast<u32>(block))), 0);
    EXPECT_EQ(ikernel::free_total(), total);

    // Function 3 reads a whole file to an IOP address and answers 0, not the number of bytes.
    EXPECT_EQ(rpc(kIopheap, 3, Request(64).word(0, 0x150000).text(4, kBig)), 0);
    for (u32 i = 0; i < iop_test::kBigSize; ++i) ASSERT_EQ(ps2::iop::g_ram[0x150000 + i], iop_test::big_byte(i)) << i;
    EXPECT_EQ(rpc(kIopheap, 3, Request(64).word(0, 0x150000).text(4, "cdrom0:\\NONE;1")), -2);
}

}  // namespace servers_test
}  // namespace
