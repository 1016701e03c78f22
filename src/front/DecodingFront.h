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
// defeat the raw decoder, the conditioned one fills in.
#pragma once

#include <ltc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Timecode.h"
#include "front/Conditioner.h"
#include "front/DecodedFrame.h"
#include "front/FrameChecks.h"

namespace dravo {

struct LtcDecoderFree {
    void operator()(LTCDecoder* d) const { ltc_decoder_free(d); }
};
using LtcDecoderPtr = std::unique_ptr<LTCDecoder, LtcDecoderFree>;

class DecodingFront {
  public:
    // The most frames one write hands on.
    static constexpr std::size_t kMaxFrames = 64;

    // Ready for a stream of samples at rate with samplesPerFrame samples in a
    // frame at the expected frame rate, of which one write brings at most
    // maxWrite. Throws std::bad_alloc, and stays stopped, if libltc's decoders
    // cannot be made.
    void start(int32_t samplesPerFrame, double rate, std::size_t maxWrite);
    void stop();
    bool running() const { return rawDecoder_ != nullptr; }

    // One pass: decodes n samples (possibly none) that follow those written
    // before (the first of them is stream position `position`), numbering
    // frames by numbering. The frames it hands on, in signal order, are
    // [begin(), end()) until the next write: frames that waited from the pass
    // before, then those of these samples.
    void write(const unsigned char* samples, std::size_t n, int64_t position,
               const Numbering& numbering);

    const DecodedFrame* begin() const { return ready_.data(); }
    const DecodedFrame* end() const { return ready_.data() + readyCount_; }
    std::size_t size() const { return readyCount_; }

    // What the checks refused since start.
    const FrameChecks& checks() const { return checks_; }

  private:
    void drain(int64_t writeStart, int64_t streamEnd, const Numbering& numbering);
    // One position of the code, read by one decoder or by both (raw first).
    void offer(const DecodedFrame* copies, std::size_t count, const Numbering& numbering);

    LtcDecoderPtr rawDecoder_;          // reads the samples as they came
    LtcDecoderPtr conditionedDecoder_;  // reads the conditioned samples
    std::vector<unsigned char> conditionedBuffer_;
    SignalConditioner conditioner_;
    int32_t samplesPerFrame_ = 0;
    LTCFrameExt record_{};  // libltc's record of the frame read last
    // Frames of the conditioned decoder not yet handed on: the raw decoder may
    // still bring the same frame.
    std::array<DecodedFrame, 64> pending_{};
    std::size_t pendingCount_ = 0;
    std::array<DecodedFrame, 32> rawFrames_{};
    std::array<DecodedFrame, kMaxFrames> ready_{};
    std::size_t readyCount_ = 0;
    // Frames to hand on in the next pass (see FrameChecks::Handed).
    std::array<DecodedFrame, kMaxFrames> waiting_{};
    std::size_t waitingCount_ = 0;
    FrameChecks checks_;
    bool offered_ = false;    // a position was offered to the checks since start
    int64_t lastEnd_ = 0;     // the end of the one offered last
    int32_t lastNumber_ = 0;  // its number
};

}  // namespace dravo
