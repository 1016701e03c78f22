#include <gtest/gtest.h>

#include <cmath>

#include "DelayFloor.h"

using dravo::bridge::DelayFloor;

namespace {

// A reader's messages at 25 fps: each comes a latency after its frame's end
// that walks through 0.2 to 5.2 ms (its passes against the frames), now and
// then (one in 150) half a millisecond earlier than ever else (a lucky wake-up),
// on a source clock that runs `ppm` fast against this one. The true floor at
// `at` is 0.2 ms plus the drift so far.
struct Messages {
    double ppm = 0.0;
    double floorAt(double at) const { return 0.0002 + ppm * 1e-6 * at; }
    void feed(DelayFloor& f, double from, double to) const {
        for (int k = static_cast<int>(std::ceil(from * 25)); k < to * 25; ++k) {
            const double end = k / 25.0;
            double latency = 0.0002 + std::fmod(k * 0.00037, 0.005);
            if (k % 150 == 77) {
                latency = -0.0003;
            }
            f.add(end + latency, floorAt(end) + latency - 0.0002);
        }
    }
};

}  // namespace

// The floor's value against the true floor: not pulled down by the lucky
// arrivals (half a millisecond below it), and near it though the latencies
// spread over 5 ms (a 2 % quantile of them is 0.1 ms above it).
static ::testing::AssertionResult nearFloor(double v, double floor, double slack = 0.0) {
    if (v > floor - 0.00005 - slack && v < floor + 0.0002 + slack) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << (v - floor) * 1000 << " ms off the floor";
}

TEST(DelayFloor, HoldsTheFloorFromSecondsToMinutesDespiteLuckyArrivals) {
    DelayFloor f;
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.at(1.0), 0.0);
    Messages m;
    for (double s = 2.0; s <= 120.0; s += 1.0) {
        m.feed(f, s - 1.0, s);
        EXPECT_TRUE(nearFloor(f.at(s), m.floorAt(s))) << "after " << s << " s";
    }
    EXPECT_NEAR(f.drift(), 0.0, 3e-6);
    f.clear();
    EXPECT_TRUE(f.empty());
}

TEST(DelayFloor, FollowsASourceClockThatDriftsOnceTheDriftIsKnown) {
    for (const double ppm : {100.0, -100.0, 20.0}) {
        SCOPED_TRACE(ppm);
        DelayFloor f;
        Messages m;
        m.ppm = ppm;
        for (double s = 2.0; s <= 180.0; s += 1.0) {
            m.feed(f, s - 1.0, s);
            // Before the drift is known it is followed a few seconds behind.
            const double slack =
                s < DelayFloor::kDriftKnown + 4.0 ? std::fabs(ppm) * 1e-6 * 8.0 : 0.0;
            EXPECT_TRUE(nearFloor(f.at(s), m.floorAt(s), slack)) << "after " << s << " s";
        }
        EXPECT_NEAR(f.drift(), ppm * 1e-6, 3e-6);
    }
}
