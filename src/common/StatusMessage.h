// The reader's status message as the tools read it: one datagram,
// "v/1.4/n/90000/c/01:00:00.00/t/2000/a/1/l/-12.3/s/1.000\n", checked against
// what the reader's formatter can produce. Anything else is refused with its
// reason: the tools act on what they read (consoles follow it, a show's review
// counts it), and their port is open to anyone on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Timecode.h"

namespace dravo {

// The version the reader writes first in every message.
inline constexpr const char* kStatusVersion = "1.4";

struct StatusMessage {
    bool hasNumber = false;  // n was sent
    int32_t number = 0;      // the frame number
    bool hasCode = false;    // c was sent
    HMSF code;               // the time code
    int64_t t = 0;           // ms of audio to the frame's end
    bool changed = false;    // a/1
    double level = 0.0;      // dBFS; -64.0: no signal
    double speed = 0.0;      // 0.000 while stopped
    bool running() const { return speed != 0.0; }
};

// The most the reader's frame numbers reach: the largest time code the 80-bit
// codeword holds (45:85:85:45) in 30 fps counting.
inline constexpr int32_t kLargestFrameNumber = 5015595;

// Parses one datagram of n bytes. A frame number sent together with a time
// code must be the number numbering gives it (for numberings that follow each
// frame's drop-frame flag, which the message does not carry, either count).
// Returns false, with the reason in why (if given), for anything the reader
// does not send: another version, keys other than v, n, c, t, a, l, s in that
// order and each once, numbers that are not numbers in the reader's form or
// not finite, a frame number below 0 or above kLargestFrameNumber, time-code
// fields beyond what the codeword holds, a number that is not the time code's,
// and anything after the line's end.
bool parseStatusMessage(const char* data, std::size_t n, const Numbering& numbering,
                        StatusMessage& out, std::string* why = nullptr);

// "hh:mm:ss.ff" (also ':' or ';' before the frames) with fields the codeword
// holds: hours to 45, minutes and seconds to 85, frames to 45.
bool parseStatusCode(const std::string& text, HMSF& out);

}  // namespace dravo
