/*
 * Turns the reader's messages and the caller's clock into a state, events and counters. take()
 * compares each message with the frame and state kept from the one before, and adds the result
 * both to total_ and to a one-second bucket in seconds_, from which the recent counts and rates
 * come. silence() and tick() do the same for time in which no message arrives, so tick() has to be
 * called as the clock goes on, with times of the same clock. Events pass through note(), which
 * remembers the last change and the last problem. noteLabel() works out the code's own rate from
 * the label digits, for rateWarning() to hold against the numbering set.
 */
#include "Health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace dravo::monitor {

namespace {

// Shared by second(), which drops older buckets, and by recent() and span(), which skip them. The
// current, unfinished second is one of the ten: at t = 25.4 the window is seconds 16 to 25, that
// is 9.4 s.
constexpr int kWindowSeconds = 10;
// The reader passes up to two lost frames without a change (a step of 3).
constexpr int64_t kLargestStep = 3;

}  // namespace

const char* stateName(State s) {
    switch (s) {
        case State::Waiting:
            return "waiting";
        case State::Running:
            return "running";
        case State::Paused:
            return "paused";
        case State::NoCode:
            return "no code";
        case State::NoSignal:
            return "no signal";
        // Silent ends up here, and so would a state added without a case of its own.
        default:
            return "silent";
    }
}

const char* eventName(Event e) {
    switch (e) {
        case Event::Start:
            return "start";
        case Event::Stop:
            return "stop";
        case Event::Jump:
            return "jump";
        case Event::Expiry:
            return "expiry";
        case Event::Silent:
            return "silent";
        case Event::Back:
            return "back";
        case Event::NoSignal:
            return "no signal";
        case Event::Switch:
            return "switch";
        default:
            return "dropout";
    }
}

bool isProblem(Event e) {
    // An expiry is the end of a cue as often as a fault: the alarm that
    // follows a long one is the problem.
    return e != Event::Start && e != Event::Back && e != Event::Expiry && e != Event::Switch;
}

// The rate is rounded to whole frames (29.97 counts as 30) and is the divisor, so it must round to
// at least 1. Hours wrap at 24. Frame 90013 at 25 fps is 3600 s and 13 frames: "01:00:00:13".
std::string codeOf(int64_t frame, double fps) {
    const auto perSecond = static_cast<int64_t>(std::lround(fps));
    const int64_t f = frame % perSecond;
    const int64_t s = frame / perSecond;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld",
                  static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60), static_cast<long long>(f));
    return buf;
}

std::string shownCode(const std::string& code, bool dropFrame) {
    // Only an eleven-character code has its frame separator at index 8; other text is passed on
    // unchanged.
    if (code.size() != 11) {
        return code.empty() ? "--:--:--:--" : code;
    }
    std::string shown = code;
    shown[8] = dropFrame ? ';' : ':';
    return shown;
}

void Counters::add(const Counters& o) {
    // The zeros of a counter without readings are no measurement: taken in, a 0 would hide the
    // true maximum of negative levels. The speed goes by levelCount too, as take() sets both from
    // the same frame. This must come before levelCount is added to below, which tells whether this
    // side has readings yet.
    if (o.levelCount > 0) {
        levelMin = levelCount ? std::min(levelMin, o.levelMin) : o.levelMin;
        levelMax = levelCount ? std::max(levelMax, o.levelMax) : o.levelMax;
        speedMin = levelCount ? std::min(speedMin, o.speedMin) : o.speedMin;
        speedMax = levelCount ? std::max(speedMax, o.speedMax) : o.speedMax;
    }
    frames += o.frames;
    advanced += o.advanced;
    dropouts += o.dropouts;
    lost += o.lost;
    jumps += o.jumps;
    stops += o.stops;
    expiries += o.expiries;
    rateFaults += o.rateFaults;
    silences += o.silences;
    silentSeconds += o.silentSeconds;
    levelSum += o.levelSum;
    levelCount += o.levelCount;
}

// Finds or inserts the bucket for t, keeping seconds_ sorted by index. The reference holds only
// until the next call, which may insert into or drop from the deque.
Health::Second& Health::second(double t) {
    const auto index = static_cast<int64_t>(std::floor(t));
    // Mostly the newest; a silence is accounted from when it began, seconds back.
    auto it = seconds_.end();
    while (it != seconds_.begin() && std::prev(it)->index > index) {
        --it;
    }
    if (it != seconds_.begin() && std::prev(it)->index == index) {
        return *std::prev(it);
    }
    it = seconds_.insert(it, Second{index, {}});
    const int64_t newest = seconds_.back().index;
    while (seconds_.front().index <= newest - kWindowSeconds) {
        if (&seconds_.front() == &*it) {
            break;  // too old to keep: still handed back, then dropped next time
        }
        seconds_.pop_front();
    }
    return *it;
}

void Health::note(const Happening& h) {
    // A dropout leaves the code running, so it does not restart the "changed ago" time, though it
    // still counts as a problem below.
    if (h.event != Event::Dropout) {
        lastChange_ = h.time;
    }
    if (isProblem(h.event)) {
        hasProblem_ = true;
        lastProblem_ = h;
    }
}

int Health::setFps() const {
    return numbering_.dropFrame == Numbering::DropFrame::Always ? 30 : numbering_.fps;
}

// Learns the rate from neighbouring labels: 10:24 followed by 11:00 shows 25 frames a second. With
// frames lost, 10:23 followed by 11:01 would show 24, so a rate is accepted only when two usable
// turns in a row agree.
void Health::noteLabel(const HMSF& code) {
    if (labelled_ && code.seconds == (lastLabel_.seconds + 1) % 60 &&
        code.frames < lastLabel_.frames) {
        // The seconds went on: the label before was the second's last, unless
        // frames were lost at the turn; two turns alike tell the rate.
        const int fps = lastLabel_.frames + 1;
        // Other results, such as 23 from a lost last frame, are ignored and leave seenFps_ as it
        // was.
        if (fps == 24 || fps == 25 || fps == 30) {
            if (fps == seenFps_) {
                codeFps_ = fps;
            }
            seenFps_ = fps;
        }
        // Drop-frame code goes from :29 to :02 at every minute but the tenth.
        if (code.seconds == 0 && code.frames == 2 && lastLabel_.frames == 29 &&
            code.minutes % 10 != 0) {
            codeDropFrame_ = dropKnown_ = true;
        } else if (code.seconds == 0 && code.frames == 0 && lastLabel_.frames == 29 &&
                   code.minutes % 10 != 0) {
            codeDropFrame_ = false;
            dropKnown_ = true;
        }
    }
    lastLabel_ = code;
    labelled_ = true;
}

bool Health::codeDropFrame() const {
    return codeFps_ == 30 &&
           (dropKnown_ ? codeDropFrame_ : numbering_.dropFrame == Numbering::DropFrame::Always);
}

std::string Health::rateWarning() const {
    if (codeFps_ == 0) {
        return std::string();
    }
    // Type 30 follows each frame's drop-frame flag: either kind of 30 fps
    // code is read right by it.
    const bool byFlag = numbering_.dropFrame == Numbering::DropFrame::ByFlag;
    const bool setDrop = numbering_.dropFrame == Numbering::DropFrame::Always;
    const bool drop = codeDropFrame();
    // Both the rate and the way of dropping labels have to match, since 30 fps code counted as
    // drop-frame also goes wrong at the minutes.
    if (codeFps_ == setFps() && (byFlag || drop == setDrop)) {
        return std::string();
    }
    const auto name = [](int fps, bool df) {
        return df ? std::string("29.97 fps drop-frame") : std::to_string(fps) + " fps";
    };
    return "the code runs at " + name(codeFps_, drop) + ", counted here as " +
           name(setFps(), setDrop) + ": set the type with -t " +
           (drop ? std::string("df") : std::to_string(codeFps_));
}

std::vector<Happening> Health::tick(double t) {
    std::vector<Happening> events;
    // With the code gone at 50 s and an alarm of 10 s, the first tick at 60 s or later raises it.
    // Leaving NoCode keeps it from being raised again, and setting heardState_ too keeps that so
    // after a silence of the reader.
    if (state_ == State::NoCode && t - noCodeSince_ >= alarm_) {
        state_ = heardState_ = State::NoSignal;
        events.push_back(Happening{t, Event::NoSignal, code_, frame_, 0, t - noCodeSince_, {}});
        note(events.back());
    }
    // Time up to silenceTicked_ is counted already, so a repeated or earlier t adds nothing.
    if (state_ != State::Silent || t <= silenceTicked_) {
        return events;
    }
    // Each second's share of the silence, as the clock passes through it.
    while (silenceTicked_ < t) {
        // Cuts at whole seconds: a silence from 12.4 to 14.1 gives 0.6 s to second 12, 1.0 s to 13
        // and 0.1 s to 14.
        const double end = std::min(t, std::floor(silenceTicked_) + 1.0);
        Counters one;
        one.silentSeconds = end - silenceTicked_;
        second(silenceTicked_).counters.add(one);
        total_.add(one);
        silenceTicked_ = end;
    }
    return events;
}

std::vector<Happening> Health::silence(double since, double t) {
    std::vector<Happening> events;
    // Before the first message there is nothing to fall silent, and a silence under way is
    // reported once.
    if (state_ == State::Silent || state_ == State::Waiting) {
        return events;
    }
    state_ = State::Silent;
    silentSince_ = since;
    silenceTicked_ = since;
    Counters one;
    one.silences = 1;
    second(t).counters.add(one);
    total_.add(one);
    // Counts the time from since to t at once. Its result can be dropped: the state is Silent by
    // now, and the alarm is raised only from NoCode.
    tick(t);
    // The next label may come much later and must not be paired with the one before the gap.
    labelled_ = false;
    events.push_back(Happening{since, Event::Silent, code_, frame_, 0, t - since, {}});
    note(events.back());
    return events;
}

std::vector<Happening> Health::take(const StatusMessage& s, double t) {
    std::vector<Happening> events;
    const int64_t frame =
        s.hasNumber
            ? s.number
            : numbering_.number(s.code, numbering_.dropFrame == Numbering::DropFrame::Always);
    const std::string code = s.hasCode ? s.code.toString() : codeOf(frame, fps_);
    if (state_ == State::Silent) {
        // The reader is back: the state is what it said last until this
        // message says otherwise.
        tick(t);
        events.push_back(Happening{t, Event::Back, code, frame, 0, t - silentSince_, {}});
        note(events.back());
        state_ = heardState_;
    }
    // Fetched after tick(), which may insert buckets and so invalidate an earlier reference.
    Second& sec = second(t);
    Counters one;
    auto happen = [&](Event e, int64_t lost = 0) {
        events.push_back(Happening{t, e, code, frame, lost, 0, {}});
        note(events.back());
    };
    // Read after a return from silence has restored state_, so code that ran before and after the
    // gap is judged by its frame step and not taken for a new start.
    const bool wasRunning = state_ == State::Running;
    // A running message that repeats the frame number is not counted again.
    const bool newFrame = s.running() && (!wasRunning || frame != frame_);
    if (s.running() && !wasRunning) {
        happen(Event::Start);
    } else if (newFrame) {
        const int64_t step = frame - frame_;
        // From frame 100, frame 103 is a dropout with 2 lost and 3 advanced, while 104 or 99 is a
        // jump. A jump adds nothing to advanced, so it cannot distort the implied rate.
        if (s.changed || step < 1 || step > kLargestStep) {
            happen(Event::Jump);
            one.jumps = 1;
        } else {
            if (step > 1) {
                happen(Event::Dropout, step - 1);
                one.dropouts = 1;
                one.lost = step - 1;
            }
            one.advanced = step;
        }
    } else if (!s.running() && wasRunning) {
        // A level at the -64 floor means the signal itself went away; above it the signal is still
        // there but the code stands.
        if (s.level <= -64.0) {
            happen(Event::Expiry);
            one.expiries = 1;
        } else {
            happen(Event::Stop);
            one.stops = 1;
        }
    }
    if (newFrame && s.hasCode &&
        !numbering_.exists(s.code, numbering_.dropFrame == Numbering::DropFrame::Always)) {
        one.rateFaults = 1;
    }
    if (newFrame && s.hasCode) {
        noteLabel(s.code);
    }
    if (newFrame) {
        one.frames = 1;
        one.levelMin = one.levelMax = one.levelSum = s.level;
        one.speedMin = one.speedMax = s.speed;
        one.levelCount = 1;
        // Below zero means no frame yet, so the caller's times must not be negative.
        if (sec.firstTime < 0) {
            sec.firstTime = t;
        }
    }
    sec.counters.add(one);
    total_.add(one);
    // The state changes only now, as the events above depend on the previous one. NoSignal is not
    // among the states below, so it lasts until the code runs again.
    if (s.running()) {
        state_ = State::Running;
    } else if (state_ == State::Running || state_ == State::Waiting ||
               (state_ == State::Paused && s.level <= -64.0)) {
        // Stopped: by a repeated frame (the level stays) or by expiry, or the
        // still frame went away; a reader that has not run yet reports no
        // code. Both are a pause until the alarm time has passed.
        state_ = s.level <= -64.0 ? State::NoCode : State::Paused;
        noCodeSince_ = t;
    }
    if (!s.running()) {
        labelled_ = false;
    }
    heardState_ = state_;
    frame_ = frame;
    ran_ = ran_ || s.running();
    if (ran_) {
        code_ = code;
    }
    level_ = s.level;
    speed_ = s.speed;
    return events;
}

Counters Health::recent(double t) const {
    Counters c;
    const auto now = static_cast<int64_t>(std::floor(t));
    // Old buckets are dropped only when a new one is inserted, so after a quiet spell they may
    // still be here and have to be skipped.
    for (const auto& s : seconds_) {
        if (s.index > now - kWindowSeconds) {
            c.add(s.counters);
        }
    }
    return c;
}

Counters Health::bucket(int64_t index) const {
    for (const auto& s : seconds_) {
        if (s.index == index) {
            return s.counters;
        }
    }
    return Counters{};
}

double Health::span(double t) const {
    const auto now = static_cast<int64_t>(std::floor(t));
    for (const auto& s : seconds_) {
        // Buckets that hold only silence or a stop have no first frame and cannot start the span.
        if (s.index > now - kWindowSeconds && s.firstTime >= 0) {
            const double span = t - s.firstTime;
            // Under half a second a few frames would give wild rates; 0 makes both rates read 0.
            return span >= 0.5 ? span : 0.0;
        }
    }
    return 0.0;
}

double Health::reportedRate(double t) const {
    const double d = span(t);
    return d > 0 ? static_cast<double>(recent(t).frames) / d : 0.0;
}

// If every second frame is reported, 50 frames in 4 s read as 12.5 reported, but they advanced
// 100, which implies 25.
double Health::impliedRate(double t) const {
    const double d = span(t);
    return d > 0 ? static_cast<double>(recent(t).advanced) / d : 0.0;
}

std::string Health::summary(double t) const {
    const Counters& c = total_;
    const Counters r = recent(t);
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "%s %s  fps %.1f/%.1f  dropouts %lld (%lld lost)  jumps %lld  stops %lld  "
        "expiries %lld  rate faults %lld  silences %lld (%.1f s)  "
        "level min %.1f mean %.1f max %.1f  speed %.3f %.3f  changed %.1f s ago  "
        "10 s: dropouts %lld jumps %lld",
        shownCode(code_, numbering_.dropFrame == Numbering::DropFrame::Always).c_str(),
        stateName(state_), reportedRate(t), impliedRate(t), static_cast<long long>(c.dropouts),
        static_cast<long long>(c.lost), static_cast<long long>(c.jumps),
        static_cast<long long>(c.stops), static_cast<long long>(c.expiries),
        static_cast<long long>(c.rateFaults), static_cast<long long>(c.silences),
        c.silentSeconds + (state_ == State::Silent ? t - silenceTicked_ : 0.0),
        c.levelCount ? c.levelMin : -64.0, c.levelMean(), c.levelCount ? c.levelMax : -64.0,
        c.speedMin, c.speedMax, std::max(0.0, sinceChange(t)), static_cast<long long>(r.dropouts),
        static_cast<long long>(r.jumps));
    return buf;
}

// Takes no time, so a silence still under way is included only up to the last tick().
std::string Health::totals() const {
    const Counters& c = total_;
    char buf[400];
    const auto n = [](int64_t v) { return static_cast<long long>(v); };
    std::snprintf(buf, sizeof buf,
                  "totals: frames %lld, dropouts %lld (%lld lost), jumps %lld, stops %lld, "
                  "expiries %lld, rate faults %lld, silences %lld (%.1f s), "
                  "level min %.1f mean %.1f max %.1f dBFS, speed %.3f to %.3f",
                  n(c.frames), n(c.dropouts), n(c.lost), n(c.jumps), n(c.stops), n(c.expiries),
                  n(c.rateFaults), n(c.silences), c.silentSeconds,
                  c.levelCount ? c.levelMin : -64.0, c.levelMean(),
                  c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax);
    return buf;
}

}  // namespace dravo::monitor
