// One decoded frame, as the decoding front hands it on: made once from
// libltc's record, then passed through the checks and the merge to the tracker,
// so that no step works out its number, time code or timing again.
#pragma once

#include <ltc.h>

#include <cstdint>

#include "common/Timecode.h"

namespace dravo {

// Which of the front's decoders read the frame.
enum class FrameSource : uint8_t {
    Raw,          // libltc on the samples as the card delivered them
    Conditioned,  // libltc on the conditioned samples
    Cells,        // the decoder of half-cells (CellDecoder.h)
    Tracked,      // its tracking stage: the frame predicted, which the samples hold
};

// Interference periodic with the mains, where its period divides the frame
// (DecodedFrame::interference), up to which a frame carries no buzz worth
// speaking of: measured 0 to 0.03 in noise down to 0 dB SNR, 0.04 on a 500 Hz
// to 2.5 kHz line, 0.06 to 0.6 under dimmer buzz from -48 to -33 dBFS (where
// the half-cells misread the same bits in every frame, a consistent sequence
// of wrong codes), 0.07 under hum at -6 dBFS (which libltc reads). Buzz that
// moves through the frames (100 Hz at 24, 29.97 and 30 fps, 120 Hz at 25 fps,
// code some 3 % off speed) reads 0.
inline constexpr float kMaxInterference = 0.05f;

// Frames whose bit cells spread more (standard deviation over mean) are not
// frames of the code: a clean line's cells spread 0.010 to 0.016, a
// telephone-band line's 0.025, true frames in 6 dB noise mostly below 0.03;
// frames sliced out of a narrow line or the conditioned decoder's garbage in
// noise spread 0.04 to 0.3. (The bound is this share of the nominal bit at any
// speed above 1x: DecodedFrame::evenlyTimed().)
inline constexpr float kMaxCellSpread = 0.03f;

// Two readings that end within this many samples of each other are of one
// place of the code (an eighth of a frame: the decoders place a frame's end a
// few samples apart, and the next frame is a whole frame away).
inline int64_t samePlaceSamples(int32_t samplesPerFrame) {
    return samplesPerFrame / 8;
}

struct DecodedFrame {
    LTCFrame code{};  // the 80-bit codeword
    HMSF hmsf;        // its time digits, at face value
    bool dropFrameFlag = false;
    int32_t number = 0;  // under the numbering it was made with
    // Its first and last sample in the stream written to the decoder.
    int64_t start = 0;
    int64_t end = 0;
    // Samples the frame took: what its speed is measured on. Where the front
    // trusts libltc's start, end - start; where libltc placed the start on
    // something before the code (a noise floor), the length its bit cells add
    // up to.
    int32_t length = 0;
    double level = 0.0;  // dBFS, libltc's reading
    // Half the range of the samples that made the frame, in 8-bit steps.
    float swing = 0.0f;
    // How far from the centre the card's samples typically were (their median
    // distance, 8-bit steps) and at most, over the frame's worth of samples
    // before libltc gave it out, for a frame that would start the code
    // (DecodingFront); 0: not known. Clean code sits at its two levels:
    // its peak is its typical distance.
    float typical = 0.0f;
    float peak = 0.0f;
    // Bit timing: the mean of the bit cells 1 to 79 (the first may begin at a
    // misplaced start) in samples, and their standard deviation over that mean.
    float cellMean = 0.0f;
    float cellSpread = 0.0f;
    // How far libltc's length (end - start) is from what the cells add up to,
    // as a share of the latter: where libltc placed the start.
    float startError = 0.0f;
    bool reverse = false;  // libltc read it played backwards
    // The first frame of a fresh libltc decoder that libltc began late, or
    // whose first edge came within the decoder's first samples: its first
    // bits were read while the slicer settled on them (LibltcReader).
    bool settling = false;
    // A frame of libltc's where the half-cells, framing the code on their
    // own, hold another frame (CellDecoder::contradicts).
    bool contradicted = false;
    // The weakest bit's margin from its decision, as a share of the code's
    // amplitude (1: as clear as the code; libltc's frames: 1). A tracked
    // frame's: the share of the agreement bound its samples left.
    float margin = 1.0f;
    // How strongly the line repeats with the mains' harmonics where the frame
    // was read, where their period divides the frame (so that buzz hits the
    // same bits of every frame): CellDecoder::lockedInterference(); libltc's
    // frames: 0.
    float interference = 0.0f;
    FrameSource source = FrameSource::Raw;

    // The frame of libltc's record, numbered by numbering; its length is libltc's
    // (end - start, the difference of the low 32 bits).
    static DecodedFrame from(const LTCFrameExt& frame, const Numbering& numbering,
                             FrameSource source = FrameSource::Raw);

    // The length the bit cells make: 80 cells of cellMean.
    float cellLength() const { return 80.0f * cellMean; }
    // cellMean and cellSpread from the sum of the lengths of the bit cells 1
    // to 79 and the sum of their squares.
    void timeCells(double sum, double squares);
    // Whether its bit cells agree with each other as the code's do
    // (kMaxCellSpread), for code of samplesPerFrame at speed 1.
    bool evenlyTimed(int32_t samplesPerFrame) const;
};

}  // namespace dravo
