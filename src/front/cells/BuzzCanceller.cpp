#include "front/cells/BuzzCanceller.h"

#include <algorithm>
#include <cmath>

#include "front/DecodedFrame.h"

namespace dravo {

namespace {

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
// Where its spikes are: the samples' distance from the centre, averaged at
// each sample of the mains' period (with kFoldGain a period); the samples
// where that average rises this share above its mean over the period, and a
// sample either side, are left out.
constexpr double kBlankExcess = 0.25;
// The waveform is learnt again every kCancelEvery seconds while it is not
// taken off and every kCancelAgain while it is: the mains drift, and 0.02 %
// off 50 Hz moves the spikes a sample in a quarter of a second at 22050 Hz,
// so a waveform a second old no longer fits them. What is left of the buzz
// above which a waveform kept though its learning failed is dropped (it is
// measured at every learning that fails) is kMaxInterference
// (DecodedFrame.h): what the frames may carry.
constexpr double kCancelEvery = 0.1;
constexpr double kCancelAgain = 0.2;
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
    waveform_.start(rate, cells);
}

void BuzzCanceller::gap() {
    waveform_.drop();  // the buzz's phase is another after it
    clockMeasured_ = false;
    lastCancel_ = cells_->written();
}

void BuzzCanceller::learn(int64_t unbroken, std::size_t kept, double bit) {
    if (!(buzz_ && waveform_.learnable() &&
          cells_->written() - lastCancel_ >=
              static_cast<int64_t>((waveform_.live() ? kCancelAgain : kCancelEvery) * rate_))) {
        return;
    }
    lastCancel_ = cells_->written();
    const bool was = waveform_.live();
    waveform_.learn(unbroken);
    if (!waveform_.live() && !was) {
        return;
    }
    // The samples kept, cleaned again.
    const int64_t from =
        cells_->written() - std::min<int64_t>(unbroken, static_cast<int64_t>(kept));
    clean(from, cells_->written());
    if (waveform_.live() &&
        (!was || waveform_.held() ||
         cells_->written() - lastResidual_ >= static_cast<int64_t>(kResidualEvery * rate_))) {
        // What is left of the buzz: none where the waveform was right
        // (measured when it is first taken off, then once a second; and at
        // every learning that failed, while the waveform is kept).
        lastResidual_ = cells_->written();
        double period = 0.0;
        const double left = interferenceOf(bit, period, cells_->clean(),
                                           static_cast<std::size_t>(cells_->written() - from));
        residual_ = left < 0.0 ? 1.0 : left;
        if (waveform_.held() && residual_ > kMaxInterference) {
            // The buzz changed (a dimmer moved): the waveform kept is not its
            // own.
            waveform_.drop();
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
    if (waveform_.live()) {
        waveform_.takeOff(from, to);
    } else {
        double phase = buzz_ ? std::fmod(static_cast<double>(from), buzzPeriod_) : 0.0;
        for (int64_t i = from; i < to; ++i) {
            float y = cells_->filteredAt(i);
            if (buzz_) {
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
        waveform_.found(period);
        lastCancel_ =
            cells_->written() - static_cast<int64_t>(kCancelEvery * rate_);  // learnt at once
        clean(cells_->written() - static_cast<int64_t>(span),
              cells_->cleaned());  // the samples kept
    }
    if (!buzz && waveform_.live()) {
        waveform_.drop();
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
    return waveform_.live() ? residual_ : interference_;
}

bool BuzzCanceller::dividesFrame(double half) const {
    if (!(interferencePeriod_ > 0.0) || !(half > 0.0)) {
        return false;
    }
    // Whether some period of the mains within BuzzWaveform::kMainsOff divides
    // the frame to within kBuzzMovesBits: the measure looks at the nominal
    // period only, so buzz is taken to move through the frames only where it
    // does at any frequency the mains may run at.
    const double frame = 160.0 * half;
    const double slack = kBuzzMovesBits * 2.0 * half;
    const double shortest = interferencePeriod_ * (1.0 - BuzzWaveform::kMainsOff);
    const double longest = interferencePeriod_ * (1.0 + BuzzWaveform::kMainsOff);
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
