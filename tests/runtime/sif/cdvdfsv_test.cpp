// The DVD file server's built-in RPC servers, called through bind and call packets from the EE's
// side over the IOP tests' small disc: timed sector reads into EE and IOP memory (their data compared
// byte for byte with the image), streams, read chains, the S commands, searches, and the calls that
// are never answered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disc.hpp"
#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/disc_image.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {
namespace cdvdfsv_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Server numbers for `bind`. A function number has a meaning only together with its server:
// function 1 reads sectors on `kN` but is never answered on `kPause`.
constexpr u32 kN = 0x80000595;
constexpr u32 kS = 0x80000593;
constexpr u32 kSearch = 0x80000597;
constexpr u32 kPause = 0x80000596;
// End packets carry the client's address, so each client needs its own for its replies to be told
// apart.
constexpr u32 kClientA = 0x00140000;
constexpr u32 kClientB = 0x00140100;
constexpr u32 kReplyA = 0x00200000;
constexpr u32 kReplyB = 0x00200100;
constexpr u32 kSector = 2048;

// `advance_iop` counts in IOP cycles, so times given in microseconds pass through here.
u64 iop_us(u64 us) { return ikernel::usec_to_cycles(us); }

// Reads the expected bytes straight from the disc layer, without going through the RPC servers
// under test. The count is widened first so that the byte size is computed in 64 bits.
std::vector<u8> sectors(u32 first, u32 count) {
    std::vector<u8> bytes(u64{count} * kSector);
    EXPECT_TRUE(ps2::disc::read(first, count, bytes.data()));
    return bytes;
}

bool ee_holds(u32 address, const std::vector<u8> &bytes) {
    return std::memcmp(ps2::g_ram + address, bytes.data(), bytes.size()) == 0;
}

// Packs the values as consecutive 32-bit words in host byte order, the form of a call's request
// block.
std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

class Cdvdfsv : public ::testing::Test {
protected:
    // The disc must be open before `find` can look up the file. `big` is the first sector of
    // BIG.BIN, and the read tests count their sectors from it.
    void SetUp() override {
        boot();
        iop_test::open_test_disc();
        init();
        big = ps2::disc::find("cdrom0:\\DATA\\BIG.BIN;1")->sector;
    }
    // A call whose packets delivered at once are kept in `now`.
    void rpc(const Client &c, u32 function, const std::vector<u8> &request, u32 reply, u32 reply_size = 16) {
        call(c, function, request, reply, reply_size);
        // Taken before any time passes, so a test can tell a reply sent at once from one that
        // needs `advance_iop`.
        now = take();
    }
    u32 big = 0;
    std::vector<Packet> now;
};

TEST_F(Cdvdfsv, AReadPastTheEndOfEeMemoryIsCutAndTimedWithTheCutCount) {
    const Client c = bind(kClientA, kN);
    CaptureStderr();
    // The destination lies 0x1000 bytes below the end of the 32 MB memory, which leaves room for
    // 4096 / 2048 = 2 of the 16 sectors.
    rpc(c, 1, words({big, 16, 0x1FFF000}), kReplyA);
    EXPECT_NE(GetCapturedStderr().find("cdvdfsv read to EE"), std::string::npos);
    EXPECT_TRUE(ends_for(now, kClientA).empty()) << "held until the data is there";
    EXPECT_EQ(word(kReplyA), 0u);
    // Stops one cycle short of 800 microseconds. Timing by the 16 sectors asked for would give 400
    // + 16 x 200 = 3600.
    advance_iop(iop_us(400) + 2 * iop_us(200) - 1);
    EXPECT_TRUE(ends_for(take(), kClientA).empty()) << "400 + 2 x 200 microseconds";
    advance_iop(10);  // the job due then runs at the next catch-up
    EXPECT_EQ(ends_for(take(), kClientA).size(), 1u);
    EXPECT_TRUE(ee_holds(0x1FFF000, sectors(big, 2)));
}

TEST_F(Cdvdfsv, TwoClientsWithOverlappingReadsEachGetTheirReplyAfterTheirData) {
    const Client a = bind(kClientA, kN);
    const Client b = bind(kClientB, kN);
    // By the same timing A needs 400 + 3 x 200 = 1000 microseconds and B 400 + 200 = 600, so B
    // ends first although it was called second.
    rpc(a, 1, words({big, 3, 0x300000}), kReplyA);
    rpc(b, 1, words({big + 1, 1, 0x310000}), kReplyB);
    const std::vector<u8> data_a = sectors(big, 3);
    const std::vector<u8> data_b = sectors(big + 1, 1);
    u32 ends_a = 0;
    u32 ends_b = 0;
    // At most 200 steps of 10 microseconds, 2000 in all, so a reply that never comes fails the
    // counts below instead of hanging the test.
    for (int step = 0; step < 200 && ends_a + ends_b < 2; ++step) {
        advance_iop(iop_us(10));
        for (const Packet &p : take()) {
            if (p.command() != sif::kCmdEnd) continue;
            // The word at offset 28 of an end packet names the client. The data is compared as
            // soon as that packet is seen, since data that arrived after its reply would otherwise
            // go unnoticed.
            if (p.word(28) == kClientA) {
                ++ends_a;
                EXPECT_TRUE(ee_holds(0x300000, data_a)) << "A's data before A's reply";
            } else if (p.word(28) == kClientB) {
                ++ends_b;
                EXPECT_EQ(ends_a, 0u) << "the shorter read ends first";
                EXPECT_TRUE(ee_holds(0x310000, data_b)) << "B's data before B's reply";
            }
        }
    }
    // Another 2000 microseconds would bring out a second reply to either client.
    advance_iop(iop_us(2000));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(ends_a, 1u);
    EXPECT_EQ(ends_b, 1u);
}

TEST_F(Cdvdfsv, AStreamReadsOnFromItsPosition) {
    const Client c = bind(kClientA, kN);
    // The request is sector, count, destination and operation: 1 starts the stream at the sector,
    // 2 reads and 3 stops.
    rpc(c, 9, words({big, 0, 0, 1}), kReplyA);
    EXPECT_EQ(word(kReplyA), 1u);
    advance_iop(iop_us(60));
    EXPECT_EQ(ends_for(take(), kClientA).size(), 1u) << "the start replies at once";
    for (u32 round = 0; round < 2; ++round) {
        const u32 to = 0x300000 + round * 0x10000;
        // The sector is 0 in both rounds, so the place to read comes from the stream itself: round
        // 0 gets `big` and `big + 1`, round 1 the two sectors after them.
        rpc(c, 9, words({0, 2, to, 2}), kReplyA);
        EXPECT_EQ(word(kReplyA), 2u) << "the count";
        advance_iop(iop_us(1000));
        EXPECT_EQ(ends_for(take(), kClientA).size(), 1u);
        EXPECT_TRUE(ee_holds(to, sectors(big + 2 * round, 2))) << "round " << round;
    }
    const Client s = bind(kClientB, kS);
    // Function 12 of this other server reports the drive's state, so it shows what the stream
    // calls changed.
    rpc(s, 12, {}, kReplyB);
    EXPECT_EQ(word(kReplyB), 18u) << "streaming";
    rpc(c, 9, words({0, 0, 0, 3}), kReplyA);
    rpc(s, 12, {}, kReplyB);
    EXPECT_EQ(word(kReplyB), 10u) << "stopped";
}

TEST_F(Cdvdfsv, AReadChainReadsItsEntriesInOrderAndCountsItsProgress) {
    const Client c = bind(kClientA, kN);
    constexpr u32 kProgress = 0x00250000;
    constexpr u32 kIopDestination = 0x150000;
    std::vector<u8> request(788, 0);
    // Each entry is sector, count and destination. The lowest bit of the destination selects IOP
    // memory and is not part of the address. An entry of all ones ends the chain, and the
    // nine-sector entry after it must be ignored.
    const u32 entries[] = {big, 2, 0x300000, big + 2, 1, kIopDestination | 1, big + 3, 1, 0x320000,
                           0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, big, 9, 0x330000};
    std::memcpy(request.data(), entries, sizeof entries);
    // The last word of the 788-byte request holds the EE address of the progress counter.
    std::memcpy(request.data() + 784, &kProgress, 4);
    // A value other than zero, so that the clearing at the start can be seen.
    put_word(kProgress, 0x1234);
    rpc(c, 15, request, kReplyA);
    EXPECT_EQ(word(kReplyA), 1u);
    EXPECT_EQ(word(kProgress), 0u) << "cleared at the start";
    EXPECT_TRUE(ends_for(now, kClientA).empty());
    // The chain is timed as one read of 2 + 1 + 1 sectors: 400 + 4 x 200 = 1200 microseconds, plus
    // one cycle to get past the deadline.
    advance_iop(iop_us(400) + 4 * iop_us(200) + 1);
    EXPECT_EQ(ends_for(take(), kClientA).size(), 1u) << "timed with the four sectors asked for";
    EXPECT_TRUE(ee_holds(0x300000, sectors(big, 2)));
    const std::vector<u8> to_iop = sectors(big + 2, 1);
    EXPECT_EQ(std::memcmp(ps2::iop::g_ram + kIopDestination, to_iop.data(), kSector), 0);
    EXPECT_TRUE(ee_holds(0x320000, sectors(big + 3, 1)));
    EXPECT_EQ(word(0x330000), 0u) << "nothing after the terminator";
    // Progress is counted in bytes and includes the sector sent to IOP memory: 4 x 2048 = 8192.
    EXPECT_EQ(word(kProgress), 4 * kSector);
}

TEST_F(Cdvdfsv, SCommandsSearchesAndTheCallThatIsNeverAnswered) {
    const Client s = bind(kClientA, kS);
    // Filled with a pattern so that a word the server did not write can be told from one it set to
    // zero.
    std::memset(ps2::g_ram + kReplyA, 0xEE, 16);
    rpc(s, 39, {}, kReplyA, 8);
    EXPECT_EQ(word(kReplyA), 1u);
    EXPECT_EQ(word(kReplyA + 4), 0u) << "a single-layer disc";
    EXPECT_EQ(word(kReplyA + 8), 0xEEEEEEEEu) << "no room for the start sector";
    rpc(s, 39, {}, kReplyA, 12);
    EXPECT_EQ(word(kReplyA + 8), 0u) << "the layer-1 start";

    const Client search = bind(kClientB, kSearch);
    const ps2::disc::Entry a = *ps2::disc::find("cdrom0:\\DATA\\A.TXT;1");
    // Both request sizes are accepted, and the size decides where the path starts: at byte 32 of
    // 292 or at byte 36 of 296.
    for (const u32 size : {292u, 296u}) {
        std::vector<u8> request(size, 0);
        const std::string path = "\\DATA\\A.TXT;1";
        std::memcpy(request.data() + (size == 292 ? 32 : 36), path.c_str(), path.size() + 1);
        CaptureStderr();
        rpc(search, 0, request, kReplyB);
        EXPECT_EQ(GetCapturedStderr(), "[cdvdfsv] search \\DATA\\A.TXT;1 -> found\n") << size;
        EXPECT_EQ(word(kReplyB), 1u);
        EXPECT_EQ(word(sif::g_data_addr), a.sector) << "into the caller's file record";
        EXPECT_EQ(word(sif::g_data_addr + 4), a.size);
    }
    std::vector<u8> missing(296, 0);
    std::memcpy(missing.data() + 36, "\\NONE;1", 8);
    CaptureStderr();
    rpc(search, 0, missing, kReplyB);
    EXPECT_EQ(GetCapturedStderr(), "[cdvdfsv] search \\NONE;1 -> missing\n");
    EXPECT_EQ(word(kReplyB), 0u);

    const Client pause = bind(0x00140200, kPause);
    rpc(pause, 1, {}, kReplyA);
    // Far longer than the 60 microseconds that are enough for function 2 below, so the missing
    // reply is not merely late.
    advance_iop(iop_us(10000));
    EXPECT_TRUE(ends_for(take(), 0x00140200).empty()) << "function 1 is never answered";
    rpc(pause, 2, {}, kReplyA);
    advance_iop(iop_us(60));
    EXPECT_EQ(ends_for(take(), 0x00140200).size(), 1u) << "any other function is";
}

}  // namespace cdvdfsv_test
}  // namespace
