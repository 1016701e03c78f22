#include "front/DecodedFrame.h"

#include <cmath>

namespace dravo {

DecodedFrame DecodedFrame::from(const LTCFrameExt& frame, const Numbering& numbering,
                                FrameSource source) {
    DecodedFrame d;
    d.code = frame.ltc;
    d.hmsf = HMSF(frame);
    d.dropFrameFlag = ::dravo::dropFrameFlag(frame);
    d.number = numbering.number(d.hmsf, d.dropFrameFlag);
    d.start = frame.off_start;
    d.end = frame.off_end;
    d.length = static_cast<int32_t>(static_cast<uint32_t>(frame.off_end) -
                                    static_cast<uint32_t>(frame.off_start));
    d.level = frame.volume;
    d.swing = (static_cast<float>(frame.sample_max) - static_cast<float>(frame.sample_min)) / 2.0f;
    double sum = 0.0, squares = 0.0;
    for (int i = 1; i < LTC_FRAME_BIT_COUNT; ++i) {
        const double cell = frame.biphase_tics[i];
        sum += cell;
        squares += cell * cell;
    }
    d.timeCells(sum, squares);
    const double cells = 80.0 * (sum / (LTC_FRAME_BIT_COUNT - 1));
    d.startError = cells > 0.0 ? static_cast<float>(std::fabs(d.length - cells) / cells) : 1.0f;
    d.reverse = frame.reverse != 0;
    d.source = source;
    return d;
}

void DecodedFrame::timeCells(double sum, double squares) {
    constexpr double kCells = LTC_FRAME_BIT_COUNT - 1;
    const double mean = sum / kCells;
    const double variance = std::fmax(0.0, squares / kCells - mean * mean);
    cellMean = static_cast<float>(mean);
    cellSpread = mean > 0.0 ? static_cast<float>(std::sqrt(variance) / mean) : 1.0f;
}

bool DecodedFrame::evenlyTimed(int32_t samplesPerFrame) const {
    // libltc times a transition within a tenth of a sample or so, whatever
    // the speed: the cells of fast code spread more for that alone (0.021 at
    // 2x, 0.035 at 3x, the same 0.12 to 0.14 samples as at 1x).
    const double nominal = samplesPerFrame / 80.0;
    const double bound = kMaxCellSpread * std::fmax(1.0, nominal / std::fmax(cellMean, 1.0f));
    return cellSpread <= bound;
}

}  // namespace dravo
