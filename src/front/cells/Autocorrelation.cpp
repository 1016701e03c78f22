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

void Autocorrelation::start(std::size_t size) {
    const std::size_t n = size;
    fftA_.assign(n, {});
    fftB_.assign(n, {});
    twiddles_.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        twiddles_[k] = std::polar(
            1.0f, static_cast<float>(-2.0 * kPi * static_cast<double>(k) / static_cast<double>(n)));
    }
    bitReverse_.resize(n);
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) {
        ++bits;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1u) << (bits - 1 - b);
        }
        bitReverse_[i] = static_cast<uint16_t>(r);
    }
    zero_ = 0.0;
}

bool Autocorrelation::transform(bool peaks, const std::vector<float>& samples,
                                const HalfCells& cells, std::size_t span) {
    span_ = span;
    const auto sampleAt = [&](int64_t index) { return samples[cells.slot(index)]; };
    // The energy of the signal's changes, or of what rises above the code's
    // two levels, correlated with itself.
    const std::size_t n = fftA_.size();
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
        fftA_[i] = {static_cast<float>(d * d), 0.0f};
        mean += d * d;
    }
    mean /= static_cast<double>(span_);
    zero_ = 0.0;
    if (mean < (peaks ? 1e-6 : 0.05)) {
        return false;  // silence, or nothing above the code's levels
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float v = i < span_ ? fftA_[i].real() - static_cast<float>(mean) : 0.0f;
        fftB_[bitReverse_[i]] = {v, 0.0f};
    }
    const auto fft = [&](std::vector<std::complex<float>>& a) {
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const std::size_t step = n / len;
            for (std::size_t i = 0; i < n; i += len) {
                for (std::size_t k = 0; k < len / 2; ++k) {
                    const std::complex<float> t = twiddles_[k * step] * a[i + k + len / 2];
                    a[i + k + len / 2] = a[i + k] - t;
                    a[i + k] += t;
                }
            }
        }
    };
    fft(fftB_);
    // The power spectrum, transformed back: the autocorrelation.
    for (std::size_t i = 0; i < n; ++i) {
        fftA_[bitReverse_[i]] = {std::norm(fftB_[i]), 0.0f};
    }
    fft(fftA_);  // real and even: the forward transform gives it (times n)
    zero_ = fftA_[0].real();
    return true;
}

double Autocorrelation::at(std::size_t lag) const {
    return zero_ > 0.0 ? fftA_[lag].real() / zero_ * static_cast<double>(span_) /
                             static_cast<double>(span_ - lag)
                       : 0.0;
}

}  // namespace dravo
