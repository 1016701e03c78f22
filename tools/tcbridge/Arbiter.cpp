#include "Arbiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dravo::bridge {

namespace {

// How long after the code started another source that starts counts as
// starting with it: two frames.
constexpr double kStartedTogetherFrames = 2.0;
// A source runs while its last frame is at most this many frames old.
constexpr double kAliveFrames = 1.5;
// Frames kept of a source's lead on the code: more than a grace of a few
// frames brings.
constexpr std::size_t kAheadKept = 8;

}  // namespace

Arbiter::Arbiter(std::size_t sources, double fps, const ArbiterSettings& settings)
    : settings_(settings), src_(sources) {
    setFps(fps);
}

void Arbiter::setFps(double fps) {
    fps_ = fps;
    // Frames a day: the numbers start again at midnight (drop-frame counts
    // 2589408, 29.97 a second).
    const bool dropFrame = fps > 29.9 && fps < 29.99;
    day_ = dropFrame ? 2589408 : static_cast<int32_t>(std::lround(fps)) * 86400;
}

int32_t Arbiter::framesAhead(int32_t a, int32_t b) const {
    int32_t d = (a - b) % day_;
    if (d > day_ / 2) {
        d -= day_;
    } else if (d <= -day_ / 2) {
        d += day_;
    }
    return d;
}

double Arbiter::period() const {
    return 1.0 / (fps_ * std::max(0.1, std::fabs(speed_)));
}

bool Arbiter::inStep(const Source& s) const {
    return s.state == State::Running && s.measured && !s.outOfStep &&
           std::fabs(s.offset) <= settings_.window + 0.5;
}

double Arbiter::holdingFor(std::size_t i, double now) const {
    const Source& s = src_[i];
    if (!running_ || i >= onAir_ || settings_.holdOff < 0 || s.inStepSince < 0 || !inStep(s)) {
        return -1.0;
    }
    return std::max(0.0, settings_.holdOff - (now - s.inStepSince));
}

void Arbiter::notice(ArbiterNotice::Kind kind, std::size_t from, std::size_t to, double offset,
                     const std::string& why) {
    ArbiterNotice n;
    n.kind = kind;
    n.from = from;
    n.to = to;
    n.number = number_;
    n.offset = offset;
    n.why = why;
    notices_.push_back(std::move(n));
}

void Arbiter::emit(std::size_t i, const SourceReport& r, double now) {
    Source& s = src_[i];
    const bool start = !running_;
    if (!s.haveClock) {
        // A source whose clock was never set against the code's: at the very
        // first start the code takes its clock; later, a frame in step goes on
        // from the code's last one, and one elsewhere (a jump) ends about as
        // long after the code's last as it arrived after it.
        if (!everRan_) {
            s.clockOffset = 0.0;
        } else {
            const int32_t ahead = framesAhead(r.number, number_);
            const double due = (now - lastEmit_) / period();
            s.clockOffset = std::fabs(ahead - due) <= settings_.window + 0.5
                                ? t_ + ahead * 1000.0 / fps_ - r.t
                                : t_ + (now - lastEmit_) * 1000.0 - r.t;
        }
        s.haveClock = true;
    }
    CodeOut out;
    out.kind = CodeOut::Kind::Frame;
    out.number = r.number;
    out.code = r.code;
    out.t = r.t + s.clockOffset;
    out.changed = start || framesAhead(r.number, number_) != 1;
    out.level = r.level;
    out.speed = r.speed;
    out.source = i;
    out.arrived = r.arrived;
    codeOut_.push_back(out);
    running_ = true;
    everRan_ = true;
    number_ = r.number;
    code_ = r.code;
    t_ = out.t;
    speed_ = r.speed != 0.0 ? r.speed : 1.0;
    lastEmit_ = now;
    if (start) {
        startedAt_ = now;
    }
    sent_[nextSent_++ % (sizeof sent_ / sizeof sent_[0])] = Sent{r.number, out.t};
    for (std::size_t j = 0; j < src_.size(); ++j) {
        Source& other = src_[j];
        // A source that had this frame before it went out sets its clock
        // against it now: the offset is always from the newest frame both
        // have, so a switch steps by the new source's own step.
        if (j != i && other.state == State::Running && other.haveFrame &&
            other.number == r.number) {
            other.clockOffset = out.t - other.last.t;
            other.haveClock = true;
        }
        auto& q = other.ahead;
        q.erase(std::remove_if(
                    q.begin(), q.end(),
                    [&](const SourceReport& x) { return framesAhead(x.number, number_) <= 0; }),
                q.end());
    }
}

void Arbiter::stopCode(double now) {
    (void)now;
    CodeOut out;
    out.kind = CodeOut::Kind::Stop;
    out.number = number_;
    out.code = code_;
    out.t = t_;
    out.changed = true;
    out.level = -64.0;
    out.source = onAir_;
    codeOut_.push_back(out);
    running_ = false;
    for (Source& s : src_) {
        s.ahead.clear();
        s.measured = false;
        s.inStepSince = -1.0;
    }
    notice(ArbiterNotice::Kind::Stop, onAir_, onAir_, 0.0, "");
}

void Arbiter::takeOver(std::size_t from, std::size_t to, ArbiterNotice::Kind kind,
                       const char* why) {
    onAir_ = to;
    ++switches_;
    // The hold-off of the one that lost the air counts from its next frame in step.
    for (std::size_t k : {from, to}) {
        src_[k].inStepSince = -1.0;
        src_[k].measured = false;
    }
    src_[from].ahead.clear();
    notice(kind, from, to, src_[to].offset, why);
}

// The source on air stopped or went quiet: another in step takes over, or the
// show stopped.
void Arbiter::lost(std::size_t i, double now, const char* why) {
    if (!running_ || i != onAir_) {
        return;
    }
    std::size_t best = src_.size();
    for (std::size_t j = 0; j < src_.size(); ++j) {
        const Source& s = src_[j];
        if (j != i && inStep(s) && s.haveFrame && now - s.arrival <= kAliveFrames * period()) {
            best = j;
            break;  // in priority order
        }
    }
    if (best == src_.size()) {
        stopCode(now);
        return;
    }
    takeOver(i, best, ArbiterNotice::Kind::Switch, why);
    fill(best, now);
}

void Arbiter::fill(std::size_t i, double now) {
    const std::vector<SourceReport> frames = std::move(src_[i].ahead);
    src_[i].ahead.clear();
    for (const SourceReport& r : frames) {
        if (framesAhead(r.number, number_) > 0) {
            emit(i, r, now);
        }
    }
}

void Arbiter::silent(std::size_t i, double now) {
    Source& s = src_[i];
    s.state = State::Silent;
    s.measured = false;
    s.ahead.clear();
    s.inStepSince = -1.0;
    lost(i, now, "went silent");
}

void Arbiter::report(std::size_t i, const SourceReport& r, double now) {
    Source& s = src_[i];
    s.level = r.level;
    if (!r.running) {
        const bool was = s.state == State::Running;
        s.state = State::Stopped;
        s.measured = false;
        s.ahead.clear();
        s.inStepSince = -1.0;
        if (was) {
            lost(i, now, "stopped");
        }
        return;
    }
    const bool fresh = s.state != State::Running || !s.haveFrame || r.number != s.number;
    if (s.state != State::Running) {
        s.state = State::Running;
        s.inStepSince = -1.0;
        s.beyond = 0;
    }
    if (!fresh) {
        return;  // a message between its frames
    }
    s.haveFrame = true;
    s.number = r.number;
    s.arrival = now;
    s.last = r;
    // The source's clock against the code's, from a frame both have.
    for (const Sent& sent : sent_) {
        if (sent.number == r.number) {
            s.clockOffset = sent.t - r.t;
            s.haveClock = true;
        }
    }
    if (!running_) {
        onAir_ = i;
        s.outOfStep = false;  // the code is where it is now
        s.beyond = 0;
        emit(i, r, now);
        notice(ArbiterNotice::Kind::OnAir, i, i, 0.0, "");
        return;
    }
    // Where the code on air is now, against this frame.
    const double offset = framesAhead(r.number, number_) - (now - lastEmit_) / period();
    if (i == onAir_) {
        const int32_t step = framesAhead(r.number, number_);
        if (step != 0 && !(step < 0 && step >= -2)) {
            emit(i, r, now);  // (behind the code by a frame or two: filled before it came)
        }
        return;
    }
    s.offset = offset;
    s.measured = true;
    if (i < onAir_ && std::fabs(offset) > settings_.window + 0.5 &&
        now - startedAt_ <= kStartedTogetherFrames * period()) {
        // Started with the code but elsewhere: the code goes where the higher
        // priority is, flagged as the jump it is, at once rather than after a
        // stop later.
        src_[onAir_].measured = false;
        onAir_ = i;
        s.measured = false;
        emit(i, r, now);
        notice(ArbiterNotice::Kind::OnAir, i, i, 0.0, "");
        return;
    }
    if (std::fabs(offset) > settings_.window + 0.5) {
        s.inStepSince = -1.0;
        if (++s.beyond >= kOutOfStepAfter && !s.outOfStep) {
            s.outOfStep = true;
            notice(ArbiterNotice::Kind::OutOfStep, onAir_, i, offset, "");
        }
        s.ahead.clear();
        return;
    }
    s.beyond = 0;
    if (s.outOfStep) {
        s.outOfStep = false;
        notice(ArbiterNotice::Kind::InStep, onAir_, i, offset, "");
    }
    if (s.inStepSince < 0) {
        s.inStepSince = now;
    }
    const bool sameFrame = std::lround(offset) == 0;
    if (i < onAir_ && sameFrame) {
        // Of higher priority: at a start it takes the air at once, later after the hold-off.
        const bool together = now - startedAt_ <= kStartedTogetherFrames * period();
        const bool heldOff = settings_.holdOff >= 0 && now - s.inStepSince >= settings_.holdOff;
        const int32_t step = framesAhead(r.number, number_);
        if ((together || heldOff) && (step == 0 || step == 1)) {
            if (together) {
                src_[onAir_].inStepSince = -1.0;
                src_[onAir_].measured = false;
                onAir_ = i;
                notice(ArbiterNotice::Kind::OnAir, i, i, 0.0, "");
            } else {
                takeOver(onAir_, i, ArbiterNotice::Kind::Return, "ran in step for the hold-off");
            }
            if (step == 1) {
                emit(i, r, now);
            }
            return;
        }
    }
    if (framesAhead(r.number, number_) > 0) {
        s.ahead.push_back(r);  // ready to fill the next frames
        if (s.ahead.size() > kAheadKept) {
            s.ahead.erase(s.ahead.begin());
        }
    }
}

double Arbiter::dueOf(const Source& s) const {
    // The one on air is late with the first frame the other has: where that
    // is not the code's next frame, no source has the next one, and the one
    // on air may still bring it until the other's is due.
    return lastEmit_ + framesAhead(s.ahead.front().number, number_) * period() + settings_.grace;
}

void Arbiter::tick(double now) {
    if (!running_ || now < nextDue()) {
        return;
    }
    for (std::size_t j = 0; j < src_.size(); ++j) {
        Source& s = src_[j];
        if (j != onAir_ && !s.ahead.empty() && inStep(s) && framesAhead(s.number, number_) > 0 &&
            now >= dueOf(s)) {
            takeOver(onAir_, j, ArbiterNotice::Kind::Switch, "was late with a frame");
            fill(j, now);
            return;
        }
    }
}

void Arbiter::expire(double now, double seconds) {
    if (running_ && now - lastEmit_ > seconds) {
        stopCode(now);
    }
}

double Arbiter::nextDue() const {
    if (!running_) {
        return 1e18;
    }
    double due = 1e18;
    for (std::size_t j = 0; j < src_.size(); ++j) {
        if (j != onAir_ && !src_[j].ahead.empty()) {
            due = std::min(due, dueOf(src_[j]));
        }
    }
    return due;
}

std::vector<CodeOut> Arbiter::takeCode() {
    std::vector<CodeOut> out;
    out.swap(codeOut_);
    return out;
}

std::vector<ArbiterNotice> Arbiter::takeNotices() {
    std::vector<ArbiterNotice> out;
    out.swap(notices_);
    return out;
}

}  // namespace dravo::bridge
