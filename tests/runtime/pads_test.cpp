#include "pads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pad_port.hpp"
#include "spu2_sink.hpp"

namespace {

using namespace ps2;

// The port holds the whole controller as a hand-over writes it.
::testing::AssertionResult whole_pad(int pad, unsigned buttons, unsigned lx, bool connected, unsigned pressure9 = 255) {
    const test_pads::Port p = test_pads::port(pad);
    const unsigned axes[4] = {128, 128, lx, 128};
    for (int i = 0; i < 4; ++i)
        if (p.axes[i] != axes[i])
            return ::testing::AssertionFailure() << "pad " << pad << " axis " << i << " " << p.axes[i];
    if (p.buttons != buttons) return ::testing::AssertionFailure() << "pad " << pad << " buttons " << p.buttons;
    if (p.pressure[8] != 255 || p.pressure[9] != pressure9)
        return ::testing::AssertionFailure() << "pad " << pad << " pressures " << p.pressure[8] << " " << p.pressure[9];
    if (p.connected != connected) return ::testing::AssertionFailure() << "pad " << pad << " connected " << p.connected;
    return ::testing::AssertionSuccess();
}

TEST(Pads, FirstHandOverReportsTheFirstControllerAlone) {
    test_pads::Sio2View sio2;
    test_pads::mark_ports();
    hand_over_pads();
    // Connected, no buttons, centred sticks, full pressure; the second port is not written at all.
    EXPECT_TRUE(whole_pad(0, 0, 128, true));
    EXPECT_TRUE(test_pads::still_marked(1));
    test_pads::mark_ports();
    hand_over_pads();
    EXPECT_TRUE(test_pads::still_marked(0) && test_pads::still_marked(1))
        << "nothing changed, so nothing is handed over";
}

TEST(Pads, OnlyChangedControllersAreHandedOver) {
    test_pads::Sio2View sio2;
    test_pads::mark_ports();
    set_pad_buttons(0x4000, 1);  // the first use also plugs in the first controller
    set_pad_connected(1, true);
    hand_over_pads();
    EXPECT_TRUE(whole_pad(0, 0, 128, true));
    EXPECT_TRUE(whole_pad(1, 0x4000, 128, true));

    // The same value again costs no hand-over; a change and its undo before the vblank still hand
    // the (unchanged) controller over.
    test_pads::mark_ports();
    set_pad_buttons(0x4000, 1);
    set_pad_axis(2, 0, 0);
    hand_over_pads();
    EXPECT_TRUE(whole_pad(0, 0, 0, true));
    EXPECT_TRUE(test_pads::still_marked(1));
    test_pads::mark_ports();
    set_pad_axis(2, 128, 0);
    set_pad_axis(2, 0, 0);
    hand_over_pads();
    EXPECT_TRUE(whole_pad(0, 0, 0, true));
    EXPECT_TRUE(test_pads::still_marked(1));

    // Pressure slots 8 and 9 are the only ones kept.
    test_pads::mark_ports();
    set_pad_pressure(9, 17, 1);
    hand_over_pads();
    EXPECT_TRUE(whole_pad(1, 0x4000, 128, true, 17));
    EXPECT_TRUE(test_pads::still_marked(0));
}

TEST(Pads, OutOfRangeSettersChangeNothing) {
    test_pads::Sio2View sio2;
    hand_over_pads();
    test_pads::mark_ports();
    set_pad_pressure(7, 1, 0);
    set_pad_pressure(10, 1, 0);
    set_pad_pressure(8, 1, 2);
    set_pad_buttons(1, 2);
    set_pad_buttons(1, -1);
    set_pad_axis(4, 0, 0);
    set_pad_axis(-1, 0, 0);
    set_pad_connected(2, true);
    hand_over_pads();
    EXPECT_TRUE(test_pads::still_marked(0) && test_pads::still_marked(1));
}

TEST(Pads, RumbleAndSoundSinkPassThrough) {
    // The game maps the motors (small on byte 3, large on byte 4) and polls with their levels.
    test_pads::Sio2View sio2;
    iop::sio2::set_connected(1, true);
    for (int pad = 0; pad < 2; ++pad) test_pads::packet(pad, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 9);
    test_pads::packet(0, {0x01, 0x42, 0x00, 0x01, 0x12}, 9);
    test_pads::packet(1, {0x01, 0x42, 0x00, 0x00, 0x80}, 9);
    EXPECT_EQ(pad_rumble(0), 0x1201);
    EXPECT_EQ(pad_rumble(1), 0x8000);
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
