#include "front/Conditioner.h"

#include <cmath>

namespace dravo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHighPassHz = 200.0;
// Bandwidth of the baseline loop: well above the hum it follows, below the code.
constexpr double kBaselineLoopHz = 780.0;
// The amplitude estimate follows level changes within some tens of milliseconds.
constexpr double kAmplitudeHz = 35.0;
// Without code the loop could rest anywhere its decisions agree with (a constant
// residual of either sign); a slow leak pulls it back to the centre.
constexpr double kBaselineLeakHz = 20.0;
constexpr float kCentre = 128.0f;

}  // namespace

void SignalConditioner::reset(double rate) {
    highPass_ = designBiquad<float>(kHighPassHz, rate, kButterworthQ, true);
    loopGain_ = static_cast<float>(1.0 - std::exp(-2.0 * kPi * kBaselineLoopHz / rate));
    levelGain_ = static_cast<float>(1.0 - std::exp(-2.0 * kPi * kAmplitudeHz / rate));
    leak_ = static_cast<float>(std::exp(-2.0 * kPi * kBaselineLeakHz / rate));
    baseline_ = 0;
    amplitude_ = 0;
}

void SignalConditioner::process(const unsigned char* in, unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = highPass_.step(static_cast<float>(in[i]) - kCentre);
        const float r = x - baseline_;
        const float level = r >= 0 ? amplitude_ : -amplitude_;
        amplitude_ += levelGain_ * (std::fabs(r) - amplitude_);
        baseline_ = leak_ * (baseline_ + loopGain_ * (r - level));
        // Rounded to the nearest step: clamped, then truncated (it is not negative).
        float v = r + kCentre + 0.5f;
        v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
        out[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
}

}  // namespace dravo
