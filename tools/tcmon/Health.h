// Signal health from the reader's status messages, as a hardware analyser
// counts it: frames reported against the rate their numbers imply, dropouts
// (frames skipped while running), jumps, stops, expiries, silences of the
// reader, the level and the speed, since start and over the last 10 seconds;
// and the state the show is in (waiting, running, paused, no code, no signal,
// silent); and the code's own rate, read off its frame labels.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/StatusMessage.h"
#include "common/Timecode.h"

namespace dravo::monitor {

// What the monitor sees of the show, named alike in every view.
enum class State {
    Waiting,   // nothing heard from the reader yet
    Running,   // the code runs
    Paused,    // the code stopped (a frame came twice: a paused deck)
    NoCode,    // the code went away (the reader's freewheel expired): a pause between cues
    NoSignal,  // no code for longer than the alarm time: a cable, a source that failed
    Silent,    // the reader itself sends nothing (killed, unplugged, its network gone)
};
// "waiting", "running", "paused", "no code", "no signal", "silent".
const char* stateName(State s);

// NoSignal: the code has been away for the alarm time.
// Switch: another source of a bridge's main and backups went on air.
enum class Event { Start, Stop, Jump, Expiry, Dropout, Silent, Back, NoSignal, Switch };
// "start", "stop", "jump", "expiry", "dropout", "silent", "back", "no signal", "switch".
const char* eventName(Event e);
// Whether an event is a problem of the show (what the view's last problem names).
bool isProblem(Event e);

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
    int64_t silences = 0;      // times the reader fell silent
    double silentSeconds = 0;  // how long it was silent in all
    double levelMin = 0, levelMax = 0, levelSum = 0;
    double speedMin = 0, speedMax = 0;
    int64_t levelCount = 0;
    void add(const Counters& other);
    double levelMean() const { return levelCount ? levelSum / levelCount : -64.0; }
};

struct Happening {
    double time;  // the caller's clock, in seconds (for a silence: when it began)
    Event event;
    std::string code;
    int64_t frame;
    int64_t lost;        // for a dropout
    double seconds = 0;  // for a silence and a return: how long it has lasted
    std::string source;  // for a switch: "from>to"
};

class Health {
  public:
    // A gap in the code up to this long is a pause between cues (seconds).
    static constexpr double kDefaultAlarm = 10.0;

    // Counts frames as numbering does (24, 25, 30 a second; drop-frame or not);
    // the code away for alarm seconds is no signal.
    explicit Health(const Numbering& numbering = Numbering(), double alarm = kDefaultAlarm)
        : numbering_(numbering), fps_(numbering.fps), alarm_(alarm) {}

    // Takes one message received at time t (seconds, any monotonic clock);
    // returns the events it brought (a return from silence among them).
    std::vector<Happening> take(const StatusMessage& s, double t);

    // Nothing has come from the reader since `since` and it is now t (the
    // silence period has passed): the reader is silent. Returns the event the
    // first time, nothing after.
    std::vector<Happening> silence(double since, double t);
    // Accounts the seconds of silence up to t, and raises the alarm when the
    // code has been away for the alarm time (call it as the clock goes on);
    // returns the alarm's event the first time.
    std::vector<Happening> tick(double t);

    const Counters& total() const { return total_; }
    // The last 10 seconds up to t.
    Counters recent(double t) const;
    // The second that began at floor(t) == index (empty if nothing came in it).
    Counters bucket(int64_t index) const;
    // Frames reported a second over the last 10 s, and the rate their numbers
    // imply (the code's own rate).
    double reportedRate(double t) const;
    double impliedRate(double t) const;
    State state() const { return state_; }
    // The code's rate as its frame labels show it (the label after which
    // the seconds go on, twice alike): 24, 25 or 30, 0 while not known; and
    // whether 30 fps code skips labels as drop-frame code does (until a
    // minute's turn shows it, as the type set says).
    int codeFps() const { return codeFps_; }
    bool codeDropFrame() const;
    // The rate the monitor counts in (30 for drop-frame).
    int setFps() const;
    // When the code's rate is known and is not the one counted in: what to
    // say ("the code runs at 30 fps, counted here as 25 fps: set the type
    // with -t 30"); empty otherwise.
    std::string rateWarning() const;
    // The level and the speed the reader sent last.
    double level() const { return level_; }
    double speed() const { return speed_; }
    bool running() const { return state_ == State::Running; }
    std::string code() const { return code_; }
    int64_t frame() const { return frame_; }
    // Seconds since the last change (start, stop, jump, expiry, silence,
    // return); -1 if none yet.
    double sinceChange(double t) const { return lastChange_ < 0 ? -1 : t - lastChange_; }
    // The reader's current silence, in seconds (0 while it is heard).
    double silentFor(double t) const { return state_ == State::Silent ? t - silentSince_ : 0.0; }
    // The last problem (dropout, jump, stop, no signal, silence), if any.
    bool hasProblem() const { return hasProblem_; }
    const Happening& lastProblem() const { return lastProblem_; }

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
    void note(const Happening& h);
    void noteLabel(const HMSF& code);

    Numbering numbering_;
    double fps_;
    double alarm_;
    Counters total_;
    std::deque<Second> seconds_;  // the last 10 one-second buckets
    State state_ = State::Waiting;
    State heardState_ = State::Waiting;  // the state the last message told
    int64_t frame_ = 0;
    std::string code_;  // empty until the reader ran: its code before is not one it read
    bool ran_ = false;
    double level_ = -64.0;
    double speed_ = 0.0;
    double lastChange_ = -1;
    double noCodeSince_ = 0;  // when the code went away (in NoCode)
    HMSF lastLabel_;          // the previous frame's digits, while running
    bool labelled_ = false;   // lastLabel_ holds one
    int seenFps_ = 0;         // the rate the last wrap of the seconds showed
    int codeFps_ = 0;
    bool codeDropFrame_ = false;
    bool dropKnown_ = false;    // a minute's turn showed whether labels are skipped
    double silentSince_ = 0;    // when the reader was heard last before its silence
    double silenceTicked_ = 0;  // up to when its silence is counted
    bool hasProblem_ = false;
    Happening lastProblem_{0, Event::Start, std::string(), 0, 0, 0, {}};
};

// Frame number to "hh:mm:ss:ff" at fps (non-drop counting).
std::string codeOf(int64_t frame, double fps);
// A time code as people read it: "hh:mm:ss:ff", or "hh:mm:ss;ff" for
// drop-frame; "--:--:--:--" for none.
std::string shownCode(const std::string& code, bool dropFrame);

}  // namespace dravo::monitor
