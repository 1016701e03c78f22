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
// The line through the frames' ends spans up to this long (s): the whole
// milliseconds of a reader's frame ends (at 29.97 fps, with the sample grid,
// a pattern of 600 frames) average out over it.
constexpr double kLineSeconds = 40.0;
// From this many frames on the slope is the line's own (before: the speed's);
// where its newest quarter sits further than kLineBent (ms) off, it keeps this
// many.
constexpr std::size_t kLineFrames = 256;
constexpr double kLineBent = 0.3;
// The longest gap between two frames on one line (s).
constexpr double kLineGap = 2.0;
// The longest silence asked for at once (s), so that news of the code is not
// kept waiting behind it.
constexpr double kSilencePiece = 0.01;
// A frame starts where it is due within this (s): less than a sample of the
// card's, so that whole samples of silence before it never overshoot.
constexpr double kOnTime = 0.0001;
// Output frames ending this little past the code's last frame (in frames of
// the code) are not past it.
constexpr double kBeyond = 1e-6;
// Frames heard on one clock before the output starts: a reader's first frames
// may come together, the earlier ones late.
constexpr int kStartAfter = 3;

}  // namespace

Regenerator::Regenerator(const RegenSettings& settings, double fps)
    : settings_(settings), fps_(fps), outFps_(fps) {}

void Regenerator::setFps(double fps, double outFps) {
    fps_ = fps;
    outFps_ = outFps > 0.0 ? outFps : fps;
}

void Regenerator::fitLine(double nominalMs) {
    lineFrom_ = line_.front().number;
    double slope = nominalMs;
    if (line_.size() >= kLineFrames / 4) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& p : line_) {
            const double x = p.number - lineFrom_;
            sx += x;
            sy += p.t;
            sxx += x * x;
            sxy += x * p.t;
        }
        const double count = static_cast<double>(line_.size());
        slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
        slope = std::clamp(slope, nominalMs * 0.98, nominalMs * 1.02);
    }
    double intercept = 0;
    for (const auto& p : line_) {
        intercept += p.t - slope * (p.number - lineFrom_);
    }
    lineIntercept_ = intercept / static_cast<double>(line_.size());
    lineSlope_ = slope;
}

double Regenerator::lineAt(int32_t number) const {
    return lineIntercept_ + lineSlope_ * (number - lineFrom_);
}

void Regenerator::frame(int32_t number, double tMs, double speed, double arrival) {
    const double offset = arrival - tMs / 1000.0;
    if (haveOffset_ && (offset > offset_ + kClockMoved || offset < offset_ - kClockMoved)) {
        // Far below the floor only a new clock can be; far above, a frame
        // read late, unless it goes on.
        if (offset > offset_ && ++beyond_ < kNewClockAfter) {
            return;
        }
        floor_.clear();
        haveOffset_ = false;
        heard_ = false;
        inRow_ = 0;
    }
    beyond_ = 0;
    ++inRow_;
    // The frames' ends on the source's clock: a line through the last ones
    // heard (their whole milliseconds average out), begun again where a frame
    // is off it (a start, a jump, a stall of the source) or the speed changed.
    // Frames the source did not report between two that it did (a reader
    // held up reports the last of those it read at once) are on it.
    const double nominal = 1.0 / (fps_ * (speed > 0.01 ? speed : 1.0));
    const double heardT = tMs + kRoundedDown;
    const double expected = smoothT_ + period_ * 1000.0 * (number - lastIn_);
    if (!heard_ || number <= lastIn_ || number - lastIn_ > kLineGap * fps_ ||
        std::fabs(heardT - expected) > kLoopReset || std::fabs(speed - lineSpeed_) > 0.0025) {
        // (A reader's speed moves by a thousandth from frame to frame; a step
        // of the code's speed of a quarter per cent is a new line.)
        line_.clear();
        lineSpeed_ = speed;
    }
    line_.push_back({number, heardT});
    const auto most = static_cast<std::size_t>(kLineSeconds * fps_);
    while (line_.size() > most) {
        line_.pop_front();
    }
    fitLine(nominal * 1000.0);
    // Where the newest frames leave the line: a code whose speed wanders (a
    // tape) keeps only its newest stretch.
    if (line_.size() >= kLineFrames) {
        double off = 0.0;
        const std::size_t recent = kLineFrames / 4;
        for (std::size_t i = line_.size() - recent; i < line_.size(); ++i) {
            off += line_[i].t - lineAt(line_[i].number);
        }
        if (std::fabs(off / static_cast<double>(recent)) > kLineBent) {
            line_.erase(line_.begin(), line_.end() - static_cast<std::ptrdiff_t>(kLineFrames));
            fitLine(nominal * 1000.0);
        }
    }
    smoothT_ = lineAt(number);
    period_ = lineSlope_ / 1000.0;
    // The source's clock against this one, from where the line has the
    // frame's end: what is left of the whole milliseconds is not in it.
    floor_.add(arrival, arrival - smoothT_ / 1000.0);
    const double low = floor_.at(arrival);
    if (!haveOffset_ || inRow_ <= kStartAfter) {
        // Before the output starts the floor is taken as it is: a source's
        // first message may carry a frame that ended well before it.
        offset_ = low;
        clockSince_ = haveOffset_ ? clockSince_ : arrival;
        haveOffset_ = true;
    } else {
        const double slew = arrival - clockSince_ < kYoungSeconds ? kSlewYoung : kSlewSettled;
        offset_ += std::clamp(low - offset_, -slew, slew);
    }

    lastIn_ = number;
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

double Regenerator::inOf(int32_t m) const {
    return outFps_ == fps_ ? m : (m + 1.0) * fps_ / outFps_ - 1.0;
}

int32_t Regenerator::outOf(double x, bool up) const {
    const double m = outFps_ == fps_ ? x : (x + 1.0) * outFps_ / fps_ - 1.0;
    return static_cast<int32_t>(up ? std::ceil(m - 1e-6) : std::lround(m));
}

double Regenerator::endOf(int32_t m) const {
    // The last frame heard ends at smoothT_ on the source's clock.
    return smoothT_ / 1000.0 + offset_ + (inOf(m) - lastIn_) * frameSeconds();
}

int32_t Regenerator::numberNear(double end) const {
    const double lastEnd = smoothT_ / 1000.0 + offset_;
    return outOf(lastIn_ + (end - settings_.delay - lastEnd) / frameSeconds(), false);
}

Regenerator::Piece Regenerator::next(double at, bool continuous) {
    const bool jam = settings_.mode == RegenSettings::Mode::Jam;
    Piece silence;
    silence.seconds = kSilencePiece;
    // The code can be taken where it runs, or ran until a dropout.
    const bool codeThere = heard_ && !stoppedStill_;
    // How far past the last frame heard output frame m ends, in frames of the
    // code.
    auto ahead = [&](int32_t m) { return inOf(m) - lastIn_; };
    auto frameTo = [&](int32_t m, double target) {
        lastOut_ = m;
        lastOutputEnd_ = target;
        lastInputEnd_ = endOf(m);
        return Piece{true, m, target - at};
    };

    if (jam && jammed_ && !jamAsked_) {
        // Free: nominal frames on the card's clock, one after the other.
        const double len = 1.0 / outFps_;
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
            return frameTo(m, endOf(m) + settings_.delay);
        }
        if (codeThere && ahead(numberNear(at + len)) <= settings_.flywheel &&
            std::abs(numberNear(at + len) - m) > settings_.jamWindow) {
            jamAsked_ = true;  // the code jumped: take it again
        } else {
            playing_ = true;
            state_ = State::Free;
            lastOut_ = m;
            lastOutputEnd_ = at + len;
            lastInputEnd_ = codeThere ? endOf(m) : lastInputEnd_ + len;
            return {true, m, len};
        }
    }

    // An output frame's length at the code's speed.
    const double len = frameSeconds() * fps_ / outFps_;
    if (jam && playing_ && continuous && codeThere && inRow_ >= kStartAfter) {
        // Jam again without a gap: the code's frame at the output's next
        // boundary, its end moved onto the code's place.
        const int32_t m = numberNear(at + len);
        const double target = endOf(m) + settings_.delay;
        const double seconds = target - at;
        if (ahead(m) <= settings_.flywheel && seconds > 0.5 * len && seconds < 1.5 * len) {
            jammed_ = true;
            jamAsked_ = false;
            state_ = State::Free;
            return frameTo(m, target);
        }
    }
    if (!jam && playing_ && continuous && heard_) {
        const int32_t m = numberNear(at + len);  // the next frame, or where the code jumped
        // (A code that stood still has no frame past its last one.)
        const bool over = stoppedStill_ ? ahead(m) > kBeyond : ahead(m) > settings_.flywheel;
        const double target = endOf(m) + settings_.delay;
        const double seconds = target - at;
        if (!over && seconds > 0.5 * len && seconds < 1.5 * len) {
            state_ = ahead(m) >= 1.0 - kBeyond ? State::Flywheel : State::Following;
            return frameTo(m, target);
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
    const double due = at + len - kOnTime;  // the first frame starts here or later
    int32_t m = numberNear(at + 2.0 * len);
    for (int step = 0; step < 4 && endOf(m) + settings_.delay - len < due; ++step) {
        ++m;
    }
    for (int step = 0; step < 4 && endOf(m - 1) + settings_.delay - len >= due; ++step) {
        --m;
    }
    // It may be a frame heard before the last one, of the same code.
    m = std::max(m, outOf(lastIn_ + 1 - inRow_, true));
    if (ahead(m) > settings_.flywheel) {
        return silence;  // the code has not been heard for longer than a flywheel
    }
    const double start = endOf(m) + settings_.delay - len;
    if (start - len - at > kOnTime) {
        silence.seconds = std::min(kSilencePiece, start - len - at);
        return silence;
    }
    // The frame after the lead-in is the playing path's: it is m there.
    playing_ = true;
    lastOut_ = m - 1;
    lastOutputEnd_ = start;
    lastInputEnd_ = endOf(m - 1);
    if (jam) {
        jammed_ = true;
        jamAsked_ = false;
        state_ = State::Free;
        leadInJam_ = true;
    } else {
        state_ = ahead(m) >= 1.0 - kBeyond ? State::Flywheel : State::Following;
    }
    Piece lead;
    lead.leadIn = true;
    lead.number = m - 1;
    lead.seconds = start - at;
    return lead;
}

}  // namespace dravo::bridge
