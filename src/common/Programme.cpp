#include "common/Programme.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/LtcSignal.h"

namespace dravo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The pink filter's output scaled to about unit RMS.
constexpr double kPinkUnit = 0.2;

// Semitones of the chords music cycles through (a minor and a major triad on
// several roots), from A 220 Hz.
constexpr int kChords[][3] = {{0, 3, 7}, {5, 9, 12}, {7, 11, 14}, {-2, 2, 5}, {3, 7, 10}};

}  // namespace

bool Programme::parseKind(const std::string& text, Kind& out) {
    if (text == "silence") {
        out = Kind::Silence;
    } else if (text == "music") {
        out = Kind::Music;
    } else if (text == "speech") {
        out = Kind::Speech;
    } else if (text == "code") {
        out = Kind::Code;
    } else {
        return false;
    }
    return true;
}

Programme::Programme(Kind kind, double levelDb, double sampleRate, double fps, unsigned seed)
    : kind_(kind), rate_(sampleRate), rng_(seed * 2654435761u + 1u) {
    if (!std::isfinite(levelDb) || levelDb > 0.0) {
        throw std::invalid_argument("the programme's level must be at most 0 dBFS");
    }
    if (!(sampleRate >= 8000.0 && sampleRate <= 192000.0)) {
        throw std::invalid_argument("sample rate out of range");
    }
    amplitude_ = std::pow(10.0, levelDb / 20.0);
    // Speech: a band-pass around 1 kHz (Q 0.7), the band a voice's energy is in.
    const double w = 2.0 * kPi * 1000.0 / sampleRate;
    const double alpha = std::sin(w) / (2.0 * 0.7);
    const double a0 = 1.0 + alpha;
    b0_ = alpha / a0;
    b2_ = -alpha / a0;
    a1_ = -2.0 * std::cos(w) / a0;
    a2_ = (1.0 - alpha) / a0;
    if (kind == Kind::Code) {
        LtcSignalConfig c;
        c.sampleRate = sampleRate;
        c.fps = fps;
        c.start = HMSF{static_cast<int>(10 + seed % 14), 0, 0, 0};
        c.levelDb = std::max(-42.0, levelDb);
        code_ = std::make_unique<LtcSignal>(c);
    }
}

Programme::~Programme() = default;

double Programme::music() {
    if (position_ >= nextChord_) {
        const auto& chord = kChords[rng_() % (sizeof kChords / sizeof kChords[0])];
        const int octave = static_cast<int>(rng_() % 3) - 1;
        for (std::size_t k = 0; k < notes_.size(); ++k) {
            notes_[k] = 220.0 * std::pow(2.0, octave + chord[k] / 12.0);
        }
        nextChord_ = position_ + static_cast<uint64_t>(rate_ / 2.0);
    }
    double v = 0.0;
    for (std::size_t k = 0; k < notes_.size(); ++k) {
        phases_[k] = std::fmod(phases_[k] + 2.0 * kPi * notes_[k] / rate_, 2.0 * kPi);
        // A note with a few harmonics, as an instrument's.
        v += 0.18 * (std::sin(phases_[k]) + 0.4 * std::sin(2.0 * phases_[k]) +
                     0.2 * std::sin(3.0 * phases_[k]));
    }
    // A pink bed, swelling on each beat (a quarter of a second).
    const double beat = std::fmod(static_cast<double>(position_) / rate_, 0.25) / 0.25;
    v += (0.03 + 0.06 * (1.0 - beat)) * (kPinkUnit * pinkStep(pink_, white_(rng_)));
    return v;
}

double Programme::speech() {
    if (position_ >= syllableEnd_) {
        // Syllables of 80 to 250 ms, short gaps between them, now and then a
        // pause of half a second (the end of a phrase).
        voiced_ = !voiced_;
        const double ms = voiced_
                              ? 80.0 + static_cast<double>(rng_() % 170)
                              : (rng_() % 6 == 0 ? 500.0 : 40.0 + static_cast<double>(rng_() % 60));
        syllableEnd_ = position_ + static_cast<uint64_t>(rate_ * ms / 1000.0);
    }
    const double target = voiced_ ? 1.0 : 0.0;
    envelope_ += (target - envelope_) * (200.0 / rate_);  // about 5 ms attack and release
    const double x = white_(rng_);
    const double y = b0_ * x + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return 0.8 * envelope_ * y;
}

void Programme::generate(double* out, std::size_t n) {
    if (kind_ == Kind::Code) {
        codeBuf_.resize(n);
        code_->generate(codeBuf_.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = (static_cast<double>(codeBuf_[i]) - 128.0) / 128.0;
        }
        position_ += n;
        return;
    }
    for (std::size_t i = 0; i < n; ++i, ++position_) {
        double v = 0.0;
        if (kind_ == Kind::Music) {
            v = music();
        } else if (kind_ == Kind::Speech) {
            v = speech();
        }
        out[i] = std::clamp(amplitude_ * v, -1.0, 1.0);
    }
}

}  // namespace dravo
