// The least delay with which a source's events reach this clock, as it stands
// now. Given, for each event, the moment it arrived less its time on the
// source's own clock (an offset), it gives a low quantile of the offsets of the
// last half minute, each moved to the present by the drift between the two
// clocks. A quantile, not the least: one lucky early arrival does not move it,
// and it means the same after three seconds as after thirty. The drift is
// found over minutes (from the low offsets of each two seconds); until it is
// known over a long span, the quantile looks back only a few seconds, so that
// a source whose clock runs faster or slower than this one is not followed far
// behind, and an error of the drift found so far moves it little.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace dravo::bridge {

class DelayFloor {
  public:
    void clear();
    bool empty() const { return points_.empty(); }
    // An event that arrived at `at` (s) with this offset (s).
    void add(double at, double offset);
    // The floor at `when`; empty: 0.
    double at(double when) const;
    // How fast the offsets move (s per s): the source's clock against this one.
    double drift() const { return drift_; }

    // The offsets looked at (s): kYoungWindow until the drift is known, then a
    // third of the span it is known over, up to kWindow; the quantile taken
    // of them.
    static constexpr double kWindow = 32.0;
    static constexpr double kYoungWindow = 8.0;
    static constexpr double kWindowPerSpan = 1.0 / 3.0;
    static constexpr double kQuantile = 0.02;
    // The drift: from a low quantile of the offsets of each stretch of this
    // long (s) over the last kDriftSeconds, known once they span kDriftKnown,
    // believed up to kMostDrift.
    static constexpr double kStretch = 2.0;
    static constexpr double kStretchQuantile = 0.1;
    static constexpr double kDriftSeconds = 300.0;
    static constexpr double kDriftKnown = 20.0;
    static constexpr double kMostDrift = 0.0005;

  private:
    void fitDrift();

    struct Point {
        double at;
        double offset;
    };
    std::deque<Point> points_;
    std::deque<Point> least_;  // each whole stretch's low offsets, and when
    double openSince_ = 0.0;   // the stretch under way began
    double drift_ = 0.0;
    bool driftKnown_ = false;
    mutable std::vector<double> moved_;
};

}  // namespace dravo::bridge
