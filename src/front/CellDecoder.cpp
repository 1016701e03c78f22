#include "front/CellDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "front/cells/Autocorrelation.h"
#include "front/cells/Trellis.h"

namespace dravo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The loop on the timing error: phase and period gains per half-cell.
constexpr double kPhaseGain = 0.12;
constexpr double kPeriodGain = 0.002;
// The amplitude follows the half-cells' sums with this gain per half-cell.
constexpr double kAmplitudeGain = 0.02;
// Speeds the clock follows, against the expected frame rate.
constexpr double kSlowest = 0.45;
constexpr double kFastest = 2.2;
// The clock search: how often while unlocked (seconds) and how clearly the
// signal must correlate with itself a frame later (normalized).
constexpr double kSearchEvery = 0.25;
constexpr double kSearchAtMost = 2.0;
// While locked, how often (seconds) the changes' correlation at the mains'
// lags is measured again.
constexpr double kMeasureEvery = 1.0;
// The steps of the stream (samples) at which the periodic work runs: the
// service's pass at a card read as it fills at 22050 Hz (5 ms), half of it at
// 44.1 kHz. At a twice as long step there, 30 fps code at 0.5x gave two wrong
// frames of the half-cells in 15 s.
constexpr std::size_t kStep = 110;
constexpr double kSearchThreshold = 0.1;
// The first search looks at this many samples (a tenth of a second at 22050
// Hz; as many more as the history at a higher rate), the later ones at search_.
constexpr std::size_t kFirstSearch = 2048;
// Buzz: measured above this, its spikes are left out of the sums. Buzz from
// -48 to -36 dBFS measures 0.25 to 0.5; a line's own overshoot, hum and noise
// up to 0.07.
constexpr double kMaxBuzz = 0.15;
constexpr double kBuzzGone = 0.03;
// Buzz whose spikes move through the frame by more than this many bits a frame
// misreads no two frames in a row alike (measured from 0.8 bits a frame on:
// 25 fps at 0.99x or 1.01x under 100 Hz buzz of -40 to -33 dBFS).
constexpr double kBuzzMovesBits = 0.5;
// A clock just found measures buzz for the code for this long (seconds)
// before it reads a frame: libltc's first frames at a start come sooner.
constexpr double kFreshClock = 0.25;
// How far the mains' frequency may be from 50 or 60 Hz: a show's own
// generating set holds it within 2.5 % (ISO 8528, class G1), the grid within a
// few tenths of a per cent. The measure looks at the nominal period only, so
// buzz is taken to move through the frames only where it does at any
// frequency within this.
constexpr double kMainsOff = 0.025;
// Where its spikes are: the samples' distance from the centre, averaged at
// each sample of the mains' period (with this gain a period); the samples
// where that average rises this share above its mean over the period, and a
// sample either side, are left out.
constexpr double kFoldGain = 1.0 / 32.0;
constexpr double kBlankExcess = 0.25;
// Buzz cancelled: its waveform is learnt in a whole number of bins (the
// shortest multiple of its nominal period, up to this many, that is one: 441
// samples at 22050 Hz for 100 Hz) from at least kCancelLeast and at most
// kCancelMost of its periods, again every kCancelEvery seconds while it is not
// cancelled and every kCancelAgain while it is: the mains drift, and 0.02 % off
// 50 Hz moves the spikes a sample in a quarter of a second at 22050 Hz (learnt
// once a second, such buzz was taken off only now and then; from 12 periods, a
// line in 12 dB of noise learnt a waveform that misread the code). At each
// sample of the period, the samples of the code's two levels form two groups
// (the code's polarity there changes from frame to frame, as the ones before it
// do); the waveform is their centre. A sample of the period is known where each
// group has at least kCancelMinority samples, their distance is within
// kCancelSpread of the code's (the median of those distances) and each strays
// from its median by at most that share of it or kCancelStrayOver times what
// the samples stray in most of the period (in noise, the noise); the waveform
// is cancelled where at most kCancelUnknown of its samples are not known and
// the code's level is at least kCancelLevel (8-bit steps).
constexpr int kCancelMultiples = 4;
constexpr std::size_t kCancelLeast = 8;
constexpr std::size_t kCancelMost = 32;
constexpr double kCancelEvery = 0.1;
constexpr double kCancelAgain = 0.2;
constexpr std::size_t kCancelMinority = 2;
constexpr double kCancelSpread = 0.25;
constexpr double kCancelUnknown = 0.05;
constexpr double kCancelLevel = 3.0;
constexpr double kCancelStrayOver = 1.5;
// Without code under it (a pause), a sample of the waveform is known where the
// samples stray from their median by at most this (8-bit steps),
// kCancelStrayOver times what they stray in most of the period, or
// kCancelSpread of the level of the code last under it (a spike's edge at a
// span off the whole number of samples strays as much with code as without).
// A learning that fails keeps the waveform taken off for kCancelHold seconds
// after the last that did not, while what is left of the buzz measures as
// none: for 32 periods after a pause begins or ends the periods mix code and
// none.
constexpr double kCancelQuiet = 1.0;
constexpr double kCancelHold = 1.0;
// What is left of the buzz above which a waveform kept so is dropped (it is
// measured at every learning that fails): the front's bound for the
// half-cells' frames (FrameChecks::kMaxInterference).
constexpr double kHeldResidual = 0.05;
// The mains are not at 50 or 60 Hz exactly (the grid within some tenths of a
// per cent, a generating set within kMainsOff), so the bins span the samples
// the buzz repeats in (see cancelSpan()). The search steps move the newest and
// the oldest period it looks at apart by kCancelSpanStep samples: over the
// mains' range on kCancelSearchPeriods periods and every kCancelSearchEvery-th
// bin, then around the best on all the periods and every kCancelFineEvery-th
// bin; while the waveform is taken off, kCancelSpanTrack steps either side of
// its span, once a second. A search over the whole range that finds nothing to
// learn waits twice as long as the last, from a second up to kCancelSpanAtMost
// seconds (120 Hz at 30 fps, which cannot be learnt). A span off the whole number of
// samples is learnt from kCancelSpanLeast periods at least: from nine, at 0.05
// % off 50 Hz, a waveform that misread the same bits of three frames in a row.
constexpr double kCancelSpanStep = 0.5;
constexpr std::size_t kCancelSearchPeriods = 16;
constexpr std::size_t kCancelSearchEvery = 3;
constexpr std::size_t kCancelFineEvery = 2;
constexpr int kCancelSpanTrack = 2;
constexpr double kCancelSpanFirst = 0.5;  // doubled before it is waited
constexpr double kCancelSpanAtMost = 8.0;
constexpr std::size_t kCancelSpanLeast = 16;
// Periods of the waveform the high-pass is run over to settle on it.
constexpr int kCancelSettle = 8;
// The half-cell's lengths the phase search tries: the correlation's, and this
// share longer and shorter, so many steps each way.
constexpr double kLengthStep = 0.0012;
constexpr int kLengthSteps = 8;
// Phases tried in a half-cell, coarsely and around the best length.
constexpr int kCoarsePhases = 8;
constexpr int kFinePhases = 16;
// The share of the sign changes' rates at the two pairings' boundaries kept
// from one half-cell to the next.
constexpr double kChangesKept = 0.99;
// The early-late detector compares the half-cell's sum this share of it
// earlier and later: the narrower lets less noise through, the wider follows
// the pattern-dependent timing of a band-limited line (at 30 fps the
// telephone band read nothing with the narrower). The line is quiet where the
// samples inside the half-cells (this share in from either end) stray from
// their mean by less than this share of the amplitude's square, followed with
// this gain a half-cell: measured 0.07 on the telephone band, 0.2 behind a
// transformer's high-pass and in white noise at 6 dB SNR, 0.73 at 0 dB.
constexpr double kEarlyLate = 1.0 / 16.0;
constexpr double kWideEarlyLate = 1.0 / 4.0;
constexpr double kInteriorInset = 0.25;
constexpr double kQuietLine = 0.5;
constexpr double kNoiseGain = 0.01;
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
    buzz_ = false;
    const auto bins = static_cast<std::size_t>(std::ceil(rate / 100.0)) + 1;
    fold_.assign(bins, 0.0f);
    foldCount_.assign(bins, 0);
    blank_.assign(bins, 0);
    buzzPeriod_ = rate / 100.0;
    foldPhase_ = 0.0;
    const auto longest = static_cast<std::size_t>(std::ceil(kCancelMultiples * rate / 100.0)) + 1;
    cancelRaw_.assign(longest, 0.0f);
    cancelFiltered_.assign(longest, 0.0f);
    cancelUnknown_.assign(longest, 0);
    liveUnknown_.assign(longest, 0);
    cancelLevels_.assign(longest, 0.0f);
    cancelStray_.assign(longest, 0.0f);
    cancelMedian_.assign(longest, 0.0f);
    cancelQuietStray_.assign(longest, 0.0f);
    cancelSorted_.assign(longest, 0.0f);
    cancelValues_.assign(kCancelMost, 0.0f);
    cancel_ = false;
    cancelLength_ = 0;
    cancelSpan_ = 0.0;
    spanEvery_ = kCancelSpanFirst;
    cancelCodeLevel_ = 0.0;
    residual_ = 1.0;
    correlation_.start(transform_);
    halfCell_ = 0.0;
    amplitude_ = 0.0;
    interference_ = 1.0;
    measured_ = false;
    codeBuzz_ = clockBuzz_ = clockMeasured_ = false;
    lastMeasure_ = 0;
    gap();  // no clock yet: the first search as soon as it has firstSearch_ samples
}

void CellDecoder::clean(int64_t from, int64_t to) {
    // Dimmer buzz: spikes once a period of the mains' harmonics, well above
    // the code's two levels, with tails either side. Where its waveform was
    // learnt, it is taken off; elsewhere the samples where its spikes rise
    // carry no code worth the sign they may turn: they are left out of the
    // half-cells' sums. Only where buzz was measured.
    double phase = buzz_ ? std::fmod(static_cast<double>(from), buzzPeriod_) : 0.0;
    // Where the sample falls in the waveform (its bins, fractional).
    const auto length = static_cast<double>(cancelLength_);
    const double step = cancel_ ? length / liveSpan_ : 0.0;
    double at = 0.0;
    if (cancel_) {
        at = std::fmod((static_cast<double>(from) - cancelAnchor_) * step, length);
        at = at < 0.0 ? at + length : at;
    }
    for (int64_t i = from; i < to; ++i) {
        float y = cells_.filteredAt(i);
        if (cancel_) {
            const auto bin = std::min(static_cast<std::size_t>(at), cancelLength_ - 1);
            const std::size_t next = bin + 1 == cancelLength_ ? 0 : bin + 1;
            const auto f = static_cast<float>(at - static_cast<double>(bin));
            y = liveUnknown_[bin] != 0 || (f > 0.0f && liveUnknown_[next] != 0)
                    ? 0.0f
                    : y - (cancelFiltered_[bin] +
                           f * (cancelFiltered_[next] - cancelFiltered_[bin]));
            at += step;
            if (at >= length) {
                at -= length;
            }
        } else if (buzz_) {
            if (blank_[static_cast<std::size_t>(phase)] != 0) {
                y = 0.0f;
            }
            phase += 1.0;
            if (phase >= buzzPeriod_) {
                phase -= buzzPeriod_;
            }
        }
        cells_.setClean(i, y);
    }
    cells_.cleanedTo(to);
}

void CellDecoder::learnBuzz(double period) {
    // The distance from the centre at each sample of the period, over the
    // samples the measure looked at.
    buzzPeriod_ = period;
    const auto bins = static_cast<std::size_t>(std::ceil(period));
    std::fill(fold_.begin(), fold_.begin() + static_cast<std::ptrdiff_t>(bins), 0.0f);
    std::fill(foldCount_.begin(), foldCount_.begin() + static_cast<std::ptrdiff_t>(bins), 0);
    const int64_t from = cells_.written() - static_cast<int64_t>(span_);
    double phase = std::fmod(static_cast<double>(from), period);
    for (int64_t i = from; i < cells_.written(); ++i) {
        const auto bin = static_cast<std::size_t>(phase);
        fold_[bin] += std::fabs(cells_.filteredAt(i));
        ++foldCount_[bin];
        phase += 1.0;
        if (phase >= period) {
            phase -= period;
        }
    }
    for (std::size_t b = 0; b < bins; ++b) {
        fold_[b] = foldCount_[b] > 0 ? fold_[b] / static_cast<float>(foldCount_[b]) : 0.0f;
    }
    foldPhase_ = phase;
    findSpikes();
}

double CellDecoder::foldAt(double span, std::size_t periods, std::size_t every, bool keep) {
    // At each sample of the period, its samples over the last periods in
    // order, split into the two groups that leave the least spread within
    // them (in one dimension, one of the splits of the ordered samples). The
    // waveform's bins lie span / length samples apart, in the period that
    // ends a sample before the newest (so that no bin rounds past it).
    const std::size_t length = cancelLength_;
    const double anchor = static_cast<double>(cells_.written() - 1) - span;
    const double spacing = span / static_cast<double>(length);
    float* values = cancelValues_.data();
    double strayTotal = 0.0;
    for (std::size_t bin = 0; bin < length; bin += every) {
        const double top = anchor + static_cast<double>(bin) * spacing;
        for (std::size_t k = 0; k < periods; ++k) {
            // The sample nearest: one between two would stray less in noise,
            // and blur the code's transitions where they fall on the same
            // samples of every period.
            const auto i = static_cast<int64_t>(std::lround(top - static_cast<double>(k) * span));
            values[k] = static_cast<float>(cells_.rawAt(i)) - 128.0f;
        }
        std::sort(values, values + periods);
        double total = 0.0, squares = 0.0;
        for (std::size_t k = 0; k < periods; ++k) {
            total += values[k];
            squares += static_cast<double>(values[k]) * values[k];
        }
        double below = 0.0, belowSquares = 0.0;
        double best = std::numeric_limits<double>::infinity();
        std::size_t split = 1;
        for (std::size_t k = 1; k < periods; ++k) {
            below += values[k - 1];
            belowSquares += static_cast<double>(values[k - 1]) * values[k - 1];
            const auto lower = static_cast<double>(k);
            const auto upper = static_cast<double>(periods - k);
            const double above = total - below;
            const double spread = belowSquares - below * below / lower + (squares - belowSquares) -
                                  above * above / upper;
            if (spread < best) {
                best = spread;
                split = k;
            }
        }
        // The groups' medians: a sample on one of the code's transitions lies
        // between them.
        const float low = values[split / 2];
        const float high = values[split + (periods - split) / 2];
        float stray = 0.0f;
        for (std::size_t k = 0; k < periods; ++k) {
            stray += std::fabs(values[k] - (k < split ? low : high));
        }
        strayTotal += stray;
        if (keep) {
            const float median = values[periods / 2];
            float quiet = 0.0f;
            for (std::size_t k = 0; k < periods; ++k) {
                quiet += std::fabs(values[k] - median);
            }
            cancelMedian_[bin] = median;
            cancelQuietStray_[bin] = quiet / static_cast<float>(periods);
            cancelRaw_[bin] = 0.5f * (low + high);
            cancelLevels_[bin] = 0.5f * (high - low);
            cancelStray_[bin] = stray / static_cast<float>(periods);
            cancelUnknown_[bin] = std::min(split, periods - split) >= kCancelMinority ? 0 : 1;
        }
    }
    return strayTotal;
}

double CellDecoder::cancelSpan(std::size_t periods, bool tracking, double& stray) {
    // The span over which the waveform's samples stray least (see the
    // constants); between searches, the span found last (stray: -1).
    const auto length = static_cast<double>(cancelLength_);
    const auto around = [&](double centre, double step, int steps, std::size_t n,
                            std::size_t every) {
        double best = centre;
        double least = std::numeric_limits<double>::infinity();
        for (int s = -steps; s <= steps; ++s) {
            const double span = centre + s * step;
            const double stray = foldAt(span, n, every, false);
            if (stray < least) {
                least = stray;
                best = span;
            }
        }
        stray = least;
        return best;
    };
    const std::size_t few = std::min(periods, kCancelSearchPeriods);
    const double coarse = kCancelSpanStep / static_cast<double>(few);
    const double fine = kCancelSpanStep / static_cast<double>(periods);
    const double every = tracking ? 1.0 : spanEvery_;
    if (cancelSpan_ > 0.0 &&
        cells_.written() - lastSpanSearch_ < static_cast<int64_t>(every * rate_)) {
        stray = -1.0;
        return cancelSpan_;  // searched lately
    }
    lastSpanSearch_ = cells_.written();
    spanEvery_ = tracking ? spanEvery_ : std::min(kCancelSpanAtMost, 2.0 * spanEvery_);
    double centre = cancelSpan_ > 0.0 ? cancelSpan_ : length;
    double span = 0.0;
    if (!tracking) {
        const int steps = static_cast<int>(std::ceil(kMainsOff * length / coarse));
        centre = around(length, coarse, steps, few, kCancelSearchEvery);
        span = around(centre, fine, static_cast<int>(std::ceil(coarse / fine)), periods,
                      kCancelFineEvery);
    } else {
        span = around(centre, fine, kCancelSpanTrack, periods, kCancelFineEvery);
    }
    return span;
}

bool CellDecoder::knowable() {
    const std::size_t length = cancelLength_;
    // The code's level: the median of the groups' distances.
    std::copy(cancelLevels_.begin(), cancelLevels_.begin() + static_cast<std::ptrdiff_t>(length),
              cancelSorted_.begin());
    const auto middle = cancelSorted_.begin() + static_cast<std::ptrdiff_t>(length / 2);
    std::nth_element(cancelSorted_.begin(), middle,
                     cancelSorted_.begin() + static_cast<std::ptrdiff_t>(length));
    const double level = *middle;
    // How far the samples stray in most of the period: the line's noise.
    std::copy(cancelStray_.begin(), cancelStray_.begin() + static_cast<std::ptrdiff_t>(length),
              cancelSorted_.begin());
    std::nth_element(cancelSorted_.begin(), middle,
                     cancelSorted_.begin() + static_cast<std::ptrdiff_t>(length));
    std::size_t unknown = 0;
    if (level < kCancelLevel) {
        // No code under the buzz (a pause between cues, the dimmers on): the
        // samples are the buzz itself, its waveform their median, known where
        // they keep together; so it is taken off when the code comes back.
        if (!(cancelCodeLevel_ > 0.0)) {
            return false;  // no code read under it yet: perhaps no code at all
        }
        const double quiet =
            std::max({kCancelQuiet, kCancelStrayOver * *middle, kCancelSpread * cancelCodeLevel_});
        for (std::size_t bin = 0; bin < length; ++bin) {
            cancelRaw_[bin] = cancelMedian_[bin];
            cancelUnknown_[bin] = cancelQuietStray_[bin] > quiet ? 1 : 0;
            unknown += cancelUnknown_[bin];
        }
        return static_cast<double>(unknown) <= kCancelUnknown * static_cast<double>(length);
    }
    cancelCodeLevel_ = level;
    const double stray = std::max(kCancelSpread * level, kCancelStrayOver * *middle);
    for (std::size_t bin = 0; bin < length; ++bin) {
        if (std::fabs(cancelLevels_[bin] / level - 1.0) > kCancelSpread ||
            cancelStray_[bin] > stray) {
            cancelUnknown_[bin] = 1;
        }
        unknown += cancelUnknown_[bin];
    }
    return static_cast<double>(unknown) <= kCancelUnknown * static_cast<double>(length);
}

void CellDecoder::learnCancel() {
    const std::size_t length = cancelLength_;
    const int64_t unbroken = cells_.written() - unbroken_;
    if (length == 0) {
        cancel_ = false;
        return;
    }
    // The longest span the search tries, and a sample either side.
    const auto widest =
        static_cast<std::size_t>(std::ceil(static_cast<double>(length) * (1.0 + kMainsOff))) + 2;
    const std::size_t periods =
        std::min<std::size_t>({kCancelMost, static_cast<std::size_t>(unbroken) / widest,
                               (cells_.history() - 2) / widest});
    if (periods < kCancelLeast) {
        cancel_ = false;
        return;
    }
    const bool tracking = cancel_;
    // A learning that fails keeps the waveform taken off for a while: the
    // last periods mix code and a pause, where the buzz goes on.
    cancel_ =
        tracking && cells_.written() - liveSince_ <= static_cast<int64_t>(kCancelHold * rate_);
    cancelHeld_ = cancel_;
    double stray = 0.0;
    double span = cancelSpan(periods, tracking, stray);
    // The whole number of samples where that is within a step (the samples
    // it takes are then as near as those of the span found, and in noise one
    // step or the other fits better by chance) or the samples stray as
    // little there.
    const auto whole = static_cast<double>(length);
    if (stray >= 0.0 &&
        (std::fabs(span - whole) <= (1.0 + 1e-9) * kCancelSpanStep / static_cast<double>(periods) ||
         (span != whole && foldAt(whole, periods, kCancelFineEvery, false) <= stray))) {
        span = whole;
    }
    cancelSpan_ = span;
    if (span != whole && periods < kCancelSpanLeast) {
        return;
    }
    foldAt(span, periods, 1, true);
    if (!knowable()) {
        return;
    }
    spanEvery_ = kCancelSpanFirst;  // the next search over the whole range a second after a loss
    cancelAnchor_ = static_cast<double>(cells_.written() - 1) - span;
    liveSpan_ = span;
    liveSince_ = cells_.written();
    cancelHeld_ = false;
    std::copy(cancelUnknown_.begin(), cancelUnknown_.begin() + static_cast<std::ptrdiff_t>(length),
              liveUnknown_.begin());
    // An unknown sample takes the waveform between the known ones either
    // side (it is left out of the sums, but the high-pass carries it on);
    // only known ones are read, so it is written in place.
    for (std::size_t bin = 0; bin < length; ++bin) {
        if (cancelUnknown_[bin] == 0) {
            continue;
        }
        std::size_t before = bin, after = bin;
        std::size_t back = 0, ahead = 0;
        while (cancelUnknown_[before] != 0 && back < length) {
            before = (before + length - 1) % length;
            ++back;
        }
        while (cancelUnknown_[after] != 0 && ahead < length) {
            after = (after + 1) % length;
            ++ahead;
        }
        const double w = static_cast<double>(back) / static_cast<double>(back + ahead);
        cancelRaw_[bin] =
            static_cast<float>((1.0 - w) * cancelRaw_[before] + w * cancelRaw_[after]);
    }
    // The waveform through the high-pass, once it has settled on it.
    Biquad<double> settling = cells_.highPass();
    settling.clear();
    for (int pass = 0; pass < kCancelSettle; ++pass) {
        for (std::size_t bin = 0; bin < length; ++bin) {
            cancelFiltered_[bin] = static_cast<float>(settling.step(cancelRaw_[bin]));
        }
    }
    cancel_ = true;
}

void CellDecoder::findSpikes() {
    const auto bins = static_cast<std::size_t>(std::ceil(buzzPeriod_));
    double mean = 0.0;
    for (std::size_t b = 0; b < bins; ++b) {
        mean += fold_[b];
    }
    mean /= static_cast<double>(bins);
    const double over = (1.0 + kBlankExcess) * mean;
    for (std::size_t b = 0; b < bins; ++b) {
        const bool spike =
            fold_[b] > over || fold_[(b + 1) % bins] > over || fold_[(b + bins - 1) % bins] > over;
        blank_[b] = spike ? 1 : 0;
    }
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
    if (locked_ && (std::fabs(h / halfCell_ - 1.0) < 0.02 || bitsSinceFrame_ < 2 * bits_.size())) {
        return;
    }
    if (boundary + 2.0 * h >= static_cast<double>(cells_.written()) ||
        boundary <
            static_cast<double>(cells_.written()) - static_cast<double>(cells_.history()) / 2.0) {
        return;
    }
    // A clock of libltc's frames: buzz is measured on it at once.
    clockMeasured_ = false;
    lastMeasure_ = cells_.written() - static_cast<int64_t>(kMeasureEvery * rate_);
    halfCell_ = h;
    cellStart_ = boundary;
    locked_ = true;
    bitsTotal_ = 0;
    cellIndex_ = 0;  // boundary 0: a bit boundary
    pairingHeldUntil_ = 0;
    changes_ = {1.0, 0.5};
    noise_ = 1.0;
    havePending_ = false;
    bitCount_ = 0;
    previousSum_ = 0.0;
    amplitude_ = 0.0;
}

void CellDecoder::gap() {
    // The clock, the bits and the frame verified are of the samples before;
    // the search starts again on those after.
    locked_ = false;
    tracking_ = false;
    haveVerified_ = false;
    bitCount_ = 0;
    bitsTotal_ = 0;
    frameCount_ = 0;
    unbroken_ = cells_.written();
    cancel_ = false;  // the buzz's phase is another after it
    clockMeasured_ = false;
    lastCancel_ = cells_.written();
    searchEvery_ = kSearchEvery;
    lastSearch_ = cells_.written() + static_cast<int64_t>(firstSearch_) -
                  static_cast<int64_t>(kSearchEvery * rate_);
}

void CellDecoder::follow(const LTCFrame& code, int64_t end, bool reverse) {
    tracking_ = false;
    if (reverse || !locked_) {
        return;
    }
    // The bit that ended where the frame did, or the boundary a hint began at.
    const double at = static_cast<double>(end);
    bool found = bitEndingAt(at, trackBits_);
    if (!found && bitCount_ == 0 && !havePending_ && std::fabs(cellStart_ - (at + 1.0)) < 1.0) {
        trackBits_ = 0;
        found = true;
    }
    if (!found) {
        return;
    }
    if (!(amplitude_ > 0.0)) {
        return;
    }
    trackLevel_ = amplitude_;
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
    if (frameCount_ > 0 && clockMeasured_) {
        codeBuzz_ = clockBuzz_;  // the clock reads the code
    }
}

void CellDecoder::consume(const unsigned char* samples, std::size_t n, bool atStep) {
    for (std::size_t i = 0; i < n; ++i) {
        const double y = cells_.push(samples[i]);
        if (buzz_) {
            float& f = fold_[static_cast<std::size_t>(foldPhase_)];
            f += (static_cast<float>(std::fabs(y)) - f) * static_cast<float>(kFoldGain);
            foldPhase_ += 1.0;
            if (foldPhase_ >= buzzPeriod_) {
                foldPhase_ -= buzzPeriod_;
                findSpikes();
            }
        }
    }
    if (atStep) {
        periodic();
    } else {
        clean(cells_.cleaned(), cells_.written());
    }
    const double slowest = samplesPerFrame_ / 160.0 / kSlowest;
    const double fastest = samplesPerFrame_ / 160.0 / kFastest;
    while (locked_ && cellStart_ + halfCell_ + 1.0 < static_cast<double>(cells_.cleaned())) {
        if (cellStart_ - halfCell_ <
            static_cast<double>(cells_.written()) - static_cast<double>(cells_.history()) + 2.0) {
            locked_ = false;  // fell behind what is kept
            break;
        }
        const double h = halfCell_;
        const double s = cellStart_;
        const double e = s + h;
        const double sum = cells_.integral(s, e);
        followNoise(s, e);
        // Early-late: the half-cell sums to the most where it lies between the
        // transitions, whatever the line did to their shape; compared over a
        // narrower shift where the line is noisy.
        const double d = noise_ < kQuietLine ? h * kWideEarlyLate : h * kEarlyLate;
        double error = 0.0;
        if (amplitude_ > 0.0) {
            const double late = std::fabs(cells_.integral(s + d, e + d));
            const double early = std::fabs(cells_.integral(s - d, e - d));
            error = std::clamp((late - early) / (amplitude_ * h), -0.5, 0.5);
        }
        amplitude_ += (std::fabs(sum) / h - amplitude_) * kAmplitudeGain;
        halfCellDone(sum, s, e);
        previousSum_ = sum;
        cellStart_ = e + kPhaseGain * error * h;
        halfCell_ = h * (1.0 + kPeriodGain * error);
        if (halfCell_ > slowest || halfCell_ < fastest) {
            locked_ = false;
        }
        if (frameCount_ >= kMaxFrames) {
            break;
        }
    }
}

void CellDecoder::periodic() {
    // The samples since the stream began or broke off: the search and the
    // measure look at those only.
    const int64_t unbroken = cells_.written() - unbroken_;
    if (buzz_ && cancelLength_ > 0 &&
        cells_.written() - lastCancel_ >=
            static_cast<int64_t>((cancel_ ? kCancelAgain : kCancelEvery) * rate_)) {
        lastCancel_ = cells_.written();
        const bool was = cancel_;
        learnCancel();
        if (cancel_ || was) {
            // The samples kept, cleaned again.
            const int64_t from = cells_.written() - std::min<int64_t>(unbroken, search_);
            clean(from, cells_.written());
            if (cancel_ &&
                (!was || cancelHeld_ ||
                 cells_.written() - lastResidual_ >= static_cast<int64_t>(kMeasureEvery * rate_))) {
                // What is left of the buzz: none where the waveform was right
                // (measured when it is first taken off, then once a second:
                // the transform is most of a learning's work; and at every
                // learning that failed, while the waveform is kept).
                lastResidual_ = cells_.written();
                span_ = static_cast<std::size_t>(cells_.written() - from);
                double period = 0.0;
                const double left = interferenceOf(
                    locked_ ? 2.0 * halfCell_ : samplesPerFrame_ / 80.0, period, cells_.clean());
                residual_ = left < 0.0 ? 1.0 : left;
                if (cancelHeld_ && residual_ > kHeldResidual) {
                    // The buzz changed (a dimmer moved): the waveform kept is
                    // not its own.
                    cancel_ = false;
                    clean(from, cells_.written());
                }
            }
        }
    }
    clean(cells_.cleaned(), cells_.written());
    if (!locked_ && cells_.written() - lastSearch_ >= static_cast<int64_t>(searchEvery_ * rate_) &&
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
    if (locked_ && cells_.written() - lastMeasure_ >= static_cast<int64_t>(kMeasureEvery * rate_) &&
        unbroken >= static_cast<int64_t>(firstSearch_)) {
        lastMeasure_ = cells_.written();
        span_ = std::min<std::size_t>(search_, static_cast<std::size_t>(unbroken));
        measureInterference(2.0 * halfCell_, true, false);
    }
}

void CellDecoder::levels(int64_t from, float& typical, float& peak) const {
    cells_.levels(from, typical, peak);
}

void CellDecoder::followNoise(double s, double e) {
    // How far the samples inside the half-cell stray from their mean: noise,
    // against the code's amplitude.
    const double h = e - s;
    const auto first = static_cast<int64_t>(std::ceil(s + kInteriorInset * h));
    const auto last = static_cast<int64_t>(std::floor(e - kInteriorInset * h));
    if (last <= first || !(amplitude_ > 0.0)) {
        return;
    }
    double m = 0.0, q = 0.0;
    for (int64_t i = first; i <= last; ++i) {
        const double v = cells_.cleanAt(i);
        m += v;
        q += v * v;
    }
    const auto count = static_cast<double>(last - first + 1);
    m /= count;
    const double spread = std::max(0.0, q / count - m * m);
    noise_ += (spread / (amplitude_ * amplitude_) - noise_) * kNoiseGain;
}

void CellDecoder::measureInterference(double bit, bool ofCode, bool fresh) {
    // Buzz's spikes rise well above the code's two levels, once a period of
    // the mains' harmonics. What rises above them on a narrow or clipped line
    // (overshoot at the code's transitions) correlates at every multiple of
    // its bit, and the mains' periods are multiples of the bit at 25 and 30
    // fps; buzz's spikes correlate at the period alone. So: the correlation of
    // the peaks at the period, less the most it reaches a bit and two bits
    // either side of it.
    // Where buzz is left out of the sums, the frames still carry it: where its
    // spikes fall on the same bits of every frame (its period is a multiple of
    // the bit), what is left of them may misread those bits in every frame
    // alike, and the misreads then agree with each other.
    double period = 0.0;
    const double measured = interferenceOf(bit, period, cells_.filtered());
    // Buzz measured at 30 fps reads now 0.4, now 0.06: once found, it is
    // taken for gone only well below, and not by the measure on a clock just
    // found (code that came back after a pause under buzz read 0 there): the
    // next one decides.
    if (buzz_ && measured <= kBuzzGone && fresh) {
        return;
    }
    interference_ = measured < 0.0 ? 1.0 : measured;  // where it cannot be measured, the worst
    measured_ = measured_ || measured >= 0.0;
    interferencePeriod_ = measured < 0.0 ? 0.0 : period;
    const bool buzz = buzz_ ? measured > kBuzzGone : measured > kMaxBuzz;
    if (buzz && (!buzz_ || period != buzzPeriod_)) {
        learnBuzz(period);
        buzz_ = true;
        cancel_ = false;
        cancelLength_ = 0;
        cancelSpan_ = 0.0;
        spanEvery_ = kCancelSpanFirst;
        for (int m = 1; m <= kCancelMultiples && cancelLength_ == 0; ++m) {
            const double samples = m * period;
            if (std::fabs(samples - std::round(samples)) < 1e-6 * samples) {
                cancelLength_ = static_cast<std::size_t>(std::lround(samples));
            }
        }
        lastCancel_ =
            cells_.written() - static_cast<int64_t>(kCancelEvery * rate_);  // learnt at once
        clean(cells_.written() - static_cast<int64_t>(span_),
              cells_.cleaned());  // the samples kept
    }
    if (!buzz && cancel_) {
        cancel_ = false;
        clean(cells_.written() - static_cast<int64_t>(span_), cells_.cleaned());
    }
    buzz_ = buzz;
    // On a clock of the code's. A clock may be found on a pause's hum floor
    // too, which reads 0.87: the measure holds for the code once the clock
    // reads frames, or at once if it was just found. Without a clock, only
    // that there is no buzz counts.
    if (ofCode) {
        clockBuzz_ = buzz;
        clockMeasured_ = true;
        clockMeasuredAt_ = cells_.written();
    } else if (!buzz) {
        codeBuzz_ = clockBuzz_ = false;
    }
}

bool CellDecoder::lockedBuzz() const {
    const bool fresh = clockMeasured_ && static_cast<double>(cells_.written() - clockMeasuredAt_) <=
                                             kFreshClock * rate_;
    return (codeBuzz_ || (fresh && clockBuzz_)) && dividesFrame();
}

double CellDecoder::lockedInterference() const {
    const double half = locked_ ? halfCell_ : samplesPerFrame_ / 160.0;
    if (!(interferencePeriod_ > 0.0) || !(half > 0.0)) {
        return interference_;  // not measured: the worst
    }
    if (!dividesFrame()) {
        return 0.0;
    }
    // Where its waveform is taken off, what is left of it.
    return cancel_ ? residual_ : interference_;
}

bool CellDecoder::dividesFrame() const {
    const double half = locked_ ? halfCell_ : samplesPerFrame_ / 160.0;
    if (!(interferencePeriod_ > 0.0) || !(half > 0.0)) {
        return false;
    }
    // Whether some period of the mains within kMainsOff divides the frame to
    // within kBuzzMovesBits.
    const double frame = 160.0 * half;
    const double slack = kBuzzMovesBits * 2.0 * half;
    const double shortest = interferencePeriod_ * (1.0 - kMainsOff);
    const double longest = interferencePeriod_ * (1.0 + kMainsOff);
    for (double m = std::max(1.0, std::floor((frame - slack) / longest));
         m * shortest <= frame + slack; ++m) {
        if (frame >= m * shortest - slack && frame <= m * longest + slack) {
            return true;
        }
    }
    return false;
}

double CellDecoder::interferenceOf(double bit, double& period, const std::vector<float>& samples) {
    if (!(bit > 0.0)) {
        return -1.0;
    }
    if (!correlation_.transform(true, samples, cells_, span_)) {
        return 0.0;  // nothing above the code's levels
    }
    const auto most = [&](double from, double to) {
        double m = -1.0;
        const auto a = static_cast<std::size_t>(std::max(1.0, std::floor(from)));
        const auto b = static_cast<std::size_t>(std::ceil(to));
        for (std::size_t lag = a; lag <= b && lag < maxLag_; ++lag) {
            m = std::max(m, correlation_.at(lag));
        }
        return m;
    };
    double excess = -1.0;
    for (double hz : {100.0, 120.0}) {
        const double p = rate_ / hz;
        if (p + 2.0 * bit + 3.0 >= static_cast<double>(maxLag_)) {
            return -1.0;
        }
        const double atPeriod = most(p - 2.0, p + 2.0);
        const double around = std::max(most(p - 2.0 * bit - 2.0, p - bit + 2.0),
                                       most(p + bit - 2.0, p + 2.0 * bit + 2.0));
        if (atPeriod - around > excess) {
            excess = atPeriod - around;
            period = p;
        }
    }
    return std::max(0.0, excess);
}

bool CellDecoder::search() {
    // The bit clock from the transitions: the energy of the signal's changes is
    // periodic with the bit (a transition at every bit boundary, another in the
    // middle of each one), whatever the bits and the polarity.
    // Buzz first, on the bit at the expected rate, so that the bit is looked
    // for in samples without its spikes.
    measureInterference(samplesPerFrame_ / 80.0, false, false);
    if (!correlation_.transform(false, buzz_ ? cells_.clean() : cells_.filtered(), cells_, span_)) {
        return false;
    }
    if (!(correlation_.zero() > 0.0)) {
        return true;
    }
    const double spb = samplesPerFrame_ / 80.0;  // samples a bit at speed 1
    const auto lo = static_cast<std::size_t>(std::max(2.0, std::floor(spb / kFastest)));
    const auto hi = std::min(maxLag_ - 2, static_cast<std::size_t>(std::ceil(spb / kSlowest)));
    // The peaks, each at its fractional lag and height (a parabola through the
    // three lags around it): a bit of 7.35 samples spreads over lags 7 and 8.
    struct Peak {
        double lag, height;
    };
    std::array<Peak, 64> peaks{};
    std::size_t count = 0;
    double best = 0.0;
    for (std::size_t lag = lo; lag <= hi && count < peaks.size(); ++lag) {
        const double r0 = correlation_.at(lag - 1), r1 = correlation_.at(lag),
                     r2 = correlation_.at(lag + 1);
        if (r1 < r0 || r1 < r2) {
            continue;
        }
        const double curve = r0 - 2.0 * r1 + r2;
        Peak p{static_cast<double>(lag), r1};
        if (curve < 0.0) {
            const double shift = std::clamp(0.5 * (r0 - r2) / curve, -0.5, 0.5);
            p.lag += shift;
            p.height = r1 - 0.25 * (r0 - r2) * shift;
        }
        peaks[count++] = p;
        best = std::max(best, p.height);
    }
    if (best < kSearchThreshold) {
        return true;
    }
    // Every multiple of the bit correlates about as well as the bit: the
    // shortest that correlates 0.4 times as well as the best. Where the code's
    // transitions fall on whole samples in a pattern, the bit's own peak is
    // lower than the multiple that repeats the pattern; on a code of many ones
    // or a narrow line, the half-cell's peak is as high: the peak at twice its
    // lag may be the bit as well. Then the grid that fits the biphase rule
    // better decides.
    double lag = 0.0;
    double twice = 0.0;
    for (std::size_t i = 0; i < count && lag == 0.0; ++i) {
        if (peaks[i].height < 0.4 * best) {
            continue;
        }
        lag = peaks[i].lag;
        for (std::size_t j = i + 1; j < count; ++j) {
            if (std::fabs(peaks[j].lag / lag - 2.0) < 0.05) {
                twice = peaks[j].lag;
            }
        }
    }
    if (lag == 0.0) {
        return true;
    }
    // The peak at twice the lag puts the lag itself more precisely.
    Grid grid = fit(twice > 0.0 ? twice / 4.0 : lag / 2.0);
    if (twice > 0.0) {
        const Grid other = fit(twice / 2.0);
        if (other.score() > grid.score()) {
            grid = other;
        }
    }
    if (!(grid.halfCell > 0.0)) {
        return true;
    }
    halfCell_ = grid.halfCell;
    measureInterference(2.0 * halfCell_, true, true);  // overwrites the transform
    // Measured on fewer samples, the measure is measured again as soon as it
    // can look at all it looks at (on a third of a second of noise it may read
    // buzz that is not there).
    lastMeasure_ = span_ < search_ ? unbroken_ + static_cast<int64_t>(search_) -
                                         static_cast<int64_t>(kMeasureEvery * rate_)
                                   : cells_.written();
    cellStart_ = grid.start;
    locked_ = true;
    bitsTotal_ = 0;
    tracking_ = false;
    haveVerified_ = false;
    cellIndex_ = 0;
    pairingHeldUntil_ = 0;
    changes_ = {0.5, 0.5};
    noise_ = 1.0;
    havePending_ = false;
    bitCount_ = 0;
    bitsSinceFrame_ = 0;
    previousSum_ = 0.0;
    amplitude_ = 0.0;
    return true;
}

CellDecoder::Grid CellDecoder::fit(double found) const {
    // Under noise the correlation's peak may put the bit some tenths of a per
    // cent off, and over the few hundred half-cells looked at that smears the
    // phase: lengths within a per cent are tried, coarsely and then finely
    // around the best. For each, the phase where half-cells lie between the
    // transitions and sum to the most; of those, the grid that fits the
    // biphase rule best (a line's own filters make half-cells a little off the
    // length sum nearly as much).
    const double from = static_cast<double>(cells_.written()) - static_cast<double>(span_) / 2.0;
    const auto evaluate = [&](double h, int phases) {
        Grid g;
        const double count = (static_cast<double>(span_) / 2.0 - 2.0) / h - 1.0;
        if (!(h > 0.0) || !(count >= 3.0)) {
            return g;
        }
        g.halfCell = h;
        const auto cells = static_cast<int>(count);
        double bestEnergy = -1.0;
        for (int step = 0; step < phases; ++step) {
            const double phase = h * step / phases;
            double energy = 0.0;
            for (int k = 0; k < cells; ++k) {
                const double a = from + phase + k * h;
                energy += std::fabs(cells_.integral(a, a + h));
            }
            if (energy > bestEnergy) {
                bestEnergy = energy;
                g.start = from + phase;
            }
        }
        // On the half-cells' grid the sign changes at every other boundary
        // (the bits') nearly always; on a grid of quarter bits, at neither
        // pairing's boundaries as often.
        std::array<int, 2> changed{};
        double previous = 0.0;
        for (int k = 0; k < cells; ++k) {
            const double a = g.start + k * h;
            const double sum = cells_.integral(a, a + h);
            if (k > 0 && (sum < 0.0) != (previous < 0.0)) {
                ++changed[static_cast<std::size_t>(k % 2)];
            }
            previous = sum;
        }
        g.changes = 2.0 * std::max(changed[0], changed[1]) / (cells - 1);
        g.level = bestEnergy / (cells * h);
        return g;
    };
    Grid grid;
    for (int j = -kLengthSteps; j <= kLengthSteps; ++j) {
        const Grid g = evaluate(found * (1.0 + kLengthStep * j), kCoarsePhases);
        if (g.score() > grid.score()) {
            grid = g;
        }
    }
    const double coarse = grid.halfCell;
    if (!(coarse > 0.0)) {
        return grid;  // nothing summed to anything: no grid
    }
    for (int j = -1; j <= 1; ++j) {
        const Grid g = evaluate(coarse * (1.0 + kLengthStep / 2.0 * j), kFinePhases);
        if (g.score() > grid.score()) {
            grid = g;
        }
    }
    return grid;
}

void CellDecoder::halfCellDone(double sum, double start, double stop) {
    // Which boundaries are bit boundaries: those where the sign always changes
    // (over the last hundred half-cells or so: a line's filters may blur the
    // changes after the sync word's twelve ones). A frame found fixes them for
    // the next frame's worth.
    const std::size_t parity = cellIndex_ % 2;
    const bool changed = (sum < 0.0) != (previousSum_ < 0.0);
    changes_[parity] = changes_[parity] * kChangesKept + (changed ? 1.0 - kChangesKept : 0.0);
    ++cellIndex_;
    const std::size_t bitBoundary =
        cellIndex_ <= pairingHeldUntil_ ? boundary_ : (changes_[0] >= changes_[1] ? 0 : 1);
    boundary_ = bitBoundary;
    if (parity == bitBoundary) {
        pendingFirst_ = sum;
        pendingStart_ = start;
        havePending_ = true;
    } else if (havePending_) {
        havePending_ = false;
        bitDone(pendingFirst_, sum, pendingStart_, stop);
    }
}

void CellDecoder::bitDone(double first, double second, double start, double stop) {
    // The register is a ring: the oldest of the last 80 bits is at newest_ + 1.
    newest_ = (newest_ + 1) % bits_.size();
    const double scale = amplitude_ * halfCell_;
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
               (bitsSinceFrame_ > kGivenUpAfterBits ||
                std::max(changes_[0], changes_[1]) < kLockedChanges)) {
        locked_ = false;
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
    if (!locked_ || !haveVerified_ || bitsTotal_ - verifiedAt_ > 2 * bits_.size()) {
        return false;
    }
    const double scale = trackLevel_ * halfCell_;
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
    for (std::size_t k = 0; k < bitCount_; ++k) {
        if (std::fabs(bitEnds_[(newest_ + bits_.size() - k) % bits_.size()] - at) <
            0.5 * halfCell_) {
            back = k;
            return true;
        }
    }
    return false;
}

void CellDecoder::anchor() {
    std::memcpy(&predicted_, codeOfRegister().data(), 10);
    trackLevel_ = amplitude_;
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
    const double scale = trackLevel_ * halfCell_;  // one half-cell's sum of the code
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
    pairingHeldUntil_ = cellIndex_ + 2 * bits_.size();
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
    f.swing = static_cast<float>(amplitude_);
    f.level = amplitude_ > 0.0 ? 20.0 * std::log10(amplitude_ / 127.5) : -64.0;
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
    const double mean = sum / 79.0;
    f.cellMean = static_cast<float>(mean);
    f.cellSpread =
        mean > 0.0
            ? static_cast<float>(std::sqrt(std::fmax(0.0, squares / 79.0 - mean * mean)) / mean)
            : 1.0f;
    f.startError = 0.0f;
    f.margin = source == FrameSource::Tracked ? trackMargin_ : weakest;
    f.interference = static_cast<float>(lockedInterference());
    f.source = source;
}

}  // namespace dravo
