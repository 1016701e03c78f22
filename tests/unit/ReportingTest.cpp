/*
 * Steps a TCHandler through time by hand and checks the exact status text it gives back. Frames go
 * in through handle, and maintain is then asked for a message at a chosen millisecond; it returns
 * an empty string when nothing is due. Both calls take the time as an argument, so no test waits
 * on a real clock. What is due depends on theSettings, a global that the fixture resets before and
 * after each test, and on when the tracker last sent.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <string>

#include "Frames.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"

using namespace dravo;
using dravo::test::frameNumbered;

namespace {

constexpr int32_t N = 90000;

class Reporting : public ::testing::Test {
  protected:
    void SetUp() override { theSettings = TCSettings(); }
    void TearDown() override { theSettings = TCSettings(); }

    TCHandler tracker;
};

}  // namespace

TEST_F(Reporting, FirstMaintainReportsAtOnce) {
    // The clock counts from boot, so it is far past the stopped period at once.
    EXPECT_EQ(tracker.maintain(5000000), "v/1.4/n/0/t/0/a/0/l/-64.0/s/0.000\n");
    EXPECT_EQ(tracker.lastSendTime, 5000000);
}

TEST_F(Reporting, MessageForms) {
    struct Case {
        const char* name;
        bool frameInclude, codeInclude;
        int length;
        double volume;
        const char* message;
    };
    // Levels are rounded to one decimal and keep their sign, so -0.04 is written -0.0. Speed is
    // 882 over the frame's length in samples: 882 / 441 = 2.000 and 882 / 1000 = 0.882. End sample
    // 44100 gives t/2000, because 882 samples a frame at 25 fps make 22050 a second.
    const Case cases[] = {
        {"frame number", true, false, 882, -12.34, "v/1.4/n/90000/t/2000/a/1/l/-12.3/s/1.000\n"},
        {"time code", false, true, 882, -12.34, "v/1.4/c/01:00:00.00/t/2000/a/1/l/-12.3/s/1.000\n"},
        {"both", true, true, 882, -12.34,
         "v/1.4/n/90000/c/01:00:00.00/t/2000/a/1/l/-12.3/s/1.000\n"},
        {"neither", false, false, 882, -12.34, "v/1.4/t/2000/a/1/l/-12.3/s/1.000\n"},
        {"double speed", true, false, 441, -6.02, "v/1.4/n/90000/t/2000/a/1/l/-6.0/s/2.000\n"},
        {"slow", true, false, 1000, -0.04, "v/1.4/n/90000/t/2000/a/1/l/-0.0/s/0.882\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tracker makes the frame a start from standstill again, which is the change
        // behind a/1 in each expected text.
        tracker = TCHandler();
        theSettings.frameInclude = c.frameInclude;
        theSettings.codeInclude = c.codeInclude;
        tracker.handle(frameNumbered(N, 25, 44100, c.length, c.volume), 10000, 882);
        EXPECT_EQ(tracker.maintain(10000), c.message);
        EXPECT_FALSE(tracker.changed);
    }
}

TEST_F(Reporting, RunningThenFreewheelThenStopped) {
    // 01:00:00:00 to 01:00:04:24, 40 ms apart, the last ending at sample 153468.
    int64_t now = 10000;
    for (int32_t i = 0; i <= 124; ++i) {
        now = 10000 + 40 * i;
        // The end samples are counted back from 153468, so the first frame ends at 153468 - 882 *
        // 124 = 44100 and the last gives 153468 * 1000 / 22050 = 6960 ms.
        tracker.handle(frameNumbered(N + i, 25, 153468 - 882 * (124 - i)), now, 882);
        tracker.maintain(now);
    }
    // With interval 0 a message is due once more than 0 ms have passed since the last one, so a
    // single millisecond is enough.
    EXPECT_EQ(tracker.maintain(now + 1), "v/1.4/n/90124/t/6960/a/0/l/-12.3/s/1.000\n");
    EXPECT_EQ(tracker.maintain(now + 1), "") << "the clock has not moved on";
    EXPECT_EQ(tracker.maintain(now + 100), "v/1.4/n/90124/t/6960/a/0/l/-12.3/s/1.000\n")
        << "exactly freeWheeling does not expire";
    EXPECT_TRUE(tracker.running);
    const int64_t expiry = now + 101;
    EXPECT_EQ(tracker.maintain(expiry), "v/1.4/n/90124/t/6960/a/1/l/-64.0/s/0.000\n");
    EXPECT_FALSE(tracker.running);
    EXPECT_EQ(tracker.maintain(expiry + 1), "");
    EXPECT_EQ(tracker.maintain(expiry + 1000), "");
    // The one-second period must be exceeded, not just reached: 1000 ms after the last message is
    // silent and 1001 ms sends. The count then restarts from that message, hence 2001 and 2002
    // below.
    EXPECT_EQ(tracker.maintain(expiry + 1001), "v/1.4/n/90124/t/6960/a/0/l/-64.0/s/0.000\n");
    EXPECT_EQ(tracker.maintain(expiry + 2001), "");
    EXPECT_EQ(tracker.maintain(expiry + 2002), "v/1.4/n/90124/t/6960/a/0/l/-64.0/s/0.000\n");
}

TEST_F(Reporting, StoppedPeriodIsTheLargerOfIntervalAndOneSecond) {
    theSettings.interval = 1500;
    // This call sends, which makes 10000 the base for the two checks that follow.
    tracker.maintain(10000);
    EXPECT_EQ(tracker.maintain(11500), "");
    EXPECT_NE(tracker.maintain(11501), "");
}

TEST_F(Reporting, IntervalWhileRunning) {
    theSettings.interval = 500;
    tracker.handle(frameNumbered(N), 10000, 882);
    ASSERT_NE(tracker.maintain(10000), "");
    // Frames keep arriving 40 ms apart so that the 100 ms freewheel cannot expire, since an expiry
    // is a change and would send early.
    for (int32_t i = 1; i <= 12; ++i) {
        tracker.handle(frameNumbered(N + i), 10000 + 40 * i, 882);
        EXPECT_EQ(tracker.maintain(10000 + 40 * i), "") << "at " << 40 * i << " ms";
    }
    tracker.handle(frameNumbered(N + 13), 10520, 882);
    EXPECT_EQ(tracker.maintain(10500), "") << "500 ms is not more than the interval";
    EXPECT_NE(tracker.maintain(10501), "");
}

TEST_F(Reporting, NegativeIntervalReportsEveryCall) {
    theSettings.interval = -1;
    tracker.handle(frameNumbered(N), 10000, 882);
    tracker.maintain(10000);
    // An elapsed time of 0 ms is already more than -1, so even a repeated call in the same
    // millisecond sends.
    EXPECT_NE(tracker.maintain(10000), "");
    EXPECT_NE(tracker.maintain(10000), "");
}

TEST_F(Reporting, PendingRejectedFrameHoldsPeriodicMessages) {
    tracker.handle(frameNumbered(N), 10000, 882);
    tracker.maintain(10000);
    tracker.handle(frameNumbered(N + 1), 10040, 882);
    EXPECT_NE(tracker.maintain(10040), "");
    testing::internal::CaptureStdout();
    // A jump of 499 frames is not accepted at once: the number stays 90001 below. The capture
    // keeps anything printed about it out of the test log.
    tracker.handle(frameNumbered(N + 500), 10080, 882);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tracker.maintain(10080), "");
    EXPECT_EQ(tracker.maintain(10120), "");
    // Freewheel expiry is a change and is reported even so.
    EXPECT_EQ(tracker.maintain(10181), "v/1.4/n/90001/t/40/a/1/l/-64.0/s/0.000\n");
    EXPECT_EQ(tracker.maintain(12000), "") << "stopped with a frame still counted";
    tracker.handle(frameNumbered(N + 2), 12040, 882);
    EXPECT_NE(tracker.maintain(12040), "") << "restart is a change";
}

TEST_F(Reporting, ChangeIsReportedWhateverThePeriod) {
    theSettings.interval = 100000;
    tracker.handle(frameNumbered(N), 10000, 882);
    // The start from standstill is what sends here. The next frame follows on in sequence, is no
    // change, and stays silent.
    EXPECT_EQ(tracker.maintain(10000), "v/1.4/n/90000/t/40/a/1/l/-12.3/s/1.000\n");
    tracker.handle(frameNumbered(N + 1), 10040, 882);
    EXPECT_EQ(tracker.maintain(10040), "");
}

TEST_F(Reporting, TimeTruncates) {
    tracker.handle(frameNumbered(N, 25, 1000), 10000, 882);
    // 1000 * 1000 / 22050 is 45.35 ms, and the message carries whole milliseconds.
    EXPECT_EQ(tracker.maintain(10000), "v/1.4/n/90000/t/45/a/1/l/-12.3/s/1.000\n");
}

namespace {

// A locale with a decimal comma and digit grouping: built into a temporary
// folder when the system has none installed.
bool useGermanLocale() {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        return true;
    }
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/dravo-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    const std::string cmd =
        std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        return false;
    }
    // The C library looks for locales under LOCPATH, so it must be set before the second
    // setlocale. On success the process is left in the German locale and the caller has to restore
    // it.
    setenv("LOCPATH", dir, 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

}  // namespace

TEST_F(Reporting, FormatIgnoresProcessLocale) {
    if (!useGermanLocale()) {
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    std::locale::global(std::locale(""));
    // Six digits give grouping something to split, and level and speed both have a decimal point,
    // so German formatting would change all three.
    tracker.handle(frameNumbered(123456, 25, 44100, 882, -12.34), 10000, 882);
    const std::string msg = tracker.maintain(10000);
    // The locale is process-wide, so it is put back before the check and the tests that follow run
    // under the C locale again.
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    EXPECT_EQ(msg, "v/1.4/n/123456/t/2000/a/1/l/-12.3/s/1.000\n");
}
