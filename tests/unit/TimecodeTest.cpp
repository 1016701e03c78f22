/*
 * Checks how the digits of an LTC frame become a running frame number, in drop-frame and in
 * non-drop counting, and how HMSF turns them into text. makeFrame builds frames from ordinary
 * times, while makeFrameRaw sets each digit on its own, so that values no clock shows can be
 * tried. Expected numbers are literals, so the tests do not repeat the arithmetic they check.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Frames.h"
#include "common/Timecode.h"

using namespace dravo;
using dravo::test::makeFrame;
using dravo::test::makeFrameRaw;

TEST(Timecode, DropFrameNumbers) {
    struct Case {
        int h, m, s, f;
        int32_t number;
    };
    // Two numbers are dropped at each minute except every tenth, so 00:10:00;00 is 18000 - 2 * 9 =
    // 17982. The dropped label 00:01:00;00 still converts, to 1800 - 2 = 1798, the same number as
    // 00:00:59;28.
    const Case cases[] = {
        {0, 0, 0, 0, 0},           {0, 0, 59, 29, 1799}, {0, 1, 0, 2, 1800},
        {0, 1, 0, 0, 1798},        {0, 0, 59, 28, 1798}, {0, 9, 59, 29, 17981},
        {0, 10, 0, 0, 17982},      {1, 0, 0, 0, 107892}, {10, 0, 0, 0, 1078920},
        {23, 59, 59, 29, 2589407},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dfToFrame(makeFrame(c.h, c.m, c.s, c.f, true)), c.number)
            << c.h << ":" << c.m << ":" << c.s << ";" << c.f;
        EXPECT_EQ(dfToFrame(makeFrame(c.h, c.m, c.s, c.f, false)), c.number)
            << "the flag does not choose the numbering";
    }
}

TEST(Timecode, NonDropNumbers) {
    struct Case {
        int h, m, s, f, fps;
        int32_t number;
    };
    // Fields are summed without a range check: at 25 fps 01:00:00:29 is 90000 + 29, the same 90029
    // as 01:00:01:04, and 24:00:00:00 goes on to 2160000 instead of wrapping to 0.
    const Case cases[] = {
        {0, 0, 0, 0, 25, 0},           {0, 0, 1, 0, 24, 24},          {1, 0, 0, 0, 25, 90000},
        {23, 59, 59, 23, 24, 2073599}, {23, 59, 59, 24, 25, 2159999}, {23, 59, 59, 29, 30, 2591999},
        {1, 0, 0, 29, 25, 90029},      {1, 0, 1, 4, 25, 90029},       {24, 0, 0, 0, 25, 2160000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ndfToFrame(makeFrame(c.h, c.m, c.s, c.f, true), c.fps), c.number)
            << c.h << ":" << c.m << ":" << c.s << ":" << c.f << " @" << c.fps;
    }
}

TEST(Timecode, RawDigitsAtFaceValue) {
    // Digits go in as units then tens, from hours to frames, so hours are 15 + 3 * 10 = 45.
    // Drop-frame counts 45 * 60 + 85 = 2785 minutes and takes 2 * (2785 - 278) = 5014 off the
    // non-drop 5015595.
    const LTCFrameExt largest = makeFrameRaw(15, 3, 15, 7, 15, 7, 15, 3);
    const HMSF t(largest);
    EXPECT_EQ(t.hours, 45);
    EXPECT_EQ(t.minutes, 85);
    EXPECT_EQ(t.seconds, 85);
    EXPECT_EQ(t.frames, 45);
    EXPECT_EQ(t.toString(), "45:85:85.45");
    EXPECT_EQ(dfToFrame(largest), 5010581);
    EXPECT_EQ(ndfToFrame(largest, 30), 5015595);

    EXPECT_EQ(HMSF(makeFrameRaw(0, 0, 0, 0, 0, 0, 15, 0)).toString(), "00:00:00.15");
}

TEST(Timecode, TextForm) {
    EXPECT_EQ(HMSF().toString(), "00:00:00.00");
    EXPECT_EQ(HMSF(makeFrame(1, 2, 3, 4, true)).toString(), "01:02:03.04");
    EXPECT_EQ(HMSF(makeFrame(23, 59, 59, 29)).toString(), "23:59:59.29");
}

TEST(Timecode, FormatReturnsWhatItWrote) {
    char buf[HMSF::kFormatSize];
    EXPECT_EQ(HMSF(1, 2, 3, 4).format(buf), 11);
    EXPECT_STREQ(buf, "01:02:03.04");
    // Values that need more digits than fit are cut at the buffer's end, and
    // the length says what is there.
    const int n = HMSF(123456, -7, 1000, 99999).format(buf);
    EXPECT_EQ(n, HMSF::kFormatSize - 1);
    EXPECT_EQ(std::strlen(buf), static_cast<std::size_t>(n));
}

TEST(Timecode, DropFrameFlagIsByteOneBitTwo) {
    EXPECT_TRUE(dropFrameFlag(makeFrame(0, 0, 0, 0, true)));
    EXPECT_FALSE(dropFrameFlag(makeFrame(0, 0, 0, 0, false)));
    // Frame tens use the two bits below the flag: 3 tens must not read as the flag.
    EXPECT_FALSE(dropFrameFlag(makeFrameRaw(0, 0, 0, 0, 0, 0, 0, 3)));
}
