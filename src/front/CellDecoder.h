// A decoder of our own beside libltc, for lines where slicing the signal sample
// by sample fails: broadband noise, dimmer buzz, a narrow band.
//
// libltc decides each sample against a threshold and times the transitions it
// sees; one noise spike near the centre is a false transition. This decoder
// decides over whole half-cells instead:
//   1. A high-pass (second order, 150 Hz) takes out DC and hum.
//   2. The bit clock: the bit length found from the energy of the signal's
//      changes, which repeats with the bit whatever the bits and the polarity
//      (its autocorrelation), the phase where the half-cells sum to the most,
//      and then
//      followed by a second-order loop on an early-late detector (the
//      half-cell sums most where it lies between the transitions, whatever a
//      narrow line did to their shape), which follows 0.5x to 2x, wow and
//      flutter.
//   3. Integrate and dump: the samples of each half-cell summed (fractional
//      edges interpolated); a half-cell of 25 fps code spans 11 samples, so its
//      sum is about 10 dB further from the threshold than one sample.
//   4. Biphase mark: a transition at every bit boundary, another in the middle
//      of a one; which half-cells pair into bits is the pairing whose
//      boundaries always change sign. A bit is the sign of the product of its
//      two half-cells; its margin, the smaller of the two magnitudes.
//   5. Frames: the last 80 bits, whenever the last 16 are the sync word.
// Frames carry their bits' margins so that the front can tell a frame the
// signal clearly holds from one read at the noise's mercy.
//
// It keeps its state across writes and allocates nothing after start().
#pragma once

#include <ltc.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"

namespace dravo {

class CellDecoder {
  public:
    // The most frames one write yields.
    static constexpr std::size_t kMaxFrames = 16;

    // Ready for samples at rate, with samplesPerFrame at the expected frame
    // rate (speed 1). Allocates its buffers.
    void start(int32_t samplesPerFrame, double rate);

    // n samples (unsigned 8-bit) from stream position `position` on (each write
    // follows the one before). The frames they completed are [begin(), end())
    // until the next write, numbered by numbering.
    void write(const unsigned char* samples, std::size_t n, int64_t position,
               const Numbering& numbering);
    const DecodedFrame* begin() const { return frames_.data(); }
    const DecodedFrame* end() const { return frames_.data() + frameCount_; }

    // What libltc read: a frame's bit length and end, where the bit clock can
    // start from without searching.
    void hint(double bitLength, int64_t end);

    // How strongly the signal's changes repeat with the period of the mains'
    // harmonics (100 or 120 Hz, as dimmer buzz's spikes do) beyond what the
    // code's own bits make: about 0 for code, noise and hum, 0.05 and more
    // under buzz; 1 until measured. The frames carry it.
    double interference() const { return interference_; }

    // The bit clock's lock: the half-cell length (samples) it follows, 0 while
    // it searches.
    double halfCell() const { return locked_ ? halfCell_ : 0.0; }

  private:
    // Samples kept: for the clock search (several frames at 0.5x) and the
    // half-cell sums.
    static constexpr std::size_t kHistory = 16384;
    // The clock search's transform, and the longest lag it looks at (two bits
    // past the period of 100 Hz): the samples it looks at leave that many
    // zeros for the correlation not to wrap.
    static constexpr std::size_t kTransform = 8192;
    static constexpr std::size_t kMaxLag = 320;
    static constexpr std::size_t kSearch = kTransform - kMaxLag;  // samples the search looks at

    float sampleAt(int64_t index) const {
        return filtered_[static_cast<std::size_t>(index) % kHistory];
    }
    // The sum of the filtered samples over [a, b) (stream positions, fractional).
    double integral(double a, double b) const;
    double prefix(double t) const;
    // Looks for the bit clock; false where the samples were silence.
    bool search();
    // The autocorrelation of the last kSearch samples' changes (or of their
    // peaks above the code's levels) into fftA_; false for silence (or none).
    bool transform(bool peaks);
    // Its value at a lag, normalized (after transform()).
    double correlation(std::size_t lag) const;
    // interference_ from the transform, for code of this bit length (samples).
    void measureInterference(double bit);
    void halfCellDone(double sum, double start, double stop);
    void bitDone(double first, double second, double start, double stop);
    void frameDone();

    double rate_ = 0.0;
    int32_t samplesPerFrame_ = 0;
    // The high-pass.
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0, z1_ = 0, z2_ = 0;
    std::vector<float> filtered_;  // ring of the filtered samples
    std::vector<double> sums_;     // ring of their prefix sums: sums_[i] = sum of samples < i
    int64_t written_ = 0;          // samples written since start
    int64_t lastSearch_ = 0;       // written_ at the last clock search
    std::vector<std::complex<float>> fftA_, fftB_, twiddles_;
    std::vector<uint16_t> bitReverse_;

    double zero_ = 0.0;          // the correlation at lag 0 (0: silence)
    double interference_ = 1.0;  // see interference()
    int64_t lastMeasure_ = 0;    // written_ when it was measured last
    // The bit clock.
    bool locked_ = false;
    // Seconds between clock searches while unlocked: longer while they find
    // no frame (a pause's noise floor), back to the shortest with a frame.
    double searchEvery_ = 0.0;
    bool tryTwice_ = false;  // the next search tries the other of two readings
    double halfCell_ = 0.0;  // samples
    double next_ = 0.0;      // stream position where the current half-cell ends
    double cellStart_ = 0.0;
    double amplitude_ = 0.0;  // mean |sum| / halfCell_ (sample steps)
    double previousSum_ = 0.0;
    int lostCells_ = 0;  // half-cells in a row too weak to follow
    // Pairing: how often a sign change came at even and at odd half-cell
    // boundaries (decaying), and the half-cells so far.
    std::array<double, 2> changes_{};
    uint64_t cellIndex_ = 0;
    double pendingFirst_ = 0.0, pendingStart_ = 0.0;
    bool havePending_ = false;

    // The last 80 bits, their margins and where each began and ended.
    std::array<uint8_t, 80> bits_{};
    std::array<float, 80> margins_{};
    std::array<double, 80> bitEnds_{};
    std::array<double, 80> bitStarts_{};
    std::size_t bitCount_ = 0;  // bits in the register (up to 80)
    std::size_t newest_ = 0;    // where the newest is
    uint16_t lastSixteen_ = 0;  // the newest sixteen, the newest lowest
    // Where bit i of the last 80 (0 the oldest) is.
    std::size_t at(std::size_t i) const { return (newest_ + 1 + i) % bits_.size(); }
    std::size_t bitsSinceFrame_ = 0;

    std::array<DecodedFrame, kMaxFrames> frames_{};
    std::size_t frameCount_ = 0;
};

}  // namespace dravo
