// The decoding front allocates nothing once started: every stage makes its
// buffers in start(), so a reader that runs for months neither fragments its
// heap nor stalls a pass in the allocator. Counted by the program's own
// operator new (its own executable, so that no other test is counted), on
// lines that take every stage through its work: clean code, noise the
// half-cells read alone, dimmer buzz whose waveform is learnt and taken off, a
// pause, a lost stretch of samples, a speed change, at both card rates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/LtcSignal.h"
#include "engine/TCSettings.h"
#include "front/DecodingFront.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// (GCC takes the free() in these for one of memory from new, which is what
// they are for.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n > 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace dravo;

namespace {

struct Case {
    const char* name;
    double rate;
    const char* programme;
    void (*damage)(LtcSignalConfig&);
};

}  // namespace

TEST(FrontAllocation, NothingAfterStart) {
    const Case cases[] = {
        {"clean, a pause and a jump", 22050.0, "01:00:00:00 3; pause 1.5; 02:00:00:00 3",
         [](LtcSignalConfig&) {}},
        {"white noise 0 dB SNR", 48000.0, "", [](LtcSignalConfig& c) { c.noiseSnrDb = 0.0; }},
        {"dimmer buzz -36 dBFS, a pause under it", 22050.0, "01:00:00:00 4; pause 1; 01:00:10:00 3",
         [](LtcSignalConfig& c) { c.buzzDb = -36.0; }},
        {"dimmer buzz 120 Hz at 30 fps", 48000.0, "",
         [](LtcSignalConfig& c) {
             c.buzzDb = -36.0;
             c.buzzHz = 120.0;
         }},
        {"a shuttle to 1.5x and back", 22050.0, "01:00:00:00 3; on 2 x1.5; on 3",
         [](LtcSignalConfig&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool thirty = std::string(c.name).find("30 fps") != std::string::npos;
        TCSettings settings;
        settings.type = thirty ? 4 : 1;
        LtcSignalConfig config;
        config.sampleRate = c.rate;
        config.fps = thirty ? 30.0 : 25.0;
        std::string why;
        if (*c.programme != '\0') {
            ASSERT_TRUE(parseSegments(c.programme, config.segments, why)) << why;
        }
        c.damage(config);
        LtcSignal signal(config);
        std::vector<uint8_t> samples(static_cast<std::size_t>(9.0 * c.rate));
        signal.generate(samples.data(), samples.size());
        const Numbering numbering = settings.numbering();
        const auto spf = static_cast<int32_t>(c.rate / config.fps + 0.999);
        const auto pass = static_cast<std::size_t>(c.rate / 200);  // 5 ms
        DecodingFront front;
        front.start(spf, c.rate, pass);
        std::size_t handed = 0;
        allocations = 0;
        counting = true;
        for (std::size_t pos = 0; pos + pass <= samples.size(); pos += pass) {
            if (pos == 5 * pass * 200) {
                front.gap();  // samples lost at 5 s
            }
            const int64_t now = 1000000 + static_cast<int64_t>(pos * 1000 / c.rate);
            front.write(samples.data() + pos, pass, static_cast<int64_t>(pos), numbering, now);
            for (const DecodedFrame& f : front) {
                handed += f.end > 0 ? 1 : 0;
            }
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_GT(handed, 100u);  // it read the code: the stages did their work
    }
}
