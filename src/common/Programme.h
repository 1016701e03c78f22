// Programme-like audio for the other inputs of a test card: what shares a
// multi-channel interface with the time code in a venue (music, a talkback
// microphone, the code of another machine), so that a reader that mixes the
// channels, or reads the wrong one, shows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace dravo {

class LtcSignal;

class Programme {
  public:
    enum class Kind {
        Silence,
        Music,   // chords of a few notes that change twice a second over a pink bed
        Speech,  // band-limited noise in syllables and phrases, with pauses
        Code,    // another machine's time code (10:00:00:00 on, an hour apart each)
    };

    // "silence", "music", "speech" or "code"; false if it is none of them.
    static bool parseKind(const std::string& text, Kind& out);

    // levelDb: the peak level in dBFS (at most 0); seed: each channel its own
    // (also the hour of another code). Throws std::invalid_argument for a
    // setting out of range.
    Programme(Kind kind, double levelDb, double sampleRate, double fps, unsigned seed);
    ~Programme();
    Programme(const Programme&) = delete;
    Programme& operator=(const Programme&) = delete;

    // The next n samples, within [-1, 1].
    void generate(double* out, std::size_t n);

  private:
    double music();
    double speech();

    Kind kind_;
    double amplitude_;
    double rate_;
    std::mt19937 rng_;
    std::normal_distribution<double> white_{0.0, 1.0};
    uint64_t position_ = 0;
    // Music: the notes sounding (Hz) and their phases.
    std::array<double, 3> notes_{};
    std::array<double, 3> phases_{};
    uint64_t nextChord_ = 0;
    std::array<double, 7> pink_{};
    // Speech: a band-pass (biquad) and the syllable envelope.
    double b0_ = 0, b2_ = 0, a1_ = 0, a2_ = 0, x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    uint64_t syllableEnd_ = 0;
    bool voiced_ = false;
    double envelope_ = 0.0;
    // Code: another time code, 8-bit, and room for it.
    std::unique_ptr<LtcSignal> code_;
    std::vector<uint8_t> codeBuf_;
};

}  // namespace dravo
