// A decoder of our own beside libltc, for lines where slicing the signal sample
// by sample fails: broadband noise, dimmer buzz, a narrow band.
//
// libltc decides each sample against a threshold and times the transitions it
// sees; one noise spike near the centre is a false transition. This decoder
// decides over whole half-cells instead. Its stages, each a unit of cells/:
//   - HalfCells: the samples, high-passed, and their running sums; a
//     half-cell of 25 fps code spans 11 samples, so its sum is about 10 dB
//     further from the threshold than one sample.
//   - BuzzCanceller: dimmer buzz measured, its spikes left out of the sums or
//     its waveform taken off the samples.
//   - BitClock: where the half-cells lie and which pair into bits; each bit is
//     handed on with its two sums.
//   - Trellis: the levels the half-cells most likely had under the biphase
//     rule.
// Here:
//   - Frames: a bit is the sign of the product of its two half-cells, its
//     margin the smaller of the two magnitudes. Where the last 16 bits come
//     within two of the sync word, the trellis decides the last 80 bits
//     together, and the frame is theirs if they end with the sync word.
//   - Tracking: running code is predictable. From a frame the front took
//     (or, until it takes one, from the frame read last), each frame's worth
//     of bits later the code brings the next frame if it runs on. The stage
//     correlates the half-cells of that place (and of the sync word before
//     it, which fixes the polarity) with the levels the predicted frame
//     makes, and compares that with the best any bits could do (the trellis).
//     Where the prediction is as good as the best within a fraction of one
//     half-cell's sum, the samples hold no other frame and the prediction is
//     the frame; a frame that differs in a clear bit, a still or a jump, falls
//     far short of it. So it follows code whose bits are too noisy to read one
//     by one, and never reports the prediction where the signal disagrees. The
//     same test tells the front where a frame of libltc's is not in the
//     samples.
// Frames carry their bits' margins and the buzz left on the line, so that the
// front can tell a frame the signal clearly holds from one read at the noise's
// mercy.
//
// It keeps its state across writes and allocates nothing after start().
#pragma once

#include <ltc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"
#include "front/cells/Autocorrelation.h"
#include "front/cells/BitClock.h"
#include "front/cells/BuzzCanceller.h"
#include "front/cells/HalfCells.h"

namespace dravo {

class CellDecoder : private BitClock::Listener {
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

    // The card lost samples before the next write (an overrun, a resume):
    // what the samples before held says nothing of those after.
    void gap();

    // The front took this frame (of any decoder), which ended at end: the
    // tracking stage predicts the frames after it.
    void follow(const LTCFrame& code, int64_t end, bool reverse);

    // Whether the half-cells where another decoder read this frame, ending at
    // end, hold another frame: only while the samples bore out a frame of its
    // own lately, so that its clock is the code's.
    bool contradicts(const LTCFrame& code, int64_t end) const;
    // A frame's number under the numbering of the last write.
    int64_t numberOf(const LTCFrame& code) const;

    // How strongly the signal's changes repeat with the period of the mains'
    // harmonics (100 or 120 Hz, as dimmer buzz's spikes do) beyond what the
    // code's own bits make: about 0 for code, noise and hum, 0.05 and more
    // under buzz; 1 until measured.
    double interference() const { return canceller_.interference(); }
    // The same where the mains' period divides a frame of the code as it runs
    // (25 fps under 100 Hz buzz, 30 fps under 120 Hz), at any frequency the
    // mains may have, 0 elsewhere; the frames carry it. Where it divides the
    // frame, buzz's spikes hit the same bits of every frame, and what is left
    // of them misreads those bits alike in every frame; elsewhere they move
    // through the frame by more than half a bit a frame, and frames in a row
    // are not misread alike. Where the buzz's waveform is taken off, the
    // measure of what is left of it.
    double lockedInterference() const { return canceller_.lockedInterference(clockHalfCell()); }
    // Whether the line's buzz has been measured since start() (before it has,
    // nothing is known of it), and whether buzz was found there whose period
    // divides the frame: libltc misreads the same bits of every frame alike
    // under it, and only what the half-cells read with its waveform taken off
    // tells those misreads from the code.
    bool buzzMeasured() const { return canceller_.measured(); }
    bool lockedBuzz() const { return canceller_.lockedBuzz(clockHalfCell()); }

    // The bit clock's lock: the half-cell length (samples) it follows, 0 while
    // it searches.
    double halfCell() const { return clock_.locked() ? clock_.halfCell() : 0.0; }
    // The same, or while it searches the code's at the expected rate.
    double clockHalfCell() const {
        return clock_.locked() ? clock_.halfCell() : samplesPerFrame_ / 160.0;
    }

    // How far from the centre the card's samples from `from` to the last
    // written lay: their median and their largest distance (8-bit steps); 0
    // and 0 where not all of them are kept, or none was written.
    void levels(int64_t from, float& typical, float& peak) const;

  private:
    // One write's samples up to the next step of the stream (atStep: they
    // end there), then the half-cells they complete.
    void consume(const unsigned char* samples, std::size_t n, bool atStep);
    // What runs at the steps: the buzz's learning, the clock search and the
    // measures, each when its time has come.
    void periodic();
    // Samples kept: for the clock search (several frames at 0.5x) and the
    // half-cell sums.
    static constexpr std::size_t kHistory = 16384;
    // The clock search's transform, and the longest lag it looks at (two bits
    // past the period of 100 Hz): the samples it looks at leave that many
    // zeros for the correlation not to wrap.
    static constexpr std::size_t kTransform = 8192;
    static constexpr std::size_t kMaxLag = 320;
    // All of them at up to 24 kHz, and twice or four times as many at a card's
    // higher rate, so that they cover the same times and lags (the mains'
    // period is 480 samples at 48 kHz): the history, transform_, maxLag_ and
    // search_, the samples the search looks at.
    std::size_t transform_ = kTransform, maxLag_ = kMaxLag;
    std::size_t search_ = kTransform - kMaxLag;
    std::size_t firstSearch_ = 0;  // samples the first search looks at
    std::size_t span_ = search_;   // and those it looks at now (fewer at the start)

    void bitDone(double first, double second, double start, double stop) override;
    bool full() const override { return frameCount_ >= kMaxFrames; }
    // Looks for the bit clock over span_; false where the samples were
    // silence.
    bool search();
    void frameDone(FrameSource source = FrameSource::Cells);
    // The tracking stage at the end of a frame's worth of bits since the frame
    // followed: whether the bits read were the predicted frame (Agreed), or it
    // put the predicted frame in the register (Tracked), or the samples did
    // not bear it out (Failed).
    enum class Tracking { Off, Agreed, Tracked, Failed };
    Tracking track(bool synced);
    // The bit of the register whose end is nearest `at` (within a half-cell),
    // `back` bits before the newest.
    bool bitEndingAt(double at, std::size_t& back) const;
    // Predicts from the frame in the register.
    void anchor();
    // The register's 80 bits as libltc's frame bytes.
    std::array<unsigned char, 10> codeOfRegister() const;
    // How far the levels of the half-cells of the 80 bits that ended `back`
    // bits ago, read as these bits after the sync word, fall short of the best
    // any bits make; infinite where the samples are not the code at its level.
    double shortfallOf(const uint8_t* expected, double scale, std::size_t back) const;
    // Puts the most likely bits of the last frame's worth into the register:
    // false (leaving it as it was) where they do not end with the sync word.
    bool decide();

    double rate_ = 0.0;
    int32_t samplesPerFrame_ = 0;
    HalfCells cells_;
    int64_t unbroken_ = 0;    // written() at the start or the last gap
    int64_t lastSearch_ = 0;  // written() at the last clock search
    Autocorrelation correlation_;
    BuzzCanceller canceller_;
    BitClock clock_;

    int64_t lastMeasure_ = 0;  // written() when it was measured last
    // The bit clock.
    // Seconds between clock searches while unlocked: longer while they find
    // no frame (a pause's noise floor), back to the shortest with a frame.
    double searchEvery_ = 0.0;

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

    // The half-cells' sums of the last kSumsKept bits (the bit of bitsTotal_
    // at bitsTotal_ % kSumsKept), for the tracking stage, which looks at
    // kTrackBits of them: a frame and the sync word before it.
    static constexpr std::size_t kTrackBits = 96;
    static constexpr std::size_t kSumsKept = 128;  // a window a little back, too
    std::array<float, kSumsKept> firstSums_{}, secondSums_{};
    uint64_t bitsTotal_ = 0;  // bits decided since the clock locked
    // The tracking stage: the frame the code brings next if it runs on, bits
    // since the last frame it was predicted from or found, and frames since
    // the front took one.
    bool tracking_ = false;
    LTCFrame predicted_{};
    LTCFrame verified_{};  // the last frame the samples bore out
    bool haveVerified_ = false;
    uint64_t verifiedAt_ = 0;  // bitsTotal_ then
    bool keepsParity_ = true;  // the code sets its parity bit
    std::size_t trackBits_ = 0;
    int trackFrames_ = 0;
    Numbering numbering_;
    float trackMargin_ = 0.0f;
    double trackLevel_ = 0.0;  // amplitude_ when the frame predicted from was given

    std::array<DecodedFrame, kMaxFrames> frames_{};
    std::size_t frameCount_ = 0;
};

}  // namespace dravo
