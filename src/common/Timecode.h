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
bool dropFrameFlag(const LTCFrame& code);

// Frame numbers of time digits: SMPTE drop-frame counting (29.97 fps), and
// plain counting at fps frames a second.
int32_t dfNumber(const HMSF& t);
int32_t ndfNumber(const HMSF& t, int32_t fps);

// How a timecode type counts its frames: at 24, 25 or 30 a second, and with
// drop-frame counting never, always, or where a frame's flag says so.
struct Numbering {
    enum class DropFrame { Never, Always, ByFlag };
    int32_t fps = 25;
    DropFrame dropFrame = DropFrame::Never;

    // Whether a frame with this flag is counted drop-frame.
    bool countsDropFrame(bool flag) const {
        return dropFrame == DropFrame::Always || (dropFrame == DropFrame::ByFlag && flag);
    }
    int32_t number(const HMSF& t, bool flag) const {
        return countsDropFrame(flag) ? dfNumber(t) : ndfNumber(t, fps);
    }
    // Whether the digits can be a frame of this numbering: units within 0..9,
    // hours 0..23, minutes and seconds 0..59, frames below the rate, and no
    // label that drop-frame counting skips (frames 00 and 01 of a minute that
    // is not a multiple of ten).
    bool exists(const LTCFrame& code, bool flag) const;
    // Whether they can be a frame at some rate, counted as this numbering
    // counts drop-frame: code at another rate than set (frames :25 to :29 of
    // 30 fps code at 25) exists; digits of no rate (hours 45) do not.
    bool existsAtSomeRate(const LTCFrame& code, bool flag) const {
        return Numbering{kHighestFps, dropFrame}.exists(code, flag);
    }
    static constexpr int32_t kHighestFps = 30;
    // The same for time digits (from a status message, say) counted drop-frame or not.
    bool exists(const HMSF& t, bool dropFrame) const;
};

// The time digits of a frame number counted drop-frame (29.97 fps) or plainly at fps.
HMSF timecodeOf(int32_t number, int32_t fps, bool dropFrame);

// The numbering of a timecode type text of the settings commands ("24", "25",
// "df", "ndf", "30"); false for any other text.
bool numberingOfType(const std::string& type, Numbering& out);

// Frame number in SMPTE drop-frame counting (29.97 fps).
int32_t dfToFrame(const LTCFrameExt& frame);

// Frame number in plain counting at fps frames a second.
int32_t ndfToFrame(const LTCFrameExt& frame, int32_t fps);

}  // namespace dravo
