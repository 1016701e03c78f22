#include "front/FrameChecks.h"

#include <algorithm>
#include <cmath>

namespace dravo {

namespace {

bool evenParity(const LTCFrame& code) {
    const auto* b = reinterpret_cast<const unsigned char*>(&code);
    unsigned ones = 0;
    for (int i = 0; i < 10; ++i) {
        ones += static_cast<unsigned>(__builtin_popcount(b[i]));
    }
    return ones % 2 == 0;
}

bool sameCode(const DecodedFrame& a, const DecodedFrame& b) {
    return a.number == b.number && a.dropFrameFlag == b.dropFrameFlag;
}

}  // namespace

const char* refusalText(Refusal reason) {
    switch (reason) {
        case Refusal::HeldOver:
            return "held over a pause";
        case Refusal::BitTiming:
            return "bit timing";
        case Refusal::Digits:
            return "digits";
        case Refusal::Parity:
            return "parity";
        case Refusal::Unconfirmed:
            break;
    }
    return "not confirmed";
}

void FrameChecks::reset(int32_t samplesPerFrame, double rate) {
    samplesPerFrame_ = samplesPerFrame;
    rate_ = rate;
    position_.reset(samplesPerFrame, rate);
    chain_.length = 0;
    cellChain_.length = 0;
    doubts_ = {};
    doubtCount_ = 0;
    parityKept_ = parityBroken_ = false;
    evenInARow_ = 0;
    buzzMeasured_ = true;
    lockedBuzz_ = false;
    readCount_ = readNext_ = 0;
    refused_ = {};
    lastRefusal_ = Refusal::Unconfirmed;
}

void FrameChecks::gap() {
    position_.forget();
    dropChain();
    cellChain_.length = 0;
}

void FrameChecks::line(bool buzzMeasured, bool lockedBuzz) {
    if (lockedBuzz && !lockedBuzz_ && position_.held(position_.end()) &&
        Evidence::readBeforeBuzz(static_cast<double>(position_.end() - position_.since()) /
                                 rate_)) {
        position_.markClear();
    }
    buzzMeasured_ = buzzMeasured;
    lockedBuzz_ = lockedBuzz;
}

uint64_t FrameChecks::refusedTotal() const {
    uint64_t total = 0;
    for (uint64_t n : refused_) {
        total += n;
    }
    return total;
}

void FrameChecks::refuse(Refusal reason) {
    ++refused_[static_cast<std::size_t>(reason)];
    lastRefusal_ = reason;
}

void FrameChecks::doubt(int64_t at) {
    // One doubt a position, whether both decoders' readings of it failed or
    // they disagreed.
    if (doubtCount_ > 0) {
        const int64_t last = doubts_[(doubtCount_ - 1) % doubts_.size()];
        if (at - last <= samePlaceSamples(samplesPerFrame_) &&
            last - at <= samePlaceSamples(samplesPerFrame_)) {
            return;
        }
    }
    doubts_[doubtCount_ % doubts_.size()] = at;
    ++doubtCount_;
}

int FrameChecks::doubtsSince(int64_t at) const {
    const int64_t since = at - static_cast<int64_t>(kDoubtSeconds * rate_);
    int n = 0;
    const std::size_t kept = doubtCount_ < doubts_.size() ? doubtCount_ : doubts_.size();
    for (std::size_t i = 0; i < kept; ++i) {
        if (doubts_[i] >= since) {
            ++n;
        }
    }
    return n;
}

bool FrameChecks::admit(DecodedFrame& frame, int64_t previousEnd, int64_t writeStart) {
    const float cells = frame.cellLength();
    // libltc gives a frame out at the transition after it; the half-cells
    // give out the frames of the samples their clock's search looked back at
    // (a tenth of a second after a start) late, as they decide them.
    const bool sliced =
        frame.source == FrameSource::Raw || frame.source == FrameSource::Conditioned;
    const bool lateForItsEnd =
        sliced && frame.end < writeStart - static_cast<int64_t>(kHeldOverLag * samplesPerFrame_);
    if (lateForItsEnd || static_cast<float>(frame.length) > kHeldOverLength * cells) {
        refuse(Refusal::HeldOver);
        return false;
    }
    const int64_t gap = frame.start - previousEnd;
    if (gap < 0 || gap > kContiguous) {
        frame.length = static_cast<int32_t>(std::lround(cells));
    }
    return true;
}

bool FrameChecks::onTime(const DecodedFrame& frame) const {
    Evidence::Line line;
    line.doubts = doubtsSince(frame.end);
    line.lockedBuzz = lockedBuzz_;
    const double bits = Evidence::onTimeBits(line);
    if (std::isinf(bits) || position_.newSpeed(frame)) {
        // A frame at a new speed was placed between the two speeds by goesOn().
        return true;
    }
    const double since = static_cast<double>(frame.end) - position_.phase();
    const double k = std::round(since / position_.length());
    const double error = std::fabs(since - k * position_.length());
    return error <= bits * k * samplesPerFrame_ / 80.0;
}

bool FrameChecks::follows(const DecodedFrame& a, const DecodedFrame& b, const Numbering& numbering,
                          bool* still) const {
    int32_t next = 0;
    if (!position_.after(a, numbering).predicts(b.end, next)) {
        return false;
    }
    // The next frames, or the same one again (a still: the code stopped).
    if (still != nullptr) {
        *still = b.number == a.number;
    }
    return b.number == next || b.number == a.number;
}

bool FrameChecks::extends(const DecodedFrame& b, const Numbering& numbering) const {
    bool still = false;
    if (chain_.length == 0 || !follows(chain_.frames[chain_.length - 1], b, numbering, &still)) {
        return false;
    }
    // Frames in a row are the code running or the code standing still, not a
    // mixture (misreads of buzz go 150, 150, 151, 151, 152).
    return chain_.length < 2 || still == chainStill_;
}

bool FrameChecks::fault(const DecodedFrame& frame, const Numbering& numbering,
                        Refusal& reason) const {
    // Odd parity refuses a frame only from a source known to keep it even;
    // until the source has shown either, it weighs the reading (Evidence.h).
    if (!frame.evenlyTimed(samplesPerFrame_)) {
        reason = Refusal::BitTiming;
    } else if (!numbering.existsAtSomeRate(frame.code, frame.dropFrameFlag)) {
        reason = Refusal::Digits;
    } else if (parityKept_ && !evenParity(frame.code)) {
        reason = Refusal::Parity;
    } else {
        return false;
    }
    return true;
}

bool FrameChecks::plausible(const DecodedFrame& frame, const Numbering& numbering) {
    Refusal reason = Refusal::Unconfirmed;
    if (!fault(frame, numbering, reason)) {
        return true;
    }
    refuse(reason);
    doubt(frame.end);
    return false;
}

bool FrameChecks::readByLibltc(const DecodedFrame& frame) const {
    for (std::size_t i = 0; i < readCount_; ++i) {
        const Reading& r = read_[i];
        if (r.number == frame.number &&
            std::llabs(r.end - frame.end) <= samePlaceSamples(samplesPerFrame_)) {
            return true;
        }
    }
    return false;
}

void FrameChecks::take(const DecodedFrame& frame, const Numbering& numbering, bool alike) {
    const bool continues = position_.take(frame, numbering, alike);
    if (continues && !evenParity(frame.code)) {
        // A frame the position vouches for with odd parity: this source does
        // not keep it even, so parity says nothing about its frames.
        parityBroken_ = true;
        parityKept_ = false;
    } else if (continues && !parityBroken_ && ++evenInARow_ >= kParityKept) {
        parityKept_ = true;
    }
}

void FrameChecks::dropChain() {
    for (std::size_t i = 0; i < chain_.length; ++i) {
        refuse(Refusal::Unconfirmed);
    }
    chain_.length = 0;
}

FrameChecks::Handed FrameChecks::cells(const DecodedFrame& frame, const Numbering& numbering,
                                       DecodedFrame* out, std::size_t max) {
    Handed none;
    if (max == 0) {
        return none;
    }
    // The frame carries little buzz, or buzz that libltc, which slices where
    // the half-cells integrate, read alike at its place (Evidence.h).
    const bool clear = frame.interference <= kMaxInterference;
    const bool alike = lockedBuzz_ && !clear && readByLibltc(frame);
    const double evidence = Evidence::of(
        Evidence::Cells{clear, alike, frame.source == FrameSource::Cells, frame.margin});
    Evidence::Line line;
    line.lockedBuzz = lockedBuzz_;
    // Where the position predicts it, neither its bit timing nor how near
    // its end lies to the position's phase counts: the half-cells' bits are
    // where their loop puts them, which on a narrow line or on code whose bits
    // vary corrects more than libltc's slicer does (cells spreading 0.015 to
    // 0.036 on a 500 Hz to 2.5 kHz line at 30 fps with random user bits; frames
    // 0.5 % apart at random end up to half a bit off the phase), and a frame
    // that carries the number predicted within the position's tolerance is
    // the code.
    if (position_.goesOn(frame) && Evidence::priorCounts(line, position_.clear(), evidence)) {
        // What libltc held there against the code going on were misreads.
        dropChain();
        cellChain_.length = 0;
        take(frame, numbering, alike);
        out[0] = frame;
        return Handed{1, 1};
    }
    // Parity counts only once the source is known to keep it: the half-cells'
    // frames in a row are evidence enough against their misreads in noise,
    // and a source that never sets the polarity bit gives no three frames in
    // a row of even parity at 30 fps.
    Refusal reason = Refusal::Unconfirmed;
    if (evidence == 0.0 || fault(frame, numbering, reason)) {
        cellChain_.length = 0;
        return none;
    }
    bool still = false;
    if (cellChain_.length > 0 &&
        follows(cellChain_.frames[cellChain_.length - 1], frame, numbering, &still) && !still) {
        alikeInARow_ = alike ? alikeInARow_ + 1 : 0;
        alikeRead_ = alike && (alikeRead_ || frame.source == FrameSource::Cells);
        cellChain_.push(frame, evidence);
    } else {
        cellChain_.begin(frame, evidence);
        alikeInARow_ = alike ? 1 : 0;
        alikeRead_ = alike && frame.source == FrameSource::Cells;
    }
    // A frame read alike counts with those read alike just before it.
    const double total = alike ? static_cast<double>(std::min<std::size_t>(
                                     static_cast<std::size_t>(alikeInARow_), cellChain_.length))
                               : cellChain_.total();
    if (total < Evidence::cellsThreshold(position_.held(frame.end) &&
                                             Evidence::priorCounts(line, position_.clear(), 0.0),
                                         alike && !alikeRead_)) {
        return none;
    }
    dropChain();
    const std::size_t n = cellChain_.length < max ? cellChain_.length : max;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = cellChain_.frames[i];
        take(cellChain_.frames[i], numbering, lockedBuzz_);
    }
    cellChain_.length = 0;
    return Handed{n, 1};
}

FrameChecks::Handed FrameChecks::offer(const DecodedFrame* copies, std::size_t count,
                                       const Numbering& numbering, DecodedFrame* out,
                                       std::size_t max) {
    Handed none;
    // A reading the half-cells contradict counts nothing, nor as a reading of
    // the place (Evidence.h).
    DecodedFrame kept[2];
    std::size_t uncontradicted = 0;
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        if (!copies[i].contradicted) {
            kept[uncontradicted++] = copies[i];
        }
    }
    copies = kept;
    count = uncontradicted;
    if (count == 0 || max == 0) {
        return none;
    }
    const int64_t at = copies[0].end;
    const bool disagree = count > 1 && !sameCode(copies[0], copies[1]);
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        read_[readNext_] = Reading{copies[i].number, copies[i].end};
        readNext_ = (readNext_ + 1) % read_.size();
        readCount_ = std::min(readCount_ + 1, read_.size());
    }
    // The position's prior first: a copy that carries what the last frames
    // predict is the code going on. Under buzz that hits the same bits of
    // every frame, only a position the half-cells read clearly counts for
    // libltc's readings.
    Evidence::Line line;
    line.lockedBuzz = lockedBuzz_;
    line.damagedDoubts = kDamagedDoubts;
    if (Evidence::priorCounts(line, position_.clear(), Evidence::libltcWeight(line))) {
        for (std::size_t i = 0; i < count; ++i) {
            if (position_.goesOn(copies[i]) && onTime(copies[i])) {
                if (disagree) {
                    doubt(at);
                }
                dropChain();
                take(copies[i], numbering);
                out[0] = copies[i];
                return Handed{1, 1};
            }
        }
    }
    // Not predicted: a start, a jump, a stop, or a misread.
    if (disagree || lockedBuzz_) {
        doubt(at);
    }
    if (Evidence::libltcWeight(line) == 0.0) {
        // They count nothing here, and end the frames in a row.
        for (std::size_t i = 0; i < count; ++i) {
            refuse(Refusal::Unconfirmed);
        }
        dropChain();
        return none;
    }
    // The line measures quiet where it gave no doubtful frame lately and,
    // while the code runs, the half-cells found no buzz there, or, where no
    // code ran a moment ago (a start: no frame has been doubted yet), the
    // samples sit at the code's two levels (buzz's spikes and noise rise
    // above them).
    const bool twoLevels =
        copies[0].typical >= kQuietLevel && copies[0].peak <= kQuietPeak * copies[0].typical + 1.0f;
    line.quiet = doubtsSince(at) == 0 && (position_.running(at) ? buzzMeasured_ : twoLevels);
    // The hard vetoes: bit timing, digits, parity.
    bool good[2] = {false, false};
    Evidence::Rival rivals[2];
    for (std::size_t i = 0; i < count && i < 2; ++i) {
        good[i] = plausible(copies[i], numbering);
        rivals[i] =
            Evidence::Rival{good[i],
                            copies[i].evenlyTimed(samplesPerFrame_) &&
                                numbering.existsAtSomeRate(copies[i].code, copies[i].dropFrameFlag),
                            copies[i].cellSpread};
    }
    // Two readings that differ, neither clearly the code: neither may start or
    // move it.
    if (disagree && Evidence::contested(rivals[0], rivals[1])) {
        refuse(Refusal::Unconfirmed);
        refuse(Refusal::Unconfirmed);
        dropChain();
        return none;
    }
    const DecodedFrame* candidate = good[0] ? &copies[0] : (good[1] ? &copies[1] : nullptr);
    if (candidate == nullptr) {
        // Nothing plausible read here. Bits sliced out of noise say nothing
        // about the frames held; a frame as evenly timed as the code that reads
        // otherwise than they predict does (buzz makes several such readings
        // of one code): then they were not frames in a row.
        for (std::size_t i = 0; i < count && i < 2; ++i) {
            if (chain_.length > 0 && copies[i].evenlyTimed(samplesPerFrame_) &&
                !follows(chain_.frames[chain_.length - 1], copies[i], numbering)) {
                dropChain();
            }
        }
        return none;
    }
    if (!extends(*candidate, numbering)) {
        // A reading that the frames held do not predict: they were not frames
        // in a row.
        dropChain();
    }
    if (chain_.length == 1) {
        chainStill_ = candidate->number == chain_.frames[0].number;
    }
    // Its evidence, added to that of the frames in a row before it.
    line.doubts = doubtsSince(at);
    line.quiet = line.quiet && line.doubts == 0;  // none of its readings refused
    line.held = position_.held(at);
    Evidence::Reading reading;
    reading.agreed = count > 1 && !disagree;
    reading.newSpeed = position_.valid() && position_.newSpeed(*candidate);
    reading.settling = copies[0].settling && (count == 1 || copies[1].settling);
    reading.misplaced = candidate->startError > kMisplacedStart;
    reading.repeat = chain_.length > 0 && chainStill_;
    reading.atPosition = position_.valid() && candidate->number == position_.number();
    reading.oddParity = !parityKept_ && !parityBroken_ && !evenParity(candidate->code);
    int32_t predicted = 0;
    reading.nearSlot = line.held && !reading.atPosition &&
                       position_.predicts(candidate->end, predicted) &&
                       std::abs(candidate->number - predicted) <= Evidence::kNearFrames;
    if (chain_.push(*candidate, Evidence::of(reading, line))) {
        // Full without being enough: the oldest went.
        refuse(Refusal::Unconfirmed);
    }
    if (chain_.total() < Evidence::threshold(line)) {
        return none;
    }
    const std::size_t n = chain_.length < max ? chain_.length : max;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = chain_.frames[i];
        take(chain_.frames[i], numbering);
    }
    chain_.length = 0;
    return Handed{n, 1};
}

}  // namespace dravo
