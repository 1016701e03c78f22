// The checks a decoded frame passes before the tracker sees it: only frames
// that are plausibly frames of the signal go on.
//
// LTC has no checksum, and libltc yields a frame wherever its slicer finds a
// sync word, also out of noise, dimmer buzz or a narrow line. A missing frame
// costs a controller nothing (it freewheels); a wrong one can fire a cue. So
// what a true frame looks like is checked here, with what the decoders know
// and the tracker does not:
//   - Held over a pause: libltc keeps the last frame before a silence until the
//     next transition and gives it out then, late and very long. Its bit cells
//     still add up to a normal frame, so its length says so.
//   - The position: running code is predictable. Once frames have been taken,
//     a frame that ends k frames' worth of samples after the last one taken
//     must carry the number k above it; one that does is taken at once,
//     whatever else it looks like. Most wrong frames are misreads of a true
//     frame's slot and fail exactly here.
//   - A frame the position does not predict (a start, a jump, a stop, or a
//     misread) must pass the hard vetoes (its bit timing even, digits that can
//     be a frame of the numbering, parity even where the source keeps it) and
//     is then weighed by the one measure of Evidence.h: the frames in a row
//     that agree with it add up their readers' evidence, as far as the line
//     lets the readers count independently, until they reach what a start
//     takes.
// Thresholds are measured on the benchmarks' damaged lines (bench/results.md,
// "Damaged lines"); each says what it separates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"
#include "front/Evidence.h"
#include "front/Position.h"

namespace dravo {

// Why a frame was not handed on.
enum class Refusal : uint8_t {
    HeldOver,     // came out long after its end, across a pause
    BitTiming,    // its bit cells do not agree with each other
    Digits,       // no frame at any rate has these digits
    Parity,       // odd parity from a source that keeps it even
    Unconfirmed,  // no frames in a row agreed with it
};
inline constexpr std::size_t kRefusalKinds = 5;
// "held over a pause", "bit timing", "digits", "parity", "not confirmed".
const char* refusalText(Refusal reason);

class FrameChecks {
  public:
    // A frame that begins within this many samples of the end of the frame
    // before it (from the same decoder) is running code, and its length is
    // libltc's; any other frame's length is what its bit cells add up to, since
    // libltc may place the start of a first frame on something before the code
    // (an edge of a noise floor after a pause: 287 to 612 samples for 882).
    static constexpr int64_t kContiguous = 4;
    // A frame whose length is this many times what its cells add up to was
    // held over a silence (a true frame's is within a few per cent).
    static constexpr float kHeldOverLength = 1.5f;
    // A frame handed out this far (in frames) behind the first sample of the
    // write that yielded it waited for a transition across a silence.
    static constexpr double kHeldOverLag = 0.25;
    // Where no code ran a moment ago (a start), a frame both libltc decoders
    // read alike is the code's where the card's samples sit at the code's two
    // levels: where their peak over
    // the frame before it is at most this many times their typical distance
    // from the centre (DecodedFrame::typical and peak), and a step for the
    // 8-bit rounding, and that is at least kQuietLevel steps. Clean code,
    // slow edges, random user bits, a cable's low-pass, hum 20 dB below the
    // code and noise 30 dB below read 1.07 to 1.2; dimmer buzz from -54 to
    // -36 dBFS 1.47 to 3.75, noise 20 dB below 1.33 (and a telephone band's
    // ringing 2.5). Code at -36 dBFS (2 steps) is too near the 8-bit floor to
    // tell (libltc misread it alike there).
    static constexpr float kQuietPeak = 1.2f;
    static constexpr float kQuietLevel = 4.0f;
    // A line that gave a doubtful frame (refused, or read otherwise by the
    // other decoder) within this many seconds is not clean.
    static constexpr double kDoubtSeconds = 2.0;
    // On a damaged line, frames whose start libltc placed this far (a share of
    // the frame) from where their cells put it were read out of step with the
    // code: a run of them does not start it (dimmer buzz at 30 fps gives
    // readings every third frame, each 16 % short; in noise three true frames
    // in four are within this).
    static constexpr float kMisplacedStart = 0.05f;
    // A line that gave this many within that time is damaged (hum and buzz
    // give one a frame, a noise floor after a pause one or two).
    static constexpr int kDamagedDoubts = 3;

    // Ready for a stream at rate with samplesPerFrame samples a frame.
    void reset(int32_t samplesPerFrame, double rate);

    // The card lost samples here (an overrun, a resume): the position counts
    // samples, so it predicts nothing across the gap, and frames held
    // unconfirmed are refused. What the line gave lately (its doubts, its
    // parity) still holds.
    void gap();

    // Corrects what libltc got wrong about a frame it read: a frame that does
    // not follow the one before it from the same decoder (previousEnd) takes
    // its length from its cells. Returns false (and counts it) for a frame
    // held over a pause; writeStart is the first sample of the write that
    // yielded it.
    bool admit(DecodedFrame& frame, int64_t previousEnd, int64_t writeStart);

    // What one position handed on: `count` frames, of which those from
    // `later` on are to reach the tracker in later passes, one a pass. Frames
    // held for confirmation go on with the frame that confirms them, the first
    // at once and each after it in a pass of its own, so that the tracker
    // reports each (the first frame of a start, a stop) as the controller
    // would have heard of them had they gone on at once.
    struct Handed {
        std::size_t count = 0;
        std::size_t later = 0;
    };

    // Takes the frames the decoders read at one position (one or two copies,
    // raw first), in signal order. What it hands on (possibly earlier frames it
    // held, confirmed by these) it writes to out, at most max.
    Handed offer(const DecodedFrame* copies, std::size_t count, const Numbering& numbering,
                 DecodedFrame* out, std::size_t max);

    // Takes a frame of the decoder of half-cells, read where libltc's frames
    // were refused or missing: at once where the position predicts it (the
    // code going on with the number the last frames predict); elsewhere as the
    // last of frames of that decoder in a row whose evidence reaches a start's
    // (Evidence.h). It never stops the code: a repeated frame of it is no
    // frame in a row. A frame of it that is not taken is left unsaid (not
    // counted as refused: libltc's frame at that place, if any, was).
    Handed cells(const DecodedFrame& frame, const Numbering& numbering, DecodedFrame* out,
                 std::size_t max);
    // The most frames of it handed on at once.
    static constexpr std::size_t kCellsInARow = static_cast<std::size_t>(Evidence::kCellsStart);

    // What the decoder of half-cells knows of the line's buzz, before the
    // frames of a write are offered: whether it was measured, and whether
    // buzz was found whose period divides the frame (what Evidence.h weighs
    // libltc's readings by). A position is read clearly where the half-cells
    // read one of its frames with little of the buzz left, or alike with
    // libltc, or where the code was read well before the buzz was found
    // (Evidence::readBeforeBuzz). Until the buzz is measured (the first tenth
    // of a second of a stream), the line does not measure quiet while code
    // runs.
    void line(bool buzzMeasured, bool lockedBuzz);

    // Whether code was read a moment before `at` (else a frame there starts
    // it).
    bool running(int64_t at) const { return position_.running(at); }

    // Frames refused since reset, by reason.
    uint64_t refused(Refusal reason) const { return refused_[static_cast<std::size_t>(reason)]; }
    uint64_t refusedTotal() const;
    // The reason of the frame refused last.
    Refusal lastRefusal() const { return lastRefusal_; }

  private:
    // Whether a frame of libltc's that the position predicts ends where the
    // code does, as near as the line asks (Evidence::onTimeBits).
    bool onTime(const DecodedFrame& frame) const;
    // Whether b follows a by its position (next frames, or the same one again:
    // then still is set).
    bool follows(const DecodedFrame& a, const DecodedFrame& b, const Numbering& numbering,
                 bool* still = nullptr) const;
    // Whether b goes on from the frames held, in the same way as they go.
    bool extends(const DecodedFrame& b, const Numbering& numbering) const;
    // What a single frame fails of the checks of a frame the position does
    // not predict (bit timing, digits, parity where the source keeps it), if
    // anything.
    bool fault(const DecodedFrame& frame, const Numbering& numbering, Refusal& reason) const;
    // Those checks, refusing the frame and noting a doubt where it fails one.
    bool plausible(const DecodedFrame& frame, const Numbering& numbering);
    // alike: the frame is of the half-cells, read alike by libltc under buzz
    // (it vouches for the position as a frame with little buzz left does).
    void take(const DecodedFrame& frame, const Numbering& numbering, bool alike = false);
    // Whether libltc read this frame of the half-cells' at its place lately.
    bool readByLibltc(const DecodedFrame& frame) const;
    // Refuses the frames held without confirmation.
    void dropChain();
    void refuse(Refusal reason);
    // Notes a doubtful frame (refused, or read otherwise by the other decoder) at a position.
    void doubt(int64_t at);
    // Doubtful frames within kDoubtSeconds before a position.
    int doubtsSince(int64_t at) const;

    int32_t samplesPerFrame_ = 0;
    double rate_ = 0.0;
    Position position_;
    // Frames in a row, oldest first, with the evidence of each.
    template <std::size_t N>
    struct Run {
        std::array<DecodedFrame, N> frames{};
        std::array<double, N> evidence{};
        std::size_t length = 0;
        void begin(const DecodedFrame& f, double e = 1.0) {
            frames[0] = f;
            evidence[0] = e;
            length = 1;
        }
        // Appends f; where the run is full, the oldest goes first (true).
        bool push(const DecodedFrame& f, double e = 1.0) {
            const bool full = length == N;
            if (full) {
                std::copy(frames.begin() + 1, frames.end(), frames.begin());
                std::copy(evidence.begin() + 1, evidence.end(), evidence.begin());
                --length;
            }
            frames[length] = f;
            evidence[length++] = e;
            return full;
        }
        double total() const {
            double sum = 0.0;
            for (std::size_t i = 0; i < length; ++i) {
                sum += evidence[i];
            }
            return sum;
        }
    };
    // Frames the position did not predict that agree with each other: handed
    // on once enough do.
    Run<3> chain_;
    // The same for the half-cells' frames.
    Run<kCellsInARow> cellChain_;
    int alikeInARow_ = 0;      // its frames in a row that libltc read alike
    bool alikeRead_ = false;   // one of them decided bit by bit
    bool chainStill_ = false;  // its frames repeat one frame (else they go on)
    // Positions of the last doubtful frames (a ring).
    std::array<int64_t, kDamagedDoubts> doubts_{};
    std::size_t doubtCount_ = 0;
    // The source keeps the parity even, as SMPTE 12M asks (its bit 27 or 59
    // makes the frame's count of zeros even): known once kParityKept frames in
    // a row that the position vouched for had it even, and never once a frame
    // it vouched for has it odd. Many generators and tape machines never set
    // the bit; one that does not keep the parity could give 16 even frames in
    // a row once in 65536.
    bool parityKept_ = false;
    bool parityBroken_ = false;
    int evenInARow_ = 0;
    static constexpr int kParityKept = 16;
    // See line(): the decoder of half-cells' knowledge of the buzz (a front
    // without that decoder leaves it measured and absent).
    bool buzzMeasured_ = true;
    bool lockedBuzz_ = false;
    // libltc's last readings offered, taken or not (a ring).
    struct Reading {
        int32_t number = 0;
        int64_t end = 0;
    };
    std::array<Reading, 4> read_{};
    std::size_t readCount_ = 0, readNext_ = 0;
    std::array<uint64_t, kRefusalKinds> refused_{};
    Refusal lastRefusal_ = Refusal::Unconfirmed;
};

}  // namespace dravo
