// The autocorrelation of a stretch of the half-cells' samples, by the FFT:
// of the energy of the signal's changes, which repeats with the bit whatever
// the bits and the polarity (the bit clock's search), or of what rises above
// the code's two levels, which repeats with the mains' period under dimmer
// buzz (the buzz's measure).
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
    // A transform of `size` points (a power of two); lags up to size less the
    // samples looked at are free of wrapping.
    void start(std::size_t size);

    // Of the last `span` samples written, of one of the cells' rings (their
    // filtered samples or those the sums take): of the changes' energy, or of
    // the peaks' above the code's levels. False for silence (or nothing above
    // the levels).
    bool transform(bool peaks, const std::vector<float>& samples, const HalfCells& cells,
                   std::size_t span);
    // Its value at a lag, normalized to lag 0 and to the samples that overlap
    // there (after transform()).
    double at(std::size_t lag) const;
    // The correlation at lag 0 (0: silence).
    double zero() const { return zero_; }

  private:
    std::vector<std::complex<float>> fftA_, fftB_, twiddles_;
    std::vector<uint16_t> bitReverse_;
    std::size_t span_ = 0;  // the samples the last transform looked at
    double zero_ = 0.0;
};

}  // namespace dravo
