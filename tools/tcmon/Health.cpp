#include "Health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dravo::monitor {

namespace {

constexpr int kWindowSeconds = 10;
// The reader passes up to two lost frames without a change (a step of 3).
constexpr int64_t kLargestStep = 3;

}  // namespace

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
        default:
            return "dropout";
    }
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
    levelSum += o.levelSum;
    levelCount += o.levelCount;
}

Health::Second& Health::second(double t) {
    const auto index = static_cast<int64_t>(std::floor(t));
    if (seconds_.empty() || seconds_.back().index != index) {
        seconds_.push_back(Second{index, {}});
    }
    while (seconds_.front().index <= index - kWindowSeconds) {
        seconds_.pop_front();
    }
    return seconds_.back();
}

std::vector<Happening> Health::take(const StatusMessage& s, double t) {
    std::vector<Happening> events;
    Second& sec = second(t);
    Counters one;
    const int64_t frame =
        s.hasNumber
            ? s.number
            : numbering_.number(s.code, numbering_.dropFrame == Numbering::DropFrame::Always);
    const std::string code = s.hasCode ? s.code.toString() : codeOf(frame, fps_);
    auto happen = [&](Event e, int64_t lost = 0) {
        events.push_back(Happening{t, e, code, frame, lost});
        if (e != Event::Dropout) {
            lastChange_ = t;
        }
    };
    const bool newFrame = s.running() && (!running_ || frame != frame_);
    if (s.running() && !running_) {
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
    } else if (!s.running() && running_) {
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
    started_ = true;
    running_ = s.running();
    frame_ = frame;
    code_ = code;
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
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "%s %s  fps %.1f/%.1f  dropouts %lld (%lld lost)  jumps %lld  stops %lld  "
                  "expiries %lld  rate faults %lld  level %.1f %.1f %.1f  speed %.3f %.3f  "
                  "changed %.1f s ago  10 s: dropouts %lld jumps %lld",
                  code_.empty() ? "--:--:--:--" : code_.c_str(), running_ ? "running" : "stopped",
                  reportedRate(t), impliedRate(t), static_cast<long long>(c.dropouts),
                  static_cast<long long>(c.lost), static_cast<long long>(c.jumps),
                  static_cast<long long>(c.stops), static_cast<long long>(c.expiries),
                  static_cast<long long>(c.rateFaults), c.levelCount ? c.levelMin : -64.0,
                  c.levelMean(), c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax,
                  std::max(0.0, sinceChange(t)), static_cast<long long>(r.dropouts),
                  static_cast<long long>(r.jumps));
    return buf;
}

std::string Health::totals() const {
    const Counters& c = total_;
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "totals: frames %lld, dropouts %lld (%lld lost), jumps %lld, stops %lld, "
                  "expiries %lld, rate faults %lld, level %.1f/%.1f/%.1f dBFS, speed %.3f to %.3f",
                  static_cast<long long>(c.frames), static_cast<long long>(c.dropouts),
                  static_cast<long long>(c.lost), static_cast<long long>(c.jumps),
                  static_cast<long long>(c.stops), static_cast<long long>(c.expiries),
                  static_cast<long long>(c.rateFaults), c.levelCount ? c.levelMin : -64.0,
                  c.levelMean(), c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax);
    return buf;
}

}  // namespace dravo::monitor
