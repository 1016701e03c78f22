#include "front/cells/Trellis.h"

#include <algorithm>
#include <limits>

namespace dravo {

void Trellis::step(double a, double b, int known) {
    // To high: a zero from low, or a one from high; to low: a zero from high,
    // or a one from low.
    double zeroHigh = best_[1] - (a + b), oneHigh = best_[0] + (a - b);
    double zeroLow = best_[0] + (a + b), oneLow = best_[1] - (a - b);
    if (known >= 0) {
        const bool one = known != 0;
        (one ? zeroHigh : oneHigh) = -std::numeric_limits<double>::infinity();
        (one ? zeroLow : oneLow) = -std::numeric_limits<double>::infinity();
    }
    if (count_ < kMaxBits) {
        choice_[count_][0] = oneHigh > zeroHigh ? 1 : 0;
        choice_[count_][1] = oneLow > zeroLow ? 1 : 0;
    }
    ++count_;
    best_ = {std::max(zeroHigh, oneHigh), std::max(zeroLow, oneLow)};
}

void Trellis::bits(uint8_t* out, std::size_t n) const {
    const std::size_t kept = std::min(count_, kMaxBits);
    n = std::min(n, kept);
    std::size_t state = best_[0] >= best_[1] ? 0 : 1;
    for (std::size_t i = kept; i-- > kept - n;) {
        const uint8_t bit = choice_[i][state];
        out[i - (kept - n)] = bit;
        state = bit != 0 ? state : 1 - state;  // a zero came from the other level
    }
}

}  // namespace dravo
