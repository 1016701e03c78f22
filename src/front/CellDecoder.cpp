#include "front/CellDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "front/cells/Trellis.h"

namespace dravo {

namespace {

// The clock search: how often while unlocked (seconds) and how clearly the
// signal must correlate with itself a frame later (normalized).
constexpr double kSearchEvery = 0.25;
constexpr double kSearchAtMost = 2.0;
// While locked, how often (seconds) the changes' correlation at the mains'
// lags is measured again.
constexpr double kMeasureEvery = 1.0;
// The steps of the stream (samples) at which the periodic work runs: the
// service's pass at a card read as it fills at 22050 Hz (5 ms), half of it at
// 44.1 kHz. The clock search then looks at samples at most a step old; with
// twice as long a step, slow code (30 fps at 0.5x) read wrong frames.
constexpr std::size_t kStep = 110;
// The first search looks at this many samples (a tenth of a second at 22050
// Hz; as many more as the history at a higher rate), the later ones at search_.
constexpr std::size_t kFirstSearch = 2048;
// Without a frame for this many bits, the clock is taken for lost where the
// signal's sign no longer changes at nearly every boundary of the pairing
// (code at 0 dB SNR yields few frames, but its boundaries change 0.95 of the
// time and more; noise, half the time; silence, never); without one for the
// longer, whatever it does.
constexpr double kLockedChanges = 0.85;
constexpr std::size_t kGivenUpAfterBits = 25 * 80;
// Without a frame for this many bits, the clock is taken for lost.
constexpr std::size_t kLostAfterBits = 4 * 80;
// The sync word, bits 64 to 79 in the order they are sent.
// (the first sent the highest of the last sixteen bits).
constexpr uint16_t kSyncWord = 0x3ffd;  // 0011 1111 1111 1101
// Where the bits decided one by one come within this many of the sync word,
// the frame's bits are decided together.
constexpr int kSyncErrors = 2;
// The tracking stage takes the predicted frame where the best any bits could
// do beats it by at most this share of one half-cell's sum. The nearest other
// frame (two neighbouring bits changed, as 05 and 06 differ) falls short by
// four half-cells' sums on average; under white noise at 0 dB SNR (25 fps) a
// sum's noise is 0.43 of it, so the nearest other frame comes within the bound
// about once in 160 such places, and the truth misses it about once in 300
// frames.
constexpr double kTrackAgreement = 0.75;
// The samples of a predicted frame must sum, along its levels, to at least this
// share of what the code makes at the level it had when the front took a frame:
// a frame's worth of silence or a fade agrees with any prediction.
constexpr double kTrackLevel = 0.5;
// A frame of another decoder whose levels fall short of the best any bits make
// by more than this many half-cells' sums is not in the samples (the nearest
// other frame falls short by four on average).
constexpr double kContradicts = 1.5;
// Frames it predicts from one it was given, at most (two seconds at 25 fps).
constexpr int kTrackFrames = 50;

LTC_TV_STANDARD standardOf(int32_t fps) {
    return fps == 25 ? LTC_TV_625_50 : fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60;
}

// Whether the frame's polarity bit makes its parity even, as a source that
// keeps it writes every frame.
bool parityKept(const LTCFrame& code, int32_t fps) {
    LTCFrame withParity = code;
    ltc_frame_set_parity(&withParity, standardOf(fps));
    return std::memcmp(&withParity, &code, sizeof code) == 0;
}

bool nearSync(uint16_t sixteen) {
    uint16_t differ = static_cast<uint16_t>(sixteen ^ kSyncWord);
    int count = 0;
    for (; differ != 0; differ = static_cast<uint16_t>(differ & (differ - 1))) {
        ++count;
    }
    return count <= kSyncErrors;
}

// Bit i (0 the first sent) of the sync word.
uint8_t syncBit(std::size_t i) {
    return static_cast<uint8_t>((kSyncWord >> (15 - i)) & 1u);
}

// The 80 bits of a frame in the order they are sent, its last 16 the sync
// word whatever the frame's record holds there.
void bitsOf(const LTCFrame& code, uint8_t* bits) {
    unsigned char bytes[10] = {};
    std::memcpy(bytes, &code, sizeof bytes);
    for (std::size_t i = 0; i < 64; ++i) {
        bits[i] = static_cast<uint8_t>((bytes[i / 8] >> (i % 8)) & 1u);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        bits[64 + i] = syncBit(i);
    }
}

}  // namespace

void CellDecoder::start(int32_t samplesPerFrame, double rate) {
    rate_ = rate;
    std::size_t scale = 1;
    while (scale < 4 && rate > 24000.0 * static_cast<double>(scale)) {
        scale *= 2;
    }
    cells_.start(rate, kHistory * scale);
    transform_ = kTransform * scale;
    maxLag_ = kMaxLag * scale;
    search_ = transform_ - maxLag_;
    firstSearch_ = kFirstSearch * scale;
    samplesPerFrame_ = samplesPerFrame;
    correlation_.start(transform_, maxLag_);
    canceller_.start(rate, cells_, correlation_, maxLag_);
    clock_.start(samplesPerFrame, cells_, correlation_, canceller_, maxLag_);
    lastMeasure_ = 0;
    gap();  // no clock yet: the first search as soon as it has firstSearch_ samples
}

void CellDecoder::hint(double bitLength, int64_t end) {
    if (!(bitLength > 0.0)) {
        return;
    }
    const double h = bitLength / 2.0;
    // The boundary after the frame's last sample begins a bit.
    const double boundary = static_cast<double>(end) + 1.0;
    // Already following it, or framing on a clock of its own: libltc's bit
    // length under noise may be some per cent off.
    if (clock_.locked() &&
        (std::fabs(h / clock_.halfCell() - 1.0) < 0.02 || bitsSinceFrame_ < 2 * bits_.size())) {
        return;
    }
    if (boundary + 2.0 * h >= static_cast<double>(cells_.written()) ||
        boundary <
            static_cast<double>(cells_.written()) - static_cast<double>(cells_.history()) / 2.0) {
        return;
    }
    // A clock of libltc's frames: buzz is measured on it at once.
    canceller_.clockReplaced();
    lastMeasure_ = cells_.written() - static_cast<int64_t>(kMeasureEvery * rate_);
    clock_.lockOn(h, boundary, true);
    bitsTotal_ = 0;
    bitCount_ = 0;
}

void CellDecoder::gap() {
    // The clock, the bits and the frame verified are of the samples before;
    // the search starts again on those after.
    clock_.unlock();
    tracking_ = false;
    haveVerified_ = false;
    bitCount_ = 0;
    bitsTotal_ = 0;
    frameCount_ = 0;
    unbroken_ = cells_.written();
    canceller_.gap();
    searchEvery_ = kSearchEvery;
    lastSearch_ = cells_.written() + static_cast<int64_t>(firstSearch_) -
                  static_cast<int64_t>(kSearchEvery * rate_);
}

void CellDecoder::follow(const LTCFrame& code, int64_t end, bool reverse) {
    tracking_ = false;
    if (reverse || !clock_.locked()) {
        return;
    }
    // The bit that ended where the frame did, or the boundary a hint began at.
    const double at = static_cast<double>(end);
    bool found = bitEndingAt(at, trackBits_);
    if (!found && bitCount_ == 0 && !clock_.pending() &&
        std::fabs(clock_.cellStart() - (at + 1.0)) < 1.0) {
        trackBits_ = 0;
        found = true;
    }
    if (!found) {
        return;
    }
    if (!(clock_.amplitude() > 0.0)) {
        return;
    }
    trackLevel_ = clock_.amplitude();
    predicted_ = code;
    keepsParity_ = parityKept(code, numbering_.fps);
    trackFrames_ = 0;
    tracking_ = true;
}

void CellDecoder::write(const unsigned char* samples, std::size_t n, int64_t position,
                        const Numbering& numbering) {
    frameCount_ = 0;
    if (!cells_.started()) {
        return;
    }
    (void)position;  // the writes follow each other: cells_.written() is the stream position
    numbering_ = numbering;
    // What runs now and then (learning the buzz, the clock search, the
    // measures) runs at fixed steps of the stream, not at the end of a
    // write: the same samples give the same frames however the card hands
    // them over.
    while (n > 0) {
        const auto toStep =
            static_cast<std::size_t>(kStep - static_cast<std::size_t>(cells_.written()) % kStep);
        const std::size_t take = std::min(n, toStep);
        consume(samples, take, take == toStep);
        samples += take;
        n -= take;
    }
    for (std::size_t i = 0; i < frameCount_; ++i) {
        DecodedFrame& f = frames_[i];
        f.number = numbering.number(f.hmsf, f.dropFrameFlag);
    }
    if (frameCount_ > 0) {
        canceller_.framesRead();
    }
}

void CellDecoder::consume(const unsigned char* samples, std::size_t n, bool atStep) {
    for (std::size_t i = 0; i < n; ++i) {
        canceller_.fold(cells_.push(samples[i]));
    }
    if (atStep) {
        periodic();
    } else {
        canceller_.clean(cells_.cleaned(), cells_.written());
    }
    clock_.run(*this);
}

void CellDecoder::periodic() {
    // The samples since the stream began or broke off: the search and the
    // measure look at those only.
    const int64_t unbroken = cells_.written() - unbroken_;
    canceller_.learn(unbroken, search_, 2.0 * clockHalfCell());
    canceller_.clean(cells_.cleaned(), cells_.written());
    if (!clock_.locked() &&
        cells_.written() - lastSearch_ >= static_cast<int64_t>(searchEvery_ * rate_) &&
        unbroken >= static_cast<int64_t>(firstSearch_)) {
        lastSearch_ = cells_.written();
        span_ = std::min<std::size_t>(search_, static_cast<std::size_t>(unbroken));
        const bool underBuzz = lockedBuzz();  // before a clock found on a pause's floor
        if (search() && span_ == search_ && !underBuzz) {
            // Until a frame comes, each search waits twice as long as the last
            // (from the first that looked at all it looks at); not under buzz
            // whose period divides the frame, where libltc's frames start no
            // code and the half-cells' clock is the one that will.
            searchEvery_ = std::min(kSearchAtMost, 2.0 * searchEvery_);
        }
    }
    if (clock_.locked() &&
        cells_.written() - lastMeasure_ >= static_cast<int64_t>(kMeasureEvery * rate_) &&
        unbroken >= static_cast<int64_t>(firstSearch_)) {
        lastMeasure_ = cells_.written();
        span_ = std::min<std::size_t>(search_, static_cast<std::size_t>(unbroken));
        canceller_.measure(2.0 * clock_.halfCell(), true, false, span_);
    }
}

bool CellDecoder::search() {
    if (!clock_.search(span_)) {
        return false;
    }
    if (!clock_.locked()) {
        return true;
    }
    // Measured on fewer samples, the buzz is measured again as soon as it
    // can look at all it looks at (on a third of a second of noise it may read
    // buzz that is not there).
    lastMeasure_ = span_ < search_ ? unbroken_ + static_cast<int64_t>(search_) -
                                         static_cast<int64_t>(kMeasureEvery * rate_)
                                   : cells_.written();
    bitsTotal_ = 0;
    tracking_ = false;
    haveVerified_ = false;
    bitCount_ = 0;
    bitsSinceFrame_ = 0;
    return true;
}

void CellDecoder::levels(int64_t from, float& typical, float& peak) const {
    cells_.levels(from, typical, peak);
}

void CellDecoder::bitDone(double first, double second, double start, double stop) {
    const double halfCell = clock_.halfCell();
    const double amplitude = clock_.amplitude();
    // The register is a ring: the oldest of the last 80 bits is at newest_ + 1.
    newest_ = (newest_ + 1) % bits_.size();
    const double scale = amplitude * halfCell;
    const uint8_t bit = (first < 0.0) != (second < 0.0) ? 1 : 0;
    bits_[newest_] = bit;
    margins_[newest_] =
        scale > 0.0 ? static_cast<float>(std::min(std::fabs(first), std::fabs(second)) / scale)
                    : 0.0f;
    bitStarts_[newest_] = start;
    bitEnds_[newest_] = stop;
    const std::size_t slot = bitsTotal_ % kSumsKept;
    firstSums_[slot] = static_cast<float>(first);
    secondSums_[slot] = static_cast<float>(second);
    ++bitsTotal_;
    lastSixteen_ = static_cast<uint16_t>((lastSixteen_ << 1) | bit);
    bitCount_ = std::min(bitCount_ + 1, bits_.size());
    ++bitsSinceFrame_;
    const bool full = bitCount_ == bits_.size();
    const bool synced = full && lastSixteen_ == kSyncWord;
    Tracking tracked = Tracking::Off;
    if (tracking_ && ++trackBits_ >= bits_.size()) {
        trackBits_ = 0;
        tracked = track(synced);
    }
    if (tracked == Tracking::Tracked) {
        frameDone(FrameSource::Tracked);
    } else if (tracked == Tracking::Agreed) {
        frameDone();
    } else if (full && nearSync(lastSixteen_) && decide()) {
        frameDone();
        // Where nothing predicted it, the frame read is what the stage
        // predicts from until the front takes a frame: the frames after a
        // start or a jump, which a misread cannot bring, since what a misread
        // predicts is not in the samples.
        anchor();
    } else if (bitsSinceFrame_ > kLostAfterBits &&
               (bitsSinceFrame_ > kGivenUpAfterBits || clock_.changes() < kLockedChanges)) {
        clock_.unlock();
        bitsSinceFrame_ = 0;
    }
}

bool CellDecoder::decide() {
    // The most likely levels of the last 80 bits' half-cells, under the rule
    // that the level changes at every bit boundary (a search over the two
    // levels a bit can begin at): where the frame goes on from one, from the
    // sync word before it on.
    const bool afterSync = bitsSinceFrame_ == bits_.size() && bitsTotal_ >= kTrackBits;
    const std::size_t first = afterSync ? 0 : 16;
    if (bitsTotal_ < kTrackBits - first) {
        return false;
    }
    static_assert(kTrackBits <= Trellis::kMaxBits, "the trellis keeps a frame's choices");
    Trellis trellis;
    for (std::size_t i = first; i < kTrackBits; ++i) {
        const std::size_t slot = (bitsTotal_ - kTrackBits + i) % kSumsKept;
        // The sync word's bits are known.
        trellis.step(firstSums_[slot], secondSums_[slot], i < 16 ? syncBit(i) : -1);
    }
    uint8_t bits[80];
    trellis.bits(bits, 80);
    for (std::size_t i = 0; i < 16; ++i) {
        if (bits[64 + i] != syncBit(i)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < 80; ++i) {
        bits_[at(i)] = bits[i];
    }
    lastSixteen_ = kSyncWord;
    return true;
}

int64_t CellDecoder::numberOf(const LTCFrame& code) const {
    LTCFrameExt ext{};
    ext.ltc = code;
    return numbering_.number(HMSF(ext), dropFrameFlag(code));
}

bool CellDecoder::contradicts(const LTCFrame& code, int64_t end) const {
    // Only while the clock frames on its own: the samples bore out a frame
    // lately.
    if (!clock_.locked() || !haveVerified_ || bitsTotal_ - verifiedAt_ > 2 * bits_.size()) {
        return false;
    }
    const double scale = trackLevel_ * clock_.halfCell();
    if (!(scale > 0.0)) {
        return false;
    }
    std::size_t k = 0;
    if (!bitEndingAt(static_cast<double>(end), k)) {
        return false;
    }
    // Only at the places the verified frame's code goes on to, and only a
    // reading of the frame that code brings there: another code's frame
    // (after a gap, a jump) is for the position's checks to judge.
    const uint64_t place = bitsTotal_ - k;
    if (k + kTrackBits > kSumsKept || bitsTotal_ < k + kTrackBits || place < verifiedAt_ ||
        (place - verifiedAt_) % bits_.size() != 0 ||
        numberOf(code) !=
            numberOf(verified_) + static_cast<int64_t>((place - verifiedAt_) / bits_.size())) {
        return false;
    }
    uint8_t bits[80];
    bitsOf(code, bits);
    const double shortfall = shortfallOf(bits, scale, k);
    return std::isfinite(shortfall) && shortfall > kContradicts * scale;
}

bool CellDecoder::bitEndingAt(double at, std::size_t& back) const {
    // The nearest bit end within a half-cell: libltc places a frame's end at
    // its slicer's crossing, which a band limit moves against the half-cells'
    // boundary by more than half a half-cell; bit ends lie two half-cells
    // apart, so no other is as near.
    double nearest = clock_.halfCell();
    bool found = false;
    for (std::size_t k = 0; k < bitCount_; ++k) {
        const double d = std::fabs(bitEnds_[(newest_ + bits_.size() - k) % bits_.size()] - at);
        if (d < nearest) {
            nearest = d;
            back = k;
            found = true;
        }
    }
    return found;
}

void CellDecoder::anchor() {
    std::memcpy(&predicted_, codeOfRegister().data(), 10);
    trackLevel_ = clock_.amplitude();
    keepsParity_ = parityKept(predicted_, numbering_.fps);
    trackBits_ = 0;
    trackFrames_ = 0;
    tracking_ = true;
}

std::array<unsigned char, 10> CellDecoder::codeOfRegister() const {
    // libltc fills its frame byte by byte, the first bit sent the lowest.
    std::array<unsigned char, 10> bytes{};
    for (std::size_t i = 0; i < 80; ++i) {
        bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] | (bits_[at(i)] << (i % 8)));
    }
    return bytes;
}

CellDecoder::Tracking CellDecoder::track(bool synced) {
    if (++trackFrames_ > kTrackFrames) {
        tracking_ = false;
        return Tracking::Off;
    }
    const int32_t fps = numbering_.fps;
    ltc_frame_increment(&predicted_, fps, standardOf(fps), keepsParity_ ? 0 : LTC_NO_PARITY);
    const double scale = trackLevel_ * clock_.halfCell();  // one half-cell's sum of the code
    if (bitsTotal_ < kTrackBits || bitCount_ < bits_.size() || !(scale > 0.0)) {
        return Tracking::Failed;
    }
    // The prediction, and where the frame it came from carried other bits than
    // the last frame the samples bore out (libltc under noise may take a frame
    // whose time is right and whose user bits are not), the same time with
    // those bits.
    std::array<LTCFrame, 2> candidates{predicted_, predicted_};
    std::size_t count = 1;
    if (haveVerified_) {
        LTCFrame& c = candidates[1];
        c.user1 = verified_.user1;
        c.user2 = verified_.user2;
        c.user3 = verified_.user3;
        c.user4 = verified_.user4;
        c.user5 = verified_.user5;
        c.user6 = verified_.user6;
        c.user7 = verified_.user7;
        c.user8 = verified_.user8;
        c.col_frame = verified_.col_frame;
        c.binary_group_flag_bit0 = verified_.binary_group_flag_bit0;
        c.binary_group_flag_bit1 = verified_.binary_group_flag_bit1;
        c.binary_group_flag_bit2 = verified_.binary_group_flag_bit2;
        c.biphase_mark_phase_correction = verified_.biphase_mark_phase_correction;
        if (keepsParity_) {
            ltc_frame_set_parity(&c, standardOf(fps));
        }
        count = std::memcmp(&c, &candidates[0], sizeof c) == 0 ? 1 : 2;
    }
    double fewest = 0.0;
    std::size_t chosen = count;
    uint8_t expected[80];
    for (std::size_t n = 0; n < count; ++n) {
        uint8_t bits[80];
        bitsOf(candidates[n], bits);
        if (synced) {
            bool same = true;
            for (std::size_t i = 0; i < 80 && same; ++i) {
                same = bits_[at(i)] == bits[i];
            }
            if (same) {
                // Read as predicted: the frame as read.
                verified_ = candidates[n];
                predicted_ = candidates[n];
                haveVerified_ = true;
                verifiedAt_ = bitsTotal_;
                return Tracking::Agreed;
            }
        }
        const double shortfall = shortfallOf(bits, scale, 0);
        if (shortfall <= kTrackAgreement * scale && (chosen == count || shortfall < fewest)) {
            chosen = n;
            fewest = shortfall;
            std::memcpy(expected, bits, sizeof bits);
        }
    }
    if (chosen == count) {
        return Tracking::Failed;
    }
    predicted_ = candidates[chosen];
    verified_ = predicted_;
    haveVerified_ = true;
    verifiedAt_ = bitsTotal_;
    trackMargin_ = static_cast<float>(1.0 - fewest / (kTrackAgreement * scale));
    for (std::size_t i = 0; i < 80; ++i) {
        bits_[at(i)] = expected[i];
    }
    lastSixteen_ = kSyncWord;
    return Tracking::Tracked;
}

double CellDecoder::shortfallOf(const uint8_t* expected, double scale, std::size_t back) const {
    // The sync word before the frame, then the frame: how well the levels the
    // prediction makes agree with the half-cells, and the best any bits do.
    // best[0] and best[1]: the best so far that leaves the level high or low
    // at the start of the next bit.
    double agree = 0.0;
    double tail = 0.0;  // of the frame's sync word alone
    double level = 1.0;
    Trellis trellis;
    for (std::size_t i = 0; i < kTrackBits; ++i) {
        if (i == kTrackBits - 16) {
            tail = -agree;
        }
        const std::size_t slot = (bitsTotal_ - back - kTrackBits + i) % kSumsKept;
        const double a = firstSums_[slot];
        const double b = secondSums_[slot];
        const uint8_t bit = i < 16 ? syncBit(i) : expected[i - 16];
        agree += level * a;
        if (bit != 0) {
            level = -level;
        }
        agree += level * b;
        level = -level;
        trellis.step(a, b);
    }
    const double shortfall = trellis.best() - std::fabs(agree);
    // Silence agrees with anything: the code must be there at its level, and
    // so must the frame's sync word, where the frame ends (a frame cut short
    // by silence is not reported).
    tail += agree;
    if (std::fabs(agree) < kTrackLevel * 2.0 * static_cast<double>(kTrackBits) * scale ||
        tail * agree < 0.0 || std::fabs(tail) < kTrackLevel * 2.0 * 16.0 * scale) {
        return std::numeric_limits<double>::infinity();
    }
    return shortfall;
}

void CellDecoder::frameDone(FrameSource source) {
    bitsSinceFrame_ = 0;
    clock_.frameFound();
    searchEvery_ = kSearchEvery;
    if (frameCount_ >= frames_.size()) {
        return;
    }
    LTCFrameExt ext{};
    static_assert(sizeof(LTCFrame) >= 10, "an LTC frame holds 80 bits");
    std::memcpy(&ext.ltc, codeOfRegister().data(), 10);
    DecodedFrame& f = frames_[frameCount_++];
    f = DecodedFrame{};
    f.code = ext.ltc;
    f.hmsf = HMSF(ext);
    f.dropFrameFlag = dropFrameFlag(ext.ltc);
    f.start = static_cast<int64_t>(std::lround(bitStarts_[at(0)]));
    f.end = static_cast<int64_t>(std::lround(bitEnds_[at(79)]));  // where libltc puts it
    f.length = static_cast<int32_t>(f.end - f.start);
    const double amplitude = clock_.amplitude();
    f.swing = static_cast<float>(amplitude);
    f.level = amplitude > 0.0 ? 20.0 * std::log10(amplitude / 127.5) : -64.0;
    double sum = 0.0, squares = 0.0;
    float weakest = 1e9f;
    // The bits' lengths from boundary to boundary: the clock's corrections
    // between half-cells are part of them.
    for (std::size_t i = 1; i < 80; ++i) {
        const double cell = bitEnds_[at(i)] - bitEnds_[at(i - 1)];
        sum += cell;
        squares += cell * cell;
    }
    for (std::size_t i = 0; i < 80; ++i) {
        weakest = std::min(weakest, margins_[i]);
    }
    f.timeCells(sum, squares);
    f.startError = 0.0f;
    f.margin = source == FrameSource::Tracked ? trackMargin_ : weakest;
    f.interference = static_cast<float>(lockedInterference());
    f.source = source;
}

}  // namespace dravo
