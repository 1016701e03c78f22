#include "front/LibltcReader.h"

#include <new>

namespace dravo {

namespace {

// Frames libltc keeps for the reader: more than one pass ever completes.
constexpr int kFrameQueue = 32;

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
}

void LibltcReader::write(const unsigned char* samples, std::size_t n, int64_t position) {
    // libltc takes the samples as writable, but does not change them.
    ltc_decoder_write(decoder_.get(), const_cast<unsigned char*>(samples), n, position);
}

bool LibltcReader::read(const Numbering& numbering, DecodedFrame& frame, int64_t& previousEnd) {
    if (ltc_decoder_read(decoder_.get(), &record_) == 0) {
        return false;
    }
    frame = DecodedFrame::from(record_, numbering, source_);
    previousEnd = lastEnd_;
    lastEnd_ = frame.end;
    return true;
}

}  // namespace dravo
