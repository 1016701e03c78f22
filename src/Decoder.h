// The decoder pump: once per turn of the main loop it reads the samples that are
// ready, feeds them to libltc, hands every decoded frame to the tracker and asks
// the tracker whether a status message is due.
#pragma once

#include <ltc.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace dravo {

class AudioReceiver;
class TCHandler;
struct TCSettings;

class Decoder {
  public:
    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Directs the test-mode console line to out; the first stream also gets the
    // waiting line at once.
    void logTo(std::ostream& out);

    // (Re)starts with buffers sized for the settings' frame rate. Throws
    // std::bad_alloc, and stays stopped, if libltc's decoder cannot be made.
    void start(AudioReceiver& receiver, const TCSettings& settings, TCHandler& handler);
    void stop();

    // One pass: read, decode, track; returns the status message due, or "".
    std::string maintain(int64_t now);

    // Writes the console line of the latest decoded frame.
    void logTimecode();

    AudioReceiver* receiver = nullptr;
    const TCSettings* settings = nullptr;
    LTCDecoder* ltcDecoder = nullptr;
    unsigned char* sampleBuffer = nullptr;
    int32_t samplesPerFrame = 0;
    int32_t bufferSamples = 0;
    int64_t samplePosition = 0;
    LTCFrameExt frame{};
    TCHandler* handler = nullptr;
    std::ostream* logStream = nullptr;
};

extern Decoder theDecoder;

}  // namespace dravo
