// The decoder pump: once per turn of the main loop it reads the samples that are
// ready, hands them to the decoding front (front/DecodingFront.h), hands every
// frame the front lets through to the tracker and asks the tracker whether a
// status message is due.
#pragma once

#include <ltc.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "front/DecodedFrame.h"
#include "front/DecodingFront.h"

namespace dravo {

class AudioReceiver;
class TCHandler;
struct TCSettings;

// What the pump and the loop around it are made of. The service uses all of
// it; the benchmarks measure designs without one part or another beside it.
struct Design {
    FrontDesign front;
    bool frameWake = true;   // while code runs, a turn ends where the frame is due
    bool deviceWait = true;  // a drained card's descriptors end the turn's wait
};
// A design from words separated by commas (no-conditioning, no-cells,
// no-frame-wake, socket-wait-only), each taking a part out; false, with the
// word in unknown, for any other word.
bool parseDesign(const std::string& words, Design& out, std::string& unknown);

class Decoder {
  public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Directs the test-mode console line to out; the first stream also gets the
    // waiting line at once.
    void logTo(std::ostream& out);

    // Takes effect at the next start().
    void setDesign(const Design& design) { design_ = design; }
    const Design& design() const { return design_; }

    // (Re)starts with buffers sized for the settings' frame rate at the rate the
    // receiver's device settled on. Throws std::bad_alloc, and stays stopped,
    // if libltc's decoders cannot be made.
    void start(AudioReceiver& receiver, const TCSettings& settings, TCHandler& handler);
    void stop();

    // One pass: read, decode, track; returns the status message due, or "".
    std::string maintain(int64_t now);

    // While code runs and the card is drained: microseconds until the frame in
    // progress is whole in the card's samples (its closing transition read),
    // if that is at most limitMicros away; -1 otherwise. A card whose position
    // moves between its interrupts has those samples before its descriptor
    // says so: the turn's wait ends then instead.
    int64_t frameDueMicros(int64_t limitMicros) const;
    // The turn waited for the frame in progress until it was due: it is not
    // waited for again. A card that has nothing new at those moments (one
    // that delivers a period at a time) is not waited for again this run.
    void wokeForFrame();

    // How the turn that began at now (the turn's time, ms) waits, so that the
    // pass that reads a frame is one that may send its message:
    // - micros: until when (-1: the socket's own timeout);
    // - device: whether the card's descriptors end it too;
    // - forFrame: it ends when the frame in progress is due.
    // A pass sends the periodic message only where the millisecond clock has
    // moved on since the last one (interval 0). So while code runs on a card
    // whose position moves between its interrupts, the turns follow the
    // frames instead of the card's periods: steps of at most limitMicros that
    // end where the frame is due, none shorter than a clock step before it;
    // a turn that begins where the clock has not moved since the last
    // message ends at the clock's next step instead, so that the frame's own
    // turn begins in a new one. A frame taken in a pass that could not send
    // it is sent by the first pass whose turn began in a new step: at once,
    // or at the clock's next step.
    struct Wait {
        int64_t micros = -1;
        bool device = true;
        bool forFrame = false;
    };
    Wait plan(int64_t now, int64_t limitMicros);

    // Writes the console line of a frame (of the frame last handed on).
    void logTimecode(const DecodedFrame& frame);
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
    Design design_;
    AudioReceiver* receiver_ = nullptr;  // not owned; null while stopped
    const TCSettings* settings_ = nullptr;
    TCHandler* handler_ = nullptr;       // not owned; gets every frame handed on
    std::ostream* logStream_ = nullptr;  // not owned; the test-mode console line
    DecodingFront front_;
    std::vector<unsigned char> sampleBuffer_;
    int32_t samplesPerFrame_ = 0;
    int32_t bufferSamples_ = 0;
    int64_t samplePosition_ = 0;
    int64_t handedAt_ = 0;  // samples read when the last frame was handed on
    double rate_ = 0.0;
    // The frame due: when the last read found the card drained (ns, monotonic
    // clock), the expected end the turn woke for last, whether this pass was
    // such a wake, and how many such wakes in a row found no samples.
    int64_t drainedAtNs_ = 0;
    int64_t wokenFor_ = -1;
    bool wakePass_ = false;
    int emptyWakes_ = 0;
    bool frameWakes_ = true;
    int heldTurns_ = 0;                // turns in a row that waited for a held frame to be sent
    int32_t dropFrameMaxSamples_ = 0;  // frames this short may carry a drop-frame flag
    DecodedFrame frame_{};             // the frame last handed on
    // The console line of refused frames (test mode).
    void logRefusals(int64_t now);
    int64_t lastLoggedMs_ = 0;       // the turn's time of the last frame shown
    int64_t lastRefusalLineMs_ = 0;  // ... and of the last refusal line
    uint64_t refusalsShown_ = 0;     // refusals counted when it was written
    std::array<uint64_t, kRefusalKinds> refusalCounts_{};  // ... by reason
    // Tells on the console of code at another rate than set.
    void tellRate();
    // The code's and the set rate told last (code * 100 + set), or 0.
    int32_t rateTold_ = 0;
};

extern Decoder theDecoder;

}  // namespace dravo
