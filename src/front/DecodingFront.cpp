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
    waitingCount_ = 0;
    checks_.reset(samplesPerFrame, rate);
    offered_ = false;
}

void DecodingFront::stop() {
    rawDecoder_.reset();
    conditionedDecoder_.reset();
    conditionedBuffer_.clear();
    conditionedBuffer_.shrink_to_fit();
    pendingCount_ = 0;
    readyCount_ = 0;
    waitingCount_ = 0;
}

void DecodingFront::write(const unsigned char* samples, std::size_t n, int64_t position,
                          const Numbering& numbering) {
    readyCount_ = 0;
    for (std::size_t i = 0; i < waitingCount_; ++i) {
        ready_[readyCount_++] = waiting_[i];
    }
    waitingCount_ = 0;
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
    drain(position, position + static_cast<int64_t>(n), numbering);
}

void DecodingFront::drain(int64_t writeStart, int64_t streamEnd, const Numbering& numbering) {
    while (pendingCount_ < pending_.size() &&
           ltc_decoder_read(conditionedDecoder_.get(), &record_) != 0) {
        pending_[pendingCount_] = DecodedFrame::from(record_, numbering, FrameSource::Conditioned);
        if (checks_.admit(pending_[pendingCount_], writeStart)) {
            ++pendingCount_;
        }
    }
    std::size_t rawCount = 0;
    while (rawCount < rawFrames_.size() && ltc_decoder_read(rawDecoder_.get(), &record_) != 0) {
        rawFrames_[rawCount] = DecodedFrame::from(record_, numbering, FrameSource::Raw);
        if (checks_.admit(rawFrames_[rawCount], writeStart)) {
            ++rawCount;
        }
    }
    // The two decoders find the same frame within a few samples of each other;
    // after a pause one may place it further off, but then it carries the same
    // number.
    const int64_t sameFrame = samplesPerFrame_ / 8;
    const auto paired = [&](const DecodedFrame& a, const DecodedFrame& b) {
        const int64_t d = distance(a.end, b.end);
        return d <= sameFrame || (d <= samplesPerFrame_ / 2 && a.number == b.number);
    };
    std::size_t next = 0;  // the first pending frame not yet handled
    for (std::size_t i = 0; i < rawCount; ++i) {
        const DecodedFrame& raw = rawFrames_[i];
        while (next < pendingCount_ && pending_[next].end < raw.end - sameFrame &&
               !paired(pending_[next], raw)) {
            offer(&pending_[next++], 1, numbering);
        }
        DecodedFrame both[2] = {raw, raw};
        std::size_t count = 1;
        if (next < pendingCount_ && paired(pending_[next], raw)) {
            both[1] = pending_[next++];
            count = 2;
        }
        offer(both, count, numbering);
    }
    std::size_t kept = 0;
    for (; next < pendingCount_; ++next) {
        if (pending_[next].end + kRawLagSamples <= streamEnd) {
            offer(&pending_[next], 1, numbering);
        } else {
            pending_[kept++] = pending_[next];
        }
    }
    pendingCount_ = kept;
}

void DecodingFront::offer(const DecodedFrame* copies, std::size_t count,
                          const Numbering& numbering) {
    const int64_t end = copies[0].end;
    // A copy of the position offered last, which the other decoder read too
    // but too far off to be paired with it.
    if (offered_ &&
        (distance(end, lastEnd_) <= samplesPerFrame_ / 8 ||
         (distance(end, lastEnd_) <= samplesPerFrame_ / 2 && copies[0].number == lastNumber_))) {
        return;
    }
    offered_ = true;
    lastEnd_ = end;
    lastNumber_ = copies[0].number;
    DecodedFrame handed[kMaxFrames];
    const FrameChecks::Handed h = checks_.offer(copies, count, numbering, handed, kMaxFrames);
    for (std::size_t i = 0; i < h.count; ++i) {
        // Once a frame waits for the next pass, so does everything after it.
        if ((i >= h.later || waitingCount_ > 0) && waitingCount_ < waiting_.size()) {
            waiting_[waitingCount_++] = handed[i];
        } else if (readyCount_ < ready_.size()) {
            ready_[readyCount_++] = handed[i];
        }
    }
}

}  // namespace dravo
