// One second-order section (a biquad, transposed direct form II) and the
// Butterworth designs made of it, by the bilinear transform.
//
// T is the type the section computes in: float where a stage of the front
// runs on every sample and its output is rounded to 8 bits anyway, double
// where the sums of many samples must not drift (the half-cells, the test
// signal's line).
#pragma once

namespace dravo {

template <typename T>
struct Biquad {
    T b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    T z1 = 0, z2 = 0;

    T step(T x) {
        const T y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    // Forgets the samples seen, keeps the design.
    void clear() { z1 = z2 = 0; }
};

// The Q of a second-order Butterworth section, and those of the two sections
// of a fourth-order one.
constexpr double kButterworthQ = 0.70710678118654752;
constexpr double kButterworth4Q[2] = {0.54119610014619701, 1.3065629648763766};

// A high-pass or low-pass section with its corner at cornerHz and quality q,
// for samples at rate; its state clear.
template <typename T>
Biquad<T> designBiquad(double cornerHz, double rate, double q, bool highPass);

// A fourth-order Butterworth filter as two sections.
template <typename T>
void designButterworth4(Biquad<T>* pair, double cornerHz, double rate, bool highPass) {
    for (int i = 0; i < 2; ++i) {
        pair[i] = designBiquad<T>(cornerHz, rate, kButterworth4Q[i], highPass);
    }
}

}  // namespace dravo
