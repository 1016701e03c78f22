// Signal conditioning in front of libltc. A code that arrives over long cables
// and through stage boxes carries what they add: mains hum and its harmonics, a
// DC offset from the card, broadband noise. libltc slices the signal at the
// centre of the sample range, so hum or an offset as large as the code itself
// shifts every crossing and nothing decodes.
//
// The stage works on unsigned 8-bit samples at the capture rate and keeps its
// state across calls; it allocates nothing.
//   1. A second-order Butterworth high-pass at 200 Hz takes out DC and most of
//      the hum; the code's lowest fundamental (960 Hz at 24 fps) passes with its
//      shape nearly intact.
//   2. Baseline restoration by decision feedback: the code has two levels, so
//      the sign of each sample tells which one it is on; what remains after
//      taking that level away is interference, which a fast first-order loop
//      follows and subtracts. This removes the hum the high-pass left (150 Hz at
//      four times the code's amplitude still decodes), where a steeper linear
//      filter would ring on the code's edges.
// The code's own shape passes, so libltc reads its level as on a clean line
// (within 0.3 dB below full scale). There is no band limit against broadband
// noise: a low-pass at 4 to 6 kHz let libltc decode about a fifth more frames
// at 6 dB SNR, but rounded the code's short half-bits and lowered libltc's level
// reading by 1 to 2 dB.
#pragma once

#include <cstddef>

#include "dsp/Biquad.h"

namespace dravo {

class SignalConditioner {
  public:
    // Sets the coefficients for the sample rate and clears the state.
    void reset(double sampleRate);

    // Conditions n samples from in into out (which may be in itself).
    void process(const unsigned char* in, unsigned char* out, std::size_t n);

    // The code's half peak-to-peak as the stage follows it, in sample steps.
    float amplitude() const { return amplitude_; }

  private:
    Biquad<float> highPass_;
    float baseline_ = 0;   // interference left after the high-pass, in sample steps
    float amplitude_ = 0;  // the code's half peak-to-peak, in sample steps
    float loopGain_ = 0;   // per sample, of the baseline loop
    float levelGain_ = 0;  // per sample, of the amplitude estimate
    float leak_ = 1;       // per sample, of the baseline towards the centre
};

}  // namespace dravo
