// The GIF on its own, with a recording GS behind it: the tag walk of the render parser, the
// emulation thread's scan against it (on random packets and through the real rings and the
// vector-unit thread), path 3 holding under VIF1's mask, GIF_STAT, the reports of packets that
// are not packets, runaway kicks and the "gif" section.
#include "gif.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gif_doubles.hpp"
#include "gs.hpp"
#include "queue.hpp"
#include "state.hpp"
#include "vu_thread.hpp"

namespace {

using namespace ps2;
using gs::queue::Type;

constexpr u32 kPacked = 0;
constexpr u32 kReglist = 1;
constexpr u32 kImage = 2;
constexpr u32 kAd = 0xE;

// One quadword, low half first. bytes() hands a vector of these to the GIF as raw memory, so the
// order of the two members is the order in the packet.
struct Q {
    u64 lo = 0;
    u64 hi = 0;
};
using Packet = std::vector<Q>;

// Builds a GIF tag: the bit fields go in the low half, the register descriptors in the high half.
// tag(1, true, kPacked, 1, kAd) gives 0x1000000000008001 and 0xE. NREG is cut to four bits, but
// NLOOP is not masked, so a value of 0x8000 or more would run into the EOP bit.
Q tag(u32 nloop, bool eop, u32 flg, u32 nreg, u64 regs, bool pre = false, u32 prim = 0) {
    return {nloop | u64{eop} << 15 | u64{pre} << 46 | u64{prim} << 47 | u64{flg} << 58 | u64{nreg & 0xF} << 60, regs};
}
// The data quadword for an A+D descriptor: the value sits in the low half and the register address
// in the high half, which is why the address is the last number in a logged "p E" line.
Q ad(u32 reg, u64 value) { return {value, reg}; }

Packet cat(std::initializer_list<Packet> parts) {
    Packet out;
    for (const Packet &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const u8 *bytes(const Packet &p) { return reinterpret_cast<const u8 *>(p.data()); }
u32 count(const Packet &p) { return static_cast<u32>(p.size()); }

// transfer() takes the emulator's full way in, with path 3 masking and, once the rings run, the
// scan and the queue. render() below feeds the render parser directly, even while the rings run.
void transfer(int path, const Packet &p) { gif::transfer(path, bytes(p), count(p)); }
void render(int path, const Packet &p) { gif::render(path, bytes(p), count(p)); }

// The casts give %llX the exact type it needs, whatever u64 is defined as. The longest line is 44
// characters, so the 64-byte buffer cannot cut it.
std::string packed_line(u32 d, u64 lo, u64 hi) {
    char text[64];
    std::snprintf(text, sizeof text, "p %X %016llX %016llX", d, static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(hi));
    return text;
}

// A one-register packet that writes `value` into FRAME_1 through A+D; its writes tell packets
// apart.
Packet marked(u64 value) { return {tag(1, true, kPacked, 1, kAd), ad(0x4C, value)}; }
std::string mark_line(u64 value) { return packed_line(kAd, value, 0x4C); }

// The render-side A+D writes the scan must also see, as the scan double writes them.
std::vector<std::string> expected_scan(const std::vector<std::string> &render_lines) {
    std::vector<std::string> out;
    for (const std::string &line : render_lines) {
        // Only PACKED A+D lines count. A REGLIST descriptor 0xE is logged as "w E ..." and must
        // not reach the scan log.
        if (line.rfind("p E ", 0) != 0) continue;
        // The low half takes 16 digits from column 4 and the high half 16 from column 21. "p E
        // 0000000000000123 0000000000000060" gives lo 0x123 and address 0x60, so the scan line is
        // "s 60 123".
        const u64 lo = std::stoull(line.substr(4, 16), nullptr, 16);
        const u32 address = std::stoull(line.substr(21, 16), nullptr, 16) & 0xFF;
        char text[48];
        if (address >= 0x50 && address <= 0x53)
            std::snprintf(text, sizeof text, "t %X %llX", address, static_cast<unsigned long long>(lo));
        else if (address >= 0x60 && address <= 0x62)
            std::snprintf(text, sizeof text, "s %X %llX", address, static_cast<unsigned long long>(lo));
        else
            continue;
        out.emplace_back(text);
    }
    return out;
}

// Random valid packets of every FLG mode, with SIGNAL, FINISH, LABEL and the transfer registers
// among their A+D writes.
Packet random_packet(std::mt19937 &rng) {
    // 0xE is listed three times, so three picks in ten are A+D writes, the ones the scan has to
    // find.
    static const u32 kPackedRegs[] = {0x1, 0x2, 0x3, 0x4, 0x5, 0xA, 0xE, 0xE, 0xE, 0xF};
    static const u32 kReglistRegs[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0xA, 0xF};
    // The addresses from 0x54 on, apart from 0x60 to 0x62, are ones the scan must pass over in
    // silence.
    static const u32 kAddresses[] = {0x50, 0x51, 0x52, 0x53, 0x54, 0x60, 0x61, 0x62, 0x4C, 0x01, 0x05, 0x7F};
    const auto pick = [&](const auto &list) { return list[rng() % std::size(list)]; };
    Packet p;
    const int tags = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < tags; ++t) {
        const u32 flg = rng() % 4;
        // NLOOP may come out as 0, which gives a tag with no data, so the next quadword must be
        // read as a tag again.
        const u32 nloop = rng() % 4;
        const u32 nreg = rng() % 16;  // 0 stands for 16
        const u32 regs_used = nreg == 0 ? 16 : nreg;
        u64 regs = 0;
        for (u32 k = 0; k < regs_used; ++k) regs |= u64{flg == kPacked ? pick(kPackedRegs) : pick(kReglistRegs)} << (4 * k);
        // Only the last tag carries EOP, so the one to four tags together form a single packet.
        p.push_back(tag(nloop, t == tags - 1, flg, nreg, regs, rng() % 2 == 0, rng() % 8));
        const u64 descriptors = u64{nloop} * regs_used;
        // The amount of data must match the tag exactly, or the parsers would take data for tags.
        // With NLOOP 3 and NREG 3 there are 9 descriptors: PACKED needs 9 quadwords, REGLIST packs
        // two to a quadword and rounds up to 5, and IMAGE and FLG 3 need just 3.
        const u64 data = flg == kPacked ? descriptors : flg == kReglist ? (descriptors + 1) / 2 : nloop;
        for (u64 i = 0; i < data; ++i) {
            // Descriptors repeat every regs_used quadwords, lowest four bits first. This matters
            // only for PACKED, where an A+D slot needs a register address in its high half instead
            // of random bits.
            const u32 d = (regs >> (4 * (i % regs_used))) & 0xF;
            const u64 value = (u64{rng()} << 32) | rng();
            if (flg == kPacked && d == kAd)
                p.push_back(ad(pick(kAddresses), value));
            else
                p.push_back({value, (u64{rng()} << 32) | rng()});
        }
    }
    return p;
}

// A packet cut into one to three pieces.
std::vector<Packet> pieces(const Packet &p, std::mt19937 &rng) {
    std::vector<Packet> out;
    std::size_t at = 0;
    while (at < p.size()) {
        const std::size_t left = p.size() - at;
        // The third piece takes all that is left, and every piece has at least one quadword, so
        // the loop ends. Ten quadwords may be cut as 4, 3 and 3, or stay whole if the first draw
        // is 10. Cuts may fall between a tag and its data.
        const std::size_t k = out.size() == 2 ? left : 1 + rng() % left;
        out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + k));
        at += k;
    }
    return out;
}

// Compares where the two parsers stand inside the current tag, not what they wrote. The checks do
// not stop the test, so a caller that wants to stop must ask HasFailure().
void expect_same_parsers(int path, const std::string &where) {
    const gif::Path &r = gif::render_parser(path);
    const gif::Path &s = gif::scan_parser(path);
    EXPECT_EQ(r.open, s.open) << where;
    EXPECT_EQ(r.nloop, s.nloop) << where;
    EXPECT_EQ(r.loop, s.loop) << where;
    EXPECT_EQ(r.reg, s.reg) << where;
}

u32 gif_stat() { return gif::read(0x10003020); }

// Serializes the whole "gif" section, so that two machine states can be compared byte for byte.
std::vector<u8> save() {
    state::Writer w;
    gif::state(w);
    return w.buffer();
}

// ---- The render parser ---------------------------------------------------------------------------

TEST(Gif, TagWalk) {
    const Q data{0x1111, 0x2222};
    // The expected log of the NREG 0 row: one "q" for the tag, sixteen writes through descriptor
    // 1, and a "q" showing that the quadword after them was read as a tag.
    std::vector<std::string> sixteen = {"q"};
    for (int i = 0; i < 16; ++i) sixteen.push_back(packed_line(1, 0x1111, 0x2222));
    sixteen.push_back("q");
    struct Row {
        const char *what;
        Packet packet;
        std::vector<std::string> writes;
    };
    // Each tag logs a "q", so a tag placed after the data proves that the parser consumed the
    // right amount. In the odd REGLIST row, 0x510 means registers 0, 1 and 5, which take 6, 0x77
    // and 0x88; 0xDEAD is padding and must not be written.
    const std::vector<Row> rows = {
        {"NLOOP 0 with EOP 0: the next quadword is a tag of the same packet",
         {tag(0, false, kPacked, 1, kAd), tag(1, true, kPacked, 1, 0x1), data},
         {"q", "q", packed_line(1, 0x1111, 0x2222)}},
        {"NLOOP 0 with EOP 1: the next quadword is read as a tag too",
         {tag(0, true, kPacked, 1, kAd), tag(1, true, kPacked, 1, 0x1), data},
         {"q", "q", packed_line(1, 0x1111, 0x2222)}},
        {"an odd REGLIST total leaves the last high half unused, and a tag follows",
         {tag(1, true, kReglist, 3, 0x510), {6, 0x77}, {0x88, 0xDEAD}, tag(0, true, kPacked, 1, 0)},
         {"q", "w 0 6", "w 1 77", "w 5 88", "q"}},
        {"PRE in PACKED writes PRIM from the tag",
         {tag(1, true, kPacked, 1, 0x1, true, 0x7FF), data},
         {"q", "w 0 7FF", packed_line(1, 0x1111, 0x2222)}},
        {"PRE in REGLIST writes no PRIM", {tag(1, true, kReglist, 2, 0x10, true, 6), {3, 4}}, {"q", "w 0 3", "w 1 4"}},
        {"PRE in IMAGE writes no PRIM; the data goes as one block",
         {tag(2, true, kImage, 1, 0, true, 6), data, data},
         {"q", "i 2 00001111"}},
        {"FLG 3 is taken as IMAGE", {tag(1, true, 3, 1, 0), data, tag(0, true, kPacked, 1, 0)}, {"q", "i 1 00001111", "q"}},
        {"NREG 0 stands for 16 registers",
         cat({{tag(1, true, kPacked, 0, 0x1111111111111111ull)}, Packet(16, data), {tag(0, true, kPacked, 1, 0)}}),
         sixteen},
        {"A+D to registers that do not exist is still written",
         {tag(3, true, kPacked, 1, kAd), ad(0x7F, 1), ad(0x0B, 2), ad(0x80, 3)},
         {"q", packed_line(kAd, 1, 0x7F), packed_line(kAd, 2, 0x0B), packed_line(kAd, 3, 0x80)}},
        {"REGLIST descriptors 0xE and 0xB reach the model as register numbers",
         {tag(1, true, kReglist, 2, 0xBE), {5, 6}},
         {"q", "w E 5", "w B 6"}},
    };
    for (const Row &row : rows) {
        // Each row starts with a closed parser and an empty log, so a row that fails midway
        // through a tag cannot spoil the next one.
        gif::render_reset();
        doubles::clear_gs_logs();
        render(3, row.packet);
        EXPECT_EQ(doubles::render_log(), row.writes) << row.what;
        EXPECT_FALSE(gif::busy(3)) << row.what;
    }
}

TEST(Gif, RegistersThatDoNotExistAreReportedOncePerPath) {
    // Address 0x7F is accepted without a report, while 0x0B and 0x80 count. Two sends therefore
    // make 4 bad writes on path 3, but only the first prints a line.
    const Packet odd = {tag(3, true, kPacked, 1, kAd), ad(0x7F, 1), ad(0x0B, 2), ad(0x80, 3)};
    testing::internal::CaptureStderr();
    render(3, odd);
    render(3, odd);
    render(2, {tag(1, true, kPacked, 1, 0xB), {9, 9}});
    render(1, {tag(1, true, kReglist, 1, kAd), {1, 2}});
    gif::stats();
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the tag counts must be zero when the test begins and nothing
    // else may write to stderr during it. Tags are printed with their high half first.
    EXPECT_EQ(err,
              "[gif] path 3 writes a GS register that does not exist about frame 77 (A+D address 0x0B, packet tag "
              "000000000000000E 1000000000008003)\n"
              "[gif] path 2 writes a GS register that does not exist about frame 77 (PACKED descriptor 0x0B, packet "
              "tag 000000000000000B 1000000000008001)\n"
              "[gif] path 1 writes a GS register that does not exist about frame 77 (REGLIST descriptor 0x0E, packet "
              "tag 000000000000000E 1400000000008001)\n"
              "[gif] path 1 tags: packed 0 reglist 1 image 0\n"
              "[gif] path 2 tags: packed 1 reglist 0 image 0\n"
              "[gif] path 3 tags: packed 2 reglist 0 image 0\n"
              "[gif] path 1: 1 writes to GS registers that do not exist (the first about frame 77): the GIF read "
              "something that is not a packet\n"
              "[gif] path 2: 1 writes to GS registers that do not exist (the first about frame 77): the GIF read "
              "something that is not a packet\n"
              "[gif] path 3: 4 writes to GS registers that do not exist (the first about frame 77): the GIF read "
              "something that is not a packet\n");
}

// ---- The scan against the render parser ------------------------------------------------------------

TEST(Gif, ScanAgreesWithRender) {
    std::mt19937 rng(20240521);
    for (int n = 0; n < 3000; ++n) {
        const int path = 1 + static_cast<int>(rng() % 3);
        const Packet packet = random_packet(rng);
        doubles::clear_gs_logs();
        // The parsers are compared after every piece, not just at the end, so a disagreement in
        // the middle of a tag is caught. Their state carries over from packet to packet on each
        // path.
        for (const Packet &piece : pieces(packet, rng)) {
            gif::scan_signals(path, bytes(piece), count(piece));
            render(path, piece);
            expect_same_parsers(path, "packet " + std::to_string(n));
        }
        // Stops at the first bad packet. Parsers that are out of step would make the later packets
        // fail too and hide the cause.
        ASSERT_EQ(doubles::scan_log(), expected_scan(doubles::render_log())) << "packet " << n;
        ASSERT_FALSE(HasFailure()) << "packet " << n;
    }
}

// The same stream through the real rings and the vector-unit thread reaches the render parser as
// it does without rings, and the emulation thread's scan sees the same SIGNAL, FINISH, LABEL and
// transfer writes in the same order.
TEST(Gif, ThroughTheRings) {
    struct Item {
        int path;  // 0: a GIF reset
        Packet piece;
    };
    std::mt19937 rng(7);
    std::vector<Item> stream;
    for (int n = 0; n < 600; ++n) {
        // The reset falls between whole packets, and it has to keep its place among the packets
        // when it travels through the ring.
        if (n == 300) stream.push_back({0, {}});
        const int path = 1 + static_cast<int>(rng() % 3);
        for (Packet &piece : pieces(random_packet(rng), rng)) stream.push_back({path, std::move(piece)});
    }
    const auto send = [&] {
        for (const Item &item : stream) {
            if (item.path == 0)
                gif::reset();
            else
                transfer(item.path, item.piece);
        }
    };

    // This first run has no rings, so transfers reach the render parser at once and the scan stays
    // unused, as the empty scan log confirms. Its log and final parser states are the reference
    // for the second run.
    send();
    const std::vector<std::string> direct = doubles::render_log();
    gif::Path direct_paths[4];
    for (int p = 1; p < 4; ++p) direct_paths[p] = gif::render_parser(p);
    ASSERT_TRUE(doubles::scan_log().empty());
    // The second run must begin from the same state as the first, so the parsers are reset and the
    // logs emptied once the reference has been copied.
    gif::reset();
    doubles::clear_gs_logs();

    gs::queue::render().start(gs::queue::kRingBytes);
    start_vu_thread();
    std::thread(run_vu_thread).detach();
    // Plays the part of the render side: it waits for records, parses them in ring order and
    // leaves when it meets Present.
    std::thread window([] {
        gs::queue::role() = 2;
        gs::queue::Ring &ring = gs::queue::render();
        for (;;) {
            gs::queue::Header h;
            const u8 *payload = nullptr;
            while (!ring.peek(h, payload)) ring.wait_for_work(50);
            const auto type = static_cast<Type>(h.type);
            // For a Gif record arg_a is the path and arg_b the quadword count. The payload is only
            // a pointer handed out by peek, so it is parsed before pop releases the record.
            if (type == Type::Gif) gif::render(static_cast<int>(h.arg_a), payload, h.arg_b);
            if (type == Type::GifReset) gif::render_reset();
            ring.pop(h);
            if (type == Type::Present) return;
        }
    });
    send();
    const gs::DisplayRegs end{};
    // Present goes in behind the stream, so once the window thread has been joined all records
    // before it are parsed and the logs can be read.
    gs::queue::post(Type::Present, 0, 0, &end, sizeof end);
    window.join();

    const std::vector<std::string> rendered = doubles::render_log();
    EXPECT_EQ(rendered.size(), direct.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long logs; the size check
    // above gives the first hint instead.
    EXPECT_TRUE(rendered == direct);
    EXPECT_EQ(doubles::scan_log(), expected_scan(rendered));
    // Without this, a stream holding no signal or transfer writes would let the scan comparison
    // pass on two empty lists.
    EXPECT_FALSE(expected_scan(rendered).empty());
    for (int p = 1; p < 4; ++p) {
        const gif::Path &r = gif::render_parser(p);
        EXPECT_EQ(r.open, direct_paths[p].open) << p;
        EXPECT_EQ(r.nloop, direct_paths[p].nloop) << p;
        EXPECT_EQ(r.loop, direct_paths[p].loop) << p;
        EXPECT_EQ(r.reg, direct_paths[p].reg) << p;
        expect_same_parsers(p, "path " + std::to_string(p));
    }
}

TEST(Gif, RunawayKickClosesBothParsersOfPath1) {
    // The tag promises two quadwords and none follow, so the parser that reads it stays open until
    // the kick is ended.
    const Packet open_tag = {tag(2, true, kPacked, 1, 0x1)};
    testing::internal::CaptureStderr();
    render(1, open_tag);
    gif::end_runaway_kick(0x3F0);
    EXPECT_FALSE(gif::busy(1));

    // With the rings the scan's parser closes at once and the report comes with the render side.
    gs::queue::render().start(gs::queue::kRingBytes);
    // render() bypasses the ring, so both parsers are opened by hand here to stand at the same
    // point before the kick is ended.
    render(1, open_tag);
    gif::scan_signals(1, bytes(open_tag), 1);
    ASSERT_TRUE(gif::scan_parser(1).open);
    gif::end_runaway_kick(0x12);
    EXPECT_FALSE(gif::scan_parser(1).open);
    // The render parser stays open until the queued record is handled. That record has no payload:
    // arg_b carries the kick address, and passing it to gif::render closes the parser.
    EXPECT_TRUE(gif::busy(1));
    gs::queue::Header h;
    const u8 *payload = nullptr;
    ASSERT_TRUE(gs::queue::render().peek(h, payload));
    EXPECT_EQ(h.type, static_cast<u32>(Type::Gif));
    EXPECT_EQ(h.arg_a, 257u);
    EXPECT_EQ(h.arg_b, 0x12u);
    EXPECT_EQ(h.bytes, 0u);
    gif::render(static_cast<int>(h.arg_a), payload, h.arg_b);
    gs::queue::render().pop(h);
    EXPECT_FALSE(gif::busy(1));
    gif::stats();
    const std::string err = testing::internal::GetCapturedStderr();
    // Both kicks are counted, but only the first gets its own line, so 0x12 does not appear. The
    // count of 2 packed tags comes from the two render() calls; the tag read by the scan adds
    // nothing.
    EXPECT_EQ(err,
              "[gif] path 1: an XGKICK packet did not end within VU1's data memory about frame 77 (kicked at 0x3F0, "
              "last tag 0000000000000001 1000000000008002)\n"
              "[gif] path 1 tags: packed 2 reglist 0 image 0\n"
              "[gif] path 2 tags: packed 0 reglist 0 image 0\n"
              "[gif] path 3 tags: packed 0 reglist 0 image 0\n"
              "[gif] path 1: 2 XGKICK packets did not end within VU1's data memory (the first about frame 77); each "
              "was cut there\n");
}

// ---- Path 3 under VIF1's mask ----------------------------------------------------------------------

TEST(Gif, MaskInsideAPacketLetsThePacketFinish) {
    const Packet two_tags = {tag(1, false, kPacked, 1, kAd), ad(0x4C, 1), tag(1, true, kPacked, 1, kAd), ad(0x4D, 1)};
    // Sends only the first tag, which has EOP 0, and its data, so the mask arrives while the
    // packet is still open.
    transfer(3, Packet(two_tags.begin(), two_tags.begin() + 2));
    gif::set_path3_masked(true);
    // One transfer holds the end of the open packet and a whole new one. It must be split at the
    // EOP: the first part goes through, and marked(7) is held back.
    transfer(3, cat({Packet(two_tags.begin() + 2, two_tags.end()), marked(7)}));
    EXPECT_EQ(doubles::render_log(),
              (std::vector<std::string>{"q", mark_line(1), "q", packed_line(kAd, 1, 0x4D)}));
    transfer(3, marked(8));
    EXPECT_EQ(doubles::render_log().size(), 4u);
    gif::vif1_idle();  // still masked: nothing moves
    EXPECT_EQ(doubles::render_log().size(), 4u);
    // Unmasking lets out marked(7) alone. marked(8) is still held, so it is absent from the log
    // checked below.
    gif::set_path3_masked(false);
    EXPECT_EQ(doubles::render_log(), (std::vector<std::string>{"q", mark_line(1), "q", packed_line(kAd, 1, 0x4D), "q",
                                                               mark_line(7)}));
}

TEST(Gif, UnmaskSendsOnePacketAndTheRestLater) {
    struct Row {
        const char *what;
        void (*rest)();
        std::vector<std::string> after;
    };
    const std::vector<Row> rows = {
        {"the next packet of another path", [] { transfer(2, marked(9)); }, {"q", mark_line(9)}},
        {"the next path 3 packet", [] { transfer(3, marked(9)); }, {"q", mark_line(9)}},
        {"VIF1 going idle", [] { gif::vif1_idle(); }, {}},
    };
    for (const Row &row : rows) {
        gif::reset();
        doubles::clear_gs_logs();
        gif::set_path3_masked(true);
        transfer(3, marked(1));
        // Two packets in one transfer must be held as two, since the unmask below may release only
        // marked(1).
        transfer(3, cat({marked(2), marked(3)}));
        EXPECT_TRUE(doubles::render_log().empty()) << row.what;
        gif::set_path3_masked(false);
        EXPECT_EQ(doubles::render_log(), (std::vector<std::string>{"q", mark_line(1)})) << row.what;
        // Each trigger has to flush packets 2 and 3 before its own packet 9, so path 3 keeps its
        // order and path 2 does not overtake it.
        row.rest();
        std::vector<std::string> expected = {"q", mark_line(1), "q", mark_line(2), "q", mark_line(3)};
        expected.insert(expected.end(), row.after.begin(), row.after.end());
        EXPECT_EQ(doubles::render_log(), expected) << row.what;
    }
}

TEST(Gif, StatusRegister) {
    EXPECT_EQ(gif_stat(), 0u);
    gif::set_path3_masked(true);
    // The mask shows up as bits 1 and 28, even with no packet waiting. The M3R bit of GIF_MODE
    // adds bit 0, which makes 0x10000003.
    EXPECT_EQ(gif_stat(), 0x10000002u);
    gif::write(0x10003010, 1);  // GIF_MODE M3R
    EXPECT_EQ(gif_stat(), 0x10000003u);
    EXPECT_EQ(gif::read(0x10003000), 0u);
    EXPECT_EQ(gif::read(0x10003010), 0u);
    gif::write(0x10003010, 0);
    EXPECT_EQ(gif_stat(), 0x10000002u);
    gif::set_path3_masked(false);
    EXPECT_EQ(gif_stat(), 0u);
    // M3R is set first so that the reset has something to clear; otherwise the final zero would
    // prove nothing.
    gif::write(0x10003010, 1);
    gif::write(0x10003000, 1);  // GIF_CTRL reset
    EXPECT_EQ(gif_stat(), 0u);
}

// ---- The "gif" section -----------------------------------------------------------------------------

// Parsers left open in the middle of their tags on both sides, and some tags counted.
void leave_parsers_open() {
    // Path 1 wants 3 x 2 = 6 quadwords and gets one, so it stops at loop 0, reg 1. Path 3 wants 4
    // x 3 = 12 values and gets four from two quadwords, so it stops at loop 1, reg 1.
    render(1, {tag(3, false, kPacked, 2, 0x11), {1, 1}});
    render(2, {tag(0, true, kImage, 1, 0), tag(5, false, kImage, 1, 0), {2, 2}});
    render(3, {tag(4, true, kReglist, 3, 0x210), {3, 3}, {4, 4}});
    // Descriptors 1 and then 0xE: after one quadword the scan parser stands just before an A+D
    // write, in a tag that sets has_ad.
    const Packet scan = {tag(2, true, kPacked, 2, 0xE1), {5, 5}};
    gif::scan_signals(3, bytes(scan), count(scan));
    gif::set_path3_masked(true);
}

TEST(Gif, SectionWrittenReadAndWrittenAgain) {
    leave_parsers_open();
    const std::vector<u8> first = save();
    // Eight bytes of section name, then 452 of content. Parser records take 40 bytes each and are
    // indexed by path from 0; the scan side begins 292 bytes into the content.
    ASSERT_EQ(first.size(), 8u + 452u);
    EXPECT_EQ(std::memcmp(first.data(), "gif\0\0\0\0\0", 8), 0);
    // Byte 0 of path 1's record is its open flag; nloop at 4, nreg at 12, reg at 16.
    const u8 *path1 = first.data() + 8 + 40;
    EXPECT_EQ(path1[0], 1);
    EXPECT_EQ(path1[4], 3);
    EXPECT_EQ(path1[12], 2);
    EXPECT_EQ(path1[16], 1);
    const u8 *scan3 = first.data() + 8 + 292 + 3 * 40;
    EXPECT_EQ(scan3[33], 1);  // has_ad

    // These five quadwords supply the rest of path 1's tag. With the reset they move the machine
    // away from the saved state, so that reading it back has real work to do.
    render(1, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    gif::reset();
    EXPECT_NE(save(), first);
    state::Reader r(first.data(), first.size());
    gif::state(r);
    EXPECT_EQ(save(), first);
    EXPECT_TRUE(gif::busy(1));
    EXPECT_EQ(gif::render_parser(3).loop, 1u);
    EXPECT_EQ(gif::render_parser(3).reg, 1u);
    EXPECT_EQ(gif_stat(), 0x10000002u);
}

TEST(Gif, DamagedRecordIsRefused) {
    leave_parsers_open();
    const std::vector<u8> good = save();
    constexpr std::size_t kPath1 = 8 + 40;
    constexpr std::size_t kScan3 = 8 + 292 + 3 * 40;
    struct Row {
        const char *what;
        std::size_t at;
        u32 value;
        int width;
    };
    // Each row breaks one rule in an otherwise valid section. Path 1 was saved with nloop 3, nreg
    // 2 and loop 0, so reg 2 is just out of range, loop 4 is past the end, and loop 3 means
    // finished although the parser is marked open.
    const std::vector<Row> rows = {
        {"open flag 2", kPath1 + 0, 2, 1},
        {"eop flag 2", kPath1 + 32, 2, 1},
        {"has_ad flag 2", kScan3 + 33, 2, 1},
        {"nreg 17", kPath1 + 12, 17, 4},
        {"nreg 0 in a parser that read a tag", kPath1 + 12, 0, 4},
        {"reg equal to nreg", kPath1 + 16, 2, 4},
        {"flg 4", kScan3 + 20, 4, 4},
        {"loop above nloop", kPath1 + 8, 4, 4},
        {"an open parser with every loop done", kPath1 + 8, 3, 4},
        {"nloop above 15 bits", kScan3 + 4, 0x8000, 4},
    };
    for (const Row &row : rows) {
        std::vector<u8> bad = good;
        // Copies the low bytes of value on a little-endian host, so a width of 1 changes a flag
        // without touching its neighbours.
        std::memcpy(bad.data() + row.at, &row.value, row.width);
        state::Reader r(bad.data(), bad.size());
        EXPECT_THROW(gif::state(r), std::runtime_error) << row.what;
        // A refused section must leave no trace, so all checks have to pass before any live state
        // is overwritten. This also lets the next row start from the same machine.
        EXPECT_EQ(save(), good) << row.what << ": the machine must stay as it was";
    }
}

}  // namespace
