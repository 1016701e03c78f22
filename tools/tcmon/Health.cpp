#include "Health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace dravo::monitor {

namespace {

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
        case State::NoSignal:
            return "no signal";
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
        default:
            return "dropout";
    }
}

bool isProblem(Event e) {
    return e != Event::Start && e != Event::Back;
}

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

void Counters::add(const Counters& o) {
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
    if (h.event != Event::Dropout) {
        lastChange_ = h.time;
    }
    if (isProblem(h.event)) {
        hasProblem_ = true;
        lastProblem_ = h;
    }
}

void Health::tick(double t) {
    if (state_ != State::Silent || t <= silenceTicked_) {
        return;
    }
    // Each second's share of the silence, as the clock passes through it.
    while (silenceTicked_ < t) {
        const double end = std::min(t, std::floor(silenceTicked_) + 1.0);
        Counters one;
        one.silentSeconds = end - silenceTicked_;
        second(silenceTicked_).counters.add(one);
        total_.add(one);
        silenceTicked_ = end;
    }
}

std::vector<Happening> Health::silence(double since, double t) {
    std::vector<Happening> events;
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
    tick(t);
    events.push_back(Happening{t, Event::Silent, code_, frame_, 0, t - since});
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
        events.push_back(Happening{t, Event::Back, code, frame, 0, t - silentSince_});
        note(events.back());
        state_ = heardState_;
    }
    Second& sec = second(t);
    Counters one;
    auto happen = [&](Event e, int64_t lost = 0) {
        events.push_back(Happening{t, e, code, frame, lost, 0});
        note(events.back());
    };
    const bool wasRunning = state_ == State::Running;
    const bool newFrame = s.running() && (!wasRunning || frame != frame_);
    if (s.running() && !wasRunning) {
        happen(Event::Start);
    } else if (newFrame) {
        const int64_t step = frame - frame_;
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
    if (newFrame) {
        one.frames = 1;
        one.levelMin = one.levelMax = one.levelSum = s.level;
        one.speedMin = one.speedMax = s.speed;
        one.levelCount = 1;
        if (sec.firstTime < 0) {
            sec.firstTime = t;
        }
    }
    sec.counters.add(one);
    total_.add(one);
    if (s.running()) {
        state_ = State::Running;
    } else if (state_ == State::Running || state_ == State::Waiting) {
        // Stopped: by a repeated frame (the level stays) or by expiry; a
        // reader that has not run yet reports no signal.
        state_ = s.level <= -64.0 ? State::NoSignal : State::Paused;
    } else if (s.level <= -64.0) {
        state_ = State::NoSignal;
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
        if (s.index > now - kWindowSeconds && s.firstTime >= 0) {
            const double span = t - s.firstTime;
            return span >= 0.5 ? span : 0.0;
        }
    }
    return 0.0;
}

double Health::reportedRate(double t) const {
    const double d = span(t);
    return d > 0 ? static_cast<double>(recent(t).frames) / d : 0.0;
}

double Health::impliedRate(double t) const {
    const double d = span(t);
    return d > 0 ? static_cast<double>(recent(t).advanced) / d : 0.0;
}

std::string Health::summary(double t) const {
    const Counters& c = total_;
    const Counters r = recent(t);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s %s  fps %.1f/%.1f  dropouts %lld (%lld lost)  jumps %lld  stops %lld  "
                  "expiries %lld  rate faults %lld  silences %lld (%.1f s)  "
                  "level min %.1f mean %.1f max %.1f  speed %.3f %.3f  changed %.1f s ago  "
                  "10 s: dropouts %lld jumps %lld",
                  code_.empty() ? "--:--:--:--" : code_.c_str(), stateName(state_), reportedRate(t),
                  impliedRate(t), static_cast<long long>(c.dropouts),
                  static_cast<long long>(c.lost), static_cast<long long>(c.jumps),
                  static_cast<long long>(c.stops), static_cast<long long>(c.expiries),
                  static_cast<long long>(c.rateFaults), static_cast<long long>(c.silences),
                  c.silentSeconds + (state_ == State::Silent ? t - silenceTicked_ : 0.0),
                  c.levelCount ? c.levelMin : -64.0, c.levelMean(),
                  c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax,
                  std::max(0.0, sinceChange(t)), static_cast<long long>(r.dropouts),
                  static_cast<long long>(r.jumps));
    return buf;
}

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
