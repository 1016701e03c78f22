#include "front/DecodingFront.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace dravo {

namespace {

// libltc hands a frame on within a few samples of its end. Once the raw stream
// is this far past the end of a frame that only the conditioned decoder found,
// the raw decoder will not bring it any more.
constexpr int64_t kRawLagSamples = 64;
// libltc hands a frame on at the transition after its end, a sample or two
// later under noise: the half-cells' frame of a place waits this long for it,
// so that libltc's reading of the place, if any, is offered first.
constexpr int64_t kCellLagSamples = 16;
// The front reads the stream in steps of this long, on a grid from the
// stream's first sample, whatever the writes: where each decoder's frames come
// out, in what order they are offered, and what the samples before a frame
// measure, then depend on the samples alone, not on how the card hands them
// over (a card's period, a burst after a stall, a file read faster than real
// time). A service pass reads 5 ms as the card fills.
constexpr double kStepSeconds = 0.005;
// Frames waiting for the next pass beyond which they all go at once.
constexpr std::size_t kPileUp = 4;
// The squelch: a quarter of the code's level lets the code's edges through
// (a noise floor 18 dB below the code, 2 steps RMS under a -18 dBFS code, loses
// nearly every edge), and halves every ten seconds without code, so that code
// that comes back quieter is read within some seconds. It closes once no
// frame has been handed on for a quarter of a second.
constexpr float kSquelchShare = 0.25f;
constexpr double kSquelchHalfLife = 10.0;
constexpr double kSquelchAfter = 0.25;

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

void DecodingFront::start(int32_t samplesPerFrame, double rate, std::size_t maxWrite,
                          const FrontDesign& design) {
    stop();
    design_ = design;
    raw_.start(samplesPerFrame);
    try {
        conditioned_.start(samplesPerFrame);
    } catch (const std::bad_alloc&) {
        raw_.stop();
        throw;
    }
    conditionedBuffer_.assign(maxWrite, 0);
    squelched_.assign(maxWrite, 0);
    conditioner_.reset(rate);
    squelch_ = 0.0f;
    squelchFade_ = static_cast<float>(std::exp(-std::log(2.0) / (kSquelchHalfLife * rate)));
    rate_ = rate;
    step_ = std::max<std::size_t>(1, static_cast<std::size_t>(rate * kStepSeconds));
    lastHandedEnd_ = 0;
    tell_ = false;
    samplesPerFrame_ = samplesPerFrame;
    pendingCount_ = 0;
    readyCount_ = 0;
    waitingCount_ = 0;
    gap_ = false;
    checks_.reset(samplesPerFrame, rate);
    pace_.reset();
    lastHanded_ = false;
    handedAny_ = false;
    codeFps_ = 0;
    if (design_.cells) {
        cells_.start(samplesPerFrame, rate);
    }
    cellCount_ = 0;
    cellsEnd_ = -1;
}

void DecodingFront::stop() {
    raw_.stop();
    conditioned_.stop();
    conditionedBuffer_.clear();
    conditionedBuffer_.shrink_to_fit();
    pendingCount_ = 0;
    readyCount_ = 0;
    waitingCount_ = 0;
    cellCount_ = 0;
}

void DecodingFront::write(const unsigned char* samples, std::size_t n, int64_t position,
                          const Numbering& numbering, int64_t now) {
    readyCount_ = 0;
    if (waitingCount_ > 0 && (reported_ || now - waitingSince_ >= kMaxWaitMs)) {
        // One a pass, so that the controller hears of each; all at once where
        // they pile up (samples delivered in a burst, on a clock that stands
        // still, send no message between them).
        const std::size_t release = waitingCount_ > kPileUp ? waitingCount_ : 1;
        for (std::size_t i = 0; i < release; ++i) {
            ready_[readyCount_++] = waiting_[i];
        }
        std::copy(waiting_.begin() + release, waiting_.begin() + waitingCount_, waiting_.begin());
        waitingCount_ -= release;
    }
    const bool waitedBefore = waitingCount_ > 0;
    if (gap_) {
        gap_ = false;
        tellCells();  // what was read before the gap
        breakOff(numbering);
    }
    while (n > 0) {
        const auto toStep = static_cast<std::size_t>(static_cast<int64_t>(step_) -
                                                     position % static_cast<int64_t>(step_));
        const std::size_t take = std::min(n, toStep);
        decode(samples, take, position, numbering);
        samples += take;
        position += static_cast<int64_t>(take);
        n -= take;
    }
    if (!waitedBefore && waitingCount_ > 0) {
        waitingSince_ = now;
    }
    reported_ = false;
}

void DecodingFront::tellCells() {
    if (!tell_) {
        return;
    }
    tell_ = false;
    // The half-cells' clock need not search for code libltc read.
    if (told_.source != FrameSource::Cells && told_.source != FrameSource::Tracked) {
        cells_.hint(told_.cellMean, told_.end);
    }
    // Its tracking stage predicts from the frame taken last.
    cells_.follow(told_.code, told_.end, told_.reverse);
}

void DecodingFront::decode(const unsigned char* samples, std::size_t n, int64_t position,
                           const Numbering& numbering) {
    if (n == 0 || !running()) {
        return;
    }
    if (position % static_cast<int64_t>(step_) == 0) {
        tellCells();
    }
    if (n > conditionedBuffer_.size()) {
        conditionedBuffer_.resize(n);  // only for a caller that writes more than it said
        squelched_.resize(n);
    }
    if (design_.cells) {
        // The card's samples: integrating over half-cells needs no squelch.
        cells_.write(samples, n, position, numbering);
        checks_.line(cells_.buzzMeasured(), cells_.lockedBuzz());
        for (const DecodedFrame& f : cells_) {
            if (cellCount_ == cellFrames_.size()) {
                break;
            }
            DecodedFrame& kept = cellFrames_[cellCount_];
            kept = f;
            const int64_t previous = cellsEnd_;
            cellsEnd_ = kept.end;
            if (checks_.admit(kept, previous, position)) {
                ++cellCount_;
            }
        }
    }
    samples = squelch(samples, n, position);
    raw_.write(samples, n, position);
    if (design_.conditioning) {
        conditioner_.process(samples, conditionedBuffer_.data(), n);
        conditioned_.write(conditionedBuffer_.data(), n, position);
    }
    drain(position, position + static_cast<int64_t>(n), numbering);
}

void DecodingFront::breakOff(const Numbering& numbering) {
    if (!running()) {
        return;
    }
    // What was read before the gap: the raw decoder brings nothing more of it.
    for (std::size_t i = 0; i < pendingCount_; ++i) {
        offer(&pending_[i], 1, numbering);
    }
    pendingCount_ = 0;
    offerCells(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), numbering);
    // libltc's decoders would join the bits before the gap to those after it
    // into a frame that was never sent, evenly timed and with digits that can
    // be a frame: fresh decoders read only what follows.
    raw_.restart();
    conditioned_.restart();
    checks_.gap();
    if (design_.cells) {
        cells_.gap();
    }
    cellsEnd_ = -1;
    pace_.reset();
    lastHanded_ = false;
}

const unsigned char* DecodingFront::squelch(const unsigned char* samples, std::size_t n,
                                            int64_t position) {
    const bool quiet =
        squelch_ > 0.0f && static_cast<double>(position - lastHandedEnd_) > kSquelchAfter * rate_;
    if (!quiet) {
        return samples;
    }
    constexpr int kCentre = 128;
    for (std::size_t i = 0; i < n; ++i) {
        squelched_[i] =
            std::abs(static_cast<int>(samples[i]) - kCentre) < squelch_ ? kCentre : samples[i];
        squelch_ *= squelchFade_;
    }
    return squelched_.data();
}

void DecodingFront::drain(int64_t writeStart, int64_t streamEnd, const Numbering& numbering) {
    int64_t previous = -1;  // the end of the frame the decoder read before
    while (pendingCount_ < pending_.size() &&
           conditioned_.read(numbering, pending_[pendingCount_], previous)) {
        if (checks_.admit(pending_[pendingCount_], previous, writeStart)) {
            ++pendingCount_;
        }
    }
    std::size_t rawCount = 0;
    while (rawCount < rawFrames_.size() && raw_.read(numbering, rawFrames_[rawCount], previous)) {
        // Where a frame would start the code, how the card's samples of a
        // frame's worth lay (FrameChecks::offer).
        DecodedFrame& f = rawFrames_[rawCount];
        if (design_.cells && !checks_.running(f.end)) {
            cells_.levels(streamEnd - std::lround(f.cellLength()), f.typical, f.peak);
        }
        if (checks_.admit(f, previous, writeStart)) {
            ++rawCount;
        }
    }
    // The two decoders find the same frame within a few samples of each other;
    // after a pause one may place it further off, but then it carries the same
    // number.
    const int64_t sameFrame = samePlaceSamples(samplesPerFrame_);
    const auto paired = [&](const DecodedFrame& a, const DecodedFrame& b) {
        return samePlace(a.end, a.number, b.end, b.number);
    };
    std::size_t next = 0;  // the first pending frame not yet handled
    for (std::size_t i = 0; i < rawCount; ++i) {
        const DecodedFrame& raw = rawFrames_[i];
        while (next < pendingCount_ && pending_[next].end < raw.end - sameFrame &&
               !paired(pending_[next], raw)) {
            offer(&pending_[next++], 1, numbering);
        }
        DecodedFrame both[2] = {raw, raw};
        std::size_t count = 1;
        if (next < pendingCount_ && paired(pending_[next], raw)) {
            both[1] = pending_[next++];
            count = 2;
        }
        offer(both, count, numbering);
    }
    std::size_t kept = 0;
    for (; next < pendingCount_; ++next) {
        if (pending_[next].end + kRawLagSamples <= streamEnd) {
            offer(&pending_[next], 1, numbering);
        } else {
            pending_[kept++] = pending_[next];
        }
    }
    pendingCount_ = kept;
    // The half-cells' frames up to the first conditioned frame still held.
    offerCells(kept > 0 ? pending_[0].end - sameFrame : std::numeric_limits<int64_t>::max(),
               streamEnd, numbering);
}

bool DecodingFront::samePlace(int64_t endA, int32_t numberA, int64_t endB, int32_t numberB) const {
    const int64_t d = distance(endA, endB);
    return d <= samePlaceSamples(samplesPerFrame_) ||
           (d <= samplesPerFrame_ / 2 && numberA == numberB);
}

void DecodingFront::offerCells(int64_t before, int64_t streamEnd, const Numbering& numbering) {
    std::size_t done = 0;
    for (; done < cellCount_; ++done) {
        const DecodedFrame& f = cellFrames_[done];
        if (f.end >= before || f.end + kCellLagSamples > streamEnd) {
            break;
        }
        const bool atLast =
            pace_.any() && samePlace(f.end, f.number, pace_.lastEnd(), pace_.lastNumber());
        if ((atLast && lastHanded_) || f.end <= lastHandedEnd_) {
            // libltc's frame there was taken, or it is behind what was handed
            // on. (Behind a reading of libltc's that was refused, it may be
            // the code: the half-cells give out the frames their clock's
            // search looked back at only once it has locked.)
            continue;
        }
        DecodedFrame handed[FrameChecks::kCellsInARow];
        const FrameChecks::Handed h =
            checks_.cells(f, numbering, handed, FrameChecks::kCellsInARow);
        if (h.count == 0) {
            continue;
        }
        if (!atLast) {
            pace_.note(f.end, f.number, f.length);
        }
        pace_.setLength(f.length);
        lastHanded_ = true;
        hand(handed, h);
    }
    std::size_t kept = 0;
    for (; done < cellCount_; ++done) {
        cellFrames_[kept++] = cellFrames_[done];
    }
    cellCount_ = kept;
}

void DecodingFront::offer(const DecodedFrame* copies, std::size_t count,
                          const Numbering& numbering) {
    const int64_t end = copies[0].end;
    // The half-cells' frames before this position come first.
    offerCells(end - samePlaceSamples(samplesPerFrame_), std::numeric_limits<int64_t>::max(),
               numbering);
    // A copy of the position offered last, which the other decoder read too
    // but too far off to be paired with it.
    if (pace_.any() && samePlace(end, copies[0].number, pace_.lastEnd(), pace_.lastNumber())) {
        return;
    }
    DecodedFrame held[2];
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        held[i] = copies[i];
        held[i].contradicted = design_.cells && cells_.contradicts(copies[i].code, copies[i].end);
    }
    pace_.note(end, copies[0].number, copies[0].length);
    DecodedFrame handed[kMaxFrames];
    const FrameChecks::Handed h =
        checks_.offer(held, count < 2 ? count : 2, numbering, handed, kMaxFrames);
    lastHanded_ = h.count > 0;
    hand(handed, h);
}

int64_t DecodingFront::heldUntil() const {
    return pendingCount_ > 0 ? pending_[0].end + kRawLagSamples : -1;
}

void DecodingFront::hand(const DecodedFrame* handed, const FrameChecks::Handed& h) {
    if (h.count > 0) {
        const DecodedFrame& last = handed[h.count - 1];
        if (design_.cells) {
            // What the half-cells learn of it reaches them at the next step
            // of the grid, as it does where each write is a step.
            told_ = last;
            tell_ = true;
        }
        // Code was read: the squelch follows its level.
        squelch_ = kSquelchShare * conditioner_.amplitude();
        lastHandedEnd_ = last.end;
    }
    for (std::size_t i = 0; i < h.count; ++i) {
        const DecodedFrame& f = handed[i];
        // A frame :00 that follows the frame before it within a quarter frame
        // of its end gives the code's rate: the frame before was the last of
        // a second.
        if (handedAny_ && f.hmsf.frames == 0 &&
            f.hmsf.seconds == (previous_.hmsf.seconds + 1) % 60 &&
            distance(f.end, previous_.end + previous_.length) <= previous_.length / 4) {
            const int32_t fps = previous_.hmsf.frames + 1;
            if (fps == 24 || fps == 25 || fps == 30) {
                codeFps_ = fps;
            }
        }
        previous_ = f;
        handedAny_ = true;
        // Once a frame waits for the next pass, so does everything after it.
        if ((i >= h.later || waitingCount_ > 0) && waitingCount_ < waiting_.size()) {
            waiting_[waitingCount_++] = handed[i];
        } else if (readyCount_ < ready_.size()) {
            ready_[readyCount_++] = handed[i];
        }
    }
}

}  // namespace dravo
