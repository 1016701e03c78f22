#include "front/cells/BuzzCanceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "front/DecodedFrame.h"

namespace dravo {

namespace {

// The sample nearest a position, as std::lround rounds it; inline where it
// is at least 1 (truncating x + 0.5 is exact there), for the fold's millions
// of positions a second.
inline int64_t nearest(double x) {
    return x >= 1.0 ? static_cast<int64_t>(x + 0.5) : static_cast<int64_t>(std::lround(x));
}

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
// each sample of the mains' period (with kFoldGain a period); the samples
// where that average rises this share above its mean over the period, and a
// sample either side, are left out.
constexpr double kBlankExcess = 0.25;
// Buzz cancelled: its waveform is learnt in a whole number of bins (the
// shortest multiple of its nominal period, up to this many, that is one: 441
// samples at 22050 Hz for 100 Hz) from at least kCancelLeast and at most
// kCancelMost of its periods, again every kCancelEvery seconds while it is not
// cancelled and every kCancelAgain while it is: the mains drift, and 0.02 % off
// 50 Hz moves the spikes a sample in a quarter of a second at 22050 Hz, so a
// waveform a second old no longer fits them; and each of its samples is the
// centre of a few dozen, where a dozen leave enough of the noise of a line
// 12 dB below the code in it to misread the code. At each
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
// measured at every learning that fails) is kMaxInterference (DecodedFrame.h):
// what the frames may carry.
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
// samples is learnt from kCancelSpanLeast periods at least: the nearest sample
// of each period strays by up to half a sample from the bin, and fewer periods
// (nine) leave a waveform that misreads the same bits of frames in a row.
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
// The residual is measured again at most this often (seconds) while the
// waveform is taken off and learnt anew: the transform is most of a
// learning's work.
constexpr double kResidualEvery = 1.0;

}  // namespace

void BuzzCanceller::start(double rate, HalfCells& cells, Autocorrelation& correlation,
                          std::size_t maxLag) {
    *this = BuzzCanceller();  // (its buffers are made again below)
    rate_ = rate;
    cells_ = &cells;
    correlation_ = &correlation;
    maxLag_ = maxLag;
    const auto bins = static_cast<std::size_t>(std::ceil(rate / 100.0)) + 1;
    fold_.assign(bins, 0.0f);
    foldCount_.assign(bins, 0);
    blank_.assign(bins, 0);
    buzzPeriod_ = rate / 100.0;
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
    spanEvery_ = kCancelSpanFirst;
}

void BuzzCanceller::gap() {
    cancel_ = false;  // the buzz's phase is another after it
    clockMeasured_ = false;
    lastCancel_ = cells_->written();
}

void BuzzCanceller::learn(int64_t unbroken, std::size_t kept, double bit) {
    if (!(buzz_ && cancelLength_ > 0 &&
          cells_->written() - lastCancel_ >=
              static_cast<int64_t>((cancel_ ? kCancelAgain : kCancelEvery) * rate_))) {
        return;
    }
    lastCancel_ = cells_->written();
    const bool was = cancel_;
    learnCancel(unbroken);
    if (!cancel_ && !was) {
        return;
    }
    // The samples kept, cleaned again.
    const int64_t from =
        cells_->written() - std::min<int64_t>(unbroken, static_cast<int64_t>(kept));
    clean(from, cells_->written());
    if (cancel_ &&
        (!was || cancelHeld_ ||
         cells_->written() - lastResidual_ >= static_cast<int64_t>(kResidualEvery * rate_))) {
        // What is left of the buzz: none where the waveform was right
        // (measured when it is first taken off, then once a second; and at
        // every learning that failed, while the waveform is kept).
        lastResidual_ = cells_->written();
        double period = 0.0;
        const double left = interferenceOf(bit, period, cells_->clean(),
                                           static_cast<std::size_t>(cells_->written() - from));
        residual_ = left < 0.0 ? 1.0 : left;
        if (cancelHeld_ && residual_ > kMaxInterference) {
            // The buzz changed (a dimmer moved): the waveform kept is not its
            // own.
            cancel_ = false;
            clean(from, cells_->written());
        }
    }
}

void BuzzCanceller::framesRead() {
    if (clockMeasured_) {
        codeBuzz_ = clockBuzz_;  // the clock reads the code
    }
}

void BuzzCanceller::clean(int64_t from, int64_t to) {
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
        float y = cells_->filteredAt(i);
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
        cells_->setClean(i, y);
    }
    cells_->cleanedTo(to);
}

void BuzzCanceller::learnBuzz(double period, std::size_t span) {
    // The distance from the centre at each sample of the period, over the
    // samples the measure looked at.
    buzzPeriod_ = period;
    const auto bins = static_cast<std::size_t>(std::ceil(period));
    std::fill(fold_.begin(), fold_.begin() + static_cast<std::ptrdiff_t>(bins), 0.0f);
    std::fill(foldCount_.begin(), foldCount_.begin() + static_cast<std::ptrdiff_t>(bins), 0);
    const int64_t from = cells_->written() - static_cast<int64_t>(span);
    double phase = std::fmod(static_cast<double>(from), period);
    for (int64_t i = from; i < cells_->written(); ++i) {
        const auto bin = static_cast<std::size_t>(phase);
        fold_[bin] += std::fabs(cells_->filteredAt(i));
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

double BuzzCanceller::foldAt(double span, std::size_t periods, std::size_t every, bool keep) {
    // At each sample of the period, its samples over the last periods in
    // order, split into the two groups that leave the least spread within
    // them (in one dimension, one of the splits of the ordered samples). The
    // waveform's bins lie span / length samples apart, in the period that
    // ends a sample before the newest (so that no bin rounds past it).
    const std::size_t length = cancelLength_;
    const double anchor = static_cast<double>(cells_->written() - 1) - span;
    const double spacing = span / static_cast<double>(length);
    std::array<int, kCancelMost> ordered{};
    float* values = cancelValues_.data();
    const std::size_t n = std::min(periods, kCancelMost);
    double strayTotal = 0.0;
    for (std::size_t bin = 0; bin < length; bin += every) {
        const double top = anchor + static_cast<double>(bin) * spacing;
        for (std::size_t k = 0; k < n; ++k) {
            // The sample nearest: one between two would stray less in noise,
            // and blur the code's transitions where they fall on the same
            // samples of every period.
            const auto i = nearest(top - static_cast<double>(k) * span);
            ordered[k] = static_cast<int>(cells_->rawAt(i)) - 128;
        }
        std::sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(n));
        int64_t total = 0;
        for (std::size_t k = 0; k < n; ++k) {
            total += ordered[k];
            values[k] = static_cast<float>(ordered[k]);
        }
        // The spread within the two groups is the samples' squares less
        // below^2 / k + above^2 / (n - k): the split that leaves the least
        // has the most of the latter, compared as fractions in whole numbers
        // (the first of equals).
        std::size_t split = 1;
        int64_t below = 0;
        int64_t bestNumerator = 0, bestDenominator = 1;
        for (std::size_t k = 1; k < n; ++k) {
            below += ordered[k - 1];
            const auto lower = static_cast<int64_t>(k);
            const auto upper = static_cast<int64_t>(n - k);
            const int64_t above = total - below;
            const int64_t numerator = below * below * upper + above * above * lower;
            const int64_t denominator = lower * upper;
            if (k == 1 || numerator * bestDenominator > bestNumerator * denominator) {
                bestNumerator = numerator;
                bestDenominator = denominator;
                split = k;
            }
        }
        // The groups' medians: a sample on one of the code's transitions lies
        // between them.
        const float low = values[split / 2];
        const float high = values[split + (n - split) / 2];
        float stray = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            stray += std::fabs(values[k] - (k < split ? low : high));
        }
        strayTotal += stray;
        if (keep) {
            const float median = values[n / 2];
            float quiet = 0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                quiet += std::fabs(values[k] - median);
            }
            cancelMedian_[bin] = median;
            cancelQuietStray_[bin] = quiet / static_cast<float>(n);
            cancelRaw_[bin] = 0.5f * (low + high);
            cancelLevels_[bin] = 0.5f * (high - low);
            cancelStray_[bin] = stray / static_cast<float>(n);
            cancelUnknown_[bin] = std::min(split, n - split) >= kCancelMinority ? 0 : 1;
        }
    }
    return strayTotal;
}

double BuzzCanceller::cancelSpan(std::size_t periods, bool tracking, double& stray) {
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
        cells_->written() - lastSpanSearch_ < static_cast<int64_t>(every * rate_)) {
        stray = -1.0;
        return cancelSpan_;  // searched lately
    }
    lastSpanSearch_ = cells_->written();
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

bool BuzzCanceller::knowable() {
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

void BuzzCanceller::learnCancel(int64_t unbroken) {
    const std::size_t length = cancelLength_;
    if (length == 0) {
        cancel_ = false;
        return;
    }
    // The longest span the search tries, and a sample either side.
    const auto widest =
        static_cast<std::size_t>(std::ceil(static_cast<double>(length) * (1.0 + kMainsOff))) + 2;
    const std::size_t periods =
        std::min<std::size_t>({kCancelMost, static_cast<std::size_t>(unbroken) / widest,
                               (cells_->history() - 2) / widest});
    if (periods < kCancelLeast) {
        cancel_ = false;
        return;
    }
    const bool tracking = cancel_;
    // A learning that fails keeps the waveform taken off for a while: the
    // last periods mix code and a pause, where the buzz goes on.
    cancel_ =
        tracking && cells_->written() - liveSince_ <= static_cast<int64_t>(kCancelHold * rate_);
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
    cancelAnchor_ = static_cast<double>(cells_->written() - 1) - span;
    liveSpan_ = span;
    liveSince_ = cells_->written();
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
    Biquad<double> settling = cells_->highPass();
    settling.clear();
    for (int pass = 0; pass < kCancelSettle; ++pass) {
        for (std::size_t bin = 0; bin < length; ++bin) {
            cancelFiltered_[bin] = static_cast<float>(settling.step(cancelRaw_[bin]));
        }
    }
    cancel_ = true;
}

void BuzzCanceller::findSpikes() {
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

void BuzzCanceller::measure(double bit, bool ofCode, bool fresh, std::size_t span) {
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
    const double measured = interferenceOf(bit, period, cells_->filtered(), span);
    // The measure of buzz that is there swings from one measure to the next
    // (0.06 to 0.4 at 30 fps): once found, it is taken for gone only well
    // below, and not by the measure on a clock just found, which looks at few
    // of the code's samples (code back from a pause under buzz can read 0
    // there): the next one decides.
    if (buzz_ && measured <= kBuzzGone && fresh) {
        return;
    }
    interference_ = measured < 0.0 ? 1.0 : measured;  // where it cannot be measured, the worst
    measured_ = measured_ || measured >= 0.0;
    interferencePeriod_ = measured < 0.0 ? 0.0 : period;
    const bool buzz = buzz_ ? measured > kBuzzGone : measured > kMaxBuzz;
    if (buzz && (!buzz_ || period != buzzPeriod_)) {
        learnBuzz(period, span);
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
            cells_->written() - static_cast<int64_t>(kCancelEvery * rate_);  // learnt at once
        clean(cells_->written() - static_cast<int64_t>(span),
              cells_->cleaned());  // the samples kept
    }
    if (!buzz && cancel_) {
        cancel_ = false;
        clean(cells_->written() - static_cast<int64_t>(span), cells_->cleaned());
    }
    buzz_ = buzz;
    // On a clock of the code's. A clock may be found on a pause's hum floor
    // too, which reads 0.87: the measure holds for the code once the clock
    // reads frames, or at once if it was just found. Without a clock, only
    // that there is no buzz counts.
    if (ofCode) {
        clockBuzz_ = buzz;
        clockMeasured_ = true;
        clockMeasuredAt_ = cells_->written();
    } else if (!buzz) {
        codeBuzz_ = clockBuzz_ = false;
    }
}

bool BuzzCanceller::lockedBuzz(double half) const {
    const bool fresh =
        clockMeasured_ &&
        static_cast<double>(cells_->written() - clockMeasuredAt_) <= kFreshClock * rate_;
    return (codeBuzz_ || (fresh && clockBuzz_)) && dividesFrame(half);
}

double BuzzCanceller::lockedInterference(double half) const {
    if (!(interferencePeriod_ > 0.0) || !(half > 0.0)) {
        return interference_;  // not measured: the worst
    }
    if (!dividesFrame(half)) {
        return 0.0;
    }
    // Where its waveform is taken off, what is left of it.
    return cancel_ ? residual_ : interference_;
}

bool BuzzCanceller::dividesFrame(double half) const {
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

double BuzzCanceller::interferenceOf(double bit, double& period, const std::vector<float>& samples,
                                     std::size_t span) {
    if (!(bit > 0.0)) {
        return -1.0;
    }
    if (!correlation_->transform(true, samples, *cells_, span)) {
        return 0.0;  // nothing above the code's levels
    }
    const auto most = [&](double from, double to) {
        double m = -1.0;
        const auto a = static_cast<std::size_t>(std::max(1.0, std::floor(from)));
        const auto b = static_cast<std::size_t>(std::ceil(to));
        for (std::size_t lag = a; lag <= b && lag < maxLag_; ++lag) {
            m = std::max(m, correlation_->at(lag));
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

}  // namespace dravo
