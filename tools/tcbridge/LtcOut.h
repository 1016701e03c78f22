// The code out on a sound card: the frames the Regenerator places, made by
// libltc's encoder at the card's own rate and in its own sample format, on
// every channel. The card's clock is set against the monotonic one by the
// lower envelope of the moments its samples play (now plus the card's delay),
// so that a frame is played where the Regenerator asks.
#pragma once

#include <alsa/asoundlib.h>
#include <ltc.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Regenerator.h"

namespace dravo::bridge {

struct LtcOutSettings {
    std::string device;
    double levelDb = -18.0;    // the code's peak level
    double riseMicros = 25.0;  // the edges' rise time
    unsigned rate = 0;         // the card's rate; 0: 48 kHz or the nearest it has
    double fixedFps = 0.0;     // the output's frame rate; 0: the code's
    bool fixedDropFrame = false;
    RegenSettings regen;
};

class LtcOut {
  public:
    LtcOut();
    ~LtcOut();
    LtcOut(const LtcOut&) = delete;
    LtcOut& operator=(const LtcOut&) = delete;

    // Opens the card and starts it with silence; false with the reason.
    bool open(const LtcOutSettings& settings, double fps, bool dropFrame, std::string& why);
    bool isOpen() const { return pcm_ != nullptr; }
    // The code's rate changed (a controller's `t`); the output's with it
    // unless it has a rate of its own.
    void setFps(double fps, bool dropFrame);
    double outFps() const { return fps_; }

    Regenerator& regenerator() { return regen_; }
    // The card's poll descriptors (at most max), for the caller's poll: the card
    // wakes it at each period, when its position is surest.
    int descriptors(struct pollfd* fds, int max) const;
    // After the poll: what the descriptors said (the card's plugins want to know).
    void polled(struct pollfd* fds, int n);
    // Keeps the card filled (call at every wake-up, and at least every few
    // milliseconds).
    void service(double now);

    unsigned rate() const { return rate_; }
    unsigned channels() const { return channels_; }
    const char* formatName() const;
    uint64_t underruns() const { return underruns_; }
    // The last frame played: where it ends against the input's end of it, less
    // the delay (s); valid once a frame was played.
    double phase() const { return phase_; }
    // How far ahead of the card's playing position the code is written (s).
    double lead() const { return lead_; }

  private:
    bool configure(std::string& why);
    void restart();
    // When sample index i of the stream plays (monotonic seconds).
    double playsAt(uint64_t i) const { return mapOffset_ + static_cast<double>(i) / rate_; }
    void measure(double now);
    void render(const Regenerator::Piece& p);
    // The encoder's samples into the stream, made n long.
    void encoded(std::size_t n);
    void emit(const float* v, std::size_t n);

    LtcOutSettings settings_;
    Regenerator regen_;
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_format_t format_ = SND_PCM_FORMAT_S16_LE;
    unsigned rate_ = 48000;
    unsigned channels_ = 1;
    snd_pcm_uframes_t buffer_ = 0;
    double fps_ = 25.0;
    bool dropFrame_ = false;
    double lead_ = 0.1;

    struct EncoderFree {
        void operator()(LTCEncoder* e) const { ltc_encoder_free(e); }
    };
    std::unique_ptr<LTCEncoder, EncoderFree> encoder_;
    double amplitude_ = 0.125;

    // The stream: samples rendered (given to the card or waiting), and those
    // waiting for room.
    uint64_t rendered_ = 0;
    uint64_t written_ = 0;
    std::vector<uint8_t> pending_;  // in the card's format, interleaved
    std::size_t pendingAt_ = 0;
    std::vector<float> mono_;
    double carry_ = 0.0;  // fraction of a sample the pieces so far fell short by
    bool continuous_ = false;
    bool wasCode_ = false;

    // The card's clock: playsAt(i) = mapOffset_ + i / rate.
    struct Sample {
        double at;
        double offset;
    };
    std::deque<Sample> envelope_;
    bool mapped_ = false;
    double mapOffset_ = 0.0;
    double mapSince_ = 0.0;

    uint64_t underruns_ = 0;
    double phase_ = 0.0;
};

}  // namespace dravo::bridge
