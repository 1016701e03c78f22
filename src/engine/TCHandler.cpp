/*
 * Judges from the number of each decoded frame whether timecode starts, stops, goes on or jumps,
 * and words the status message. handle() updates the position and sets `changed`; a later
 * maintain() checks for expiry and, when a message is due, has generateData() build it and clear
 * the flag. Several changes between two such passes therefore share one message. No lock guards
 * this state.
 */
#include "engine/TCHandler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

#include "engine/TCSettings.h"

namespace dravo {

TCHandler theHandler;

namespace {

// Appends a number formatted as in the POSIX locale, whatever the process locale.
template <typename T>
void appendNumber(std::string& out, T value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void appendFixed(std::string& out, double value, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

}  // namespace

int32_t frameNumber(const LTCFrameExt& frame, const TCSettings& settings) {
    return settings.numbering().number(HMSF(frame), dropFrameFlag(frame));
}

void TCHandler::received(int32_t number, int64_t now) {
    lastReceived = number;
    lastReceivedTime = now;
}

void TCHandler::accept(const DecodedFrame& frame, int64_t now) {
    received(frame.number, now);
    lastAccepted = frame.number;
    hmsf = frame.hmsf;
    acceptedEndSample = frame.end;
    nonContiguousCount = 0;
    unheard_ = true;
}

bool TCHandler::unheard() const {
    return unheard_ && running && theSettings.interval == 0;
}

void TCHandler::handle(const LTCFrameExt& frame, int64_t now, int32_t nominalSamples) {
    handle(DecodedFrame::from(frame, theSettings.numbering()), now, nominalSamples);
}

void TCHandler::handle(const DecodedFrame& frame, int64_t now, int32_t nominalSamples) {
    const int32_t f = frame.number;

    // Level and speed are taken before the sequence checks, so rejected and repeated frames update
    // them too.
    level = frame.level;

    // Speed from the frame's length; within about 1 % of nominal reads as exactly 1.
    const float ratio = static_cast<float>(nominalSamples) / static_cast<float>(frame.length);
    // With 882 nominal samples, a frame of 890 gives 0.991 and reads as 1; one of 441 gives 2.0
    // and is kept.
    const float deviation = std::fabs(ratio - 1.0f);
    speed = static_cast<double>(deviation) < 0.01 ? 1.0f : ratio;

    if (!running) {
        // A source parked on one frame stays stopped while its repeats come within the freewheel
        // time; another number, or the same one later, is a start.
        if (now - lastReceivedTime <= theSettings.freeWheeling && f == lastReceived) {
            received(f, now);
            return;
        }
        changed = true;
        running = true;
        accept(frame, now);
        return;
    }

    if (f == lastReceived) {
        // The same frame twice in a row: the source has stopped.
        changed = true;
        running = false;
        received(f, now);
        return;
    }
    // Measured from lastAccepted, not lastReceived: after 100 and a rejected 500, frame 102 still
    // continues the old code and clears the filter count.
    if (f > lastAccepted && f <= lastAccepted + 3) {
        // Up to two lost frames pass unnoticed.
        accept(frame, now);
        return;
    }
    // Two consecutive numbers confirm a jump early: after 100, a rejected 500 followed by 501 is
    // taken here, before the filter is used up.
    if (f == lastReceived + 1) {
        changed = true;
        std::cout << "Minor error ignored. " << f << " contiguous with lastReceived "
                  << lastReceived << std::endl;
        accept(frame, now);
        return;
    }
    std::cout << "Non contiguos " << f << " with lastAccepted " << lastAccepted << std::endl;
    ++nonContiguousCount;
    // With a filter of 2, the stray frames 500, 400 and 300 count 1, 2 and 3, so the third is
    // taken as a jump. Rejected ones leave the reported position alone, and periodicDue() holds
    // back periodic messages meanwhile.
    if (nonContiguousCount <= theSettings.filterNonContiguous) {
        received(f, now);
        return;
    }
    changed = true;
    std::cout << "Unexpected jump" << std::endl;
    accept(frame, now);
}

bool TCHandler::periodicDue(int64_t now) const {
    const int32_t period = running ? theSettings.interval : std::max(theSettings.interval, 1000);
    return now - lastSendTime > period && nonContiguousCount == 0;
}

std::string TCHandler::maintain(int64_t now, bool behind) {
    if (running && !behind && now - lastReceivedTime > theSettings.freeWheeling) {
        running = false;
        changed = true;
        level = kNoSignal;
    }
    const bool due = changed || periodicDue(now);
    if (!due) {
        return std::string();
    }
    // Messages sent for a change also restart the periodic interval.
    lastSendTime = now;
    return generateData();
}

std::string TCHandler::generateData() {
    std::string msg;
    msg.reserve(80);
    msg += "v/";
    msg += kVersion;
    if (theSettings.frameInclude) {
        msg += "/n/";
        appendNumber(msg, lastAccepted);
    }
    if (theSettings.codeInclude) {
        char buf[HMSF::kFormatSize];
        const int len = hmsf.format(buf);
        msg += "/c/";
        msg.append(buf, static_cast<std::size_t>(len));
    }
    msg += "/t/";
    // Multiplying first keeps the milliseconds: at 22050 Hz, 33075 samples give 1500, where
    // dividing first would give 1000.
    appendNumber(msg, acceptedEndSample * 1000 / sampleRate);
    msg += changed ? "/a/1" : "/a/0";
    msg += "/l/";
    appendFixed(msg, level, 1);
    msg += "/s/";
    appendFixed(msg, running ? static_cast<double>(speed) : 0.0, 3);
    msg += '\n';
    changed = false;
    unheard_ = false;
    return msg;
}

}  // namespace dravo
