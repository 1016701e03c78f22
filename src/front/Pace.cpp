/*
 * Turns a run of consecutive frame ends into a mean spacing and a forecast. note() extends the run
 * or starts it anew, and until it holds two ends both queries fall back on the last frame's own
 * length.
 */
#include "front/Pace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace dravo {

void Pace::note(int64_t end, int32_t number, int32_t length) {
    // reset() clears only any_, so this test also drops the ends kept from before it. A length of
    // 882 allows 110 samples either way.
    const bool follows = any_ && number == lastNumber_ + 1 && count_ > 0 &&
                         std::abs(end - lastEnd_ - length) <= length / 8;
    if (!follows) {
        count_ = 0;
    }
    if (count_ == kFrames) {
        std::rotate(ends_.begin(), ends_.begin() + 1, ends_.end());
        --count_;
    }
    ends_[count_++] = end;
    any_ = true;
    lastEnd_ = end;
    lastNumber_ = number;
    lastLength_ = length;
}

int64_t Pace::expectedLength() const {
    if (!any_) {
        return -1;
    }
    if (count_ < 2) {
        return lastLength_;
    }
    return std::lround(static_cast<double>(ends_[count_ - 1] - ends_[0]) /
                       static_cast<double>(count_ - 1));
}

int64_t Pace::expectedEnd() const {
    if (!any_) {
        return -1;
    }
    if (count_ < 2) {
        return lastEnd_ + lastLength_;
    }
    const double pace =
        static_cast<double>(ends_[count_ - 1] - ends_[0]) / static_cast<double>(count_ - 1);
    // The latest of what the last few ends predict: an end placed early
    // predicts early.
    double next = 0;
    const std::size_t from = count_ > 4 ? count_ - 4 : 0;
    // Ends 1000, 2000, 2997 give a pace of 998.5 and predict 3995.5, 3997 and 3995.5, so 3997 is
    // returned.
    for (std::size_t i = from; i < count_; ++i) {
        next =
            std::max(next, static_cast<double>(ends_[i]) + static_cast<double>(count_ - i) * pace);
    }
    return std::lround(std::ceil(next));
}

}  // namespace dravo
