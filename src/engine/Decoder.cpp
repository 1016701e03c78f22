#include "engine/Decoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Timecode.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"

namespace dravo {

Decoder theDecoder;

namespace {

constexpr int kFrameQueue = 32;
// Frames this short or shorter (at 22050 Hz) are near the 30 fps length (735
// samples), where a drop-frame flag means something.
constexpr int32_t kDropFrameMaxSamples = 816;

// The console line: the level ends within the first 60 characters, 14 blanks follow.
constexpr int kLevelEnd = 60;
constexpr int kTrailingBlanks = 14;
// libltc hands a frame on within a few samples of its end. Once the raw stream
// is this far past the end of a frame that only the conditioned decoder found,
// the raw decoder will not bring it any more.
constexpr int64_t kRawLagSamples = 64;

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

void Decoder::logTo(std::ostream& out) {
    if (logStream_ == nullptr) {
        out << "WAITING FOR SIGNAL\r" << std::flush;
    }
    logStream_ = &out;
}

void Decoder::start(AudioReceiver& rx, const TCSettings& s, TCHandler& h) {
    stop();
    const double rate = static_cast<double>(rx.rate());
    const int32_t spf =
        static_cast<int32_t>(std::ceil((1.0 / static_cast<double>(s.expectedFps())) * rate));
    const int32_t half = spf / 2;
    LtcDecoderPtr raw(ltc_decoder_create(spf, kFrameQueue));
    LtcDecoderPtr conditioned(ltc_decoder_create(spf, kFrameQueue));
    if (!raw || !conditioned) {
        throw std::bad_alloc();
    }
    sampleBuffer_.assign(static_cast<std::size_t>(half), 0);
    conditionedBuffer_.assign(static_cast<std::size_t>(half), 0);
    conditioner_.reset(rate);
    h.sampleRate = static_cast<int32_t>(rx.rate());
    dropFrameMaxSamples_ = static_cast<int32_t>(kDropFrameMaxSamples * rate / kNominalSampleRate);
    handler_ = &h;
    receiver_ = &rx;
    settings_ = &s;
    samplesPerFrame_ = spf;
    bufferSamples_ = half;
    rawDecoder_ = std::move(raw);
    conditionedDecoder_ = std::move(conditioned);
    samplePosition_ = 0;
    pendingCount_ = 0;
    delivered_ = false;
}

void Decoder::stop() {
    if (receiver_ == nullptr) {
        return;
    }
    rawDecoder_.reset();
    conditionedDecoder_.reset();
    receiver_ = nullptr;
    handler_ = nullptr;
    sampleBuffer_.clear();
    sampleBuffer_.shrink_to_fit();
    conditionedBuffer_.clear();
    conditionedBuffer_.shrink_to_fit();
    bufferSamples_ = 0;
}

std::string Decoder::maintain(int64_t now) {
    if (receiver_ == nullptr) {
        return std::string();
    }
    const int n = receiver_->getSamples(sampleBuffer_.data(), bufferSamples_);
    if (n != 0) {
        const auto count = static_cast<std::size_t>(n);
        ltc_decoder_write(rawDecoder_.get(), sampleBuffer_.data(), count, samplePosition_);
#ifndef DRAVO_NO_CONDITIONING  // a benchmark build measures the pump without the stage
        conditioner_.process(sampleBuffer_.data(), conditionedBuffer_.data(), count);
        ltc_decoder_write(conditionedDecoder_.get(), conditionedBuffer_.data(), count,
                          samplePosition_);
#endif
        samplePosition_ += n;
        drain(now);
    }
    return handler_->maintain(now);
}

void Decoder::drain(int64_t now) {
    while (pendingCount_ < pending_.size() &&
           ltc_decoder_read(conditionedDecoder_.get(), &pending_[pendingCount_]) != 0) {
        ++pendingCount_;
    }
    std::size_t rawCount = 0;
    while (rawCount < rawFrames_.size() &&
           ltc_decoder_read(rawDecoder_.get(), &rawFrames_[rawCount]) != 0) {
        ++rawCount;
    }
    // The two decoders find the same frame within a few samples of each other.
    const int64_t sameFrame = samplesPerFrame_ / 8;
    std::size_t next = 0;  // the first pending frame not yet handled
    for (std::size_t i = 0; i < rawCount; ++i) {
        const LTCFrameExt& raw = rawFrames_[i];
        const auto rawEnd = static_cast<int64_t>(raw.off_end);
        while (next < pendingCount_ &&
               static_cast<int64_t>(pending_[next].off_end) < rawEnd - sameFrame) {
            deliver(pending_[next++], now);
        }
        const int32_t rawNumber = frameNumber(raw, *settings_);
        const LTCFrameExt* chosen = &raw;
        if (next < pendingCount_ &&
            distance(static_cast<int64_t>(pending_[next].off_end), rawEnd) <= sameFrame) {
            const LTCFrameExt& other = pending_[next++];
            chosen = choose(raw, rawNumber, other, frameNumber(other, *settings_));
        }
        deliver(*chosen, now);
    }
    std::size_t kept = 0;
    for (; next < pendingCount_; ++next) {
        if (static_cast<int64_t>(pending_[next].off_end) + kRawLagSamples <= samplePosition_) {
            deliver(pending_[next], now);
        } else {
            pending_[kept++] = pending_[next];
        }
    }
    pendingCount_ = kept;
}

const LTCFrameExt* Decoder::choose(const LTCFrameExt& raw, int32_t rawNumber,
                                   const LTCFrameExt& conditioned, int32_t conditionedNumber) {
    // The raw frame, unless only the conditioned one goes on from the frame last
    // handed on (noise damaged the raw digits).
    if (delivered_ && rawNumber != lastNumber_ + 1 && conditionedNumber == lastNumber_ + 1) {
        return &conditioned;
    }
    return &raw;
}

void Decoder::deliver(const LTCFrameExt& decoded, int64_t now) {
    const auto end = static_cast<int64_t>(decoded.off_end);
    if (delivered_ && distance(end, lastEnd_) <= samplesPerFrame_ / 8) {
        return;  // the other decoder's copy of a frame already handed on
    }
    frame_ = decoded;
    delivered_ = true;
    lastEnd_ = end;
    lastNumber_ = frameNumber(frame_, *settings_);
    if (settings_->destPort != 0) {
        handler_->handle(frame_, now, samplesPerFrame_);
    }
    if (logStream_ != nullptr) {
        logTimecode(frame_);
    }
}

void Decoder::logTimecode(const LTCFrameExt& frame) {
    // Composed in a buffer of its own so the stream's formatting stays untouched,
    // and written in one piece.
    char line[kLevelEnd + kTrailingBlanks + 2];
    char* p = line;
    p += HMSF(frame).format(p);
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(frame.off_end) -
                                                static_cast<uint32_t>(frame.off_start));
    const int32_t dropFrameMax =
        dropFrameMaxSamples_ > 0 ? dropFrameMaxSamples_ : kDropFrameMaxSamples;
    if (length <= dropFrameMax && dropFrameFlag(frame)) {
        std::memcpy(p, " df", 3);
        p += 3;
    }
    static const char kSignal[] = " signal, dbFS: ";
    std::memcpy(p, kSignal, sizeof kSignal - 1);
    p += sizeof kSignal - 1;
    p = std::to_chars(p, line + kLevelEnd, frame.volume, std::chars_format::fixed, 1).ptr;
    // Blanks over what a longer line before may have left.
    std::memset(p, ' ', kTrailingBlanks);
    p += kTrailingBlanks;
    *p++ = '\r';
    logStream_->write(line, p - line);
    logStream_->flush();
}

}  // namespace dravo
