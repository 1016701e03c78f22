/*
 * Drives a TCHandler with made-up frames and checks which of them it accepts, when it starts and
 * stops, and what it prints. Each call to handle passes a frame, its arrival time in milliseconds
 * and the nominal frame length in samples; the results are then read from the tracker's public
 * fields. Behaviour also depends on the global theSettings, which the fixture resets around each
 * test. Printed messages are part of the expected result, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Frames.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"

using namespace dravo;
using dravo::test::frameNumbered;
using dravo::test::makeFrame;

namespace {

constexpr int32_t N = 90000;  // 01:00:00:00 at 25 fps

class Tracker : public ::testing::Test {
  protected:
    // theSettings outlives the fixture, so it is reset on both sides of a test. A filter or type
    // left behind would otherwise change the outcome of whatever runs next.
    void SetUp() override { theSettings = TCSettings(); }
    void TearDown() override { theSettings = TCSettings(); }

    // Feeds frames numbered at 25 fps, 40 ms apart from t = 10000, and records
    // for each whether it set `changed` (cleared before every frame).
    std::string feed(const std::vector<int32_t>& numbers, std::vector<int64_t> times = {}) {
        std::string changedBy;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            // A frame without an entry in times falls back to the 40 ms grid, so a short list
            // replaces only the first arrival times.
            const int64_t now = i < times.size() ? times[i] : 10000 + 40 * static_cast<int64_t>(i);
            tracker.changed = false;
            tracker.handle(frameNumbered(numbers[i], 25, 882 * (i + 1)), now, 882);
            // A test must clear `changed` itself to see which frame set it, which is why the flag
            // is reset before handle and sampled right after it.
            changedBy += tracker.changed ? '1' : '0';
        }
        return changedBy;
    }

    TCHandler tracker;
};

}  // namespace

TEST_F(Tracker, InitialState) {
    EXPECT_EQ(tracker.lastReceivedTime, 0);
    // These zeros are ordinary values to the tracker, not a marker for "nothing received yet": a
    // frame numbered 0 that arrives within 100 ms of time 0 is taken for a repeat of them.
    EXPECT_EQ(tracker.lastReceived, 0);
    EXPECT_EQ(tracker.level, -64.0);
    EXPECT_EQ(tracker.speed, 0.0f);
    EXPECT_EQ(tracker.nonContiguousCount, 0);
    EXPECT_EQ(tracker.lastAccepted, 0);
    EXPECT_EQ(tracker.hmsf.toString(), "00:00:00.00");
    EXPECT_EQ(tracker.acceptedEndSample, 0);
    EXPECT_FALSE(tracker.running);
    EXPECT_FALSE(tracker.changed);
    EXPECT_EQ(tracker.lastSendTime, 0);
}

TEST_F(Tracker, Scenarios) {
    struct Case {
        const char* name;
        int filter;
        std::vector<int32_t> frames;
        const char* changedBy;  // one digit a frame: did it set `changed`
        const char* printed;
        bool running;
        int32_t lastAccepted;
        int32_t nonContiguousCount;
    };
    // A step of up to 3 from lastAccepted passes silently and a step of 4 is held back. With
    // filter 2, two such frames are held back and the third is taken as a jump; with filter 0 the
    // first is taken. A held frame also ends the wait when its successor follows it directly, as
    // 90501 does after 90500. `changed` marks starts, stops and accepted jumps, so "10101" reads
    // start, normal, stop, still stopped, start.
    const Case cases[] = {
        {"in order", 2, {N, N + 1, N + 2}, "100", "", true, N + 2, 0},
        {"two lost frames pass", 2, {N, N + 3}, "10", "", true, N + 3, 0},
        {"three lost frames",
         2,
         {N, N + 4, N + 5},
         "101",
         "Non contiguos 90004 with lastAccepted 90000\n"
         "Minor error ignored. 90005 contiguous with lastReceived 90004\n",
         true,
         N + 5,
         0},
        {"isolated glitch",
         2,
         {N, N + 1, N + 500, N + 3},
         "1000",
         "Non contiguos 90500 with lastAccepted 90001\n",
         true,
         N + 3,
         0},
        {"jump taken on its second frame",
         2,
         {N, N + 1, N + 500, N + 501},
         "1001",
         "Non contiguos 90500 with lastAccepted 90001\n"
         "Minor error ignored. 90501 contiguous with lastReceived 90500\n",
         true,
         N + 501,
         0},
        {"scattered garbage",
         2,
         {N, N + 1, N + 500, N + 800, N + 1200, N + 1201},
         "100010",
         "Non contiguos 90500 with lastAccepted 90001\n"
         "Non contiguos 90800 with lastAccepted 90001\n"
         "Non contiguos 91200 with lastAccepted 90001\n"
         "Unexpected jump\n",
         true,
         N + 1201,
         0},
        {"no filter",
         0,
         {N, N + 500},
         "11",
         "Non contiguos 90500 with lastAccepted 90000\nUnexpected jump\n",
         true,
         N + 500,
         0},
        {"repeated frame stops, next frame restarts",
         2,
         {N, N + 1, N + 1, N + 1, N + 2},
         "10101",
         "",
         true,
         N + 2,
         0},
        {"repeated rejected frame stops",
         2,
         {N, N + 1, N + 500, N + 500},
         "1001",
         "Non contiguos 90500 with lastAccepted 90001\n",
         false,
         N + 1,
         1},
        {"restart after a stop needs no contiguity",
         2,
         {N, N + 1, N + 500, N + 500, N + 700},
         "10011",
         "Non contiguos 90500 with lastAccepted 90001\n",
         true,
         N + 700,
         0},
        {"reverse play",
         2,
         {N + 10, N + 9, N + 8, N + 7, N + 6, N + 5, N + 4},
         "1001001",
         "Non contiguos 90009 with lastAccepted 90010\n"
         "Non contiguos 90008 with lastAccepted 90010\n"
         "Non contiguos 90007 with lastAccepted 90010\n"
         "Unexpected jump\n"
         "Non contiguos 90006 with lastAccepted 90007\n"
         "Non contiguos 90005 with lastAccepted 90007\n"
         "Non contiguos 90004 with lastAccepted 90007\n"
         "Unexpected jump\n",
         true,
         N + 4,
         0},
        {"midnight",
         2,
         {2159998, 2159999, 0, 1},
         "1001",
         "Non contiguos 0 with lastAccepted 2159999\n"
         "Minor error ignored. 1 contiguous with lastReceived 0\n",
         true,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture makes a new tracker for each test, not for each case, so the loop must
        // replace it or a case would begin with the previous one's last frame.
        tracker = TCHandler();
        theSettings.filterNonContiguous = c.filter;
        // Capturing starts after the reset and ends before any comparison, so the text holds only
        // what this case's frames printed.
        testing::internal::CaptureStdout();
        const std::string changedBy = feed(c.frames);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(changedBy, c.changedBy);
        EXPECT_EQ(tracker.running, c.running);
        EXPECT_EQ(tracker.lastAccepted, c.lastAccepted);
        EXPECT_EQ(tracker.nonContiguousCount, c.nonContiguousCount);
    }
}

TEST_F(Tracker, AcceptedFrameIsRememberedWhole) {
    testing::internal::CaptureStdout();
    feed({N, N + 1, N + 500});
    testing::internal::GetCapturedStdout();
    // The rejected frame moved lastReceived only.
    EXPECT_EQ(tracker.lastReceived, N + 500);
    // These three values must come from the same frame, the second one: it ends at sample 2 * 882.
    // The arrival time below belongs to the third frame, 10000 + 2 * 40, because rejected frames
    // still count as received.
    EXPECT_EQ(tracker.lastAccepted, N + 1);
    EXPECT_EQ(tracker.hmsf.toString(), "01:00:00.01");
    EXPECT_EQ(tracker.acceptedEndSample, 2 * 882);
    EXPECT_EQ(tracker.lastReceivedTime, 10080);
}

TEST_F(Tracker, RepeatWhileStoppedDependsOnFreewheelTime) {
    // Stopped by a repeat at t=10080; the same frame 100 ms later keeps it
    // stopped, 101 ms later starts it again.
    feed({N, N + 1, N + 1});
    ASSERT_FALSE(tracker.running);
    tracker.handle(frameNumbered(N + 1), 10180, 882);
    EXPECT_FALSE(tracker.running);
    // This is 101 ms after the previous repeat at 10180 but 201 ms after the stop, so the wait
    // counts from the last frame received and every repeat renews it.
    tracker.handle(frameNumbered(N + 1), 10281, 882);
    EXPECT_TRUE(tracker.running);
    EXPECT_TRUE(tracker.changed);
    EXPECT_EQ(tracker.lastAccepted, N + 1);
}

TEST_F(Tracker, FirstFrameNumberedZeroEarlyCountsAsRepeat) {
    // The tracker still has lastReceived 0 and lastReceivedTime 0, so number 0 at t = 100 is a
    // repeat after 100 ms, just inside the limit. The next one comes 101 ms later and starts it.
    tracker.handle(frameNumbered(0), 100, 882);
    EXPECT_FALSE(tracker.running);
    tracker.handle(frameNumbered(0), 101 + 100, 882);
    EXPECT_TRUE(tracker.running);
}

TEST_F(Tracker, NumberingByTypeAndFlag) {
    // 00:01:00;02 is 1800 in drop-frame, 1802 at 30 fps and 1502 at 25 fps.
    struct Case {
        int32_t type;
        bool flag;
        int32_t number;
    };
    // The plain sum is 60 * fps + 2, and drop-frame takes 2 off 1802. TC25 ignores the flag and
    // TCDF drops without it, while TCNDF and TC30 let the flag decide.
    const Case cases[] = {
        {TC25, true, 1502},   {TC25, false, 1502}, {TC24, false, 1442},
        {TCDF, false, 1800},  {TCDF, true, 1800},  {TCNDF, true, 1800},
        {TCNDF, false, 1802}, {TC30, true, 1800},  {TC30, false, 1802},
    };
    for (const auto& c : cases) {
        tracker = TCHandler();
        theSettings.type = c.type;
        tracker.handle(makeFrame(0, 1, 0, 2, c.flag, 0, 735), 10000, 735);
        EXPECT_EQ(tracker.lastAccepted, c.number) << "type " << c.type << " flag " << c.flag;
    }
}

TEST_F(Tracker, SpeedFromFrameLength) {
    struct Case {
        int length;
        float speed;
    };
    // Speed is nominal length over actual length, so 882 / 441 gives 2. A difference of up to 8
    // samples either way reads as exactly 1, which keeps small jitter from showing; 9 samples no
    // longer does.
    const Case cases[] = {
        {882, 1.0f}, {874, 1.0f},  {890, 1.0f}, {873, 882.0f / 873.0f}, {891, 882.0f / 891.0f},
        {441, 2.0f}, {1764, 0.5f},
    };
    for (const auto& c : cases) {
        tracker = TCHandler();
        tracker.handle(frameNumbered(N, 25, 100000, c.length), 10000, 882);
        EXPECT_EQ(tracker.speed, c.speed) << c.length << " samples";
    }
}

TEST_F(Tracker, LevelAndSpeedFollowRejectedAndRepeatedFrames) {
    testing::internal::CaptureStdout();
    feed({N, N + 1});
    // Number N + 500 is rejected as a jump, yet its level and its speed of 882 / 441 = 2 are taken
    // over.
    tracker.handle(frameNumbered(N + 500, 25, 5000, 441, -30.0), 10100, 882);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tracker.level, -30.0);
    EXPECT_EQ(tracker.speed, 2.0f);
    // The same number 40 ms later is a repeat, which stops the tracker.
    tracker.handle(frameNumbered(N + 500, 25, 6000, 882, -20.0), 10140, 882);
    EXPECT_FALSE(tracker.running);
    EXPECT_EQ(tracker.level, -20.0) << "a stop by repeat keeps the frame's level";
    EXPECT_EQ(tracker.speed, 1.0f);
}

TEST_F(Tracker, SettingsAreReadAtEveryFrame) {
    feed({N});
    // The filter changes between two frames of one tracker. The jump is taken at once, so no
    // earlier copy of the setting can be in use.
    theSettings.filterNonContiguous = 0;
    testing::internal::CaptureStdout();
    tracker.handle(frameNumbered(N + 100), 10040, 882);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Non contiguos 90100 with lastAccepted 90000\nUnexpected jump\n");
    EXPECT_EQ(tracker.lastAccepted, N + 100);
}
