/*
 * Sizes and clears the histories of raw, filtered and clean samples and of sums, and gauges the
 * raw level by counting distances from 128.
 */
#include "front/cells/HalfCells.h"

#include <array>
#include <cstdlib>

namespace dravo {

namespace {

constexpr double kHighPassHz = 150.0;

}  // namespace

void HalfCells::start(double rate, std::size_t history) {
    // A mask of history - 1 wraps positions properly only where history is a power of two.
    mask_ = history - 1;
    highPass_ = designBiquad<double>(kHighPassHz, rate, kButterworthQ, true);
    raw_.assign(history, 128);
    filtered_.assign(history, 0.0f);
    clean_.assign(history, 0.0f);
    sums_.assign(history, 0.0);
    written_ = 0;
    cleaned_ = 0;
}

void HalfCells::levels(int64_t from, float& typical, float& peak) const {
    typical = peak = 0.0f;
    if (raw_.empty() || from >= written_ || from < written_ - static_cast<int64_t>(history()) ||
        from < 0) {
        return;
    }
    // Distances run from 0 to 128 (a raw 0 lies 128 from the centre), hence 129 counts.
    std::array<uint32_t, 129> counts{};
    for (int64_t i = from; i < written_; ++i) {
        ++counts[static_cast<std::size_t>(std::abs(static_cast<int>(raw_[slot(i)]) - 128))];
    }
    const auto n = static_cast<std::size_t>(written_ - from);
    std::size_t below = 0;
    for (std::size_t d = 0; d < counts.size(); ++d) {
        below += counts[d];
        if (typical == 0.0f && 2 * below >= n) {
            typical = static_cast<float>(d);
        }
        // Distances ascend, so the last one counted stays as the peak.
        if (counts[d] > 0) {
            peak = static_cast<float>(d);
        }
    }
}

}  // namespace dravo
