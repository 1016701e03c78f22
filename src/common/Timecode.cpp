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
    const unsigned char* b = codeword(frame);
    frames = (b[0] & 0x0F) + 10 * (b[1] & 0x03);
    seconds = (b[2] & 0x0F) + 10 * (b[3] & 0x07);
    minutes = (b[4] & 0x0F) + 10 * (b[5] & 0x07);
    hours = (b[6] & 0x0F) + 10 * (b[7] & 0x03);
}

int HMSF::format(char* buf) const {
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

int32_t dfToFrame(const LTCFrameExt& frame) {
    const HMSF t(frame);
    const int32_t totalMinutes = 60 * t.hours + t.minutes;
    return 108000 * t.hours + 1800 * t.minutes + 30 * t.seconds + t.frames -
           2 * (totalMinutes - totalMinutes / 10);
}

int32_t ndfToFrame(const LTCFrameExt& frame, int32_t fps) {
    const HMSF t(frame);
    return ((60 * t.hours + t.minutes) * 60 + t.seconds) * fps + t.frames;
}

}  // namespace dravo
