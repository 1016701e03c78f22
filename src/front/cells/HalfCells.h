// The samples the half-cells are summed over, for the last history() samples
// of the stream: the card's samples as written; the same through a high-pass
// (second order, 150 Hz: DC and hum below the code's lowest fundamental out);
// and the samples the sums take (the filtered ones, with buzz taken off or
// left out where it was measured), with their running sums, so that the sum
// over any stretch (fractional edges interpolated) costs two lookups.
//
// It allocates in start() only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/Biquad.h"

namespace dravo {

class HalfCells {
  public:
    // Keeps `history` samples (a power of two) of a stream at rate.
    void start(double rate, std::size_t history);
    bool started() const { return !filtered_.empty(); }

    // The stream's next sample; returns it filtered.
    double push(unsigned char sample) {
        raw_[slot(written_)] = sample;
        const double y = highPass_.step(static_cast<double>(sample) - 128.0);
        filtered_[slot(written_)] = static_cast<float>(y);
        ++written_;
        return y;
    }
    // Samples written since start().
    int64_t written() const { return written_; }
    std::size_t history() const { return filtered_.size(); }

    // Where a stream position's sample is kept.
    std::size_t slot(int64_t index) const { return static_cast<std::size_t>(index) & mask_; }
    unsigned char rawAt(int64_t index) const { return raw_[slot(index)]; }
    float filteredAt(int64_t index) const { return filtered_[slot(index)]; }
    float cleanAt(int64_t index) const { return clean_[slot(index)]; }
    const std::vector<float>& filtered() const { return filtered_; }
    const std::vector<float>& clean() const { return clean_; }
    // The high-pass's design.
    const Biquad<double>& highPass() const { return highPass_; }

    // The sample the sums take at index, written in stream order from the
    // first sample after those kept before; cleanedTo(): up to there.
    void setClean(int64_t index, float y) {
        clean_[slot(index)] = y;
        sums_[slot(index + 1)] = sums_[slot(index)] + y;
    }
    void cleanedTo(int64_t to) { cleaned_ = std::max(cleaned_, to); }
    // Where the samples the sums take end.
    int64_t cleaned() const { return cleaned_; }

    // The sum of the samples the sums take over [a, b) (stream positions,
    // fractional).
    double integral(double a, double b) const { return prefix(b) - prefix(a); }

    // How far from the centre the card's samples from `from` to the last
    // written lay: their median and their largest distance (8-bit steps); 0
    // and 0 where not all of them are kept, or none was written.
    void levels(int64_t from, float& typical, float& peak) const;

  private:
    double prefix(double t) const {
        const auto i = static_cast<int64_t>(std::floor(t));
        const double frac = t - static_cast<double>(i);
        return sums_[slot(i)] + frac * clean_[slot(i)];
    }

    std::size_t mask_ = 0;
    Biquad<double> highPass_;
    std::vector<unsigned char> raw_;
    std::vector<float> filtered_;
    std::vector<float> clean_;
    std::vector<double> sums_;  // sums_[i]: the sum of the clean samples before i
    int64_t written_ = 0;
    int64_t cleaned_ = 0;
};

}  // namespace dravo
