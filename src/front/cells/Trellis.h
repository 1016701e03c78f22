// The biphase mark trellis over the half-cells' sums.
//
// Biphase mark changes the level at every bit boundary, and once more in the
// middle of a one. Given the two half-cells' sums of each bit, the levels that
// agree with them most are found one bit at a time: for each level the bit may
// end at (high, low), the best agreement of all bits so far that end there. A
// zero keeps its level through the bit and changes after it; a one changes in
// the middle and so ends where it began. Decided together, two wrong bits far
// apart cost the many half-cells between them; decided one by one, they make
// another frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace dravo {

class Trellis {
  public:
    // The most bits whose choices are kept for bits().
    static constexpr std::size_t kMaxBits = 96;

    void reset() {
        best_ = {0.0, 0.0};
        count_ = 0;
    }
    // The next bit's half-cell sums; known: the bit where it is known (the
    // sync word's), else -1. Its choices are kept for the first kMaxBits bits.
    void step(double first, double second, int known = -1);
    // The best agreement any bits make with the sums so far.
    double best() const { return std::max(best_[0], best_[1]); }
    // The most likely bits of the last n steps, the first sent first (of a
    // trellis of at most kMaxBits steps).
    void bits(uint8_t* out, std::size_t n) const;

  private:
    std::array<double, 2> best_{};  // ending high, low
    std::array<std::array<uint8_t, 2>, kMaxBits> choice_{};
    std::size_t count_ = 0;
};

}  // namespace dravo
