// The autocorrelation of a stretch of the half-cells' samples, by the FFT:
// of the energy of the signal's changes, which repeats with the bit whatever
// the bits and the polarity (the bit clock's search), or of what rises above
// the code's two levels, which repeats with the mains' period under dimmer
// buzz (the buzz's measure).
//
// Its input and the power spectrum are real, so each transform of n points is
// one of n/2 complex points (the even samples as the real parts, the odd ones
// as the imaginary) and a pass that separates the two halves' spectra: half
// the work of a complex transform of n points.
//
// It allocates in start() only.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "front/cells/HalfCells.h"

namespace dravo {

class Autocorrelation {
  public:
    // A transform of `size` points (a power of two), read at lags below
    // `lags` (at most size / 2); lags up to size less the
    // samples looked at are free of wrapping.
    void start(std::size_t size, std::size_t lags);

    // Of the last `span` samples written, of one of the cells' rings (their
    // filtered samples or those the sums take): of the changes' energy, or of
    // the peaks' above the code's levels. False for silence (or nothing above
    // the levels).
    bool transform(bool peaks, const std::vector<float>& samples, const HalfCells& cells,
                   std::size_t span);
    // Its value at a lag (below the lags given to start()), normalized to
    // lag 0 and to the samples that overlap there (after transform()).
    double at(std::size_t lag) const;
    // The correlation at lag 0 (0: silence).
    double zero() const { return zero_; }

  private:
    // The complex transform of buffer_ (size_ / 2 points, written in
    // bit-reversed order), in place.
    void halfTransform();
    // After it: point k (0 to size_ / 2) of the transform of the size_ real
    // points that buffer_ held two to a complex point, even ones as its real
    // parts.
    std::complex<float> spectrumAt(std::size_t k) const;

    std::size_t size_ = 0;
    std::vector<float> energies_;  // what is transformed, size_ points
    std::vector<float> spectrum_;  // its power spectrum, points 0 to size_ / 2
    std::vector<float> lags_;      // the autocorrelation (times size_) at the lags read
    std::vector<std::complex<float>> buffer_, twiddles_;
    std::vector<uint16_t> bitReverse_;  // of size_ / 2
    std::size_t span_ = 0;              // the samples the last transform looked at
    double zero_ = 0.0;
};

}  // namespace dravo
