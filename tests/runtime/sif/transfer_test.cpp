// The EE's SIF DMA: copies into IOP memory by quadwords and cut at its end, the status of the
// latest transfer, the reset requests (a reboot from the IOP's own modules, one with a replacement
// image and the scan of that image on the disc), the request area's slots that transfers free, and
// reads that pass the end of EE memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.hpp"
#include "disc.hpp"
#include "disc/iso_writer.hpp"
#include "iop.hpp"
#include "iop/kernel.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {
namespace transfer_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Bytes 0, 1, 2, ... from an EE address.
u32 pattern(u32 size) {
    std::vector<u8> bytes(size);
    // Bytes start at 1, so the first word of a pattern reads back as 0x04030201 and cannot be
    // mistaken for memory that is still zero. The cast wraps the values: in a pattern of 0x100
    // bytes the last one is 0.
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i + 1);
    return put(bytes.data(), size);
}

TEST(SifTransfer, CopiesGoByQuadwordsAndStopAtTheEndOfIopMemory) {
    struct Case {
        const char *what;
        u32 destination;
        // The raw size word of the list entry, before bit 31 is dropped and the rest is rounded up
        // to 16 bytes: 0x80000014 means 20 bytes, which go as 32.
        u32 size_word;
        u32 copied;          // bytes that reach IOP memory
        const char *report;  // what stderr shows
    };
    // For the mirror, 0x00A04000 & 0x1FFFFF is 0x4000. In the last case 0x1FFFF0 lies 16 bytes
    // before the end at 0x200000, so one quadword of the four arrives.
    const Case cases[] = {
        {"20 bytes go as two quadwords", 0x1000, 20, 32, ""},
        {"32 bytes", 0x2000, 32, 32, ""},
        {"bit 31 of the size is not part of it", 0x3000, 0x80000014, 32, ""},
        {"a mirror of IOP memory", 0x00A04000, 16, 16, ""},
        {"the end of IOP memory cuts the copy", 0x1FFFF0, 0x40, 16,
         "[iop] EE sceSifSetDma: 0x00120000 size 0x40 reaches past the end of memory, cut to fit\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        const u32 source = pattern(0x80);
        const u32 at = c.destination & 0x1FFFFF;
        // The fill makes bytes the transfer left alone recognisable, as no byte of the pattern is
        // 0xEE. It is bounded because the last case has just 0x10 bytes before the end of IOP
        // memory.
        std::memset(ps2::iop::g_ram + at, 0xEE, std::min<u32>(0x60, 0x200000 - at));
        CaptureStderr();
        dma({{source, c.destination, c.size_word}});
        EXPECT_EQ(GetCapturedStderr(), c.report);
        // A size of 20 must still deliver source bytes 21 to 32. The source is 0x80 bytes long, so
        // the rounded copy reads pattern and not what lies behind it.
        for (u32 i = 0; i < c.copied; ++i) ASSERT_EQ(ps2::iop::g_ram[at + i], i + 1) << i;
        // Past the copied part the fill must be intact. In the last case the bound on at + i ends
        // this loop before its first round.
        for (u32 i = c.copied; i < 0x60 && at + i < 0x200000; ++i) ASSERT_EQ(ps2::iop::g_ram[at + i], 0xEE) << i;
    }
}

TEST(SifTransfer, ACountOfZeroIsOneTransfer) {
    boot();
    const u32 source = pattern(16);
    // The list is written by hand so that the count can disagree with it. An entry takes 16 bytes:
    // source, destination, size word and a fourth word left alone here.
    put_word(kList, source);
    put_word(kList + 4, 0x5000);
    put_word(kList + 8, 16);
    // A second valid entry, 16 bytes on; if a count of 0 ran further than one entry, 0x6000 would
    // receive the pattern.
    put_word(kList + 16, source);
    put_word(kList + 20, 0x6000);
    put_word(kList + 24, 16);
    sif::set_dma(kList, 0);
    EXPECT_EQ(iop_test::word(0x5000), 0x04030201u);
    EXPECT_EQ(iop_test::word(0x6000), 0u) << "the second entry is not read";
}

// A count whose list would be larger than EE memory (the smallest such: 0x200001 entries) is
// refused whole: no entry is performed and no id is taken.
TEST(SifTransfer, AListLargerThanEeMemoryIsRefused) {
    boot();
    const u32 source = pattern(16);
    // Takes an id as the baseline; the same transfer after the refusal must get the very next one.
    const u32 before = dma({{source, 0x1000, 16}});
    // The first entry is valid, so a check made entry by entry instead of up front would show as
    // data at 0x5000.
    put_word(kList, source);
    put_word(kList + 4, 0x5000);
    put_word(kList + 8, 16);
    CaptureStderr();
    // 0x200001 entries of 16 bytes are 0x2000010 bytes, one entry more than the 0x2000000 bytes of
    // EE memory. An id of 0 reports the refusal.
    EXPECT_EQ(sif::set_dma(kList, 0x200001), 0u);
    EXPECT_EQ(GetCapturedStderr(), "[sif] EE sceSifSetDma of 2097153 transfers at 0x00110000 refused: the list is larger "
                                  "than EE memory\n");
    EXPECT_EQ(iop_test::word(0x5000), 0u) << "the first entry is not performed";
    EXPECT_EQ(dma({{source, 0x1000, 16}}), before + 1) << "the refusal took no id";
}

// Only the latest transfer can be busy; it ends two EE cycles per byte and 256 more after it
// started, or after the transfer before it ended.
TEST(SifTransfer, OnlyTheLatestTransferReadsBusyUntilItsTimeHasPassed) {
    boot();
    const u32 source = pattern(0x100);
    const u32 first = dma({{source, 0x1000, 0x40}});
    // Both entries of one list share one id and their sizes add up: 0x80 + 0x20 = 0xA0 bytes.
    const u32 second = dma({{source, 0x2000, 0x80000080}, {source, 0x3000, 0x20}});
    EXPECT_NE(first, second);
    EXPECT_EQ(sif::dma_stat(first), -1) << "no longer the latest";
    EXPECT_EQ(sif::dma_stat(99), -1) << "an id never given";
    // The first ends at 2 x 0x40 + 256, the second 2 x 0xA0 + 256 after that (bit 31 not counted).
    const u64 end = (2 * 0x40 + 256) + (2 * 0xA0 + 256);
    // No time is advanced between the two transfers, so the second queues behind the first: 384 +
    // 576 = 960 cycles. It must read busy (0) at 959 and be done (-1) at 960.
    EXPECT_EQ(sif::dma_stat(second), 0);
    advance(end - 1);
    EXPECT_EQ(sif::dma_stat(second), 0);
    advance(1);
    EXPECT_EQ(sif::dma_stat(second), -1);
}

// --- Reset requests -----------------------------------------------------------------------------------

u32 reset_packet(const std::string &text, u32 mode = 0, u32 command = sif::kCmdReset) {
    // The packet is 104 bytes, a header of 24 and a text field of 80, zeroed so that a short text
    // is followed by zeros.
    std::vector<u8> packet(24 + 80, 0);
    // Word 2 is the command, word 4 the text's length and word 5 the mode. The length is the
    // string's full size, while the copy below stops at 80 bytes.
    const u32 header[6] = {0, 0, command, 0, static_cast<u32>(text.size()), mode};
    std::memcpy(packet.data(), header, sizeof header);
    std::memcpy(packet.data() + 24, text.data(), std::min<std::size_t>(text.size(), 80));
    return put(packet.data(), static_cast<u32>(packet.size()));
}

std::string request_reset(const std::string &text, u32 mode = 0, u32 command = sif::kCmdReset) {
    const u32 at = reset_packet(text, mode, command);
    CaptureStderr();
    // IOP address 0 as destination is what makes the transfer a reset request; the command word
    // inside the packet then decides whether it is carried out.
    dma({{at, 0, 104}});
    return GetCapturedStderr();
}

// The EE side of the link with a packet delivered and one waiting, and a thread on the IOP.
void packets_in_flight() {
    boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    init();
    // Arbitrary values in registers 1 and 3, read back after a reset to show whether the EE's side
    // survived it.
    sif::set_reg(1, 0x1111);
    sif::set_reg(3, 0x3);
    send({16, 0, sif::kCmdInit, 1});  // delivered
    send({16, 0, sif::kCmdInit, 1});  // waits for the first to be taken
    iop_test::spawn(iop_test::address_of(loops, "spin"), 20);
    // The IOP has to run for the first packet to be delivered. The second stays in g_outgoing
    // until the first is taken, which gives the tests one packet in each state.
    advance_iop(100);
    ASSERT_TRUE(delivered());
    ASSERT_EQ(sif::g_outgoing.size(), 1u);
}

TEST(SifTransfer, ResetWithTheIopsOwnModulesSoftResetsItKeepingTheEesSide) {
    // Trailing spaces, an empty text and blanks alone must all count as naming no replacement
    // image.
    for (const char *text : {"rom0:UDNL", "rom0:UDNL   ", "", "  "}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // Set up again for each text, since the reset removes the thread and the waiting packet
        // that the checks depend on.
        packets_in_flight();
        EXPECT_EQ(request_reset(text, 5), std::string("[sif] IOP reboot requested with \"") + text +
                                              "\"\n"
                                              "[sif] the IOP starts from its own modules (mode 5): 0 modules and 1 "
                                              "threads of the game are gone\n");
        EXPECT_TRUE(ikernel::g_threads.empty());
        EXPECT_EQ(sif::get_reg(1), 0x1111u);
        EXPECT_EQ(sif::get_reg(3), 0x3u);
        EXPECT_EQ(sif::get_reg(4), 0u) << "the boot bits hide";
        EXPECT_EQ(take().size(), 1u) << "the delivered packet is taken; the waiting one is gone";
        // Sent without another init(), so it can arrive only if the reset kept the address of the
        // EE's receive buffer.
        send({16, 0, sif::kCmdInit, 1});
        EXPECT_EQ(take().size(), 1u) << "the receive buffer is still known";
    }
}

TEST(SifTransfer, ResetWithAReplacementImageOnlyStartsTheBootDelay) {
    packets_in_flight();
    EXPECT_EQ(request_reset("rom0:UDNL cdrom0:\\IOPRP300.IMG;1"),
              "[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\IOPRP300.IMG;1\"\n")
        << "no disc: the image is not scanned, silently";
    // Unlike the reset from the IOP's own modules, this one leaves the thread and the waiting
    // packet in place; what both do is make register 4 read 0.
    EXPECT_EQ(ikernel::g_threads.size(), 1u);
    EXPECT_EQ(sif::get_reg(4), 0u);
    EXPECT_TRUE(sif::g_fileio_async) << "an IOPRP reboot text";
    EXPECT_EQ(take().size(), 2u) << "both packets reach the EE";
}

TEST(SifTransfer, ATransferToAddressZeroWithAnotherCommandOnlyPrints) {
    packets_in_flight();
    EXPECT_EQ(request_reset("rom0:UDNL", 0, 0x80000004),
              "[sif] IOP reboot requested with \"rom0:UDNL\"\n"
              "[sif] that transfer to IOP address 0 carries command 0x80000004, not a reset\n");
    EXPECT_EQ(ikernel::g_threads.size(), 1u);
    // Register 4 still shows its boot bits here, where an accepted reset would make it read 0.
    EXPECT_EQ(sif::get_reg(4), 0x70000u);
}

// A replacement image on the disc names its FILEIO and LOADFILE versions; the FILEIO protocol
// follows them.
TEST(SifTransfer, AReplacementImageOnTheDiscSetsTheFileioProtocolAndLoadfileVersion) {
    // Builds a 3000-byte image with SYSMEM at 0, optionally FILEIO at 16, and the version tags at
    // 1000. Replacing as many bytes as the tags have keeps the size at 3000.
    auto image_with = [](bool fileio_entry, const std::string &tags) {
        std::string bytes(3000, '\0');
        std::memcpy(bytes.data(), "SYSMEM", 6);
        if (fileio_entry) std::memcpy(bytes.data() + 16, "FILEIO", 6);
        bytes.replace(1000, tags.size(), tags);
        return bytes;
    };
    struct Case {
        const char *what;
        std::string contents;
        std::string lines;
        bool async;
        // The version expected after the scan; "3000" is the value set before each reset, so it
        // means the scan changed nothing.
        const char *version;
    };
    const std::string path = "cdrom0:\\IOPRP300.IMG;1";
    // A tag is a name padded to 12 characters followed by 4 for the version. In the last case 4084
    // + 12 = 4096 bytes fill two sectors exactly, so the tag ends where its version would begin.
    // With no usable FILEIO tag the protocol stays asynchronous, as the IOPRP text set it.
    const Case cases[] = {
        {"a new FILEIO", image_with(true, "PsIIfileio  2100....PsIIloadfile2510"),
         "[sif] FILEIO from " + path + " reports 2100, asynchronous protocol\n" + "[sif] LOADFILE from " + path +
             " reports 2510\n",
         true, "2510"},
        {"an old FILEIO", image_with(true, "PsIIfileio  1000....PsIIloadfile1200"),
         "[sif] FILEIO from " + path + " reports 1000, synchronous protocol\n" + "[sif] LOADFILE from " + path +
             " reports 1200\n",
         false, "1200"},
        {"a version that is no number", image_with(true, "PsIIfileio  1a00"),
         "[sif] FILEIO from " + path + " reports 1a00, asynchronous protocol\n", true, "3000"},
        {"no tags", image_with(false, ""), "", true, "3000"},
        {"a tag in the last 16 bytes of the image's sectors", std::string(4084, 'x') + "PsIIloadfile", "", true,
         "3000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disc_test::Image iso;
        disc_test::Node root = disc_test::dir("", {disc_test::file("IOPRP300.IMG;1", c.contents)});
        disc_test::write_volume(iso, 0, root);
        ps2::disc::open("iop.iso", iso.bytes.size(), disc_test::memory_reader(iso.bytes));
        boot();
        sif::g_loadfile_version = {'3', '0', '0', '0'};  // kept across IOP boots: this case starts afresh
        EXPECT_EQ(request_reset("rom0:UDNL " + path),
                  "[sif] IOP reboot requested with \"rom0:UDNL " + path + "\"\n" + c.lines);
        EXPECT_EQ(sif::g_fileio_async, c.async);
        EXPECT_EQ(std::string(sif::g_loadfile_version.data(), 4), c.version);
    }
}

TEST(SifTransfer, AnImageTooLargeToScanIsNotRead) {
    disc_test::Image iso;
    disc_test::Node root = disc_test::dir("", {disc_test::file("BIG.IMG;1", "PsIIfileio  1000")});
    disc_test::write_volume(iso, 0, root);
    // The directory record claims 64 MiB and one byte.
    const std::string name = "BIG.IMG;1";
    // Finds the file's name inside its directory record, from which the record's other fields can
    // be reached.
    const auto at = std::search(iso.bytes.begin(), iso.bytes.end(), name.begin(), name.end()) - iso.bytes.begin();
    // In an ISO 9660 directory record the name starts at byte 33 and the data length is at byte
    // 10, stored in both byte orders. The result is 67108865, one over the limit being tested.
    disc_test::put32_both(iso.bytes.data() + at - 33 + 10, (64u << 20) + 1);
    bool read = false;
    auto reader = disc_test::memory_reader(iso.bytes);
    ps2::disc::open("big.iso", iso.bytes.size(), [&](u64 offset, void *dst, u64 count) {
        // Reads below the file's first sector are needed to look the file up, so just those from
        // its extent on count as reading the image.
        if (offset >= static_cast<u64>(root.children[0].extent) * 2048) read = true;
        return reader(offset, dst, count);
    });
    boot();
    EXPECT_EQ(request_reset("rom0:UDNL cdrom0:\\BIG.IMG;1"),
              "[sif] IOP reboot requested with \"rom0:UDNL cdrom0:\\BIG.IMG;1\"\n"
              "[sif] cdrom0:\\BIG.IMG;1: 67108865 bytes is too large to scan (damaged image?)\n");
    EXPECT_FALSE(read);
    EXPECT_FALSE(sif::g_fileio_async) << "as the text left it";
}

// --- The request area ----------------------------------------------------------------------------------

TEST(SifTransfer, ATransferFreesTheRequestSlotItReaches) {
    boot();
    const u32 area = ikernel::kernel_alloc(2048);
    sif::g_iop_rpc_packets = area;
    // Slots are 64 bytes apart. The words at 16 and 24 get nonzero values so that their clearing
    // can be seen.
    for (u32 slot = 0; slot < 4; ++slot) {
        sif::g_iop_rpc_packet_busy[slot] = true;
        iop_test::put_word(area + 64 * slot + 16, 0x10005 + slot);
        iop_test::put_word(area + 64 * slot + 24, 7);
    }
    // Slots 2 and 3 wait for the same receive address, to show that one transfer frees a single
    // slot, the lower one.
    sif::g_iop_rpc_packet_reply[2] = 0x00050000;
    sif::g_iop_rpc_packet_reply[3] = 0x00050000;
    const u32 source = pattern(16);

    dma({{source, area + 64, 16}});
    EXPECT_FALSE(sif::g_iop_rpc_packet_busy[1]) << "a transfer to a slot's start";
    dma({{source, 0x00050000, 16}});
    EXPECT_FALSE(sif::g_iop_rpc_packet_busy[2]) << "the first slot waiting for that receive address";
    EXPECT_EQ(sif::g_iop_rpc_packet_reply[2], 0u);
    EXPECT_EQ(iop_test::word(area + 128 + 16), 0u);
    EXPECT_EQ(iop_test::word(area + 128 + 24), 0u);
    EXPECT_TRUE(sif::g_iop_rpc_packet_busy[3]) << "only the first";
    // Inside slot 0 but 8 bytes past its start, then an address no slot waits for: neither may
    // free slot 0.
    dma({{source, area + 8, 16}});
    dma({{source, 0x00060000, 16}});
    EXPECT_TRUE(sif::g_iop_rpc_packet_busy[0]) << "neither a slot's start nor a receive address";
}

// --- Reads past the end of EE memory --------------------------------------------------------------------

// A transfer-list entry, a command packet, a reset text and a guest handler's copy that pass the
// end of EE memory are read round to its start, each reported once.
TEST(SifTransfer, ReadsThatPassTheEndOfEeMemoryWrapToItsStart) {
    constexpr u32 kEnd = 0x2000000;
    auto report = [](u32 address, u32 size) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "[iop] SIF packet from EE: 0x%08X size 0x%X reaches past the end of memory, read round to the "
                      "start\n",
                      address, size);
        return std::string(line);
    };
    auto put_bytes = [](u32 address, const std::vector<u8> &bytes) {
        // The mask works because EE memory is a power of two in size; it places bytes past the end
        // at address 0 onward, where the wrapped read must look for them.
        for (std::size_t i = 0; i < bytes.size(); ++i) ps2::g_ram[(address + i) & (kEnd - 1)] = bytes[i];
    };
    auto words = [](std::initializer_list<u32> list) {
        std::vector<u8> bytes(4 * list.size());
        std::memcpy(bytes.data(), list.begin(), bytes.size());
        return bytes;
    };

    boot();
    {
        SCOPED_TRACE("a transfer-list entry");
        const u32 source = pattern(16);
        // Source and destination fill the last 8 bytes of memory; the size and the fourth word
        // land at address 0.
        put_bytes(kEnd - 8, words({source, 0x7000, 16, 0}));
        CaptureStderr();
        sif::set_dma(kEnd - 8, 1);
        EXPECT_EQ(GetCapturedStderr(), report(kEnd - 8, 16));
        EXPECT_EQ(iop_test::word(0x7000), 0x04030201u);
    }
    {
        SCOPED_TRACE("a command packet");
        // The 16-byte header ends exactly at the end of memory, so the register index and value
        // come from address 0. Index 32 + 5 must reach g_sreg[5].
        put_bytes(kEnd - 16, words({24, 0, sif::kCmdSetReg, 0, 32 + 5, 0xABCD}));
        CaptureStderr();
        dma({{kEnd - 16, sif::kCommandBuffer, 24}});
        EXPECT_EQ(GetCapturedStderr(), report(kEnd - 16, 24));
        EXPECT_EQ(sif::g_sreg[5], 0xABCDu);
    }
    {
        SCOPED_TRACE("a reset text");
        const std::string text = "rom0:UDNL cdrom0:\\REPLACE.IMG;1";
        std::vector<u8> packet = words({0, 0, sif::kCmdReset, 0, static_cast<u32>(text.size()), 0});
        packet.insert(packet.end(), text.begin(), text.end());
        // The header and the first 8 characters fit before the end; the other 23 wrap. The report
        // gives 24 + 31 = 55 bytes, the header and the text's own length, not the 104 bytes of the
        // transfer.
        put_bytes(kEnd - 32, packet);
        CaptureStderr();
        dma({{kEnd - 32, 0, 104}});
        EXPECT_EQ(GetCapturedStderr(), report(kEnd - 32, 24 + static_cast<u32>(text.size())) +
                                           "[sif] IOP reboot requested with \"" + text + "\"\n");
    }
    {
        SCOPED_TRACE("a guest handler's copy");
        const std::vector<guest::Symbol> servers = iop_test::load("sif_servers");
        sif::add_cmd_handler(0x00000012, iop_test::address_of(servers, "note_command"), 0x80000);
        // The first three words, command included, sit before the end and the rest wraps. The
        // packet declares 64 bytes, though just nine words are written here.
        put_bytes(kEnd - 12, words({64, 0, 0x12, 0, 0x11, 0x22, 0x33, 0x44, 0x55}));
        CaptureStderr();
        dma({{kEnd - 12, sif::kCommandBuffer, 64}});
        EXPECT_EQ(GetCapturedStderr(), report(kEnd - 12, 64));
        // The handler is given the packet's address in IOP memory and stores it at its data
        // address 0x80000, followed by the words it read there, so the checks below cover both
        // sides of the wrap.
        EXPECT_EQ(iop_test::word(0x80000), sif::kCommandBuffer);
        for (u32 i = 0; i < 8; ++i)
            EXPECT_EQ(iop_test::word(0x80004 + 4 * i), (std::vector<u32>{64, 0, 0x12, 0, 0x11, 0x22, 0x33, 0x44}[i]));
    }
}

}  // namespace transfer_test
}  // namespace
