#include "front/Position.h"

#include <algorithm>
#include <cmath>

namespace dravo {

namespace {

// Frames in a day of plain and of drop-frame counting, where the code wraps.
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kDropFramesPerDay = 2589408;

int32_t framesPerDay(const Numbering& numbering, bool flag) {
    return numbering.countsDropFrame(flag) ? kDropFramesPerDay : numbering.fps * kSecondsPerDay;
}

int32_t wrap(int64_t number, int32_t day) {
    const int64_t r = number % day;
    return static_cast<int32_t>(r < 0 ? r + day : r);
}

}  // namespace

void Position::reset(int32_t samplesPerFrame, double rate) {
    *this = Position();
    samplesPerFrame_ = samplesPerFrame;
    rate_ = rate;
}

void Position::forget() {
    reset(samplesPerFrame_, rate_);
}

Position Position::after(const DecodedFrame& a, const Numbering& numbering) const {
    Position p;
    p.samplesPerFrame_ = samplesPerFrame_;
    p.rate_ = rate_;
    p.valid_ = true;
    p.number_ = a.number;
    p.end_ = a.end;
    p.length_ = a.length > 0 ? a.length : samplesPerFrame_;
    p.direction_ = a.reverse ? -1 : 1;
    p.dayFrames_ = framesPerDay(numbering, a.dropFrameFlag);
    return p;
}

bool Position::predicts(int64_t end, int32_t& number) const {
    if (!valid_) {
        return false;
    }
    const double distance = static_cast<double>(end - end_);
    if (distance <= 0.0 || distance > kPredictSeconds * rate_) {
        return false;
    }
    const double k = std::round(distance / length_);
    if (k < 1.0) {
        return false;
    }
    const double tolerance = std::fmin(kMaxTolerance, kTolerance + kDrift * k) * length_;
    if (std::fabs(distance - k * length_) > tolerance) {
        return false;
    }
    number = wrap(static_cast<int64_t>(number_) + direction_ * static_cast<int64_t>(k), dayFrames_);
    return true;
}

bool Position::newSpeed(const DecodedFrame& frame) const {
    return std::fabs(frame.cellLength() - length_) > kNewSpeed * length_;
}

bool Position::goesOn(const DecodedFrame& frame) const {
    int32_t number = 0;
    if (predicts(frame.end, number) && number == frame.number) {
        return true;
    }
    if (!valid_ || !frame.evenlyTimed(samplesPerFrame_) || !newSpeed(frame)) {
        return false;
    }
    const int64_t k = wrap(static_cast<int64_t>(frame.number - number_) * direction_, dayFrames_);
    if (k < 1 || k > kSpeedStepFrames) {
        return false;
    }
    const double own = frame.cellLength();
    const double shorter = std::fmin(own, length_), longer = std::fmax(own, length_);
    const double distance = static_cast<double>(frame.end - end_);
    const double tolerance = kTolerance * shorter;
    return distance >= static_cast<double>(k) * shorter - tolerance &&
           distance <= static_cast<double>(k) * longer + tolerance;
}

bool Position::take(const DecodedFrame& frame, const Numbering& numbering, bool alike) {
    const bool continues = goesOn(frame);
    const double length = frame.length > 0 ? frame.length : samplesPerFrame_;
    // The half-cells' clock places a frame's end within a fraction of a sample
    // and measures its length over 79 bits, where libltc's end and length
    // under noise are some samples off: such a frame sets the phase, as does
    // one whose bits run at a new speed, evenly (bits of uneven length are no
    // measure of the speed: one frame of libltc's in pink noise read 5 % long
    // would have set the speed that predicted a wrong number 24 frames on).
    const bool clocked = frame.source == FrameSource::Cells ||
                         frame.source == FrameSource::Tracked ||
                         (continues && newSpeed(frame) && frame.evenlyTimed(samplesPerFrame_));
    if (continues && clocked) {
        phase_ = static_cast<double>(frame.end);
        length_ = frame.cellLength();
    } else if (continues) {
        const double k = std::round((static_cast<double>(frame.end) - phase_) / length_);
        const double expected = phase_ + k * length_;
        phase_ = expected + 0.5 * (static_cast<double>(frame.end) - expected);
    } else {
        phase_ = static_cast<double>(frame.end);
    }
    if (!(continues && clocked)) {
        // Code that runs on changes its speed by less than a per cent a frame;
        // a longer or shorter frame where the position vouches for it had its
        // start misplaced (libltc under noise).
        const double step = kDrift * length_;
        length_ = continues
                      ? 0.75 * length_ + 0.25 * std::clamp(length, length_ - step, length_ + step)
                      : length;
    }
    const bool clear = (clocked && frame.interference <= kMaxInterference) || alike;
    clear_ = continues ? clear_ || clear : clear;
    support_ = continues ? support_ + 1 : 1;
    since_ = continues ? since_ : frame.end;
    valid_ = true;
    number_ = frame.number;
    end_ = frame.end;
    direction_ = frame.reverse ? -1 : 1;
    dayFrames_ = framesPerDay(numbering, frame.dropFrameFlag);
    return continues;
}

}  // namespace dravo
