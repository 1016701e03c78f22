// Builds decoded-frame records for tests, the way libltc fills them.
#pragma once

#include <ltc.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace dravo::test {

// libltc's decoder alone, as the tests read a signal with it beside the front.
struct LtcDecoderFree {
    void operator()(LTCDecoder* d) const { ltc_decoder_free(d); }
};
using LtcDecoderPtr = std::unique_ptr<LTCDecoder, LtcDecoderFree>;

// A frame with the given BCD digits; each value is split into units and tens
// the way the codeword carries them (units may exceed 9 when a test asks).
inline LTCFrameExt makeFrameRaw(int hu, int ht, int mu, int mt, int su, int st, int fu, int ft,
                                bool dropFrame = false) {
    LTCFrameExt f;
    std::memset(&f, 0, sizeof f);
    auto* b = reinterpret_cast<unsigned char*>(&f.ltc);
    b[0] = static_cast<unsigned char>(fu & 0x0F);
    b[1] = static_cast<unsigned char>((ft & 0x03) | (dropFrame ? 0x04 : 0));
    b[2] = static_cast<unsigned char>(su & 0x0F);
    b[3] = static_cast<unsigned char>(st & 0x07);
    b[4] = static_cast<unsigned char>(mu & 0x0F);
    b[5] = static_cast<unsigned char>(mt & 0x07);
    b[6] = static_cast<unsigned char>(hu & 0x0F);
    b[7] = static_cast<unsigned char>(ht & 0x03);
    return f;
}

inline LTCFrameExt makeFrame(int h, int m, int s, int fr, bool dropFrame = false,
                             int64_t offStart = 0, int64_t offEnd = 882, double volume = -12.34) {
    LTCFrameExt f =
        makeFrameRaw(h % 10, h / 10, m % 10, m / 10, s % 10, s / 10, fr % 10, fr / 10, dropFrame);
    f.off_start = offStart;
    f.off_end = offEnd;
    f.volume = volume;
    return f;
}

// The frame that carries non-drop number n at fps frames a second.
inline LTCFrameExt frameNumbered(int32_t n, int fps = 25, int64_t offEnd = 882, int length = 882,
                                 double volume = -12.34) {
    const int fr = n % fps;
    const int totalSeconds = n / fps;
    return makeFrame(totalSeconds / 3600, (totalSeconds / 60) % 60, totalSeconds % 60, fr, false,
                     offEnd - length, offEnd, volume);
}

}  // namespace dravo::test
