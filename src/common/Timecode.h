// Time addresses of decoded LTC frames: hours/minutes/seconds/frames, their
// text form, and frame numbers counted from 00:00:00:00.
#pragma once

#include <ltc.h>

#include <cstdint>
#include <string>

namespace dravo {

// The sample rate the service asks the capture device for. Positions, lengths
// and times count at the rate the device settles on, which may differ.
inline constexpr unsigned int kNominalSampleRate = 22050;

struct HMSF {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t frames = 0;

    HMSF() = default;
    HMSF(int32_t h, int32_t m, int32_t s, int32_t f)
        : hours(h), minutes(m), seconds(s), frames(f) {}
    // The BCD digits of the frame, taken at face value (a units nibble of 15 is 15).
    explicit HMSF(const LTCFrameExt& frame);

    // "hh:mm:ss.ff", always 11 characters for values read from a frame.
    std::string toString() const;
    // The same text into buf (at least kFormatSize bytes); returns the length of
    // what it wrote (at most kFormatSize - 1).
    int format(char* buf) const;
    static constexpr int kFormatSize = 16;
};

// The drop-frame bit of the codeword (byte 1, bit 2).
bool dropFrameFlag(const LTCFrameExt& frame);

// Frame number in SMPTE drop-frame counting (29.97 fps).
int32_t dfToFrame(const LTCFrameExt& frame);

// Frame number in plain counting at fps frames a second.
int32_t ndfToFrame(const LTCFrameExt& frame, int32_t fps);

}  // namespace dravo
