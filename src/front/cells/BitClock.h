// The half-cells' bit clock: where each half-cell of the code begins and how
// long it is, and which of them pair into bits.
//
// The search finds the clock from the energy of the signal's changes, which
// repeats with the bit whatever the bits and the polarity (its
// autocorrelation), then the length and phase of the half-cells' grid that
// fits the biphase rule best. Once locked, a second-order loop on an
// early-late detector follows it: the half-cell sums most where it lies
// between the transitions, whatever a narrow line did to their shape; the
// detector looks wider on a quiet line, narrower on a noisy one. It follows
// 0.5x to 2x, wow and flutter. The pairing of half-cells into bits is the one
// whose boundaries always change sign; a frame fixes it for the next frame's
// worth of half-cells.
//
// A clock of libltc's (a frame's bit length and end) locks it without a
// search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "front/cells/Autocorrelation.h"
#include "front/cells/BuzzCanceller.h"
#include "front/cells/HalfCells.h"

namespace dravo {

class BitClock {
  public:
    // What takes the bits: each bit's two half-cells' sums and where it began
    // and ended; full(): no more now.
    class Listener {
      public:
        virtual void bitDone(double first, double second, double start, double stop) = 0;
        virtual bool full() const = 0;

      protected:
        ~Listener() = default;
    };

    // For code of about samplesPerFrame at speed 1, on the cells' samples; the
    // search shares the transform (lags below maxLag) with the buzz's
    // measure, which it asks first.
    void start(int32_t samplesPerFrame, HalfCells& cells, Autocorrelation& correlation,
               BuzzCanceller& canceller, std::size_t maxLag);

    // Looks for the clock in the last span samples, and locks on what it
    // finds; false where they were silence.
    bool search(std::size_t span);
    // Locks on half-cells of this length from start; firstIsBitBoundary: the
    // pairing is known (the boundary after a frame's end begins a bit).
    void lockOn(double halfCell, double start, bool firstIsBitBoundary);
    void unlock() { locked_ = false; }
    // Follows the half-cells the cells' samples complete, handing on each bit.
    void run(Listener& listener);
    // A frame was found: the pairing holds for the next frame's worth of
    // half-cells.
    void frameFound() { pairingHeldUntil_ = cellIndex_ + 160; }

    bool locked() const { return locked_; }
    // The half-cell's length (samples) the loop follows, and the code's
    // amplitude (the mean |sum| a sample, in sample steps).
    double halfCell() const { return halfCell_; }
    double amplitude() const { return amplitude_; }
    // Where the next half-cell begins, and whether half a bit waits for its
    // second half.
    double cellStart() const { return cellStart_; }
    bool pending() const { return havePending_; }
    // How often the sign changed at the pairing's boundaries lately.
    double changes() const { return changes_[0] > changes_[1] ? changes_[0] : changes_[1]; }

  private:
    // The half-cells' grid over the samples the search looks at, for a
    // half-cell of about this length: its length and start, how often the
    // sign changes at the boundaries of the pairing that changes more often,
    // and the mean |sum| a sample. A grid of quarter bits sums as well as the
    // half-cells' but changes sign at neither pairing's boundaries nearly
    // always; a grid of whole bits changes nearly as often, but its ones sum to
    // nothing.
    struct Grid {
        double halfCell = 0.0, start = 0.0, changes = 0.0, level = 0.0;
        double score() const { return changes * level; }
    };
    Grid fit(std::size_t span, double halfCell) const;
    void halfCellDone(double sum, double start, double stop, Listener& listener);
    // noise_ from the half-cell [s, e).
    void followNoise(double s, double e);

    int32_t samplesPerFrame_ = 0;
    HalfCells* cells_ = nullptr;
    Autocorrelation* correlation_ = nullptr;
    BuzzCanceller* canceller_ = nullptr;
    std::size_t maxLag_ = 0;

    bool locked_ = false;
    double halfCell_ = 0.0;  // samples
    double cellStart_ = 0.0;
    double amplitude_ = 0.0;  // mean |sum| / halfCell_ (sample steps)
    double previousSum_ = 0.0;
    // Pairing: how often a sign change came at even and at odd half-cell
    // boundaries (decaying), and the half-cells so far.
    std::array<double, 2> changes_{};
    uint64_t cellIndex_ = 0;
    std::size_t boundary_ = 0;  // the pairing of the last half-cell
    // How far the samples inside the half-cells stray, against the amplitude
    // (see run()).
    double noise_ = 1.0;
    uint64_t pairingHeldUntil_ = 0;  // half-cell up to which a frame fixed it
    double pendingFirst_ = 0.0, pendingStart_ = 0.0;
    bool havePending_ = false;
};

}  // namespace dravo
