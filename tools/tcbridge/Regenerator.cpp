#include "Regenerator.h"

#include <algorithm>
#include <cmath>

namespace dravo::bridge {

namespace {

// A source's `t` counts whole milliseconds, rounded down: its frames end half a
// millisecond later on average.
constexpr double kRoundedDown = 0.5;
// Frames a source's clock must seem to have moved by in a row before it counts
// as a new clock (a reader that started again): fewer are frames a bridge held
// up by the system read late.
constexpr int kNewClockAfter = 8;
// What counts as the source's clock moving (s).
constexpr double kClockMoved = 0.05;
// A frame whose `t` is further than this from where the line expects it (ms)
// starts the line again: a speed step, a stall of the source.
constexpr double kLoopReset = 3.0;
// The frames the line through the frames' ends is fitted to: enough for the
// whole milliseconds of 29.97 fps code to average out.
constexpr std::size_t kLineFrames = 256;
// The longest silence asked for at once (s), so that news of the code is not
// kept waiting behind it.
constexpr double kSilencePiece = 0.01;
// A frame starts where it is due within this (s): less than a sample of the
// card's, so that whole samples of silence before it never overshoot.
constexpr double kOnTime = 0.0001;
// Frames heard on one clock before the output starts: a reader's first frames
// may come together, the earlier ones late.
constexpr int kStartAfter = 3;

}  // namespace

Regenerator::Regenerator(const RegenSettings& settings, double fps)
    : settings_(settings), fps_(fps) {}

void Regenerator::setFps(double fps) {
    fps_ = fps;
}

void Regenerator::frame(int32_t number, double tMs, double speed, bool changed, double arrival) {
    const double offset = arrival - tMs / 1000.0;
    if (haveOffset_ && (offset > offset_ + kClockMoved || offset < offset_ - kClockMoved)) {
        // Far below the envelope only a new clock can be; far above, a frame
        // read late, unless it goes on.
        if (offset > offset_ && ++beyond_ < kNewClockAfter) {
            return;
        }
        envelope_.clear();
        haveOffset_ = false;
        heard_ = false;
        inRow_ = 0;
    }
    beyond_ = 0;
    ++inRow_;
    // The frames' ends on the source's clock: a line through the last ones
    // heard (their whole milliseconds average out), begun again at a start, a
    // jump, a gap or a change of speed.
    const double nominal = 1.0 / (fps_ * (speed > 0.01 ? speed : 1.0));
    const double heardT = tMs + kRoundedDown;
    const double expected = smoothT_ + period_ * 1000.0 * (number - lastIn_);
    if (!heard_ || changed || number <= lastIn_ || number - lastIn_ > 3 ||
        std::fabs(heardT - expected) > kLoopReset || std::fabs(speed - lineSpeed_) > 0.0025) {
        // (A reader's speed moves by a thousandth from frame to frame; a step
        // of the code's speed of a quarter per cent is a new line.)
        line_.clear();
        lineSpeed_ = speed;
    }
    line_.push_back({number, heardT});
    if (line_.size() > kLineFrames) {
        line_.pop_front();
    }
    // The slope from the speed until enough frames give it themselves.
    const double n0 = line_.front().number;
    double slope = nominal * 1000.0;
    if (line_.size() >= kLineFrames / 4) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& p : line_) {
            const double x = p.number - n0;
            sx += x;
            sy += p.t;
            sxx += x * x;
            sxy += x * p.t;
        }
        const double count = static_cast<double>(line_.size());
        slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
        slope = std::clamp(slope, nominal * 980.0, nominal * 1020.0);
    }
    double intercept = 0;
    for (const auto& p : line_) {
        intercept += p.t - slope * (p.number - n0);
    }
    intercept /= static_cast<double>(line_.size());
    smoothT_ = intercept + slope * (number - n0);
    period_ = slope / 1000.0;
    // The source's clock against this one, from where the line has the
    // frame's end: what is left of the whole milliseconds is not in it.
    const double sample = arrival - smoothT_ / 1000.0;
    envelope_.push_back({arrival, sample});
    while (envelope_.size() > 1 && envelope_.front().arrival < arrival - kEnvelopeSeconds) {
        envelope_.pop_front();
    }
    double low = sample;
    for (const auto& s : envelope_) {
        low = std::min(low, s.offset);
    }
    if (!haveOffset_ || inRow_ <= kStartAfter) {
        // Before the output starts the least is taken as it is: a source's
        // first message may carry a frame that ended well before it.
        offset_ = low;
        clockSince_ = haveOffset_ ? clockSince_ : arrival;
        haveOffset_ = true;
    } else {
        const double slew = arrival - clockSince_ < kYoungSeconds ? kSlewYoung : kSlewSettled;
        offset_ += std::clamp(low - offset_, -slew, slew);
    }

    lastIn_ = number;
    speed_ = speed > 0.01 ? speed : 1.0;
    heard_ = true;
    stoppedStill_ = false;
    gone_ = false;
}

void Regenerator::stop(bool signalGone) {
    if (signalGone) {
        gone_ = true;
    } else {
        stoppedStill_ = true;
    }
}

void Regenerator::rejam() {
    jamAsked_ = true;
}

double Regenerator::inputEnd(int32_t n) const {
    return smoothT_ / 1000.0 + offset_ + (n - lastIn_) * frameSeconds();
}

int32_t Regenerator::numberNear(double end) const {
    return lastIn_ + static_cast<int32_t>(
                         std::lround((end - settings_.delay - inputEnd(lastIn_)) / frameSeconds()));
}

Regenerator::Piece Regenerator::next(double at, bool continuous) {
    const bool jam = settings_.mode == RegenSettings::Mode::Jam;
    Piece silence;
    silence.seconds = kSilencePiece;
    // The code can be taken where it runs, or ran until a dropout.
    const bool codeThere = heard_ && !stoppedStill_;

    if (jam && jammed_ && !jamAsked_) {
        // Free: nominal frames on the card's clock, one after the other.
        const double len = 1.0 / fps_;
        int32_t m = lastOut_ + 1;
        if (!playing_ || !continuous) {
            // After a gap the frames go on where the free clock has them.
            const double ends = lastOutputEnd_ + len;
            const double behind = std::max(0.0, std::ceil((at - kOnTime - (ends - len)) / len));
            const double start = ends - len + behind * len;
            if (start - at > kOnTime) {
                silence.seconds = std::min(kSilencePiece, start - at);
                return silence;
            }
            m = lastOut_ + 1 + static_cast<int32_t>(behind);
        }
        if (leadInJam_) {
            // The jammed frame after the lead-in, at the code's place.
            leadInJam_ = false;
            lastOut_ = m;
            lastOutputEnd_ = inputEnd(m) + settings_.delay;
            lastInputEnd_ = inputEnd(m);
            return {true, m, lastOutputEnd_ - at, (1.0 / fps_) / (lastOutputEnd_ - at)};
        }
        if (codeThere && numberNear(at + len) - lastIn_ <= settings_.flywheel &&
            std::abs(numberNear(at + len) - m) > settings_.jamWindow) {
            jamAsked_ = true;  // the code jumped: take it again
        } else {
            playing_ = true;
            state_ = State::Free;
            lastOut_ = m;
            lastOutputEnd_ = at + len;
            lastInputEnd_ = codeThere ? inputEnd(m) : lastInputEnd_ + len;
            return {true, m, len, 1.0};
        }
    }

    const double len = frameSeconds();
    if (jam && playing_ && continuous && codeThere && inRow_ >= kStartAfter) {
        // Jam again without a gap: the code's frame at the output's next
        // boundary, its end moved onto the code's place.
        const int32_t m = numberNear(at + len);
        const double target = inputEnd(m) + settings_.delay;
        const double seconds = target - at;
        if (m - lastIn_ <= settings_.flywheel && seconds > 0.5 * len && seconds < 1.5 * len) {
            jammed_ = true;
            jamAsked_ = false;
            ++jams_;
            state_ = State::Free;
            lastOut_ = m;
            lastOutputEnd_ = target;
            lastInputEnd_ = inputEnd(m);
            return {true, m, seconds, (1.0 / fps_) / seconds};
        }
    }
    if (!jam && playing_ && continuous && heard_) {
        int32_t m = numberNear(at + len);  // the next frame, or where the code jumped
        const bool over = stoppedStill_ ? m > lastIn_ : m - lastIn_ > settings_.flywheel;
        const double target = inputEnd(m) + settings_.delay;
        const double seconds = target - at;
        if (!over && seconds > 0.5 * len && seconds < 1.5 * len) {
            state_ = m > lastIn_ ? State::Flywheel : State::Following;
            lastOut_ = m;
            lastOutputEnd_ = target;
            lastInputEnd_ = inputEnd(m);
            return {true, m, seconds, (1.0 / fps_) / seconds};
        }
        playing_ = false;
    }
    playing_ = false;
    if (!jam || jamAsked_ || !jammed_) {
        state_ = State::Stopped;
    }
    if (!codeThere || inRow_ < kStartAfter) {
        return silence;
    }
    // A start: the first frame of the code whose place in the output is still
    // ahead by a frame, after silence up to a frame before it, and that frame
    // of bits without a sync word (a lead-in: a reader's bit clock has edges
    // to lock to before the first frame, and no frame is read from it).
    const double firstStart = inputEnd(lastIn_) + settings_.delay - len;
    const auto k = static_cast<int32_t>(std::ceil((at + len - kOnTime - firstStart) / len));
    // It may be a frame heard before the last one, of the same code.
    const int32_t m = lastIn_ + std::max(k, 1 - inRow_);
    if (m - lastIn_ > settings_.flywheel) {
        return silence;  // the code has not been heard for longer than a flywheel
    }
    const double start = inputEnd(m) + settings_.delay - len;
    if (start - len - at > kOnTime) {
        silence.seconds = std::min(kSilencePiece, start - len - at);
        return silence;
    }
    // The frame after the lead-in is the playing path's: it is m there.
    playing_ = true;
    lastOut_ = m - 1;
    lastOutputEnd_ = start;
    lastInputEnd_ = inputEnd(m - 1);
    if (jam) {
        jammed_ = true;
        jamAsked_ = false;
        ++jams_;
        state_ = State::Free;
        leadInJam_ = true;
    } else {
        state_ = m > lastIn_ ? State::Flywheel : State::Following;
    }
    Piece lead;
    lead.leadIn = true;
    lead.number = m - 1;
    lead.seconds = start - at;
    lead.speed = (1.0 / fps_) / std::max(lead.seconds, 1e-6);
    return lead;
}

}  // namespace dravo::bridge
