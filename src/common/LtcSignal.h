// An LTC test signal, unsigned 8-bit mono, made with libltc's encoder, and what
// a venue's line does to it. Shared by the virtual capture device, dravo-ltcgen
// and the benchmarks.
#pragma once

#include <ltc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Timecode.h"
#include "dsp/Biquad.h"

namespace dravo {

// Paul Kellet's pink-noise filter, one sample: white noise in (its state b,
// zero to begin with), noise falling 3 dB an octave out, about five times the
// white noise's RMS.
double pinkStep(std::array<double, 7>& b, double white);

// One part of a played programme: code from a time code for a while, or a pause.
struct LtcSegment {
    bool pause = false;
    HMSF start;            // the first frame's time code (code only)
    double seconds = 0.0;  // how long it plays; code is cut where the time ends
    // The code goes on from the frame after the last one played, instead of
    // from start; the frame playing when the segment before ends is played whole.
    bool onward = false;
    double speed = 0.0;  // its playback speed; 0: the signal's
};

struct LtcSignalConfig {
    double sampleRate = kNominalSampleRate;
    double fps = 25.0;  // 24, 25, 29.97 (drop-frame) or 30
    HMSF start{1, 0, 0, 0};
    double levelDb = -18.0;  // dBFS, -42 to 0
    double speed = 1.0;      // playback speed: 2 plays twice as fast, 0.5 half as fast
    // Wow and flutter: the speed swings by this many per cent (at most 10) this
    // many times a second (0.1 to 200).
    double wowPercent = 0.0;
    double wowHz = 1.0;
    // A programme of code and pauses played once, then silence; empty: code from
    // `start` without end.
    std::vector<LtcSegment> segments;
    // What a bad line does, in this order, before the 8-bit clip. The band limits
    // act on the code; hum, buzz, noise and the offset are added behind them, so
    // a pause carries them too (a real input's floor).
    double bandLowHz = 0.0;  // 4th-order Butterworth high-pass (a transformer); 0: none
    double bandHighHz =
        0.0;              // 4th-order Butterworth low-pass (a long cable, a radio link); 0: none
    double humDb = kOff;  // mains hum, peak level in dBFS (at most 0)
    double humHz = 50.0;  // its frequency, 10 to 2000 Hz
    // With its odd harmonics, as a saturated transformer makes it: the 3rd,
    // 5th and 7th, each 6 dB below the one before.
    bool humOdd = false;
    double buzzDb = kOff;   // dimmer buzz: every harmonic of buzzHz up to 3 kHz at this peak level
    double buzzHz = 100.0;  // its fundamental (twice the mains frequency), 50 to 1000 Hz
    double dcOffset = 0.0;  // in sample steps, -127 to 127
    double noiseDb = kOff;  // noise, RMS level in dBFS (at most 0)
    double noiseSnrDb = kOff;  // or noise this far (dB) below the code's peak level
    bool pinkNoise = false;    // pink (-3 dB an octave) instead of white
    unsigned noiseSeed = 1;    // the same seed gives the same noise

    // The code as other generators and tape machines write it (setCodeStyle()).
    enum class Parity : uint8_t {
        Kept,   // the polarity-correction bit makes every frame's parity even
        Never,  // never set: the parity changes from frame to frame
        Wrong,  // set the wrong way: every frame's parity is odd
    };
    Parity parity = Parity::Kept;
    enum class UserBits : uint8_t {
        Zero,
        Random,  // new random bits every frame
        Date,    // a date (day, month, year) with the group flags saying so, and a clock
    };
    UserBits userBits = UserBits::Zero;
    bool colourFrame = false;    // the colour-frame flag set
    bool dropFrameFlag = false;  // the drop-frame flag set at any rate (as on 25 fps code)
    // 24 or 30 fps code played at 1000/1001 of its speed: 23.976 and 29.97 non-drop.
    bool pulldown = false;
    double riseMicros = 40.0;  // the edges' rise time (SMPTE's 25 +- 5 us; libltc's 40)
    // Each frame's bits this many per cent (at most 5) longer or shorter, at random.
    double jitterPercent = 0.0;

    static constexpr double kOff = -1e9;  // no hum, no buzz, no noise
    static constexpr double kBuzzTopHz = 3000.0;
};

// Where one frame of the code lies in the signal: for comparing what a decoder
// reads with what was played.
struct LtcFrameMark {
    HMSF code;
    bool dropFrame = false;
    uint64_t first = 0;  // its first sample
    uint64_t end = 0;    // one past its last sample (where the next begins)
    // Where it would have ended, had the programme not cut it (end otherwise).
    uint64_t whole = 0;
    // Whether it is too short to be read: the programme cut it before 85 % of it.
    bool cutShort() const { return end - first < 0.85 * (whole - first); }
};

// Parses "hh:mm:ss:ff" (also with "." or ";" before the frames); false if malformed.
bool parseTimecode(const std::string& text, HMSF& out);

// Sets one key of the code's style (LtcSignalConfig's Parity to jitterPercent):
// parity (kept, never, wrong), user_bits (zero, random, date), colour_frame and
// drop_flag and pulldown (0 or 1), rise (us, 0 to 200), jitter (per cent, 0 to 5).
// False if key is none of them; throws std::invalid_argument for a bad value.
bool setCodeStyle(LtcSignalConfig& config, const std::string& key, const std::string& value);
// The keys and values setCodeStyle() takes, for a usage text.
extern const char* const kCodeStyleUsage;

// The fps value of a frame-rate text: "24", "25", "29.97", "30" (also "df" for 29.97).
bool parseFrameRate(const std::string& text, double& fps);

// The most segments a programme has.
inline constexpr std::size_t kMaxSegments = 1000;

// Parses a programme: segments separated by ";" or ",", each "hh:mm:ss:ff SECONDS"
// (code), "on SECONDS" (the code goes on from where it was) or "pause SECONDS",
// for instance "01:00:00:00 4; pause 1.5; 02:00:00:00 4". A code segment may end
// in "x SPEED", its playback speed: "01:00:00:00 2; on 2 x1.03" steps the
// speed up by 3 % after two seconds. False, with the reason in error, if
// malformed.
bool parseSegments(const std::string& text, std::vector<LtcSegment>& out, std::string& error);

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

    // Every frame begun from now on is added to marks (null: none is).
    void recordFrames(std::vector<LtcFrameMark>* marks) { marks_ = marks; }

    uint64_t position() const { return position_; }

  private:
    void setTimecode(const HMSF& start);
    void setSpeed(double speed);
    // The next segment takes the code on from where this one leaves it.
    bool runsOn() const;
    void startSegment(std::size_t index);
    // What the code's style puts into the frame about to be encoded.
    void styleFrame();
    void encodeNextFrame();
    // The code's own samples (the centre, 128, in pauses and after the programme).
    void code(uint8_t* out, std::size_t n);
    // What the line adds to the n samples from signal position first on.
    void impair(uint8_t* out, std::size_t n, uint64_t first);
    double noiseSample();

    LtcSignalConfig config_;
    bool impaired_ = false;
    double humAmplitude_ = 0.0;
    double buzzAmplitude_ = 0.0;
    int buzzHarmonics_ = 0;
    std::mt19937 noiseRng_;
    std::normal_distribution<double> noise_;
    std::array<double, 7> pink_{};          // the pink filter's state
    double pinkGain_ = 1.0;                 // makes the pink filter's output the RMS asked for
    std::array<Biquad<double>, 4> band_{};  // the high-pass pair, then the low-pass pair
    int bandStages_ = 0;

    struct EncoderFree {
        void operator()(LTCEncoder* e) const { ltc_encoder_free(e); }
    };
    // Owned from the start, so that a constructor that throws later frees it.
    std::unique_ptr<LTCEncoder, EncoderFree> encoder_;
    LTC_TV_STANDARD standard_ = LTC_TV_625_50;
    double speed_ = 1.0;      // the playing segment's speed, pulldown included
    double byteSpeed_ = 1.0;  // the encoder's: above 1 is slower
    std::mt19937 styleRng_;   // user bits and jitter
    std::vector<uint8_t> pending_;
    std::size_t pendingPos_ = 0;
    uint64_t position_ = 0;
    // The programme: the segment playing, and the sample at which it ends.
    std::size_t segment_ = 0;
    uint64_t segmentEnd_ = 0;
    bool silent_ = false;  // in a pause, or the programme is over
    std::vector<LtcFrameMark>* marks_ = nullptr;
};

}  // namespace dravo
