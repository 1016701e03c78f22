// The decoding front fed arbitrary samples in arbitrary passes (and LTC made
// from the input's first bytes, so that the checks see frames, not only noise).
// After every pass: the frames it hands on come in signal order and are never
// handed twice, and a frame's length is positive and not longer than its bit
// cells allow (no frame held over a pause).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/LtcSignal.h"
#include "engine/TCSettings.h"
#include "front/DecodingFront.h"
#include "front/FrameChecks.h"

using namespace dravo;

namespace {

[[noreturn]] void fail(const char* what, const DecodedFrame& f) {
    std::cerr << what << ": " << f.hmsf.toString() << " end " << f.end << " length " << f.length
              << "\n";
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    TCSettings settings;
    settings.type = data[0] % 5;
    const Numbering numbering = settings.numbering();
    // A second of code with the line's damage from the first bytes, then the
    // rest of the input as samples: what a card could deliver.
    LtcSignalConfig config;
    static const double kRates[] = {24.0, 25.0, 29.97, 30.0};
    config.fps = kRates[data[1] % 4];
    config.speed = 0.5 + (data[2] % 16) / 10.0;
    config.noiseSnrDb = 3.0 + (data[3] % 32);
    std::vector<uint8_t> samples(22050);
    LtcSignal(config).generate(samples.data(), samples.size());
    samples.insert(samples.end(), data + 4, data + size);
    const int32_t spf =
        settings.expectedFps() == 24 ? 919 : (settings.expectedFps() == 25 ? 882 : 735);
    DecodingFront front;
    front.start(spf, 22050.0, 512);
    int64_t lastEnd = -1;
    std::size_t pos = 0;
    int64_t now = 1000000;
    for (std::size_t step = 0; pos < samples.size(); ++step) {
        // Passes of 1 to 512 samples, and some without any.
        const std::size_t n =
            std::min<std::size_t>(samples.size() - pos, step % 7 == 3 ? 0 : 1 + samples[pos] * 2);
        front.write(samples.data() + pos, n, static_cast<int64_t>(pos), numbering, now);
        for (const DecodedFrame& f : front) {
            if (f.end <= lastEnd) {
                fail("out of signal order or handed twice", f);
            }
            lastEnd = f.end;
            if (f.length <= 0 || static_cast<float>(f.length) >
                                     FrameChecks::kHeldOverLength * f.cellLength() + 1.0f) {
                fail("a length its bits do not allow", f);
            }
        }
        if (step % 3 == 0) {
            front.reported();
        }
        now += 5;
        pos += n;
    }
    return 0;
}
