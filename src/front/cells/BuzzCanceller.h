// Dimmer buzz on the half-cells' samples: found, measured, and taken off or
// left out of the sums.
//
// A dimmer's buzz is a spike once a period of the mains' harmonics (100 or
// 120 Hz), well above the code's two levels, with tails either side. Its
// measure (interference()) is how strongly what rises above the code's levels
// repeats at that period beyond what the code's own bits make there: about 0
// for code, noise and hum, 0.05 and more under buzz. Where buzz is found:
//   - the samples where its spikes rise in the period are left out of the sums
//     (blanked): they carry no code worth the sign they may turn;
//   - where its waveform can be learnt (the centre of the code's two levels at
//     each sample of its period over the last periods: the code's polarity
//     there changes from frame to frame: BuzzWaveform), it is taken off the
//     samples instead.
//     The period is the one the samples repeat at, searched for near the
//     nominal: the mains are never exactly 50 or 60 Hz.
// Where the mains' period divides a frame of the code as it runs (25 fps
// under 100 Hz, 30 fps under 120 Hz), the spikes hit the same bits of every
// frame, and what is left of them misreads those bits alike in every frame:
// lockedInterference() says how much is left there.
//
// It writes the samples the sums take into the half-cells (clean()), and
// allocates in start() only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "front/cells/Autocorrelation.h"
#include "front/cells/BuzzWaveform.h"
#include "front/cells/HalfCells.h"

namespace dravo {

class BuzzCanceller {
  public:
    // For the samples of cells at rate; it shares the transform (lags below
    // maxLag) with the bit clock's search.
    void start(double rate, HalfCells& cells, Autocorrelation& correlation, std::size_t maxLag);
    // The samples after do not follow those before: the waveform's phase is
    // another.
    void gap();

    // The stream's next sample, filtered: where its spikes are in the period.
    void fold(double filtered) {
        if (!buzz_) {
            return;
        }
        float& f = fold_[static_cast<std::size_t>(foldPhase_)];
        f += (static_cast<float>(std::fabs(filtered)) - f) * kFoldGain;
        foldPhase_ += 1.0;
        if (foldPhase_ >= buzzPeriod_) {
            foldPhase_ -= buzzPeriod_;
            findSpikes();
        }
    }
    // Learns the waveform again when its time has come, from the samples
    // since the stream began or broke off (unbroken) of the last `kept`
    // written, and measures what is left of it on the bit given.
    void learn(int64_t unbroken, std::size_t kept, double bit);
    // The samples the sums take, of the filtered samples [from, to).
    void clean(int64_t from, int64_t to);
    // Measures the buzz on the last `span` samples for code of this bit
    // length (samples); ofCode: the bit is the clock's, found on the code
    // (else the bit at the expected rate, on whatever the line carries);
    // fresh: the clock was just found.
    void measure(double bit, bool ofCode, bool fresh, std::size_t span);
    // The bit clock read frames: its measure holds for the code.
    void framesRead();
    // A clock of libltc's frames replaced the half-cells' own: buzz is
    // measured on it anew.
    void clockReplaced() { clockMeasured_ = false; }

    // Whether buzz was found: its spikes are left out or its waveform taken off.
    bool found() const { return buzz_; }
    // The measure (1 until measured, and where it cannot be measured).
    double interference() const { return interference_; }
    // Whether it was measured since start().
    bool measured() const { return measured_; }
    // Whether buzz was found whose period divides the frame of code with this
    // half-cell (samples), and that measure for the frames: where the
    // waveform is taken off, what is left of it; 0 where the period does not
    // divide the frame.
    bool lockedBuzz(double half) const;
    double lockedInterference(double half) const;

  private:
    // The gain a period of the average that finds the spikes (see fold()).
    static constexpr float kFoldGain = 1.0f / 32.0f;

    // The measure of these samples (the filtered ones, or those the sums
    // take) over the last span, and the mains' period (samples) it found it
    // at; -1 where the lags do not fit the transform.
    double interferenceOf(double bit, double& period, const std::vector<float>& samples,
                          std::size_t span);
    // Where buzz's spikes are in its period: learnt from the last span
    // samples, and from the samples' distances at each sample of the period.
    void learnBuzz(double period, std::size_t span);
    void findSpikes();
    // Whether some period of the mains near the one measured divides a frame
    // of code with this half-cell.
    bool dividesFrame(double half) const;

    double rate_ = 0.0;
    HalfCells* cells_ = nullptr;
    Autocorrelation* correlation_ = nullptr;
    std::size_t maxLag_ = 0;

    bool buzz_ = false;  // buzz was measured: its spikes are left out
    // The mains' period buzz was measured at (samples), the samples' mean
    // distance from the centre at each sample of it, the samples of it left
    // out, and where in it the next sample written falls.
    double buzzPeriod_ = 0.0;
    std::vector<float> fold_;
    std::vector<uint16_t> foldCount_;
    std::vector<uint8_t> blank_;
    double foldPhase_ = 0.0;
    // Its waveform, taken off where it was learnt, and what is left of the
    // buzz then (the measure of the cleaned samples).
    BuzzWaveform waveform_;
    double residual_ = 1.0;
    int64_t lastCancel_ = 0;    // written() when it was learnt last
    int64_t lastResidual_ = 0;  // and when what is left of it was measured

    double interference_ = 1.0;        // see interference()
    double interferencePeriod_ = 0.0;  // the mains' period it was measured at (0: none)
    bool measured_ = false;            // interference_ was measured
    // Buzz found by the last measure on the clock's bit, when that was, and
    // the same once the clock read frames (see lockedBuzz()).
    bool clockBuzz_ = false, clockMeasured_ = false;
    int64_t clockMeasuredAt_ = 0;
    bool codeBuzz_ = false;
};

}  // namespace dravo
