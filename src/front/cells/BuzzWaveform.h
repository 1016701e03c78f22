// The waveform of dimmer buzz, learnt from the card's samples of its last
// periods and taken off the half-cells' samples (for BuzzCanceller, which
// finds the buzz and decides when it is learnt).
//
// It is learnt in a whole number of bins (the shortest multiple of the
// nominal period, up to kCancelMultiples, that is one: 441 samples at
// 22050 Hz for 100 Hz). The mains are never exactly 50 or 60 Hz, so the bins
// span the samples the buzz repeats in, searched for near the nominal. At each
// bin, the samples of the last periods fall into two groups, the code's two
// levels (its polarity there changes from frame to frame); the waveform is
// their centre. Where no code is under it (a pause), it is their median. A bin
// whose samples do not keep together is not known: left out of the sums.
//
// It allocates in start() only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "front/cells/HalfCells.h"

namespace dravo {

class BuzzWaveform {
  public:
    // How far the mains' frequency may be from 50 or 60 Hz: a show's own
    // generating set holds it within 2.5 % (ISO 8528, class G1), the grid
    // within a few tenths of a per cent.
    static constexpr double kMainsOff = 0.025;

    // For the samples of cells at rate.
    void start(double rate, HalfCells& cells);
    // Buzz was found at this period of the mains' harmonics (samples): the
    // waveform is learnt anew, in bins of that period (none where no multiple
    // of it short enough is a whole number of samples).
    void found(double period);
    // Whether it has bins to be learnt in.
    bool learnable() const { return length_ > 0; }

    // Learns it from the last periods of the samples since the stream began
    // or broke off (unbroken). One that fails keeps the waveform taken off for
    // a while after the last that did not (held()): for some periods after a
    // pause begins or ends, they mix code and none.
    void learn(int64_t unbroken);
    // Whether it is taken off; whether it was kept though the last learning
    // failed.
    bool live() const { return live_; }
    bool held() const { return held_; }
    // It is no longer taken off (the buzz went, or its phase is another).
    void drop() { live_ = false; }

    // The samples the sums take over [from, to): the filtered samples less
    // the waveform, those at a bin not known left out (0).
    void takeOff(int64_t from, int64_t to);

  private:
    // The stray of the samples where the bins span `span` samples, over the
    // last `periods` of them, at every `every`-th bin; keep: the waveform is
    // made of them.
    double foldAt(double span, std::size_t periods, std::size_t every, bool keep);
    // The span the samples fit best (see there); tracking: near the one it is
    // taken off at.
    double findSpan(std::size_t periods, bool tracking, double& stray);
    // Whether the waveform just folded can be taken off (the code's level
    // and the share of its bins known); marks the bins not known.
    bool knowable();

    double rate_ = 0.0;
    HalfCells* cells_ = nullptr;
    // Its length (bins; 0 where none is short enough), the card's samples'
    // waveform, the same through the high-pass, the bins not known, and what
    // each learning needs.
    std::size_t length_ = 0;
    std::vector<float> raw_, filtered_;
    std::vector<uint8_t> unknown_;
    std::vector<float> levels_, stray_, sorted_, values_;
    // The samples the bins span (fractional: the mains are not exactly 50 or
    // 60 Hz), where its first bin lay, and when the span was last searched for
    // over the mains' range.
    double span_ = 0.0;
    double anchor_ = 0.0;
    int64_t lastSpanSearch_ = 0;
    double spanEvery_ = 0.5;  // seconds between searches over the whole range
    // The waveform taken off (filtered_ and anchor_ with these): its span, its
    // bins not known, and when it was learnt.
    bool live_ = false;
    bool held_ = false;  // kept though the last learning failed
    double liveSpan_ = 0.0;
    std::vector<uint8_t> liveUnknown_;
    int64_t liveSince_ = 0;
    // The samples' median at each bin and how far they stray from it (the
    // waveform where no code is under it), and the code's level under it when
    // it was last learnt with code.
    std::vector<float> median_, quietStray_;
    double codeLevel_ = 0.0;
};

}  // namespace dravo
