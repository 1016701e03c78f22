#include "front/cells/BitClock.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace dravo {

namespace {

// The loop on the timing error: phase and period gains per half-cell.
constexpr double kPhaseGain = 0.12;
constexpr double kPeriodGain = 0.002;
// The amplitude follows the half-cells' sums with this gain per half-cell.
constexpr double kAmplitudeGain = 0.02;
// Speeds the clock follows, against the expected frame rate.
constexpr double kSlowest = 0.45;
constexpr double kFastest = 2.2;
// How clearly the signal must correlate with itself a bit later (normalized)
// for the search to take the bit.
constexpr double kSearchThreshold = 0.1;
// How far from twice a peak's lag (a share of two) the peak that may be its
// bit lies: a line's band limit pulls the half-cell's peak away from half the
// bit's (a 500 Hz to 2.5 kHz line at 30 fps with random user bits puts it at
// 4.87 samples against a bit of 9.23, 1.896 times), and the grids of both
// are tried.
constexpr double kTwiceApart = 0.12;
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

}  // namespace

void BitClock::start(int32_t samplesPerFrame, HalfCells& cells, Autocorrelation& correlation,
                     BuzzCanceller& canceller, std::size_t maxLag) {
    samplesPerFrame_ = samplesPerFrame;
    cells_ = &cells;
    correlation_ = &correlation;
    canceller_ = &canceller;
    maxLag_ = maxLag;
    locked_ = false;
    halfCell_ = 0.0;
    amplitude_ = 0.0;
}

void BitClock::lockOn(double halfCell, double start, bool firstIsBitBoundary) {
    halfCell_ = halfCell;
    cellStart_ = start;
    locked_ = true;
    cellIndex_ = 0;
    pairingHeldUntil_ = 0;
    changes_ = {firstIsBitBoundary ? 1.0 : 0.5, 0.5};
    noise_ = 1.0;
    havePending_ = false;
    previousSum_ = 0.0;
    amplitude_ = 0.0;
}

void BitClock::run(Listener& listener) {
    const double slowest = samplesPerFrame_ / 160.0 / kSlowest;
    const double fastest = samplesPerFrame_ / 160.0 / kFastest;
    while (locked_ && cellStart_ + halfCell_ + 1.0 < static_cast<double>(cells_->cleaned())) {
        if (cellStart_ - halfCell_ <
            static_cast<double>(cells_->written()) - static_cast<double>(cells_->history()) + 2.0) {
            locked_ = false;  // fell behind what is kept
            break;
        }
        const double h = halfCell_;
        const double s = cellStart_;
        const double e = s + h;
        const double sum = cells_->integral(s, e);
        followNoise(s, e);
        // Early-late: the half-cell sums to the most where it lies between the
        // transitions, whatever the line did to their shape; compared over a
        // narrower shift where the line is noisy.
        const double d = noise_ < kQuietLine ? h * kWideEarlyLate : h * kEarlyLate;
        double error = 0.0;
        if (amplitude_ > 0.0) {
            const double late = std::fabs(cells_->integral(s + d, e + d));
            const double early = std::fabs(cells_->integral(s - d, e - d));
            error = std::clamp((late - early) / (amplitude_ * h), -0.5, 0.5);
        }
        amplitude_ += (std::fabs(sum) / h - amplitude_) * kAmplitudeGain;
        halfCellDone(sum, s, e, listener);
        previousSum_ = sum;
        cellStart_ = e + kPhaseGain * error * h;
        halfCell_ = h * (1.0 + kPeriodGain * error);
        if (halfCell_ > slowest || halfCell_ < fastest) {
            locked_ = false;
        }
        if (listener.full()) {
            break;
        }
    }
}

bool BitClock::search(std::size_t span) {
    // The bit clock from the transitions: the energy of the signal's changes is
    // periodic with the bit (a transition at every bit boundary, another in the
    // middle of each one), whatever the bits and the polarity.
    // Buzz first, on the bit at the expected rate, so that the bit is looked
    // for in samples without its spikes.
    canceller_->measure(samplesPerFrame_ / 80.0, false, false, span);
    if (!correlation_->transform(false, canceller_->found() ? cells_->clean() : cells_->filtered(),
                                 *cells_, span)) {
        return false;
    }
    if (!(correlation_->zero() > 0.0)) {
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
        const double r0 = correlation_->at(lag - 1), r1 = correlation_->at(lag),
                     r2 = correlation_->at(lag + 1);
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
            if (std::fabs(peaks[j].lag / lag - 2.0) < kTwiceApart) {
                twice = peaks[j].lag;
            }
        }
    }
    if (lag == 0.0) {
        return true;
    }
    // The peak at twice the lag puts the lag itself more precisely.
    Grid grid = fit(span, twice > 0.0 ? twice / 4.0 : lag / 2.0);
    if (twice > 0.0) {
        const Grid other = fit(span, twice / 2.0);
        if (other.score() > grid.score()) {
            grid = other;
        }
    }
    if (!(grid.halfCell > 0.0)) {
        return true;
    }
    canceller_->measure(2.0 * grid.halfCell, true, true, span);  // overwrites the transform
    lockOn(grid.halfCell, grid.start, false);
    return true;
}

BitClock::Grid BitClock::fit(std::size_t span, double found) const {
    // Under noise the correlation's peak may put the bit some tenths of a per
    // cent off, and over the few hundred half-cells looked at that smears the
    // phase: lengths within a per cent are tried, coarsely and then finely
    // around the best. For each, the phase where half-cells lie between the
    // transitions and sum to the most; of those, the grid that fits the
    // biphase rule best (a line's own filters make half-cells a little off the
    // length sum nearly as much).
    const double from = static_cast<double>(cells_->written()) - static_cast<double>(span) / 2.0;
    const auto evaluate = [&](double h, int phases) {
        Grid g;
        const double count = (static_cast<double>(span) / 2.0 - 2.0) / h - 1.0;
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
                energy += std::fabs(cells_->integral(a, a + h));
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
            const double sum = cells_->integral(a, a + h);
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

void BitClock::halfCellDone(double sum, double start, double stop, Listener& listener) {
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
        listener.bitDone(pendingFirst_, sum, pendingStart_, stop);
    }
}

void BitClock::followNoise(double s, double e) {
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
        const double v = cells_->cleanAt(i);
        m += v;
        q += v * v;
    }
    const auto count = static_cast<double>(last - first + 1);
    m /= count;
    const double spread = std::max(0.0, q / count - m * m);
    noise_ += (spread / (amplitude_ * amplitude_) - noise_) * kNoiseGain;
}

}  // namespace dravo
