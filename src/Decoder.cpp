/*
 * Turns captured sound into time code and status messages. start makes the sample buffer and
 * libltc's decoder, each maintain pass carries samples through both to the tracker and, when a
 * stream is set, to the console line, and stop frees them. A non-null receiver marks the running
 * state that stop and maintain test.
 */
#include "Decoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AudioReceiver.h"
#include "TCHandler.h"
#include "TCSettings.h"
#include "Timecode.h"

namespace dravo {

Decoder theDecoder;

namespace {

constexpr double kSampleRate = 22050.0;
constexpr int kFrameQueue = 32;
// Frames this short or shorter are near the 30 fps length (735 samples), where
// a drop-frame flag means something.
constexpr int32_t kDropFrameMaxSamples = 816;

}  // namespace

Decoder::~Decoder() {
    stop();
}

void Decoder::logTo(std::ostream& out) {
    if (logStream == nullptr) {
        out << "WAITING FOR SIGNAL\r" << std::flush;
    }
    logStream = &out;
}

void Decoder::start(AudioReceiver& rx, const TCSettings& s, TCHandler& h) {
    stop();
    // At 24 fps 22050 / 24 = 918.75 gives 919 samples, and the buffer holds half a frame, 459.
    const int32_t spf =
        static_cast<int32_t>(std::ceil((1.0 / static_cast<double>(s.expectedFps())) * kSampleRate));
    const int32_t half = spf / 2;
    auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(half)));
    LTCDecoder* dec = buffer != nullptr ? ltc_decoder_create(spf, kFrameQueue) : nullptr;
    if (dec == nullptr) {
        std::free(buffer);
        throw std::bad_alloc();
    }
    // The members change only once both allocations have succeeded, so a throw leaves the decoder
    // stopped.
    handler = &h;
    receiver = &rx;
    settings = &s;
    samplesPerFrame = spf;
    bufferSamples = half;
    sampleBuffer = buffer;
    ltcDecoder = dec;
    samplePosition = 0;
}

void Decoder::stop() {
    if (receiver == nullptr) {
        return;
    }
    ltc_decoder_free(ltcDecoder);
    ltcDecoder = nullptr;
    receiver = nullptr;
    handler = nullptr;
    std::free(sampleBuffer);
    sampleBuffer = nullptr;
    bufferSamples = 0;
}

std::string Decoder::maintain(int64_t now) {
    if (receiver == nullptr) {
        return std::string();
    }
    const int n = receiver->getSamples(sampleBuffer, bufferSamples);
    if (n != 0) {
        // samplePosition is the position of this block's first sample, so it moves on after the
        // write.
        ltc_decoder_write(ltcDecoder, sampleBuffer, static_cast<std::size_t>(n), samplePosition);
        samplePosition += n;
        while (ltc_decoder_read(ltcDecoder, &frame) != 0) {
            if (theSettings.destPort != 0) {
                handler->handle(frame, now, samplesPerFrame);
            }
            if (logStream != nullptr) {
                logTimecode();
            }
        }
    }
    // Asked even when no samples came, so that a lost signal is still noticed.
    return handler->maintain(now);
}

void Decoder::logTimecode() {
    // Composed in a buffer of its own so the stream's formatting stays untouched,
    // and written in one piece.
    char line[96];
    char* p = line;
    p += HMSF(frame).format(p);
    // The cut to 32 bits may wrap, but the difference stays right for a frame's short length.
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(frame.off_end) -
                                                static_cast<uint32_t>(frame.off_start));
    if (length <= kDropFrameMaxSamples && dropFrameFlag(frame)) {
        std::memcpy(p, " df", 3);
        p += 3;
    }
    static const char kSignal[] = " signal, dbFS: ";
    std::memcpy(p, kSignal, sizeof kSignal - 1);
    p += sizeof kSignal - 1;
    // At most 60 characters, 14 blanks and the return fit the 96. The blanks wipe the end of a
    // longer line before.
    p = std::to_chars(p, line + 60, frame.volume, std::chars_format::fixed, 1).ptr;
    std::memset(p, ' ', 14);
    p += 14;
    *p++ = '\r';
    logStream->write(line, p - line);
    logStream->flush();
}

}  // namespace dravo
