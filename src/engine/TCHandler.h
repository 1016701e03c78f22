// The frame tracker: follows the timecode in the signal frame by frame, decides
// which decoded frames are the current position, and tells when the controller
// has to hear about it.
#pragma once

#include <ltc.h>

#include <cstdint>
#include <string>

#include "common/Timecode.h"
#include "front/DecodedFrame.h"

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
    void handle(const DecodedFrame& frame, int64_t now, int32_t nominalSamples);
    // The same for libltc's record, numbered as the settings count now.
    void handle(const LTCFrameExt& frame, int64_t now, int32_t nominalSamples);

    // Ends timecode whose signal dropped out and returns a status message when
    // one is due, otherwise the empty text. behind: samples the pump has not
    // read yet wait at the device (the service was held up), and the code may
    // go on in them: the freewheel time does not run out before they are read.
    std::string maintain(int64_t now, bool behind = false);

    // Builds the status message from the current state and clears `changed`.
    std::string generateData();

    // Whether a pass at the turn's time now sends the periodic message (the
    // interval has passed since the last one and no jump is being filtered).
    bool periodicDue(int64_t now) const;
    // A frame taken since the last message, while code runs and every pass
    // may send one (interval 0): the controller has not heard of it yet.
    bool unheard() const;

    // The level reported while there is no signal, in dBFS.
    static constexpr double kNoSignal = -64.0;

    // Clock time (ms, the turn's time) at which the last frame was received:
    // any decoded frame, accepted or not. Freewheel expiry counts from it.
    int64_t lastReceivedTime = 0;
    // Number of the last frame received (accepted, rejected or repeated).
    int32_t lastReceived = 0;
    // Level of the last frame received, in dBFS; kNoSignal after expiry.
    double level = kNoSignal;
    // Playback speed measured on the last frame received (1.0 nominal).
    float speed = 0.0f;
    // Out-of-sequence frames rejected since the last accepted one (jump filter).
    int32_t nonContiguousCount = 0;
    // Number of the last accepted frame: the current position that is reported.
    int32_t lastAccepted = 0;
    // Its time code.
    HMSF hmsf;
    // Its end in the sample stream (off_end, in samples since the pump's start).
    int64_t acceptedEndSample = 0;
    // Timecode is running (a start was seen and neither a stop nor expiry since).
    bool running = false;
    // Something the controller must hear at once: a start, stop, jump or expiry.
    bool changed = false;
    // Clock time (ms) of the last status message.
    int64_t lastSendTime = 0;
    // Samples a second of the positions (acceptedEndSample): the capture rate.
    int32_t sampleRate = kNominalSampleRate;

  private:
    bool unheard_ = false;  // a frame was taken after the last message
    void received(int32_t number, int64_t now);
    void accept(const DecodedFrame& frame, int64_t now);
};

extern TCHandler theHandler;

}  // namespace dravo
