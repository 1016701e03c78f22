// The position of the running code: the last frame the front took, and what
// it predicts of the frames after it.
//
// Running code is predictable: a frame that ends k frames' worth of samples
// after the last one taken carries the number k above it. The position keeps
// where the code's frames end (smoothed over the frames taken in a row: a
// frame's own end moves with the noise on its last transition), how long they
// are, which way the code runs, and how firmly it has been read.
#pragma once

#include <cstdint>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"

namespace dravo {

class Position {
  public:
    // How near (in frames) to k frames after the last frame taken a frame
    // must end to be predicted by it, plus a per cent a frame for the speed
    // wandering (wow, varispeed), at most a third of a frame.
    static constexpr double kTolerance = 1.0 / 8.0;
    static constexpr double kDrift = 0.01;
    static constexpr double kMaxTolerance = 1.0 / 3.0;
    // How many frames after the last one taken a frame at a new speed may
    // come (those between were lost in the change: libltc misreads the frame
    // at a step from 1.5x to 1x, and the frames of the first bits at the new
    // speed).
    static constexpr int64_t kSpeedStepFrames = 4;
    // A frame whose bits are this much longer or shorter than the position's
    // frames runs at a new speed: steps of a few per cent stay within the
    // position's tolerance, and libltc's bit cells in noise are a few per
    // cent off (with 1 % here, 6 dB of pink noise lost 16 frames a minute).
    static constexpr double kNewSpeed = 0.05;
    // How far ahead (in seconds) the last frame taken predicts.
    static constexpr double kPredictSeconds = 60.0;
    // Code read within this many seconds runs (a frame after it goes on from
    // it or is a jump; later, it starts the code).
    static constexpr double kRunningSeconds = 1.0;
    // A position read this many times in a row holds against other readings
    // while it runs; one read fewer times is left like no position at all.
    static constexpr int kFirmSupport = 3;

    // For a stream at rate with samplesPerFrame samples a frame; knows no
    // position.
    void reset(int32_t samplesPerFrame, double rate);
    // Knows no position (samples were lost: it counts samples).
    void forget();
    // The position of a frame alone, as if it were the last taken.
    Position after(const DecodedFrame& frame, const Numbering& numbering) const;

    bool valid() const { return valid_; }
    int32_t number() const { return number_; }
    int64_t end() const { return end_; }
    // Where the code's frames end (smoothed), and how long they are.
    double phase() const { return phase_; }
    double length() const { return length_; }
    // Frames taken in a row that it predicted, the first included, and the
    // end of the first.
    int support() const { return support_; }
    int64_t since() const { return since_; }
    // Since it began, the half-cells read a frame of it clearly, or it was
    // read before the buzz came.
    bool clear() const { return clear_; }
    void markClear() { clear_ = true; }

    // The number it predicts for a frame ending at `end`, if it predicts one.
    bool predicts(int64_t end, int32_t& number) const;
    // Whether frame goes on from it: it carries the number k frames on and
    // ends where k frames put it (predicts()), or, where its own bits run at
    // a new speed, between where k frames at the position's speed and k at
    // its own would (the speed changed in between: a varispeed step, a
    // shuttle), for k up to kSpeedStepFrames.
    bool goesOn(const DecodedFrame& frame) const;
    // Whether frame's bits run at another speed than its frames, by more
    // than kNewSpeed.
    bool newSpeed(const DecodedFrame& frame) const;
    // Whether code was read within kRunningSeconds before `at`.
    bool running(int64_t at) const {
        return valid_ && static_cast<double>(at - end_) <= kRunningSeconds * rate_;
    }
    // Whether it holds against other readings at `at`: read firmly and lately.
    bool held(int64_t at) const { return running(at) && support_ >= kFirmSupport; }

    // Takes frame as the code's frame: the position goes on with it, or
    // begins anew there. alike: a frame of the half-cells that libltc read
    // alike under buzz (it vouches for the position as a frame with little
    // buzz left does). Returns whether it went on.
    bool take(const DecodedFrame& frame, const Numbering& numbering, bool alike);

  private:
    int32_t samplesPerFrame_ = 0;
    double rate_ = 0.0;
    bool valid_ = false;
    int32_t number_ = 0;
    int64_t end_ = 0;
    double phase_ = 0.0;
    double length_ = 0.0;
    int direction_ = 1;      // -1 for code played backwards
    int32_t dayFrames_ = 1;  // where the numbers wrap at midnight
    int support_ = 0;
    bool clear_ = false;
    int64_t since_ = 0;
};

}  // namespace dravo
