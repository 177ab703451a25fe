// The HUD squeeze: path 1 and 2 packets sent while a VIF1 MARK with bit 15 stands have their X
// coordinates and scissors narrowed to three quarters around the part's anchor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gif.hpp"
#include "gif_doubles.hpp"

namespace {

using namespace ps2;

struct Q {
    u64 lo = 0;
    u64 hi = 0;
};

// One PACKED A+D packet of the given writes.
std::vector<Q> ad_packet(std::initializer_list<std::pair<u32, u64>> writes) {
    std::vector<Q> p = {{static_cast<u64>(writes.size()) | 0x8000 | u64{1} << 60, 0xE}};
    for (const auto &[reg, value] : writes) p.push_back({value, reg});
    return p;
}

void send(int path, const std::vector<Q> &p) {
    gif::transfer(path, reinterpret_cast<const u8 *>(p.data()), static_cast<u32>(p.size()));
}

// The data of the A+D writes the GS received, in order.
std::vector<u64> written() {
    std::vector<u64> out;
    for (const std::string &l : doubles::render_log()) {
        if (l.rfind("p E ", 0) != 0) continue;
        out.push_back(std::strtoull(l.substr(4, 16).c_str(), nullptr, 16));
    }
    doubles::clear_gs_logs();
    return out;
}

u64 x_of(u32 pixel) { return 0x7000 + pixel * 16; }

TEST(Hud, SqueezeTable) {
    struct Case {
        const char *name;
        u32 mark;
        u32 reg;
        u64 in;
        u64 out;
    };
    const Case cases[] = {
        {"left anchor: 400 to 300", 0x8001, 0x05, x_of(400) | u64{0x1234} << 32, x_of(300) | u64{0x1234} << 32},
        {"right anchor: 400 to 428", 0x8003, 0x05, x_of(400), x_of(428)},
        {"centre keeps 256", 0x8002, 0x04, x_of(256), x_of(256)},
        {"XYZ3 too", 0x8001, 0x0D, x_of(400), x_of(300)},
        {"scissor 0-255 becomes 0-191", 0x8001, 0x40, 255u << 16 | u64{0x55} << 32, 191u << 16 | u64{0x55} << 32},
        {"full-width scissor untouched", 0x8001, 0x41, 511u << 16, 511u << 16},
        {"a mark without bit 15 closes the part", 0x0001, 0x05, x_of(400), x_of(400)},
        {"not a vertex", 0x8001, 0x06, x_of(400), x_of(400)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gif::hud_mark(c.mark);
        doubles::clear_gs_logs();
        send(2, ad_packet({{c.reg, c.in}}));
        EXPECT_EQ(written(), std::vector<u64>{c.out});
    }
    // PACKED XYZ2 and REGLIST vertices are squeezed as well.
    gif::hud_mark(0x8001);
    doubles::clear_gs_logs();
    const std::vector<Q> packed = {{1 | 0x8000 | u64{1} << 60, 0x5}, {x_of(400), 0}};
    send(1, packed);
    const std::vector<Q> reglist = {{1 | 0x8000 | u64{1} << 58 | u64{2} << 60, 0x55}, {x_of(400), x_of(100)}};
    send(1, reglist);
    const std::vector<std::string> log = doubles::render_log();
    EXPECT_NE(std::find(log.begin(), log.end(), fmt::format("p 5 {:016X} 0000000000000000", x_of(300))), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), fmt::format("w 5 {:X}", x_of(300))), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), fmt::format("w 5 {:X}", x_of(75))), log.end());
}

// Side 0 measures each packet until one holds a vertex; that packet is already squeezed.
TEST(Hud, SideZeroChoosesFromTheFirstPacketWithVertices) {
    gif::hud_mark(0x8000);
    doubles::clear_gs_logs();
    send(2, ad_packet({{0x3F, 0}}));
    EXPECT_EQ(written(), std::vector<u64>{0});
    send(2, ad_packet({{0x05, x_of(40)}, {0x05, x_of(60)}}));  // middle 50: the left side
    EXPECT_EQ(written(), (std::vector<u64>{x_of(30), x_of(45)}));
    send(2, ad_packet({{0x05, x_of(480)}}));  // the side stays chosen
    EXPECT_EQ(written(), std::vector<u64>{x_of(360)});

    gif::hud_mark(0x8000);
    send(2, ad_packet({{0x05, x_of(500)}}));  // right side
    EXPECT_EQ(written(), std::vector<u64>{x_of(503)});
}

// Path 3 passes unchanged inside a part, and the sender's buffer is never written.
TEST(Hud, Path3AndTheOriginalBufferStayUnchanged) {
    gif::hud_mark(0x8001);
    doubles::clear_gs_logs();
    const std::vector<Q> p = ad_packet({{0x05, x_of(400)}});
    const std::vector<Q> before = p;
    send(3, p);
    EXPECT_EQ(written(), std::vector<u64>{x_of(400)});
    send(2, p);
    EXPECT_EQ(written(), std::vector<u64>{x_of(300)});
    EXPECT_EQ(std::memcmp(p.data(), before.data(), p.size() * sizeof(Q)), 0);
    gif::hud_mark(0);
}

}  // namespace
