// Any 80-bit codeword: its text form is always "dd:dd:dd.dd" and its frame
// numbers stay within the bounds the tracker relies on.
#include <ltc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/Timecode.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LTCFrameExt frame;
    std::memset(&frame, 0, sizeof frame);
    std::memcpy(&frame.ltc, data, size < 10 ? size : 10);
    const std::string text = HMSF(frame).toString();
    if (text.size() != 11) {
        std::abort();
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok =
            (i == 2 || i == 5) ? c == ':' : (i == 8 ? c == '.' : (c >= '0' && c <= '9'));
        if (!ok) {
            std::abort();
        }
    }
    const int32_t df = dfToFrame(frame);
    if (df < 0 || df > 5010581) {
        std::abort();
    }
    for (int fps : {24, 25, 30}) {
        const int32_t n = ndfToFrame(frame, fps);
        if (n < 0 || n > 5015595) {
            std::abort();
        }
    }
    return 0;
}
