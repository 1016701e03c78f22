#include "engine/Decoder.h"

#include <time.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "common/Timecode.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"

namespace dravo {

Decoder theDecoder;

namespace {

// Frames this short or shorter (at 22050 Hz) are near the 30 fps length (735
// samples), where a drop-frame flag means something.
constexpr int32_t kDropFrameMaxSamples = 816;

// A frame is whole for libltc with the sample after it; one more lets its
// closing transition clear the decoder's hysteresis.
constexpr int64_t kClosingSamples = 2;
// A frame's length is whole samples only on average where the rate does not
// divide evenly (918.75 samples at 24 fps at 22050 Hz): the frame in progress
// may end a sample after the last one's length says.
constexpr int64_t kLengthSlack = 0;
// Wakes for a frame that found the card's position behind the clock, in a
// row, before a card is taken for one that delivers a period at a time; and
// by how many samples (a fine position is behind by a sample at most).
constexpr int kMaxEmptyWakes = 2;
constexpr double kBehindSamples = 3.0;

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The console line: the level ends within the first 60 characters, 14 blanks follow.
constexpr int kLevelEnd = 60;
constexpr int kTrailingBlanks = 14;
// The refusal line comes at most this often, and only after this long without a frame.
constexpr int64_t kRefusalLineMs = 1000;

}  // namespace

void Decoder::logTo(std::ostream& out) {
    if (logStream_ == nullptr) {
        out << "WAITING FOR SIGNAL\r" << std::flush;
    }
    logStream_ = &out;
}

bool parseDesign(const std::string& words, Design& out, std::string& unknown) {
    std::size_t from = 0;
    while (from <= words.size()) {
        std::size_t to = words.find(',', from);
        if (to == std::string::npos) {
            to = words.size();
        }
        const std::string word = words.substr(from, to - from);
        if (word == "no-conditioning") {
            out.front.conditioning = false;
        } else if (word == "no-cells") {
            out.front.cells = false;
        } else if (word == "no-frame-wake") {
            out.frameWake = false;
        } else if (word == "socket-wait-only") {
            out.deviceWait = false;
        } else if (!word.empty()) {
            unknown = word;
            return false;
        }
        from = to + 1;
    }
    return true;
}

void Decoder::start(AudioReceiver& rx, const TCSettings& s, TCHandler& h) {
    stop();
    const double rate = static_cast<double>(rx.rate());
    const int32_t spf =
        static_cast<int32_t>(std::ceil((1.0 / static_cast<double>(s.expectedFps())) * rate));
    const int32_t half = spf / 2;
    front_.start(spf, rate, static_cast<std::size_t>(half), design_.front);
    sampleBuffer_.assign(static_cast<std::size_t>(half), 0);
    h.sampleRate = static_cast<int32_t>(rx.rate());
    dropFrameMaxSamples_ = static_cast<int32_t>(kDropFrameMaxSamples * rate / kNominalSampleRate);
    handler_ = &h;
    receiver_ = &rx;
    settings_ = &s;
    samplesPerFrame_ = spf;
    bufferSamples_ = half;
    samplePosition_ = 0;
    handedAt_ = 0;
    rate_ = rate;
    drainedAtNs_ = 0;
    wokenFor_ = -1;
    wakePass_ = false;
    emptyWakes_ = 0;
    frameWakes_ = true;
    refusalsShown_ = 0;
    refusalCounts_ = {};
    rateTold_ = 0;
}

void Decoder::stop() {
    if (receiver_ == nullptr) {
        return;
    }
    front_.stop();
    receiver_ = nullptr;
    handler_ = nullptr;
    sampleBuffer_.clear();
    sampleBuffer_.shrink_to_fit();
    bufferSamples_ = 0;
}

std::string Decoder::maintain(int64_t now) {
    if (receiver_ == nullptr) {
        return std::string();
    }
    const int64_t drainedBefore = drainedAtNs_;
    const int n = receiver_->getSamples(sampleBuffer_.data(), bufferSamples_);
    if (receiver_->drained()) {
        drainedAtNs_ = monotonicNs();
    }
    if (receiver_->gap()) {
        front_.gap();
    }
    if (wakePass_) {
        // Woken between the card's interrupts: a card whose position moves
        // sample by sample has every sample up to now; one that moves a
        // period at a time is behind by part of a period.
        wakePass_ = false;
        const double elapsed = static_cast<double>(drainedAtNs_ - drainedBefore) * 1e-9 * rate_;
        const bool behind = receiver_->drained() && drainedBefore != 0 &&
                            static_cast<double>(n) + kBehindSamples < elapsed;
        emptyWakes_ = behind ? emptyWakes_ + 1 : 0;
        frameWakes_ = emptyWakes_ < kMaxEmptyWakes;
    }
    // Also without samples: frames confirmed in a pass before may be due.
    front_.write(sampleBuffer_.data(), static_cast<std::size_t>(n), samplePosition_,
                 settings_->numbering(), now);
    samplePosition_ += n;
    for (const DecodedFrame& frame : front_) {
        frame_ = frame;
        handedAt_ = samplePosition_;
        if (settings_->destPort != 0) {
            handler_->handle(frame, now, samplesPerFrame_);
        }
        if (logStream_ != nullptr) {
            logTimecode(frame);
            lastLoggedMs_ = now;
        }
    }
    if (logStream_ != nullptr) {
        logRefusals(now);
    }
    tellRate();
    // Held up (a stalled system, a slow emulator), the pass finds more samples
    // than it takes: the frames of that time are still to come, and the code
    // has not stopped unless the samples read since the last frame are already
    // longer than the freewheel time.
    const bool behind =
        !receiver_->drained() && static_cast<double>(samplePosition_ - handedAt_) * 1000.0 <
                                     static_cast<double>(settings_->freeWheeling) * rate_;
    std::string status = handler_->maintain(now, behind);
    if (!status.empty()) {
        front_.reported();
    }
    return status;
}

namespace {

// The most turns that wait for the clock to move on to send a held frame (a
// clock step is 4 ms at most where the coarse clock is used; its updates may
// come late on an idle machine).
constexpr int kMaxHeldTurns = 12;
// A turn that waits for the clock's next step when that step is overdue.
constexpr int64_t kProbeMicros = 500;

// Microseconds until the coarse clock's next step, a little after it.
[[maybe_unused]] int64_t clockStepMicros() {
    timespec res{};
    timespec coarse{};
    timespec fine{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 ||
        clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0 ||
        clock_gettime(CLOCK_MONOTONIC, &fine) != 0) {
        return kProbeMicros;
    }
    const auto ns = [](const timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const int64_t next = ns(coarse) + ns(res) + 100000;
    const int64_t micros = (next - ns(fine)) / 1000;
    return micros >= 200 ? micros : kProbeMicros;
}

}  // namespace

Decoder::Wait Decoder::plan(int64_t now, int64_t limitMicros) {
    Wait w;
    if (receiver_ == nullptr || !design_.frameWake) {
        return w;
    }
    // The pass that ends this turn sends the periodic message (and with it
    // the newest frame) only where the clock has moved on.
    const bool sends = handler_->periodicDue(now);
    if (handler_->unheard()) {
        // A frame a pass read but could not send: the next pass sends it if
        // this turn began in a new clock step; otherwise the turn ends at
        // that step, and the one after it sends.
        if (heldTurns_ < kMaxHeldTurns) {
            ++heldTurns_;
            w.micros = sends ? 0 : std::min(clockStepMicros(), limitMicros);
            return w;
        }
    } else {
        heldTurns_ = 0;
    }
    const int64_t length = front_.expectedLength();
    // Up to two frames ahead (the frame in progress may have just begun).
    const int64_t twoFrames =
        2 * static_cast<int64_t>(samplesPerFrame_) * 1000000 / static_cast<int64_t>(rate_);
    int64_t due = frameDueMicros(2 * limitMicros + twoFrames);
    // A frame the front holds for the other decoder's reading of its place.
    const int64_t held = front_.heldUntil();
    if (held >= samplePosition_ && drainedAtNs_ != 0 && frameWakes_ && receiver_->drained()) {
        const int64_t micros =
            (drainedAtNs_ +
             static_cast<int64_t>(static_cast<double>(held + 1 - samplePosition_) * 1e9 / rate_) -
             monotonicNs() + 999) /
            1000;
        if (due < 0 || micros < due) {
            due = std::max<int64_t>(0, micros);
        }
    }
    if (due < 0 || length <= 0) {
        return w;
    }
    // The samples are there when the frame is due: the card's periods do not
    // end the turn.
    w.device = false;
    if (due <= limitMicros) {
        if (sends) {
            w.micros = due;
            w.forFrame = true;
        } else {
            // Begun where the clock has not moved: the frame's pass could not
            // send it. End this turn at the clock's next step, so that the
            // frame's turn begins in a new one.
            w.micros = std::min(due, clockStepMicros());
            w.forFrame = w.micros == due;
        }
        return w;
    }
    // Steps of equal length to the frame's end, each at most limitMicros.
    const int64_t frameMicros = length * 1000000 / static_cast<int64_t>(rate_);
    const int64_t steps = (frameMicros + limitMicros - 1) / limitMicros;
    const int64_t step = std::max<int64_t>(1, frameMicros / std::max<int64_t>(1, steps));
    w.micros = due % step;
    if (w.micros * 4 < step) {
        w.micros += step;  // too soon after the last pass: the step after
    }
    w.micros = std::min(w.micros, limitMicros);
    return w;
}

int64_t Decoder::frameDueMicros(int64_t limitMicros) const {
    if (receiver_ == nullptr || !design_.frameWake || !frameWakes_ || !receiver_->drained() ||
        drainedAtNs_ == 0) {
        return -1;
    }
    const int64_t end = front_.expectedEnd();
    if (end < 0 || end == wokenFor_) {
        return -1;
    }
    // Samples still to come; none (the frame did not come: the code stopped or
    // jumped) or more than a frame (no code runs): nothing to wait for.
    const int64_t missing = end + kClosingSamples + kLengthSlack - samplePosition_;
    if (missing <= 0 || missing > samplesPerFrame_ + samplesPerFrame_ / 2) {
        return -1;
    }
    const auto dueNs =
        drainedAtNs_ + static_cast<int64_t>(static_cast<double>(missing) * 1e9 / rate_);
    const int64_t micros = std::max<int64_t>(0, (dueNs - monotonicNs() + 999) / 1000);
    return micros <= limitMicros ? micros : -1;
}

void Decoder::wokeForFrame() {
    wokenFor_ = front_.expectedEnd();
    wakePass_ = true;
}

void Decoder::tellRate() {
    // Code of another rate than set is numbered as set (the frames :25 to :29
    // of 30 fps code at 25 count on into the next second): said once on the
    // console, and again when the code's rate or the setting changes.
    const int32_t code = front_.codeFps();
    const int32_t set = settings_->expectedFps();
    const int32_t told = code != 0 && code != set ? code * 100 + set : 0;
    if (told != rateTold_) {
        rateTold_ = told;
        if (told != 0) {
            std::cout << "code is " << code << " fps, set to " << set << std::endl;
        }
    }
}

void Decoder::logRefusals(int64_t now) {
    // A line that yields only frames the checks refuse shows why, so that a bad
    // line is told from no line: at most once a second, and only while no frame
    // has been shown for a second.
    const FrameChecks& checks = front_.checks();
    if (checks.refusedTotal() == refusalsShown_ || now - lastLoggedMs_ < kRefusalLineMs ||
        now - lastRefusalLineMs_ < kRefusalLineMs) {
        return;
    }
    refusalsShown_ = checks.refusedTotal();
    lastRefusalLineMs_ = now;
    // The reasons of the frames refused since the line before, most frequent first.
    std::array<std::pair<uint64_t, Refusal>, kRefusalKinds> counts{};
    for (std::size_t i = 0; i < kRefusalKinds; ++i) {
        const auto reason = static_cast<Refusal>(i);
        counts[i] = {checks.refused(reason) - refusalCounts_[i], reason};
        refusalCounts_[i] = checks.refused(reason);
    }
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string line = "frames refused: ";
    for (std::size_t i = 0; i < counts.size() && counts[i].first > 0; ++i) {
        if (i > 0) {
            line += ", ";
        }
        line += refusalText(counts[i].second);
    }
    line.append(kTrailingBlanks, ' ');
    line += '\r';
    logStream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    logStream_->flush();
}

void Decoder::logTimecode(const LTCFrameExt& frame) {
    TCSettings numbering;  // the console line shows digits, whatever the numbering
    logTimecode(DecodedFrame::from(frame, numbering.numbering()));
}

void Decoder::logTimecode(const DecodedFrame& frame) {
    // Composed in a buffer of its own so the stream's formatting stays untouched,
    // and written in one piece.
    char line[kLevelEnd + kTrailingBlanks + 2];
    char* p = line;
    p += frame.hmsf.format(p);
    const int32_t dropFrameMax =
        dropFrameMaxSamples_ > 0 ? dropFrameMaxSamples_ : kDropFrameMaxSamples;
    if (frame.length <= dropFrameMax && frame.dropFrameFlag) {
        std::memcpy(p, " df", 3);
        p += 3;
    }
    static const char kSignal[] = " signal, dbFS: ";
    std::memcpy(p, kSignal, sizeof kSignal - 1);
    p += sizeof kSignal - 1;
    p = std::to_chars(p, line + kLevelEnd, frame.level, std::chars_format::fixed, 1).ptr;
    // Blanks over what a longer line before may have left.
    std::memset(p, ' ', kTrailingBlanks);
    p += kTrailingBlanks;
    *p++ = '\r';
    logStream_->write(line, p - line);
    logStream_->flush();
}

}  // namespace dravo
