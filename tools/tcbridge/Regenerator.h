// Clean code out: where each frame of the followed code is to be played again,
// so that a sound card's output carries the same frames at a constant delay
// after the input. No clock and no device of its own: it is told the code's
// frames with their arrival times and asked, for the moment the card will play
// its next sample, what comes there (a frame and its length, or silence).
//
// Where a frame ended in the input is known from the source's own clock (a
// reader's audio, in its status messages' `t`) set against the arrival times:
// their floor (DelayFloor) is the source's clock with the least delay the
// network and the reader added, and a line through the frames' milliseconds
// puts the frames' ends between them. Each frame is played to end `delay`
// after that.
//
// Modes:
// - follow: the output plays the frames the code has, at their speed, with its
//   starts, stops and jumps. Where no frame comes (a dropout) it runs on at the
//   last speed for up to `flywheel` frames, then stops.
// - jam: it takes the code once and runs free at the nominal rate, on the
//   card's clock; again only on request, or where the code runs more than
//   `jamWindow` frames away from it (a jump).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "DelayFloor.h"

namespace dravo::bridge {

struct RegenSettings {
    enum class Mode { Follow, Jam } mode = Mode::Follow;
    int flywheel = 5;        // frames played on through a dropout (follow)
    double delay = 0.2;      // s from the input's frame end to the output's
    double jamWindow = 2.0;  // frames the code may run from a jammed output
};

class Regenerator {
  public:
    enum class State { Stopped, Following, Flywheel, Free };

    explicit Regenerator(const RegenSettings& settings, double fps = 25.0);

    // The code's nominal frames a second (30000/1001 for drop-frame), and the
    // output's where it has a rate of its own (0: the code's). At another rate
    // the output carries the code's time: its frame m ends where the code's
    // time reaches m's end.
    void setFps(double fps, double outFps = 0.0);
    double fps() const { return fps_; }
    double outFps() const { return outFps_; }

    // A frame of the followed code: its number, the end on the source's clock
    // (ms), its speed, and when it arrived (monotonic seconds). Starts and
    // jumps need no word: the frame is not where the code ran.
    void frame(int32_t number, double tMs, double speed, double arrival);
    // The followed code stopped; signalGone: its line fell silent (a dropout,
    // bridged by the flywheel), otherwise the code itself stood still.
    void stop(bool signalGone);
    // Jam again at the code's next frame (jam mode).
    void rejam();

    struct Piece {
        bool code = false;  // a frame, or silence
        int32_t number = 0;
        double seconds = 0.0;  // its length
        // Not silence but a frame of bits without a sync word: the lead-in
        // before the code's first frame after silence.
        bool leadIn = false;
    };
    // What the card plays from monotonic time `at` on; continuous: the card
    // played everything asked so far without a gap (false after an underrun,
    // at the first call and after silence).
    Piece next(double at, bool continuous);

    State state() const { return state_; }
    // The input's frame end (monotonic seconds) the output's last frame was
    // played against, and where that frame ends: their difference less the
    // delay is the output's phase (zero while following).
    double lastInputEnd() const { return lastInputEnd_; }
    double lastOutputEnd() const { return lastOutputEnd_; }
    int32_t lastNumber() const { return lastOut_; }
    double delay() const { return settings_.delay; }
    const RegenSettings& settings() const { return settings_; }

    // The most the output's frame ends move against the input's in one frame
    // (s): faster while the envelope is young (the source's least latency is
    // still being found), then slowly, so that a late arrival now and then
    // does not move the code.
    static constexpr double kSlewYoung = 0.0002;
    static constexpr double kSlewSettled = 0.00002;
    static constexpr double kYoungSeconds = 4.0;

  private:
    // Output frame m's end in frames of the code (the same frame at its rate),
    // and the output frame ending nearest (or, up, not before) the code's
    // frame x.
    double inOf(int32_t m) const;
    int32_t outOf(double x, bool up) const;
    // Where output frame m ends in the input (monotonic seconds), from the
    // last frame heard.
    double endOf(int32_t m) const;
    // The line through line_, its slope the nominal one (ms) until enough
    // frames give it; where it has a frame's end (ms).
    void fitLine(double nominalMs);
    double lineAt(int32_t number) const;
    // The output frame whose place in the output ends nearest `end`.
    int32_t numberNear(double end) const;
    double frameSeconds() const { return period_ > 0 ? period_ : 1.0 / fps_; }

    RegenSettings settings_;
    double fps_;
    double outFps_;
    State state_ = State::Stopped;

    // The source's clock against the monotonic one.
    DelayFloor floor_;  // of arrival less source time
    bool haveOffset_ = false;
    double offset_ = 0.0;      // s: monotonic = source time + offset
    double clockSince_ = 0.0;  // when this clock was first heard (monotonic)
    int beyond_ = 0;           // offsets in a row far above the envelope (a new clock)
    int inRow_ = 0;            // frames heard on this clock

    // The last frame heard, smoothed.
    bool heard_ = false;
    int32_t lastIn_ = 0;
    struct Heard {
        int32_t number;
        double t;  // ms, its end on the source's clock
    };
    std::deque<Heard> line_;
    double lineSpeed_ = 1.0;  // the speed the line began at
    int32_t lineFrom_ = 0;    // the line: t = intercept + slope * (number - from)
    double lineIntercept_ = 0.0;
    double lineSlope_ = 40.0;
    double smoothT_ = 0.0;       // ms on the source's clock
    double period_ = 0.0;        // s per frame, at the code's speed
    bool stoppedStill_ = false;  // the code stood still: no flywheel
    bool gone_ = false;          // stopped, signal gone: flywheel from the last frame

    // The output.
    bool playing_ = false;
    int32_t lastOut_ = 0;
    double lastOutputEnd_ = 0.0;
    double lastInputEnd_ = 0.0;
    double outShift_ = 0.0;  // s the output's ends are moved from their target, taken up slowly
    // Jam mode: the jammed frame and where it ends, on the output's own time.
    bool jammed_ = false;
    bool jamAsked_ = true;
    bool leadInJam_ = false;  // the jam's lead-in is playing: its frame next
};

}  // namespace dravo::bridge
