#include "front/cells/Autocorrelation.h"

#include <algorithm>
#include <cmath>

namespace dravo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Samples further from the centre than this many times the mean distance are
// peaks above the code's two levels.
constexpr double kPeakOver = 1.5;

}  // namespace

void Autocorrelation::start(std::size_t size, std::size_t lags) {
    size_ = size;
    const std::size_t half = size / 2;
    energies_.assign(size, 0.0f);
    spectrum_.assign(half + 1, 0.0f);
    lags_.assign(std::min(lags, half + 1), 0.0f);
    buffer_.assign(half, {});
    twiddles_.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
        twiddles_[k] = std::polar(1.0f, static_cast<float>(-2.0 * kPi * static_cast<double>(k) /
                                                           static_cast<double>(size)));
    }
    bitReverse_.resize(half);
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half) {
        ++bits;
    }
    for (std::size_t i = 0; i < half; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1u) << (bits - 1 - b);
        }
        bitReverse_[i] = static_cast<uint16_t>(r);
    }
    zero_ = 0.0;
}

void Autocorrelation::halfTransform() {
    const std::size_t half = buffer_.size();
    for (std::size_t len = 2; len <= half; len <<= 1) {
        const std::size_t stride = size_ / len;  // twiddles_ is of size_ points
        for (std::size_t i = 0; i < half; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<float> t = twiddles_[k * stride] * buffer_[i + k + len / 2];
                buffer_[i + k + len / 2] = buffer_[i + k] - t;
                buffer_[i + k] += t;
            }
        }
    }
}

inline std::complex<float> Autocorrelation::spectrumAt(std::size_t k) const {
    // The half-size transform Z holds the even points' spectrum E and the odd
    // ones' O as Z = E + iO, each the transform of real points:
    // E[k] = (Z[k] + conj Z[h-k]) / 2, O[k] = (Z[k] - conj Z[h-k]) / 2i (Z's
    // indices taken modulo h), and the whole X[k] = E[k] + W^k O[k].
    const std::size_t half = buffer_.size();
    const std::complex<float> z = buffer_[k < half ? k : 0];
    const std::complex<float> c = std::conj(buffer_[k > 0 ? half - k : 0]);
    const std::complex<float> even = 0.5f * (z + c);
    const std::complex<float> d = 0.5f * (z - c);
    const std::complex<float> odd{d.imag(), -d.real()};  // d / i
    const std::complex<float> w = k < half ? twiddles_[k] : std::complex<float>{-1.0f, 0.0f};
    return even + w * odd;
}

bool Autocorrelation::transform(bool peaks, const std::vector<float>& samples,
                                const HalfCells& cells, std::size_t span) {
    span_ = span;
    const auto sampleAt = [&](int64_t index) { return samples[cells.slot(index)]; };
    // The energy of the signal's changes, or of what rises above the code's
    // two levels, correlated with itself.
    const int64_t first = cells.written() - static_cast<int64_t>(span_);
    double level = 0.0;  // the mean distance from the centre: the code's level
    if (peaks) {
        for (std::size_t i = 0; i < span_; ++i) {
            level += std::fabs(sampleAt(first + static_cast<int64_t>(i)));
        }
        level *= kPeakOver / static_cast<double>(span_);
    }
    double mean = 0.0;
    for (std::size_t i = 0; i < span_; ++i) {
        const int64_t at = first + static_cast<int64_t>(i);
        double d = 0.0;
        if (peaks) {
            d = std::max(0.0, std::fabs(sampleAt(at)) - level);
        } else {
            // A change over two samples' sums: the difference of single
            // samples takes white noise's highest frequencies at twice their
            // power, and at 0 dB SNR they hid the bit's repetition.
            d = static_cast<double>(sampleAt(at)) + sampleAt(at - 1) - sampleAt(at - 2) -
                sampleAt(at - 3);
        }
        energies_[i] = static_cast<float>(d * d);
        mean += d * d;
    }
    mean /= static_cast<double>(span_);
    zero_ = 0.0;
    if (mean < (peaks ? 1e-6 : 0.05)) {
        return false;  // silence, or nothing above the code's levels
    }
    const std::size_t half = buffer_.size();
    const auto energy = [&](std::size_t i) {
        return i < span_ ? energies_[i] - static_cast<float>(mean) : 0.0f;
    };
    for (std::size_t m = 0; m < half; ++m) {
        buffer_[bitReverse_[m]] = {energy(2 * m), energy(2 * m + 1)};
    }
    halfTransform();
    for (std::size_t k = 0; k <= half; ++k) {
        spectrum_[k] = std::norm(spectrumAt(k));
    }
    // The power spectrum, transformed back: the autocorrelation. It is real
    // and even (P[n-k] = P[k]), so the forward transform gives it (times n).
    const auto power = [&](std::size_t k) { return spectrum_[k <= half ? k : size_ - k]; };
    for (std::size_t m = 0; m < half; ++m) {
        buffer_[bitReverse_[m]] = {power(2 * m), power(2 * m + 1)};
    }
    halfTransform();
    for (std::size_t j = 0; j < lags_.size(); ++j) {
        lags_[j] = spectrumAt(j).real();
    }
    zero_ = lags_[0];
    return true;
}

double Autocorrelation::at(std::size_t lag) const {
    if (!(zero_ > 0.0) || lag >= lags_.size()) {
        return 0.0;
    }
    return lags_[lag] / zero_ * static_cast<double>(span_) / static_cast<double>(span_ - lag);
}

}  // namespace dravo
