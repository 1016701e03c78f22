// The decoder pump: once per turn of the main loop it reads the samples that are
// ready, feeds them to libltc, hands every decoded frame to the tracker and asks
// the tracker whether a status message is due.
//
// Two libltc decoders read every sample: one the samples as the card delivered
// them, one the same samples after signal conditioning (Conditioner.h). Their
// frames are merged in signal order, each frame once. On a clean line both
// decode every frame and the raw decoder's frame is the one taken, so level,
// position and speed read exactly as libltc reads the card; where hum or an
// offset defeat the raw decoder, the conditioned one fills in.
#pragma once

#include <ltc.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "front/Conditioner.h"

namespace dravo {

class AudioReceiver;
class TCHandler;
struct TCSettings;

struct LtcDecoderFree {
    void operator()(LTCDecoder* d) const { ltc_decoder_free(d); }
};
using LtcDecoderPtr = std::unique_ptr<LTCDecoder, LtcDecoderFree>;

class Decoder {
  public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Directs the test-mode console line to out; the first stream also gets the
    // waiting line at once.
    void logTo(std::ostream& out);

    // (Re)starts with buffers sized for the settings' frame rate at the rate the
    // receiver's device settled on. Throws std::bad_alloc, and stays stopped,
    // if libltc's decoders cannot be made.
    void start(AudioReceiver& receiver, const TCSettings& settings, TCHandler& handler);
    void stop();

    // One pass: read, decode, track; returns the status message due, or "".
    std::string maintain(int64_t now);

    // Writes the console line of a frame (of the frame last handed on).
    void logTimecode(const LTCFrameExt& frame);
    void logTimecode() { logTimecode(frame_); }

    bool running() const { return receiver_ != nullptr; }
    // Audio samples per video frame at the capture rate, for the expected frame rate.
    int32_t samplesPerFrame() const { return samplesPerFrame_; }
    // The most one pass reads: half a frame; 0 while stopped.
    int32_t bufferSamples() const { return bufferSamples_; }
    // Stream position of the next sample read, counted from the last start.
    int64_t samplePosition() const { return samplePosition_; }
    std::ostream* logStream() const { return logStream_; }

  private:
    // Takes what both decoders have decoded and hands it on in signal order.
    void drain(int64_t now);
    void deliver(const LTCFrameExt& decoded, int64_t now);
    // Of the two decoders' frames at one position, the one to hand on.
    const LTCFrameExt* choose(const LTCFrameExt& raw, int32_t rawNumber,
                              const LTCFrameExt& conditioned, int32_t conditionedNumber);

    AudioReceiver* receiver_ = nullptr;  // not owned; null while stopped
    const TCSettings* settings_ = nullptr;
    TCHandler* handler_ = nullptr;       // not owned; gets every frame handed on
    std::ostream* logStream_ = nullptr;  // not owned; the test-mode console line
    LtcDecoderPtr rawDecoder_;           // reads the samples as they came
    LtcDecoderPtr conditionedDecoder_;   // reads the conditioned samples
    std::vector<unsigned char> sampleBuffer_;
    std::vector<unsigned char> conditionedBuffer_;
    SignalConditioner conditioner_;
    int32_t samplesPerFrame_ = 0;
    int32_t bufferSamples_ = 0;
    int64_t samplePosition_ = 0;
    int32_t dropFrameMaxSamples_ = 0;  // frames this short may carry a drop-frame flag
    LTCFrameExt frame_{};              // the frame last handed on
    // Frames of the conditioned decoder not yet handed on: the raw decoder may
    // still bring the same frame.
    std::array<LTCFrameExt, 64> pending_{};
    std::size_t pendingCount_ = 0;
    std::array<LTCFrameExt, 32> rawFrames_{};
    bool delivered_ = false;  // a frame was handed on since start
    int64_t lastEnd_ = 0;     // off_end of the frame last handed on
    int32_t lastNumber_ = 0;  // its number
};

extern Decoder theDecoder;

}  // namespace dravo
