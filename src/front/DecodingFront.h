// The decoding front: everything between the samples the card delivered and the
// frames the tracker gets.
//
// Two libltc decoders read every sample: one the samples as the card delivered
// them, one the same samples after signal conditioning (Conditioner.h). Each
// frame they yield is made into one DecodedFrame, and their frames are merged
// in signal order, each frame once, and checked (FrameChecks.h): only frames
// that are plausibly frames of the signal go on. On a clean line both decode
// every frame and the raw decoder's frame is the one taken, so level, position
// and speed read exactly as libltc reads the card; where hum or an offset
// defeat the raw decoder, the conditioned one fills in. A third decoder
// (CellDecoder.h) reads the card's samples by half-cells; its frames fill only
// the places where the code goes on as the last frames predict and libltc's
// decoders gave nothing that was taken: libltc first, always.
//
// While no code is read (a pause between cues), the samples pass a squelch on
// their way to both decoders: what is well below the level of the code read
// last (a noise floor) is made silence. libltc learns its bit length from
// whatever edges it is given, and a fraction of a second of noise before slow
// code (0.5x) leaves it unable to read that code at all; after silence it
// reads the code at once. Running code is never squelched, so what the card
// delivers is what libltc reads.
#pragma once

#include <ltc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Timecode.h"
#include "front/CellDecoder.h"
#include "front/Conditioner.h"
#include "front/DecodedFrame.h"
#include "front/FrameChecks.h"
#include "front/LibltcReader.h"
#include "front/Pace.h"

namespace dravo {

// What the front is made of. The service uses all of it; the benchmarks
// measure it without one stage or another beside it, on the same samples.
struct FrontDesign {
    bool conditioning = true;  // the second libltc decoder reads conditioned samples
    bool cells = true;         // the half-cells' decoder reads beside libltc's
};

class DecodingFront {
  public:
    // The most frames one write hands on.
    static constexpr std::size_t kMaxFrames = 64;

    // Ready for a stream of samples at rate with samplesPerFrame samples in a
    // frame at the expected frame rate, of which one write brings at most
    // maxWrite. Throws std::bad_alloc, and stays stopped, if libltc's decoders
    // cannot be made.
    void start(int32_t samplesPerFrame, double rate, std::size_t maxWrite,
               const FrontDesign& design = FrontDesign());
    void stop();
    bool running() const { return raw_.running(); }

    // One pass at the turn's time now (ms): decodes n samples (possibly none)
    // that follow those written before (the first of them is stream position
    // `position`), numbering frames by numbering. The frames it hands on, in
    // signal order, are [begin(), end()) until the next write: frames that
    // waited, once due, then those of these samples.
    //
    // The frames of a row held for confirmation go on one a pass, the first
    // at once: each after it waits until a status message has reported the
    // one before (a stop, a start, a skip), or kMaxWaitMs at most, since with
    // a long interval the next message may be far off; where more than a few
    // wait (a burst on a clock that stands still), they all go at once.
    void write(const unsigned char* samples, std::size_t n, int64_t position,
               const Numbering& numbering, int64_t now);

    // A status message went out after this pass's frames.
    void reported() { reported_ = true; }
    // The card lost samples before those of the next write (an overrun, a
    // resume after a suspend): no frame is read across the gap, and the code
    // after it starts as after a pause.
    void gap() { gap_ = true; }

    static constexpr int64_t kMaxWaitMs = 10;

    const DecodedFrame* begin() const { return ready_.data(); }
    const DecodedFrame* end() const { return ready_.data() + readyCount_; }
    std::size_t size() const { return readyCount_; }

    // The last sample of the frame the decoders are reading now, if the code
    // goes on as it went (the frame read last's end plus its length); -1
    // before the first frame.
    int64_t expectedEnd() const { return pace_.expectedEnd(); }
    // The stream position by which a frame only the conditioned decoder read
    // (held for the raw decoder's reading of its place) is offered, or -1.
    int64_t heldUntil() const;
    // How far apart the frames end (samples), or -1 before any.
    int64_t expectedLength() const { return pace_.expectedLength(); }
    // What the checks refused since start.
    const FrameChecks& checks() const { return checks_; }
    // The frame rate of the code handed on, read where its frames' digits
    // wrap into the next second (24, 25 or 30; 30 for 29.97); 0 until then.
    int32_t codeFps() const { return codeFps_; }

  private:
    void decode(const unsigned char* samples, std::size_t n, int64_t position,
                const Numbering& numbering);
    // The samples the decoders read: the card's, or while no code is read,
    // squelched into squelched_.
    const unsigned char* squelch(const unsigned char* samples, std::size_t n, int64_t position);
    void drain(int64_t writeStart, int64_t streamEnd, const Numbering& numbering);
    // Whether two readings (their ends and numbers) are of one place of the
    // code: the decoders find the same frame within a few samples of each
    // other; after a pause one may place it further off, but then it carries
    // the same number.
    bool samePlace(int64_t endA, int32_t numberA, int64_t endB, int32_t numberB) const;
    // One position of the code, read by one decoder or by both (raw first).
    void offer(const DecodedFrame* copies, std::size_t count, const Numbering& numbering);
    // Offers the half-cell decoder's frames that libltc's decoders are done
    // with (the stream is a little past them) and that end before `before`,
    // in signal order.
    void offerCells(int64_t before, int64_t streamEnd, const Numbering& numbering);
    void hand(const DecodedFrame* handed, const FrameChecks::Handed& h);
    // Tells the half-cells of the frame handed on last, if not yet told.
    void tellCells();
    // At a gap: offers what was read before it, and reads on as at the start.
    void breakOff(const Numbering& numbering);

    FrontDesign design_;
    LibltcReader raw_{FrameSource::Raw};                  // reads the samples as they came
    LibltcReader conditioned_{FrameSource::Conditioned};  // reads the conditioned samples
    std::vector<unsigned char> conditionedBuffer_;
    SignalConditioner conditioner_;
    // Samples nearer the centre than this (in steps) are silence while no code
    // is read: a share of the level of the code read last, fading.
    float squelch_ = 0.0f;
    float squelchFade_ = 1.0f;              // per sample
    std::size_t step_ = 1;                  // samples the front reads at a time (kStepSeconds)
    DecodedFrame told_{};                   // the frame handed on last, for the half-cells
    bool tell_ = false;                     // to be told at the next step
    int64_t lastHandedEnd_ = 0;             // stream position of the frame handed on last
    std::vector<unsigned char> squelched_;  // the samples a pause's squelch let through
    int32_t samplesPerFrame_ = 0;
    double rate_ = 0.0;
    // Frames of the conditioned decoder not yet handed on: the raw decoder may
    // still bring the same frame.
    std::array<DecodedFrame, 64> pending_{};
    std::size_t pendingCount_ = 0;
    std::array<DecodedFrame, 32> rawFrames_{};
    // The decoder of half-cells and its frames not yet offered.
    CellDecoder cells_;
    std::array<DecodedFrame, 32> cellFrames_{};
    std::size_t cellCount_ = 0;
    int64_t cellsEnd_ = -1;
    std::array<DecodedFrame, kMaxFrames> ready_{};
    std::size_t readyCount_ = 0;
    // Frames to hand on in the next pass (see FrameChecks::Handed).
    std::array<DecodedFrame, kMaxFrames> waiting_{};
    std::size_t waitingCount_ = 0;
    int64_t waitingSince_ = 0;  // the turn's time when they began to wait
    bool reported_ = false;     // a message went out since
    bool gap_ = false;          // samples were lost before the next write
    FrameChecks checks_;
    Pace pace_;                // of the positions offered to the checks since start
    bool lastHanded_ = false;  // whether the one offered last was handed on
    DecodedFrame previous_{};  // the frame handed on last, if handedAny_
    bool handedAny_ = false;
    int32_t codeFps_ = 0;
};

}  // namespace dravo
