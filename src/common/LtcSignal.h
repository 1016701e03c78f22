// An endless LTC test signal, unsigned 8-bit mono, made with libltc's encoder.
// Shared by the virtual capture device and dravo-ltcgen.
#pragma once

#include <ltc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Timecode.h"

namespace dravo {

struct LtcSignalConfig {
    double sampleRate = kNominalSampleRate;
    double fps = 25.0;  // 24, 25, 29.97 (drop-frame) or 30
    HMSF start{1, 0, 0, 0};
    double levelDb = -18.0;  // dBFS, -42 to 0
    double speed = 1.0;      // playback speed: 2 plays twice as fast, 0.5 half as fast
    // What a bad line adds, mixed in before the 8-bit clip.
    double humDb = kOff;     // mains hum, peak level in dBFS (at most 0)
    double humHz = 50.0;     // its frequency, 10 to 2000 Hz
    double dcOffset = 0.0;   // in sample steps, -127 to 127
    double noiseDb = kOff;   // white noise, RMS level in dBFS (at most 0)
    unsigned noiseSeed = 1;  // the same seed gives the same noise

    static constexpr double kOff = -1e9;  // no hum, no noise
};

// Parses "hh:mm:ss:ff" (also with "." or ";" before the frames); false if malformed.
bool parseTimecode(const std::string& text, HMSF& out);

// The fps value of a frame-rate text: "24", "25", "29.97", "30" (also "df" for 29.97).
bool parseFrameRate(const std::string& text, double& fps);

class LtcSignal {
  public:
    // Throws std::invalid_argument for a setting out of range.
    explicit LtcSignal(const LtcSignalConfig& config);
    ~LtcSignal();
    LtcSignal(const LtcSignal&) = delete;
    LtcSignal& operator=(const LtcSignal&) = delete;

    // The next n samples of the signal.
    void generate(uint8_t* out, std::size_t n);
    // Drops the next n samples, as a device does with samples nobody read in time.
    void skip(uint64_t n);

    uint64_t position() const { return position_; }

  private:
    void encodeNextFrame();
    void impair(uint8_t* out, std::size_t n);

    LtcSignalConfig config_;
    bool impaired_ = false;
    double humAmplitude_ = 0.0;
    std::mt19937 noiseRng_;
    std::normal_distribution<double> noise_;

    struct EncoderFree {
        void operator()(LTCEncoder* e) const { ltc_encoder_free(e); }
    };
    // Owned from the start, so that a constructor that throws later frees it.
    std::unique_ptr<LTCEncoder, EncoderFree> encoder_;
    double byteSpeed_ = 1.0;
    std::vector<uint8_t> pending_;
    std::size_t pendingPos_ = 0;
    uint64_t position_ = 0;
};

}  // namespace dravo
