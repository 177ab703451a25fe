#include "pads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pad_port.hpp"
#include "spu2_sink.hpp"

namespace {

using namespace ps2;
using Calls = std::vector<std::string>;

Calls whole_pad(int pad, unsigned buttons, unsigned lx, bool connected) {
    const std::string p = std::to_string(pad);
    return {"buttons " + p + " 0 " + std::to_string(buttons),
            "axis " + p + " 0 128",
            "axis " + p + " 1 128",
            "axis " + p + " 2 " + std::to_string(lx),
            "axis " + p + " 3 128",
            "pressure " + p + " 8 255",
            "pressure " + p + " 9 255",
            "connected " + p + " 0 " + (connected ? "1" : "0")};
}

TEST(Pads, FirstHandOverReportsTheFirstControllerAlone) {
    test_pads::Sio2Log sio2;
    hand_over_pads();
    // Connected, no buttons, centred sticks, full pressure; the second port is not written at all.
    EXPECT_EQ(sio2.calls, whole_pad(0, 0, 128, true));
    sio2.calls.clear();
    hand_over_pads();
    EXPECT_TRUE(sio2.calls.empty()) << "nothing changed, so nothing is handed over";
}

TEST(Pads, OnlyChangedControllersAreHandedOver) {
    test_pads::Sio2Log sio2;
    set_pad_buttons(0x4000, 1);  // the first use also plugs in the first controller
    set_pad_connected(1, true);
    hand_over_pads();
    Calls both = whole_pad(0, 0, 128, true);
    const Calls second = whole_pad(1, 0x4000, 128, true);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(sio2.calls, both);

    // The same value again costs no hand-over; a change and its undo before the vblank still hand
    // the (unchanged) controller over.
    sio2.calls.clear();
    set_pad_buttons(0x4000, 1);
    set_pad_axis(2, 0, 0);
    hand_over_pads();
    EXPECT_EQ(sio2.calls, whole_pad(0, 0, 0, true));
    sio2.calls.clear();
    set_pad_axis(2, 128, 0);
    set_pad_axis(2, 0, 0);
    hand_over_pads();
    EXPECT_EQ(sio2.calls, whole_pad(0, 0, 0, true));

    // Pressure slots 8 and 9 are the only ones kept.
    sio2.calls.clear();
    set_pad_pressure(9, 17, 1);
    hand_over_pads();
    EXPECT_EQ(sio2.pads[1].pressure[9], 17u);
    EXPECT_EQ(sio2.pads[1].pressure[8], 255u);
    EXPECT_EQ(sio2.calls.size(), 8u);
}

TEST(Pads, OutOfRangeSettersChangeNothing) {
    test_pads::Sio2Log sio2;
    hand_over_pads();
    sio2.calls.clear();
    set_pad_pressure(7, 1, 0);
    set_pad_pressure(10, 1, 0);
    set_pad_pressure(8, 1, 2);
    set_pad_buttons(1, 2);
    set_pad_buttons(1, -1);
    set_pad_axis(4, 0, 0);
    set_pad_axis(-1, 0, 0);
    set_pad_connected(2, true);
    hand_over_pads();
    EXPECT_TRUE(sio2.calls.empty());
}

TEST(Pads, RumbleAndSoundSinkPassThrough) {
    iop::sio2::g_stand_in.motors[0] = 0x1234;
    iop::sio2::g_stand_in.motors[1] = 0x00FF;
    EXPECT_EQ(pad_rumble(0), 0x1234);
    EXPECT_EQ(pad_rumble(1), 0x00FF);
    EXPECT_EQ(pad_rumble(2), 0);
    EXPECT_EQ(pad_rumble(-1), 0);

    std::vector<s16> heard;
    set_audio_sink([&heard](const s16 *samples, u32 frames) { heard.assign(samples, samples + 2 * frames); });
    ASSERT_TRUE(iop::spu2::sink());
    const s16 batch[4] = {1, -2, 3, -4};
    iop::spu2::sink()(batch, 2);
    EXPECT_EQ(heard, (std::vector<s16>{1, -2, 3, -4}));
}

}  // namespace
