#include "front/DecodingFront.h"

#include <new>

namespace dravo {

namespace {

constexpr int kFrameQueue = 32;
// libltc hands a frame on within a few samples of its end. Once the raw stream
// is this far past the end of a frame that only the conditioned decoder found,
// the raw decoder will not bring it any more.
constexpr int64_t kRawLagSamples = 64;

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

void DecodingFront::start(int32_t samplesPerFrame, double rate, std::size_t maxWrite) {
    stop();
    LtcDecoderPtr raw(ltc_decoder_create(samplesPerFrame, kFrameQueue));
    LtcDecoderPtr conditioned(ltc_decoder_create(samplesPerFrame, kFrameQueue));
    if (!raw || !conditioned) {
        throw std::bad_alloc();
    }
    conditionedBuffer_.assign(maxWrite, 0);
    conditioner_.reset(rate);
    samplesPerFrame_ = samplesPerFrame;
    rawDecoder_ = std::move(raw);
    conditionedDecoder_ = std::move(conditioned);
    pendingCount_ = 0;
    readyCount_ = 0;
    delivered_ = false;
}

void DecodingFront::stop() {
    rawDecoder_.reset();
    conditionedDecoder_.reset();
    conditionedBuffer_.clear();
    conditionedBuffer_.shrink_to_fit();
    pendingCount_ = 0;
    readyCount_ = 0;
}

void DecodingFront::write(const unsigned char* samples, std::size_t n, int64_t position,
                          const Numbering& numbering) {
    readyCount_ = 0;
    if (n == 0 || !running()) {
        return;
    }
    if (n > conditionedBuffer_.size()) {
        conditionedBuffer_.resize(n);  // only for a caller that writes more than it said
    }
    // libltc takes the samples as writable, but does not change them.
    ltc_decoder_write(rawDecoder_.get(), const_cast<unsigned char*>(samples), n, position);
#ifndef DRAVO_NO_CONDITIONING  // a benchmark build measures the pump without the stage
    conditioner_.process(samples, conditionedBuffer_.data(), n);
    ltc_decoder_write(conditionedDecoder_.get(), conditionedBuffer_.data(), n, position);
#endif
    drain(position + static_cast<int64_t>(n), numbering);
}

void DecodingFront::drain(int64_t streamEnd, const Numbering& numbering) {
    while (pendingCount_ < pending_.size() &&
           ltc_decoder_read(conditionedDecoder_.get(), &record_) != 0) {
        pending_[pendingCount_++] =
            DecodedFrame::from(record_, numbering, FrameSource::Conditioned);
    }
    std::size_t rawCount = 0;
    while (rawCount < rawFrames_.size() && ltc_decoder_read(rawDecoder_.get(), &record_) != 0) {
        rawFrames_[rawCount++] = DecodedFrame::from(record_, numbering, FrameSource::Raw);
    }
    // The two decoders find the same frame within a few samples of each other.
    const int64_t sameFrame = samplesPerFrame_ / 8;
    std::size_t next = 0;  // the first pending frame not yet handled
    for (std::size_t i = 0; i < rawCount; ++i) {
        const DecodedFrame& raw = rawFrames_[i];
        while (next < pendingCount_ && pending_[next].end < raw.end - sameFrame) {
            deliver(pending_[next++]);
        }
        const DecodedFrame* chosen = &raw;
        if (next < pendingCount_ && distance(pending_[next].end, raw.end) <= sameFrame) {
            chosen = choose(raw, pending_[next++]);
        }
        deliver(*chosen);
    }
    std::size_t kept = 0;
    for (; next < pendingCount_; ++next) {
        if (pending_[next].end + kRawLagSamples <= streamEnd) {
            deliver(pending_[next]);
        } else {
            pending_[kept++] = pending_[next];
        }
    }
    pendingCount_ = kept;
}

const DecodedFrame* DecodingFront::choose(const DecodedFrame& raw,
                                          const DecodedFrame& conditioned) const {
    // The raw frame, unless only the conditioned one goes on from the frame last
    // handed on (noise damaged the raw digits).
    if (delivered_ && raw.number != lastNumber_ + 1 && conditioned.number == lastNumber_ + 1) {
        return &conditioned;
    }
    return &raw;
}

void DecodingFront::deliver(const DecodedFrame& frame) {
    if (delivered_ && distance(frame.end, lastEnd_) <= samplesPerFrame_ / 8) {
        return;  // the other decoder's copy of a frame already handed on
    }
    delivered_ = true;
    lastEnd_ = frame.end;
    lastNumber_ = frame.number;
    if (readyCount_ < ready_.size()) {
        ready_[readyCount_++] = frame;
    }
}

}  // namespace dravo
