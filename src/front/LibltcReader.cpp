#include "front/LibltcReader.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace dravo {

namespace {

// Frames libltc keeps for the reader: more than one pass ever completes.
constexpr int kFrameQueue = 32;
// How far before the first sample a frame's start (its end less what its bit
// cells 1 to 79 add up to) may lie, in bits. The cells of a first frame on a
// damaged line add up to a bit more than the frame (a transformer's high-pass:
// 894 samples for 882), and libltc reads a frame a bit short of its start
// right; with a bit and a half missing it reads other digits.
constexpr float kStartSlackBits = 1.0f;
// How much later than its cells put it libltc may begin a decoder's first
// frame, in bits, and have timed its first bit from the frame's first edge.
// Where capture begins in the last bits of a frame, libltc begins the next a
// bit or more late and reads its first bits from what it has settled on (at
// 48 kHz, 25 fps, from 1 to 4 samples before a frame's end: :05 as :04 or :00);
// from the stream's first sample its raw decoder begins a bit late and right.
constexpr float kLateStartBits = 0.75f;

}  // namespace

void LibltcReader::start(int32_t samplesPerFrame) {
    Pointer d(ltc_decoder_create(samplesPerFrame, kFrameQueue));
    if (!d) {
        decoder_.reset();
        throw std::bad_alloc();
    }
    decoder_ = std::move(d);
    samplesPerFrame_ = samplesPerFrame;
    lastEnd_ = -1;
    first_ = -1;
    openingCount_ = 0;
}

void LibltcReader::stop() {
    decoder_.reset();
}

void LibltcReader::restart() {
    Pointer d(ltc_decoder_create(samplesPerFrame_, kFrameQueue));
    if (d) {
        decoder_ = std::move(d);
    }
    lastEnd_ = -1;
    first_ = -1;
    openingCount_ = 0;
}

void LibltcReader::write(const unsigned char* samples, std::size_t n, int64_t position) {
    if (first_ < 0) {
        first_ = position;
    }
    for (std::size_t i = 0; i < n && openingCount_ < kOpening; ++i) {
        opening_[openingCount_++] = samples[i];
    }
    // libltc takes the samples as writable, but does not change them.
    ltc_decoder_write(decoder_.get(), const_cast<unsigned char*>(samples), n, position);
}

bool LibltcReader::edgeFirst(float start, float bit) const {
    // The frame begins with an edge; the stream began before it, at the level
    // before it, where its first sample and one a quarter bit into the frame
    // lie on either side of the centre (a stream that begins with the frame
    // has neither edge: bit 0's own comes half a bit in).
    constexpr int kCentre = 128;
    if (start > bit || start < -bit) {
        return false;
    }
    const auto k = static_cast<std::size_t>(std::lround(std::max(0.0f, start) + bit / 4.0f));
    if (k >= openingCount_) {
        return false;
    }
    const int a = static_cast<int>(opening_[0]) - kCentre;
    const int b = static_cast<int>(opening_[k]) - kCentre;
    return (a > 0 && b < 0) || (a < 0 && b > 0);
}

bool LibltcReader::read(const Numbering& numbering, DecodedFrame& frame, int64_t& previousEnd) {
    while (ltc_decoder_read(decoder_.get(), &record_) != 0) {
        frame = DecodedFrame::from(record_, numbering, source_);
        previousEnd = lastEnd_;
        lastEnd_ = frame.end;
        const float cells = frame.cellLength();
        const float bit = cells / 80.0f;
        // Where its cells put its start: within the samples given.
        const bool heard = static_cast<float>(frame.end - first_) + kStartSlackBits * bit >= cells;
        // A decoder's first frame that libltc began after where its cells put
        // the start, or whose first edge came within the first samples: its
        // slicer was still settling on them, and where both decoders were,
        // they may read its first bits alike and wrong, so that their
        // agreement does not count for it (Evidence.h).
        frame.settling = previousEnd < 0 &&
                         (static_cast<float>(frame.length) < cells - kLateStartBits * bit ||
                          edgeFirst(static_cast<float>(frame.end - first_) + 1.0f - cells, bit));
        if (heard) {
            return true;
        }
        // Begun before the first sample: its first bits were never heard.
    }
    return false;
}

}  // namespace dravo
