/*
 * Checks byte for byte what the bridge's encoders make of a time code: MIDI quarter frames and
 * full frames, an Art-Net packet and an OSC message. Each encoder is called with fixed values and
 * its output compared with bytes written out by hand, so a change of field order, padding or rate
 * code fails here. The last test covers the choice before encoding: which rate a type name
 * selects, and whether a time code exists at that rate.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Outputs.h"

using namespace dravo::bridge;

TEST(Mtc, QuarterFramesOfAFramePair) {
    // 01:23:45:17 at each rate: the eight pieces carry frames, seconds, minutes
    // and hours a nibble at a time; the last one the rate code.
    const TimeCode tc{1, 23, 45, 17};
    struct Case {
        Rate rate;
        uint8_t last;
    };
    // The hour is 1, so bit 0 of the last piece stays clear and the rate code sits above it: 25
    // fps has code 1, giving 0x70 + 2 = 0x72.
    const Case cases[] = {{Rate::Film24, 0x70},
                          {Rate::Ebu25, 0x72},
                          {Rate::DropFrame2997, 0x74},
                          {Rate::Smpte30, 0x76}};
    for (const auto& c : cases) {
        std::vector<uint8_t> pieces;
        for (int p = 0; p < 8; ++p) {
            // The piece number fills the high nibble and the low nibble of each value goes first:
            // 45 = 0x2D becomes 0x2D as piece 2, then 0x32 as piece 3.
            pieces.push_back(quarterFrame(tc, c.rate, p));
        }
        // 17 = 0x11, 45 = 0x2D, 23 = 0x17, 1 = 0x01.
        EXPECT_EQ(pieces, (std::vector<uint8_t>{0x01, 0x11, 0x2D, 0x32, 0x47, 0x51, 0x61, c.last}))
            << static_cast<int>(c.rate);
    }
    // Hours above 15 set bit 0 of the last piece.
    EXPECT_EQ(quarterFrame(TimeCode(23, 0, 0, 0), Rate::Ebu25, 6), 0x67);
    // 23 = 0x17: piece 6 takes the 7, and the 1 joins the rate code here, 0x70 + 2 + 1.
    EXPECT_EQ(quarterFrame(TimeCode(23, 0, 0, 0), Rate::Ebu25, 7), 0x73);
}

TEST(Mtc, FullFrameSysEx) {
    struct Case {
        TimeCode tc;
        Rate rate;
        std::array<uint8_t, 10> bytes;
    };
    // The sixth byte packs the rate code above five bits of hours: 23 h at code 3 is 0x60 + 0x17 =
    // 0x77.
    const Case cases[] = {
        {{1, 0, 0, 0}, Rate::Ebu25, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0, 0, 0, 0xF7}},
        {{10, 59, 58, 23}, Rate::Film24, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 59, 58, 23, 0xF7}},
        {{0, 1, 0, 2}, Rate::DropFrame2997, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 1, 0, 2, 0xF7}},
        {{23, 59, 59, 29}, Rate::Smpte30, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x77, 59, 59, 29, 0xF7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fullFrame(c.tc, c.rate), c.bytes);
    }
}

TEST(ArtNet, TimeCodePacket) {
    const auto p = artTimeCode(TimeCode(1, 2, 3, 4), Rate::DropFrame2997);
    // The time goes out frames first, the reverse of the constructor's order; four different
    // values expose a swap.
    const std::vector<uint8_t> expected = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x97,
                                           0,   14,  0,   0,   4,   3,   2,   1, 2};
    EXPECT_EQ(p, expected);
}

TEST(Osc, MessageIsPaddedToFourBytes) {
    const auto m = oscMessage("/tc", TimeCode(1, 0, 0, 0), 90000);
    // The integer is big-endian: 90000 = 0x00015F90.
    const std::vector<uint8_t> expected = {'/', 't', 'c', 0,   ',',  's',  'i',  0,
                                           '0', '1', ':', '0', '0',  ':',  '0',  '0',
                                           ':', '0', '0', 0,   0x00, 0x01, 0x5F, 0x90};
    EXPECT_EQ(m, expected);
    // The address has 15 characters, so its terminating zero just fills 16 bytes and no further
    // padding follows.
    EXPECT_EQ(oscMessage("/dravo/timecode", TimeCode(), 0).size(), 16u + 4 + 12 + 4);
}

TEST(Bridge, TypesAndWhatEachRateCarries) {
    Rate r;
    // The rate comes back through the reference; it is checked only after a true result.
    EXPECT_TRUE(rateOfType("df", r));
    EXPECT_EQ(r, Rate::DropFrame2997);
    EXPECT_TRUE(rateOfType("ndf", r));
    EXPECT_EQ(r, Rate::Smpte30);
    EXPECT_FALSE(rateOfType("29.97", r));
    struct Case {
        Rate rate;
        TimeCode tc;
        bool carried;
    };
    // Drop-frame skips labels 0 and 1 at each minute except every tenth, hence 0:01:00:00 fails
    // and 0:10:00:00 passes.
    const Case cases[] = {
        {Rate::Ebu25, TimeCode(1, 0, 0, 24), true},
        {Rate::Ebu25, TimeCode(1, 0, 0, 25), false},  // 30 fps code told 25
        {Rate::Film24, TimeCode(1, 0, 0, 24), false},
        {Rate::Smpte30, TimeCode(1, 0, 0, 29), true},
        {Rate::DropFrame2997, TimeCode(0, 1, 0, 0), false},  // a label drop-frame skips
        {Rate::DropFrame2997, TimeCode(0, 1, 0, 2), true},
        {Rate::DropFrame2997, TimeCode(0, 10, 0, 0), true},
        {Rate::Smpte30, TimeCode(0, 1, 0, 0), true},
        {Rate::Ebu25, TimeCode(24, 0, 0, 0), false},
        {Rate::Ebu25, TimeCode(0, 60, 0, 0), false},
        {Rate::Ebu25, TimeCode(0, 0, 60, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(carries(c.rate, c.tc), c.carried)
            << c.tc.toString() << " at rate " << static_cast<int>(c.rate);
    }
}
