/*
 * Turns the packed BCD digits of an LTC codeword into time digits, those into frame numbers
 * counted from 00:00:00.00, and frame numbers back into digits. Only the two Numbering::exists
 * checks reject impossible digits; the conversions and counting functions compute with whatever
 * they are given, so validity has to be tested separately.
 */
#include "common/Timecode.h"

#include <cstdio>

namespace dravo {

namespace {

// Byte k of the 80-bit codeword holds its bits 8k..8k+7, lowest bit first.
const unsigned char* codeword(const LTCFrameExt& frame) {
    return reinterpret_cast<const unsigned char*>(&frame.ltc);
}

}  // namespace

HMSF::HMSF(const LTCFrameExt& frame) {
    // Even bytes hold units in the low nibble, odd bytes the tens. The masks keep out flag bits
    // sharing those bytes: 0x06 in byte 1 is 2 tens of frames plus the drop-frame bit.
    const unsigned char* b = codeword(frame);
    frames = (b[0] & 0x0F) + 10 * (b[1] & 0x03);
    seconds = (b[2] & 0x0F) + 10 * (b[3] & 0x07);
    minutes = (b[4] & 0x0F) + 10 * (b[5] & 0x07);
    hours = (b[6] & 0x0F) + 10 * (b[7] & 0x03);
}

int HMSF::format(char* buf) const {
    // snprintf returns the length the whole text would need, so a result of 20 is reported as the
    // 15 characters that fit.
    const int n =
        std::snprintf(buf, kFormatSize, "%02d:%02d:%02d.%02d", hours, minutes, seconds, frames);
    // What was written: values that do not fit two digits are cut at the end.
    return n < 0 ? 0 : (n < kFormatSize ? n : kFormatSize - 1);
}

std::string HMSF::toString() const {
    char buf[kFormatSize];
    format(buf);
    return std::string(buf);
}

bool dropFrameFlag(const LTCFrameExt& frame) {
    return (codeword(frame)[1] & 0x04) != 0;
}

bool dropFrameFlag(const LTCFrame& code) {
    return (reinterpret_cast<const unsigned char*>(&code)[1] & 0x04) != 0;
}

int32_t dfNumber(const HMSF& t) {
    // Two numbers are skipped in every minute but each tenth: 00:01:00.02 gives 1800 + 2 - 2 =
    // 1800, directly after 1799 for 00:00:59.29.
    const int32_t totalMinutes = 60 * t.hours + t.minutes;
    return 108000 * t.hours + 1800 * t.minutes + 30 * t.seconds + t.frames -
           2 * (totalMinutes - totalMinutes / 10);
}

int32_t ndfNumber(const HMSF& t, int32_t fps) {
    return ((60 * t.hours + t.minutes) * 60 + t.seconds) * fps + t.frames;
}

int32_t dfToFrame(const LTCFrameExt& frame) {
    return dfNumber(HMSF(frame));
}

int32_t ndfToFrame(const LTCFrameExt& frame, int32_t fps) {
    return ndfNumber(HMSF(frame), fps);
}

bool Numbering::exists(const HMSF& t, bool dropFrame) const {
    if (t.hours < 0 || t.hours > 23 || t.minutes < 0 || t.minutes > 59 || t.seconds < 0 ||
        t.seconds > 59 || t.frames < 0 || t.frames >= fps) {
        return false;
    }
    // The dropFrame argument alone decides here; it hides the member of the same name.
    return !(dropFrame && t.seconds == 0 && t.frames < 2 && t.minutes % 10 != 0);
}

HMSF timecodeOf(int32_t number, int32_t fps, bool dropFrame) {
    if (dropFrame) {
        // Put back the two numbers drop-frame counting leaves out of every
        // minute but each tenth.
        constexpr int32_t kTenMinutes = 17982;  // frames in ten minutes of drop-frame
        constexpr int32_t kMinute = 1798;       // in a minute that drops two
        const int32_t tens = number / kTenMinutes;
        int32_t rest = number % kTenMinutes;
        number += 18 * tens;
        // The first minute of each ten keeps all 1800 frames, hence the offset of 2: rest 1799
        // adds nothing, while 1800 adds 2 and becomes 00:01:00.02.
        if (rest >= 2) {
            number += 2 * ((rest - 2) / kMinute);
        }
        fps = 30;
    }
    const int32_t frames = number % fps;
    const int32_t total = number / fps;
    // Hours are not wrapped at 24.
    return HMSF(total / 3600, total / 60 % 60, total % 60, frames);
}

bool numberingOfType(const std::string& type, Numbering& out) {
    Numbering n;
    if (type == "24" || type == "25") {
        n.fps = type == "24" ? 24 : 25;
    } else if (type == "df") {
        n.fps = 30;
        n.dropFrame = Numbering::DropFrame::Always;
    } else if (type == "ndf" || type == "30") {
        // Even "ndf" counts drop-frame where a frame's flag is set.
        n.fps = 30;
        n.dropFrame = Numbering::DropFrame::ByFlag;
    } else {
        return false;
    }
    out = n;
    return true;
}

bool Numbering::exists(const LTCFrame& code, bool flag) const {
    const auto* b = reinterpret_cast<const unsigned char*>(&code);
    const int frameUnits = b[0] & 0x0F, secondUnits = b[2] & 0x0F, minuteUnits = b[4] & 0x0F,
              hourUnits = b[6] & 0x0F;
    // Units are tested before being combined, since 1 ten and 12 units would pass as 22.
    if (frameUnits > 9 || secondUnits > 9 || minuteUnits > 9 || hourUnits > 9) {
        return false;
    }
    const int frames = frameUnits + 10 * (b[1] & 0x03);
    const int seconds = secondUnits + 10 * (b[3] & 0x07);
    const int minutes = minuteUnits + 10 * (b[5] & 0x07);
    const int hours = hourUnits + 10 * (b[7] & 0x03);
    if (hours > 23 || minutes > 59 || seconds > 59 || frames >= fps) {
        return false;
    }
    return !(countsDropFrame(flag) && seconds == 0 && frames < 2 && minutes % 10 != 0);
}

}  // namespace dravo
