#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "front/Conditioner.h"

using namespace dravo;

namespace {

constexpr double kRate = 22050.0;
constexpr double kPi = 3.14159265358979323846;

std::vector<unsigned char> sine(double hz, double amplitude, double offset, std::size_t n) {
    std::vector<unsigned char> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = 128.0 + offset + amplitude * std::sin(2.0 * kPi * hz * i / kRate);
        s[i] = static_cast<unsigned char>(std::lround(v));
    }
    return s;
}

// Amplitude of the component at hz in the second half of s (the first half lets
// the stage settle), and the mean of that half.
struct Measured {
    double amplitude;
    double mean;
};

Measured measure(const std::vector<unsigned char>& s, double hz) {
    double re = 0, im = 0, sum = 0;
    const std::size_t from = s.size() / 2;
    for (std::size_t i = from; i < s.size(); ++i) {
        const double y = s[i] - 128.0;
        re += y * std::cos(2.0 * kPi * hz * i / kRate);
        im += y * std::sin(2.0 * kPi * hz * i / kRate);
        sum += y;
    }
    const double n = static_cast<double>(s.size() - from);
    return {2.0 * std::hypot(re, im) / n, sum / n};
}

}  // namespace

TEST(SignalConditioner, RemovesInterferenceAndPassesTheCode) {
    struct Case {
        double hz, amplitude, offset;
        double minGain, maxGain;  // output over input at hz
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 40, 0, 0},           // an offset of 40 steps
        {0, 0, -60, 0, 0},
        {50, 64, 0, 0, 0.03},       // mains hum four times as loud as a -18 dBFS code
        {60, 64, 20, 0, 0.03},
        {1000, 16, 0, 0.93, 1.05},  // the code's fundamentals, 24 to 30 fps
        {1500, 16, 0, 0.95, 1.05},
        {2000, 16, 30, 0.95, 1.05},
        {2400, 16, 0, 0.95, 1.05},
    };
    // clang-format on
    for (const auto& c : cases) {
        SignalConditioner stage;
        stage.reset(kRate);
        const auto in = sine(c.hz, c.amplitude, c.offset, 22050);
        std::vector<unsigned char> out(in.size());
        stage.process(in.data(), out.data(), in.size());
        const Measured m = measure(out, c.hz);
        EXPECT_LE(std::fabs(m.mean), 0.5) << c.hz << " Hz, offset " << c.offset;
        if (c.amplitude > 0) {
            const double gain = m.amplitude / c.amplitude;
            EXPECT_GE(gain, c.minGain) << c.hz << " Hz";
            EXPECT_LE(gain, c.maxGain) << c.hz << " Hz";
        }
    }
}

TEST(SignalConditioner, StateCarriesAcrossCallsAndResetClearsIt) {
    const auto in = sine(1000, 16, 30, 4000);
    SignalConditioner whole, pieces;
    whole.reset(kRate);
    pieces.reset(kRate);
    std::vector<unsigned char> a(in.size()), b(in.size());
    whole.process(in.data(), a.data(), in.size());
    // Passes of uneven sizes, as the pump reads them; in place, as allowed.
    std::vector<unsigned char> c = in;
    for (std::size_t pos = 0, step = 1; pos < c.size(); pos += step, step = step * 3 % 441 + 1) {
        pieces.process(c.data() + pos, c.data() + pos, std::min(step, c.size() - pos));
    }
    EXPECT_EQ(a, c);
    pieces.reset(kRate);
    pieces.process(in.data(), b.data(), in.size());
    EXPECT_EQ(a, b);
}
