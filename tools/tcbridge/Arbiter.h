// One code from several sources of the same show (a main and its backups, in
// priority order): which source is on air, when another takes over, and the
// code the followers get, with its frames, stops and audio clock continuous
// across a switch. No clock of its own: it is told each source's reports and
// the time, and returns what the followers and the console are to be told.
//
// The rules:
// - The highest-priority source that runs is on air, and each frame comes
//   from it; at a start, the sources that start together (within two frames)
//   go by priority (one elsewhere takes the code there, as a jump).
// - A source not on air that runs in step with the code (its frame numbers
//   within the window of the one on air, measured at their arrival) fills a
//   frame the one on air is late with by more than the grace, and from then on
//   it is on air: the followers see the next frame, not a stop. The same when
//   the one on air stops or falls silent while another runs in step.
// - When no other source runs in step, a stop of the one on air is the show's
//   stop, and is passed on as one.
// - A source out of step by more than the window is never switched to while
//   the code runs: it is said once, and its offset is shown. It can start the
//   code only after the code stopped (a stop and a start, never silently).
// - A higher-priority source that comes back takes over when it has run in
//   step for the hold-off, at one of its frames that is the code's next or
//   the same as the last: never a jump. A negative hold-off: never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Timecode.h"

namespace dravo::bridge {

// What one source said: a frame while the code runs, or that it stopped.
struct SourceReport {
    bool running = false;
    int32_t number = 0;  // the frame number
    HMSF code;
    double t = 0.0;  // ms on the source's own clock at the frame's end (a reader's audio)
    double level = -64.0;
    double speed = 0.0;
    double arrived = 0.0;  // when its message came (monotonic s; 0: not known)
};

// What the followers get.
struct CodeOut {
    enum class Kind { Frame, Stop } kind = Kind::Frame;
    int32_t number = 0;
    HMSF code;
    double t = 0.0;        // ms, continuous across switches
    bool changed = false;  // a start, a stop or a jump (not a switch in step)
    double level = -64.0;
    double speed = 0.0;
    std::size_t source = 0;  // where the frame came from
    double arrived = 0.0;    // when the source's message of it came (0: not known)
};

// What the console and the views are told.
struct ArbiterNotice {
    enum class Kind {
        OnAir,      // the code started, on `to`
        Switch,     // `from` lost (why), `to` took over in step
        Return,     // `to`, of higher priority, took over again after the hold-off
        Stop,       // every source stopped: the show's stop
        OutOfStep,  // `to` runs `offset` frames away from the code on air
        InStep,     // `to` runs in step again
    } kind = Kind::OnAir;
    std::size_t from = 0;
    std::size_t to = 0;
    int32_t number = 0;  // the code's frame at the notice
    double offset = 0.0;
    std::string why;
};

struct ArbiterSettings {
    double window = 1.0;   // frames two sources may differ by and still run in step
    double holdOff = 5.0;  // s; negative: a source that lost the air never takes it back
    double grace = 0.015;  // s the source on air may be late with a frame
};

class Arbiter {
  public:
    enum class State { Waiting, Running, Stopped, Silent };

    Arbiter(std::size_t sources, double fps, const ArbiterSettings& settings);

    // The code's nominal frames a second (29.97 for drop-frame).
    void setFps(double fps);

    // A message of source i, at now (monotonic seconds). Reports of a frame
    // the source reported last (the messages between its frames) change only
    // its level.
    void report(std::size_t i, const SourceReport& r, double now);
    // Source i sends nothing: it counts as stopped.
    void silent(std::size_t i, double now);
    // Time passes: a frame the source on air is late with is filled.
    void tick(double now);
    // No frame from any source for this many seconds while the code runs: the
    // code stopped, whatever the sources still say (readers that ended, a
    // network gone). The readers' own stops come first: they stop after their
    // freewheel time.
    void expire(double now, double seconds);
    // When tick() has something to decide next (seconds; 1e18: nothing).
    double nextDue() const;

    // What happened since the last call, in order.
    std::vector<CodeOut> takeCode();
    std::vector<ArbiterNotice> takeNotices();

    std::size_t size() const { return src_.size(); }
    std::size_t onAir() const { return onAir_; }
    bool running() const { return running_; }
    uint64_t switches() const { return switches_; }
    State state(std::size_t i) const { return src_[i].state; }
    double level(std::size_t i) const { return src_[i].level; }
    // Frames source i runs ahead (+) of the code on air, as last measured;
    // valid only while measured().
    double offset(std::size_t i) const { return src_[i].offset; }
    bool measured(std::size_t i) const { return src_[i].measured; }
    bool outOfStep(std::size_t i) const { return src_[i].outOfStep; }
    // A source of higher priority than the one on air, in step, waiting out
    // the hold-off: the seconds it still has to wait.
    double holdingFor(std::size_t i, double now) const;

    // Measures out of the window in a row before a source counts as out of step
    // (a locate reaches the sources a frame or two apart).
    static constexpr int kOutOfStepAfter = 3;

  private:
    struct Source {
        State state = State::Waiting;
        bool haveFrame = false;
        int32_t number = 0;
        double arrival = 0.0;
        SourceReport last;
        double level = -64.0;
        double offset = 0.0;
        bool measured = false;
        int beyond = 0;
        bool outOfStep = false;
        double inStepSince = -1.0;
        bool haveClock = false;
        double clockOffset = 0.0;  // ms: the code's t less the source's
        // Its frames ahead of the code (in order, a few), to fill with.
        std::vector<SourceReport> ahead;
    };

    double period() const;
    // Frames a is ahead of b, across midnight (negative: behind).
    int32_t framesAhead(int32_t a, int32_t b) const;
    bool inStep(const Source& s) const;
    // When a source with frames ahead of the code takes over (seconds).
    double dueOf(const Source& s) const;
    void emit(std::size_t i, const SourceReport& r, double now);
    // Sends on the frames source i has ahead of the code, in order.
    void fill(std::size_t i, double now);
    void stopCode(double now);
    void lost(std::size_t i, double now, const char* why);
    void takeOver(std::size_t from, std::size_t to, ArbiterNotice::Kind kind, const char* why);
    void notice(ArbiterNotice::Kind kind, std::size_t from, std::size_t to, double offset,
                const std::string& why);

    ArbiterSettings settings_;
    double fps_ = 25.0;
    int32_t day_ = 25 * 86400;
    std::vector<Source> src_;
    bool running_ = false;
    bool everRan_ = false;
    std::size_t onAir_ = 0;
    int32_t number_ = 0;
    HMSF code_;
    double t_ = 0.0;
    double speed_ = 1.0;
    double lastEmit_ = 0.0;
    double startedAt_ = 0.0;
    uint64_t switches_ = 0;
    // The code's t of its last frames, by number, to tell each source how its
    // clock lies against the code's.
    struct Sent {
        int32_t number = -1;
        double t = 0.0;
    };
    Sent sent_[16];
    std::size_t nextSent_ = 0;
    std::vector<CodeOut> codeOut_;
    std::vector<ArbiterNotice> notices_;
};

}  // namespace dravo::bridge
