// One libltc decoder and the frames it gives, as DecodedFrames. The front
// runs two: one on the samples as the card delivered them, one on the
// conditioned samples.
//
// What it knows of libltc: the decoder joins whatever bits it was given into
// frames, so after samples were lost (a gap) only a fresh decoder reads what
// follows without making a frame of the bits on both sides. Nor does it know
// where its samples began: the frame in progress at the first sample (capture
// starts mid-frame) comes out whole, its first bits made of the decoder's
// empty state, and may carry a number a bit off its own (a frame :04 whose
// first two bits are missing read as :05 at 25 fps). The reader gives out only
// frames that begin within the samples it was given, and marks a first frame
// read while libltc's slicer was settling on the first samples
// (DecodedFrame::settling).
#pragma once

#include <ltc.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"

namespace dravo {

class LibltcReader {
  public:
    explicit LibltcReader(FrameSource source) : source_(source) {}

    // A decoder for frames of about samplesPerFrame samples. Throws
    // std::bad_alloc, and stays stopped, if libltc cannot make one.
    void start(int32_t samplesPerFrame);
    void stop();
    bool running() const { return decoder_ != nullptr; }
    // A fresh decoder, for samples that do not follow those before; the old
    // one stays where a new one cannot be made.
    void restart();

    // n samples from stream position `position` on.
    void write(const unsigned char* samples, std::size_t n, int64_t position);
    // The next frame the samples written completed, numbered by numbering,
    // and where the frame it read before ended (-1: none since the start);
    // false where there is none.
    bool read(const Numbering& numbering, DecodedFrame& frame, int64_t& previousEnd);

  private:
    // Whether the stream began within a bit before a frame that begins `start`
    // samples after its first sample: the frame's first edge then came after
    // a few samples of the level before it.
    bool edgeFirst(float start, float bit) const;

    struct Free {
        void operator()(LTCDecoder* d) const { ltc_decoder_free(d); }
    };
    using Pointer = std::unique_ptr<LTCDecoder, Free>;

    FrameSource source_;
    Pointer decoder_;
    int32_t samplesPerFrame_ = 0;
    int64_t lastEnd_ = -1;  // the end of the frame read last
    int64_t first_ = -1;    // the first sample this decoder was given
    // The first samples it was given, for where its first frame began.
    static constexpr std::size_t kOpening = 128;
    unsigned char opening_[kOpening] = {};
    std::size_t openingCount_ = 0;
    LTCFrameExt record_{};  // libltc's record of it
};

}  // namespace dravo
