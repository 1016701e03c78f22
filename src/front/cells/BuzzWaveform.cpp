#include "front/cells/BuzzWaveform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "dsp/Biquad.h"

namespace dravo {

namespace {

// The sample nearest a position, as std::lround rounds it; inline where it
// is at least 1 (truncating x + 0.5 is exact there), for the fold's millions
// of positions a second.
inline int64_t nearest(double x) {
    return x >= 1.0 ? static_cast<int64_t>(x + 0.5) : static_cast<int64_t>(std::lround(x));
}

// The waveform is learnt in a whole number of bins (the shortest multiple of
// its nominal period, up to this many, that is one) from at least kCancelLeast
// and at most kCancelMost of its periods: each of its samples is the centre of
// a few dozen, where a dozen leave enough of the noise of a line 12 dB below
// the code in it to misread the code. At each sample of the period, the
// samples of the code's two levels form two groups (the code's polarity there
// changes from frame to frame, as the ones before it do); the waveform is
// their centre. A sample of the period is known where each
// group has at least kCancelMinority samples, their distance is within
// kCancelSpread of the code's (the median of those distances) and each strays
// from its median by at most that share of it or kCancelStrayOver times what
// the samples stray in most of the period (in noise, the noise); the waveform
// is cancelled where at most kCancelUnknown of its samples are not known and
// the code's level is at least kCancelLevel (8-bit steps).
constexpr int kCancelMultiples = 4;
constexpr std::size_t kCancelLeast = 8;
constexpr std::size_t kCancelMost = 32;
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
// The mains are not at 50 or 60 Hz exactly (the grid within some tenths of a
// per cent, a generating set within kMainsOff), so the bins span the samples
// the buzz repeats in (see findSpan()). The search steps move the newest and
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

}  // namespace

void BuzzWaveform::start(double rate, HalfCells& cells) {
    *this = BuzzWaveform();  // (its buffers are made again below)
    rate_ = rate;
    cells_ = &cells;
    const auto longest = static_cast<std::size_t>(std::ceil(kCancelMultiples * rate / 100.0)) + 1;
    raw_.assign(longest, 0.0f);
    filtered_.assign(longest, 0.0f);
    unknown_.assign(longest, 0);
    liveUnknown_.assign(longest, 0);
    levels_.assign(longest, 0.0f);
    stray_.assign(longest, 0.0f);
    median_.assign(longest, 0.0f);
    quietStray_.assign(longest, 0.0f);
    sorted_.assign(longest, 0.0f);
    values_.assign(kCancelMost, 0.0f);
    spanEvery_ = kCancelSpanFirst;
}

void BuzzWaveform::found(double period) {
    live_ = false;
    length_ = 0;
    span_ = 0.0;
    spanEvery_ = kCancelSpanFirst;
    for (int m = 1; m <= kCancelMultiples && length_ == 0; ++m) {
        const double samples = m * period;
        if (std::fabs(samples - std::round(samples)) < 1e-6 * samples) {
            length_ = static_cast<std::size_t>(std::lround(samples));
        }
    }
}

void BuzzWaveform::takeOff(int64_t from, int64_t to) {
    // Where the sample falls in the waveform (its bins, fractional).
    const auto length = static_cast<double>(length_);
    const double step = length / liveSpan_;
    double at = std::fmod((static_cast<double>(from) - anchor_) * step, length);
    at = at < 0.0 ? at + length : at;
    for (int64_t i = from; i < to; ++i) {
        const auto bin = std::min(static_cast<std::size_t>(at), length_ - 1);
        const std::size_t next = bin + 1 == length_ ? 0 : bin + 1;
        const auto f = static_cast<float>(at - static_cast<double>(bin));
        const float y =
            liveUnknown_[bin] != 0 || (f > 0.0f && liveUnknown_[next] != 0)
                ? 0.0f
                : cells_->filteredAt(i) - (filtered_[bin] + f * (filtered_[next] - filtered_[bin]));
        at += step;
        if (at >= length) {
            at -= length;
        }
        cells_->setClean(i, y);
    }
}

double BuzzWaveform::foldAt(double span, std::size_t periods, std::size_t every, bool keep) {
    // At each sample of the period, its samples over the last periods in
    // order, split into the two groups that leave the least spread within
    // them (in one dimension, one of the splits of the ordered samples). The
    // waveform's bins lie span / length samples apart, in the period that
    // ends a sample before the newest (so that no bin rounds past it).
    const std::size_t length = length_;
    const double anchor = static_cast<double>(cells_->written() - 1) - span;
    const double spacing = span / static_cast<double>(length);
    std::array<int, kCancelMost> ordered{};
    float* values = values_.data();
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
            median_[bin] = median;
            quietStray_[bin] = quiet / static_cast<float>(n);
            raw_[bin] = 0.5f * (low + high);
            levels_[bin] = 0.5f * (high - low);
            stray_[bin] = stray / static_cast<float>(n);
            unknown_[bin] = std::min(split, n - split) >= kCancelMinority ? 0 : 1;
        }
    }
    return strayTotal;
}

double BuzzWaveform::findSpan(std::size_t periods, bool tracking, double& stray) {
    // The span over which the waveform's samples stray least (see the
    // constants); between searches, the span found last (stray: -1).
    const auto length = static_cast<double>(length_);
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
    if (span_ > 0.0 && cells_->written() - lastSpanSearch_ < static_cast<int64_t>(every * rate_)) {
        stray = -1.0;
        return span_;  // searched lately
    }
    lastSpanSearch_ = cells_->written();
    spanEvery_ = tracking ? spanEvery_ : std::min(kCancelSpanAtMost, 2.0 * spanEvery_);
    double centre = span_ > 0.0 ? span_ : length;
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

bool BuzzWaveform::knowable() {
    const std::size_t length = length_;
    // The code's level: the median of the groups' distances.
    std::copy(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(length),
              sorted_.begin());
    const auto middle = sorted_.begin() + static_cast<std::ptrdiff_t>(length / 2);
    std::nth_element(sorted_.begin(), middle,
                     sorted_.begin() + static_cast<std::ptrdiff_t>(length));
    const double level = *middle;
    // How far the samples stray in most of the period: the line's noise.
    std::copy(stray_.begin(), stray_.begin() + static_cast<std::ptrdiff_t>(length),
              sorted_.begin());
    std::nth_element(sorted_.begin(), middle,
                     sorted_.begin() + static_cast<std::ptrdiff_t>(length));
    std::size_t unknown = 0;
    if (level < kCancelLevel) {
        // No code under the buzz (a pause between cues, the dimmers on): the
        // samples are the buzz itself, its waveform their median, known where
        // they keep together; so it is taken off when the code comes back.
        if (!(codeLevel_ > 0.0)) {
            return false;  // no code read under it yet: perhaps no code at all
        }
        const double quiet =
            std::max({kCancelQuiet, kCancelStrayOver * *middle, kCancelSpread * codeLevel_});
        for (std::size_t bin = 0; bin < length; ++bin) {
            raw_[bin] = median_[bin];
            unknown_[bin] = quietStray_[bin] > quiet ? 1 : 0;
            unknown += unknown_[bin];
        }
        return static_cast<double>(unknown) <= kCancelUnknown * static_cast<double>(length);
    }
    codeLevel_ = level;
    const double stray = std::max(kCancelSpread * level, kCancelStrayOver * *middle);
    for (std::size_t bin = 0; bin < length; ++bin) {
        if (std::fabs(levels_[bin] / level - 1.0) > kCancelSpread || stray_[bin] > stray) {
            unknown_[bin] = 1;
        }
        unknown += unknown_[bin];
    }
    return static_cast<double>(unknown) <= kCancelUnknown * static_cast<double>(length);
}

void BuzzWaveform::learn(int64_t unbroken) {
    const std::size_t length = length_;
    if (length == 0) {
        live_ = false;
        return;
    }
    // The longest span the search tries, and a sample either side.
    const auto widest =
        static_cast<std::size_t>(std::ceil(static_cast<double>(length) * (1.0 + kMainsOff))) + 2;
    const std::size_t periods =
        std::min<std::size_t>({kCancelMost, static_cast<std::size_t>(unbroken) / widest,
                               (cells_->history() - 2) / widest});
    if (periods < kCancelLeast) {
        live_ = false;
        return;
    }
    const bool tracking = live_;
    // A learning that fails keeps the waveform taken off for a while: the
    // last periods mix code and a pause, where the buzz goes on.
    live_ = tracking && cells_->written() - liveSince_ <= static_cast<int64_t>(kCancelHold * rate_);
    held_ = live_;
    double stray = 0.0;
    double span = findSpan(periods, tracking, stray);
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
    span_ = span;
    if (span != whole && periods < kCancelSpanLeast) {
        return;
    }
    foldAt(span, periods, 1, true);
    if (!knowable()) {
        return;
    }
    spanEvery_ = kCancelSpanFirst;  // the next search over the whole range a second after a loss
    anchor_ = static_cast<double>(cells_->written() - 1) - span;
    liveSpan_ = span;
    liveSince_ = cells_->written();
    held_ = false;
    std::copy(unknown_.begin(), unknown_.begin() + static_cast<std::ptrdiff_t>(length),
              liveUnknown_.begin());
    // An unknown sample takes the waveform between the known ones either
    // side (it is left out of the sums, but the high-pass carries it on);
    // only known ones are read, so it is written in place.
    for (std::size_t bin = 0; bin < length; ++bin) {
        if (unknown_[bin] == 0) {
            continue;
        }
        std::size_t before = bin, after = bin;
        std::size_t back = 0, ahead = 0;
        while (unknown_[before] != 0 && back < length) {
            before = (before + length - 1) % length;
            ++back;
        }
        while (unknown_[after] != 0 && ahead < length) {
            after = (after + 1) % length;
            ++ahead;
        }
        const double w = static_cast<double>(back) / static_cast<double>(back + ahead);
        raw_[bin] = static_cast<float>((1.0 - w) * raw_[before] + w * raw_[after]);
    }
    // The waveform through the high-pass, once it has settled on it.
    Biquad<double> settling = cells_->highPass();
    settling.clear();
    for (int pass = 0; pass < kCancelSettle; ++pass) {
        for (std::size_t bin = 0; bin < length; ++bin) {
            filtered_[bin] = static_cast<float>(settling.step(raw_[bin]));
        }
    }
    live_ = true;
}

}  // namespace dravo
