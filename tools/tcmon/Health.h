// Signal health from the reader's status messages, as a hardware analyser
// counts it: frames reported against the rate their numbers imply, dropouts
// (frames skipped while running), jumps, stops, expiries, the level and the
// speed, since start and over the last 10 seconds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/StatusMessage.h"
#include "common/Timecode.h"

namespace dravo::monitor {

enum class Event { Start, Stop, Jump, Expiry, Dropout };
const char* eventName(Event e);

struct Counters {
    int64_t frames = 0;    // distinct frames reported while running
    int64_t advanced = 0;  // frames the code moved on by, jumps left out
    int64_t dropouts = 0;  // times frames were skipped while running
    int64_t lost = 0;      // frames those dropouts skipped
    int64_t jumps = 0;     // changes while running that are not a start
    int64_t stops = 0;     // the code stopped (a frame came twice)
    int64_t expiries = 0;  // the signal went away (freewheel expiry)
    // Frames whose time code the numbering's rate does not have (frames at or
    // over the rate, a drop-frame label that is skipped): the type is wrong.
    int64_t rateFaults = 0;
    double levelMin = 0, levelMax = 0, levelSum = 0;
    double speedMin = 0, speedMax = 0;
    int64_t levelCount = 0;
    void add(const Counters& other);
    double levelMean() const { return levelCount ? levelSum / levelCount : -64.0; }
};

struct Happening {
    double time;  // the caller's clock, in seconds
    Event event;
    std::string code;
    int64_t frame;
    int64_t lost;  // for a dropout
};

class Health {
  public:
    // Counts frames as numbering does (24, 25, 30 a second; drop-frame or not).
    explicit Health(const Numbering& numbering = Numbering())
        : numbering_(numbering), fps_(numbering.fps) {}

    // Takes one message received at time t (seconds, any monotonic clock);
    // returns the events it brought.
    std::vector<Happening> take(const StatusMessage& s, double t);

    const Counters& total() const { return total_; }
    // The last 10 seconds up to t.
    Counters recent(double t) const;
    // The second that began at floor(t) == index (empty if nothing came in it).
    Counters bucket(int64_t index) const;
    // Frames reported a second over the last 10 s, and the rate their numbers
    // imply (the code's own rate).
    double reportedRate(double t) const;
    double impliedRate(double t) const;
    bool running() const { return running_; }
    std::string code() const { return code_; }
    int64_t frame() const { return frame_; }
    // Seconds since the last change (start, stop, jump, expiry); -1 if none yet.
    double sinceChange(double t) const { return lastChange_ < 0 ? -1 : t - lastChange_; }

    // The one-line summary: the fixed format the pipe gets once a second.
    std::string summary(double t) const;
    // The totals line printed at exit.
    std::string totals() const;

  private:
    struct Second {
        int64_t index;
        Counters counters;
        double firstTime = -1;  // of the first frame reported in it
    };
    // Seconds from the window's first frame to t, or 0.
    double span(double t) const;
    Second& second(double t);

    Numbering numbering_;
    double fps_;
    Counters total_;
    std::deque<Second> seconds_;  // the last 10 one-second buckets
    bool started_ = false;
    bool running_ = false;
    int64_t frame_ = 0;
    std::string code_;
    double lastChange_ = -1;
};

// Frame number to "hh:mm:ss:ff" at fps (non-drop counting).
std::string codeOf(int64_t frame, double fps);

}  // namespace dravo::monitor
