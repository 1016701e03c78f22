/*
 * Computes second-order filter coefficients in double and rounds to T only at the end. Dividing by
 * a0 lets Biquad::step assume a leading coefficient of 1.
 */
#include "dsp/Biquad.h"

#include <cmath>

namespace dravo {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

template <typename T>
Biquad<T> designBiquad(double cornerHz, double rate, double q, bool highPass) {
    const double w = 2.0 * kPi * cornerHz / rate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    // Scales the passband to unity gain: at zero frequency the low-pass gives 4k / (2 - 2c) = 1.
    const double k = highPass ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
    Biquad<T> b;
    b.b0 = static_cast<T>(k / a0);
    b.b1 = static_cast<T>((highPass ? -2.0 : 2.0) * k / a0);
    b.b2 = static_cast<T>(k / a0);
    b.a1 = static_cast<T>(-2.0 * c / a0);
    b.a2 = static_cast<T>((1.0 - alpha) / a0);
    return b;
}

// The template body is visible only here, so other types need their own line.
template Biquad<float> designBiquad<float>(double, double, double, bool);
template Biquad<double> designBiquad<double>(double, double, double, bool);

}  // namespace dravo
