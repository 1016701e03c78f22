#include "DelayFloor.h"

#include <algorithm>

namespace dravo::bridge {

void DelayFloor::clear() {
    points_.clear();
    least_.clear();
    drift_ = 0.0;
    driftKnown_ = false;
}

void DelayFloor::add(double at, double offset) {
    if (points_.empty()) {
        openSince_ = at;
    } else if (at - openSince_ >= kStretch) {
        // The stretch is whole: its low offsets, and when they came.
        moved_.clear();
        double sum = 0.0;
        for (const Point& p : points_) {
            if (p.at >= openSince_) {
                moved_.push_back(p.offset);
                sum += p.at;
            }
        }
        if (!moved_.empty()) {
            auto q = moved_.begin() + static_cast<std::ptrdiff_t>(kStretchQuantile * moved_.size());
            std::nth_element(moved_.begin(), q, moved_.end());
            least_.push_back({sum / static_cast<double>(moved_.size()), *q});
        }
        openSince_ = at;
        while (!least_.empty() && least_.front().at < at - kDriftSeconds) {
            least_.pop_front();
        }
        fitDrift();
    }
    points_.push_back({at, offset});
    while (points_.front().at < at - kWindow) {
        points_.pop_front();
    }
}

void DelayFloor::fitDrift() {
    // The median of the slopes between every two stretches' low offsets
    // (Theil and Sen): a stretch whose offsets came early or late does not
    // tilt it.
    if (least_.size() < 4 || least_.back().at - least_.front().at < kDriftKnown) {
        drift_ = 0.0;
        driftKnown_ = false;
        return;
    }
    std::vector<double> slopes;
    slopes.reserve(least_.size() * (least_.size() - 1) / 2);
    for (std::size_t i = 0; i < least_.size(); ++i) {
        for (std::size_t j = i + 1; j < least_.size(); ++j) {
            const double dt = least_[j].at - least_[i].at;
            if (dt > 0.0) {
                slopes.push_back((least_[j].offset - least_[i].offset) / dt);
            }
        }
    }
    if (slopes.empty()) {
        drift_ = 0.0;
        driftKnown_ = false;
        return;
    }
    auto mid = slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2);
    std::nth_element(slopes.begin(), mid, slopes.end());
    drift_ = std::clamp(*mid, -kMostDrift, kMostDrift);
    driftKnown_ = true;
}

double DelayFloor::at(double when) const {
    if (points_.empty()) {
        return 0.0;
    }
    // The older the offsets looked at, the more an error of the drift moves
    // them: the window grows as the drift is known over a longer span.
    const double span = least_.empty() ? 0.0 : least_.back().at - least_.front().at;
    const double window =
        driftKnown_ ? std::clamp(span * kWindowPerSpan, kYoungWindow, kWindow) : kYoungWindow;
    const double since = points_.back().at - window;
    moved_.clear();
    for (const Point& p : points_) {
        if (p.at >= since) {
            moved_.push_back(p.offset + drift_ * (when - p.at));
        }
    }
    auto q = moved_.begin() + static_cast<std::ptrdiff_t>(kQuantile * moved_.size());
    std::nth_element(moved_.begin(), q, moved_.end());
    return *q;
}

}  // namespace dravo::bridge
