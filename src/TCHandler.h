// The frame tracker: follows the timecode in the signal frame by frame, decides
// which decoded frames are the current position, and tells when the controller
// has to hear about it.
#pragma once

#include <ltc.h>

#include <cstdint>
#include <string>

#include "Timecode.h"

namespace dravo {

struct TCSettings;

// The frame's number as the settings' timecode type counts it: drop-frame for
// "df", and for "ndf" and "30" when the frame's flag says so; else non-drop.
int32_t frameNumber(const LTCFrameExt& frame, const TCSettings& settings);

class TCHandler {
  public:
    TCHandler() = default;

    // Takes one decoded frame. now: the turn's clock time in ms; nominalSamples:
    // audio samples per frame at the expected rate (919, 882 or 735).
    void handle(const LTCFrameExt& frame, int64_t now, int32_t nominalSamples);

    // Ends timecode whose signal dropped out and returns a status message when
    // one is due, otherwise the empty text.
    std::string maintain(int64_t now);

    // Builds the status message from the current state and clears `changed`.
    std::string generateData();

    int64_t lastReceivedTime = 0;
    int32_t lastReceived = 0;
    double level = -64.0;
    float speed = 0.0f;
    int32_t nonContiguousCount = 0;
    int32_t lastAccepted = 0;
    HMSF hmsf;
    int64_t acceptedEndSample = 0;
    bool running = false;
    bool changed = false;
    int64_t lastSendTime = 0;
    // Samples a second of the positions (acceptedEndSample): the capture rate.
    int32_t sampleRate = 22050;

  private:
    void received(int32_t number, int64_t now);
    void accept(const LTCFrameExt& frame, int32_t number, int64_t now);
};

extern TCHandler theHandler;

}  // namespace dravo
