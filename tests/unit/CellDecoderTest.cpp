// The decoder of half-cells against the truth of signals made here: once its
// clock has found the code, it reads the frames of clean code at every speed
// the reader follows, of noise where libltc slices no frame, and of a narrow
// line, each at its place.
#include <gtest/gtest.h>
#include <ltc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/LtcSignal.h"
#include "engine/TCSettings.h"
#include "front/CellDecoder.h"
#include "front/FrameChecks.h"
#include "front/cells/Autocorrelation.h"
#include "front/cells/HalfCells.h"

using namespace dravo;

namespace {

constexpr double kRate = 22050.0;
constexpr std::size_t kPass = 110;  // the service's pass on a card read as it fills
constexpr double kSeconds = 12.0;
constexpr double kAcquire = 1.0;  // seconds the clock may take to find the code

struct Count {
    int inSignal = 0;          // frames after the first second
    int right = 0;             // read at their place
    int wrong = 0;             // read, but not in the signal there
    int libltc = 0;            // read right by libltc alone
    double firstRight = -1.0;  // seconds: where the first frame read right ended
    int carried = 0;           // frames after the first second that carried buzz (above the bound)
};

// The samples of a signal and where its frames lie; with `then`, the signal
// changes to that one halfway (its code starting where the first left off).
struct Made {
    std::vector<uint8_t> samples;
    std::vector<LtcFrameMark> marks;
};

Made make(const LtcSignalConfig& config, const LtcSignalConfig* then = nullptr) {
    Made m;
    LtcSignal signal(config);
    signal.recordFrames(&m.marks);
    m.samples.resize(static_cast<std::size_t>(kSeconds * config.sampleRate));
    const std::size_t half = then != nullptr ? m.samples.size() / 2 : m.samples.size();
    signal.generate(m.samples.data(), half);
    if (then != nullptr) {
        std::vector<LtcFrameMark> first;
        for (const LtcFrameMark& f : m.marks) {
            if (f.end <= half) {
                first.push_back(f);
            }
        }
        m.marks = first;
        LtcSignalConfig second = *then;
        TCSettings s;
        s.type = config.fps == 30.0 ? 4 : 1;
        const int32_t next = s.numbering().number(first.back().code, false) + 1;
        second.start = timecodeOf(next, s.numbering().fps, false);
        LtcSignal rest(second);
        std::vector<LtcFrameMark> later;
        rest.recordFrames(&later);
        rest.generate(m.samples.data() + half, m.samples.size() - half);
        for (LtcFrameMark f : later) {
            f.first += half;
            f.end += half;
            m.marks.push_back(f);
        }
    }
    return m;
}

Count read(const LtcSignalConfig& config, std::size_t cut = 0,
           const LtcSignalConfig* then = nullptr) {
    TCSettings settings;
    settings.type = config.fps == 24.0 ? 0 : (config.fps == 30.0 ? 4 : 1);
    const Numbering numbering = settings.numbering();
    const double rate = config.sampleRate;
    Made made = make(config, then);
    std::vector<uint8_t>& samples = made.samples;
    const std::vector<LtcFrameMark>& marks = made.marks;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut));
    // Where each frame ends, by number, in the samples as cut.
    std::map<int32_t, int64_t> ends;
    Count c;
    const double length = rate / (config.fps * config.speed);
    for (const LtcFrameMark& m : marks) {
        const auto end = static_cast<int64_t>(m.end) - static_cast<int64_t>(cut);
        if (end > static_cast<int64_t>(samples.size()) || end < length) {
            continue;
        }
        ends[numbering.number(m.code, m.dropFrame)] = end;
        if (end > kAcquire * rate) {
            ++c.inSignal;
        }
    }
    const int32_t spf = static_cast<int32_t>(std::ceil(rate / config.fps));
    CellDecoder cells;
    cells.start(spf, rate);
    LTCDecoder* alone = ltc_decoder_create(spf, 32);
    LTCFrameExt frame;
    for (std::size_t pos = 0; pos < samples.size(); pos += kPass) {
        const std::size_t n = std::min(kPass, samples.size() - pos);
        cells.write(samples.data() + pos, n, static_cast<int64_t>(pos), numbering);
        for (const DecodedFrame& f : cells) {
            const auto it = ends.find(f.number);
            // Within a sample of where libltc puts a frame's end.
            const bool right = it != ends.end() && std::llabs(f.end - it->second) <= 1;
            if (right && c.firstRight < 0.0) {
                c.firstRight = static_cast<double>(f.end) / rate;
            }
            if (f.end <= kAcquire * rate) {
                continue;
            }
            c.carried += f.interference > kMaxInterference ? 1 : 0;
            ++(right ? c.right : c.wrong);
        }
        ltc_decoder_write(alone, samples.data() + pos, n, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(alone, &frame) != 0) {
            const int32_t number = numbering.number(HMSF(frame), dropFrameFlag(frame));
            const auto it = ends.find(number);
            if (frame.off_end > kAcquire * rate && it != ends.end() &&
                std::llabs(frame.off_end - it->second) <= 1) {
                ++c.libltc;
            }
        }
    }
    ltc_decoder_free(alone);
    return c;
}

}  // namespace

TEST(CellDecoder, ReadsCleanCodeAtEverySpeedAndRate) {
    struct Case {
        double fps, speed, wow, wowHz;
        double rate = 22050;
    };
    const Case cases[] = {
        {25, 1.0, 0, 1},    {25, 0.5, 0, 1},        {25, 1.5, 0, 1},        {25, 2.0, 0, 1},
        {24, 1.0, 0, 1},    {30, 1.0, 0, 1},        {24, 0.5, 0, 1},        {25, 1.0, 0.5, 1},
        {30, 1.0, 0.2, 20}, {25, 1.0, 0, 1, 48000}, {30, 0.5, 0, 1, 44100}, {25, 2.0, 0, 1, 96000},
    };
    for (const Case& k : cases) {
        LtcSignalConfig config;
        config.fps = k.fps;
        config.speed = k.speed;
        config.wowPercent = k.wow;
        config.wowHz = k.wowHz;
        config.sampleRate = k.rate;
        const Count c = read(config);
        SCOPED_TRACE(testing::Message() << k.fps << " fps, speed " << k.speed << ", wow " << k.wow
                                        << ", " << k.rate << " Hz");
        EXPECT_EQ(c.wrong, 0);
        EXPECT_GE(c.right, c.inSignal - 1) << "of " << c.inSignal;
    }
}

// The clock follows a step in the speed: the code going on 4 % faster, or
// 4 % slower, from the middle on.
TEST(CellDecoder, FollowsASpeedStep) {
    for (double speed : {1.04, 0.96}) {
        SCOPED_TRACE(testing::Message() << "to " << speed);
        LtcSignalConfig config;
        LtcSignalConfig then;
        then.speed = speed;
        const Count c = read(config, 0, &then);
        // While the clock slides to the new speed, one frame may be misread
        // (a garbled number the front's position refuses).
        EXPECT_LE(c.wrong, 1);
        EXPECT_GE(c.right, c.inSignal - 3) << "of " << c.inSignal;
    }
}

TEST(CellDecoder, FindsFramesCutAtAnySample) {
    for (std::size_t cut : {0u, 137u, 441u, 700u, 881u}) {
        LtcSignalConfig config;
        const Count c = read(config, cut);
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        EXPECT_EQ(c.wrong, 0);
        EXPECT_GE(c.right, c.inSignal - 1);
    }
}

TEST(CellDecoder, ReadsWhereLibltcSlicesNoise) {
    // 6 dB SNR: the half-cell sums are far from the threshold where single
    // samples are not; libltc alone reads a small share of the frames.
    for (bool pink : {false, true}) {
        LtcSignalConfig config;
        config.noiseSnrDb = 6.0;
        config.pinkNoise = pink;
        config.noiseSeed = 7;
        const Count c = read(config);
        SCOPED_TRACE(pink ? "pink" : "white");
        EXPECT_GE(c.right, c.inSignal * 9 / 10) << "of " << c.inSignal;
        EXPECT_GT(c.right, c.libltc + c.inSignal / 10);
        EXPECT_LE(c.wrong, c.inSignal / 20);
    }
}

TEST(CellDecoder, ReadsANarrowLine) {
    LtcSignalConfig config;
    config.bandLowHz = 500.0;
    config.bandHighHz = 2500.0;
    const Count c = read(config);
    // The band's filters delay the code by some samples: count by number.
    EXPECT_GE(c.right + c.wrong, c.inSignal - 2);
}

// The measure of buzz: dimmer buzz (harmonics of 100 or 120 Hz, whose spikes
// rise above the code once a period) reads well above lines without it, noisy,
// narrow or clipped ones included. The frames carry it only where the mains'
// period divides the frame, so that the spikes hit the same bits of every
// frame, and its waveform is not taken off (TakesOffBuzzWhereItCanLearnIt).
TEST(CellDecoder, TellsBuzzFromOtherDamage) {
    struct Case {
        const char* name;
        double fps;
        double buzzDb, buzzHz, snr, low, high, gain;
        bool buzz;
        bool carried;  // the frames carry it
        double speed = 1.0;
        double rate = 22050;  // a card's rate: the mains' period is 480 samples at 48 kHz
    };
    constexpr double kOff = LtcSignalConfig::kOff;
    const Case cases[] = {
        {"clean", 25, kOff, 100, kOff, 0, 0, 0, false, false},
        {"white noise 3 dB", 25, kOff, 100, 3, 0, 0, 0, false, false},
        {"pink noise 3 dB, 30 fps", 30, kOff, 100, 3, 0, 0, 0, false, false},
        {"a 500 Hz to 2.5 kHz line", 25, kOff, 100, kOff, 500, 2500, 0, false, false},
        {"hard clipping", 25, kOff, 100, kOff, 0, 0, 20, false, false},
        // Its spikes fall on the same bits of every frame, but its waveform
        // is learnt and taken off.
        {"buzz -36 dBFS", 25, -36, 100, kOff, 0, 0, 0, true, false},
        {"buzz -42 dBFS, 30 fps", 30, -42, 100, kOff, 0, 0, 0, true, false},
        {"buzz of 120 Hz", 30, -42, 120, kOff, 0, 0, 0, true, true},
        {"buzz of 120 Hz, 25 fps", 25, -36, 120, kOff, 0, 0, 0, true, false},
        {"code at 0.96x under 100 Hz", 25, -36, 100, kOff, 0, 0, 0, true, false, 0.96},
        // A generator's mains 1 % fast and code 1 % fast: the spikes fall on
        // the same bits, though not at 100 Hz, and the waveform is learnt over
        // the samples it repeats in.
        {"buzz of 101 Hz, code at 1.01x", 25, -36, 101, kOff, 0, 0, 0, true, false, 1.01},
        {"clean at 48 kHz", 25, kOff, 100, kOff, 0, 0, 0, false, false, 1.0, 48000},
        {"white noise 3 dB at 44.1 kHz", 25, kOff, 100, 3, 0, 0, 0, false, false, 1.0, 44100},
        {"buzz -42 dBFS, 30 fps at 48 kHz", 30, -42, 100, kOff, 0, 0, 0, true, false, 1.0, 48000},
        // Mains 1 % slow and code as slow: its waveform is learnt over the
        // span it repeats at.
        {"buzz of 99 Hz at 96 kHz", 25, -36, 99, kOff, 0, 0, 0, true, false, 0.99, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LtcSignalConfig config;
        config.fps = c.fps;
        config.speed = c.speed;
        config.buzzDb = c.buzzDb;
        config.buzzHz = c.buzzHz;
        config.noiseSnrDb = c.snr;
        config.pinkNoise = c.snr != kOff && c.fps == 30;  // pink at 30 fps, white at 25
        config.bandLowHz = c.low;
        config.bandHighHz = c.high;
        config.sampleRate = c.rate;
        LtcSignal signal(config);
        std::vector<uint8_t> samples(static_cast<std::size_t>(4 * c.rate));
        signal.generate(samples.data(), samples.size());
        if (c.gain > 0) {
            for (uint8_t& v : samples) {
                const double x = (v - 128.0) * std::pow(10.0, c.gain / 20.0);
                v = static_cast<uint8_t>(std::clamp(x + 128.0, 0.0, 255.0));
            }
        }
        TCSettings s;
        s.type = c.fps == 25 ? TC25 : TC30;
        CellDecoder d;
        d.start(static_cast<int32_t>(std::ceil(c.rate / c.fps)), c.rate);
        double most = 0.0, carried = 0.0;
        const auto pass = static_cast<std::size_t>(c.rate / 200);
        for (std::size_t pos = 0; pos < samples.size(); pos += pass) {
            d.write(samples.data() + pos, std::min<std::size_t>(pass, samples.size() - pos),
                    static_cast<int64_t>(pos), s.numbering());
            if (pos > 2 * c.rate) {  // measured by then
                most = std::max(most, d.interference());
                for (const DecodedFrame& f : d) {
                    carried = std::max(carried, static_cast<double>(f.interference));
                }
            }
        }
        if (c.buzz) {
            EXPECT_GT(most, kMaxInterference);
        } else {
            EXPECT_LT(most, kMaxInterference);
        }
        if (c.carried) {
            EXPECT_GT(carried, kMaxInterference);
        } else {
            EXPECT_LT(carried, kMaxInterference);
        }
    }
}

// Buzz whose spikes hit the same bits of every frame (100 Hz at 25 fps) is
// periodic, and the code's polarity under each of its samples changes from
// frame to frame as the ones before it do: its waveform is the centre of the
// code's two levels there. Taken off, the half-cells read the code within half
// a second, and the frames carry no buzz. Where the code's levels under a
// sample do not change (a frame repeated, 120 Hz at 30 fps, where the frame
// is one period and the bits after its polarity bit stand for a minute) or the
// mains are off their nominal period, nothing is taken off and the frames
// carry the buzz (the front starts no code on them, and misreads there are
// the front's to refuse).
TEST(CellDecoder, TakesOffBuzzWhereItCanLearnIt) {
    struct Case {
        const char* name;
        double fps, buzzDb, buzzHz, snr, speed;
        bool still;  // one frame repeated
        bool takenOff;
        double rate = 22050;
        double carriedAtMost = 0.05;  // the share of the frames that carry buzz
    };
    constexpr double kOff = LtcSignalConfig::kOff;
    const Case cases[] = {
        {"-36 dBFS", 25, -36, 100, kOff, 1.0, false, true},
        {"-42 dBFS", 25, -42, 100, kOff, 1.0, false, true},
        {"-30 dBFS in 12 dB noise", 25, -30, 100, 12, 1.0, false, true},
        {"-36 dBFS under code at 1.01x", 25, -36, 100, kOff, 1.01, false, true},
        // The mains drift: 0.01 % fast moves the spikes a sample in half a
        // second.
        // (Between two learnings the spikes move by almost half a sample, and
        // what is left of them reads as buzz now and then.)
        {"-36 dBFS, mains 0.01 % fast", 25, -36, 100.01, kOff, 1.0, false, true, 22050, 0.3},
        // Mains further off: learnt over the span of samples it repeats at
        // (the grid within some tenths of a per cent, a generating set
        // within 2.5 %); what is left reads above the bound for a second of
        // the ten now and then.
        {"-36 dBFS, mains 0.1 % fast", 25, -36, 100.1, kOff, 1.0, false, true, 22050, 0.15},
        {"-36 dBFS, mains 1 % slow, in 12 dB noise", 25, -36, 99, 12, 1.0, false, true},
        {"-42 dBFS, mains 1 % fast", 25, -42, 101, kOff, 1.0, false, true},
        {"-36 dBFS, mains 1 % fast under code at 1.01x", 25, -36, 101, kOff, 1.01, false, true},
        {"-36 dBFS at 48 kHz", 25, -36, 100, kOff, 1.0, false, true, 48000},
        // Four of its periods a frame at 48 kHz, one at 22050 Hz (below).
        {"120 Hz at 30 fps, 48 kHz", 30, -36, 120, kOff, 1.0, false, true, 48000},
        {"120 Hz at 25 fps, 44.1 kHz", 25, -36, 120, kOff, 1.0, false, true, 44100},
        {"-36 dBFS, a frame repeated", 25, -36, 100, kOff, 1.0, true, false},
        {"120 Hz at 30 fps", 30, -36, 120, kOff, 1.0, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LtcSignalConfig config;
        config.fps = k.fps;
        config.buzzDb = k.buzzDb;
        config.buzzHz = k.buzzHz;
        config.noiseSnrDb = k.snr;
        config.noiseSeed = 5;
        config.speed = k.speed;
        config.sampleRate = k.rate;
        if (k.still) {
            // Frames of 0.04 s: each a segment of its own, all the same frame.
            for (int i = 0; i < 300; ++i) {
                config.segments.push_back({false, HMSF{1, 0, 0, 0}, 1.0 / k.fps});
            }
        }
        const Count c = read(config);
        if (k.takenOff) {
            EXPECT_EQ(c.wrong, 0);
            // What is left, measured on a noisy line, may read above the
            // bound now and then (a start waits for three frames below it).
            EXPECT_LE(c.carried, k.carriedAtMost * (c.right + c.wrong));
            EXPECT_GE(c.right, c.inSignal * 98 / 100) << "of " << c.inSignal;
            EXPECT_GE(c.firstRight, 0.0);
            EXPECT_LT(c.firstRight, 0.5);
        } else {
            EXPECT_GT(c.right + c.wrong, 0);
            EXPECT_GE(c.carried, (c.right + c.wrong) / 2);
        }
    }
}

// The autocorrelation by the real-input transform against the sums written
// out, of the changes' energy and of the peaks', on a line of code-like
// square waves with noise and spikes; at the lags the clock search and the
// buzz measure read.
TEST(CellDecoder, AutocorrelationMatchesItsSums) {
    constexpr std::size_t kSize = 16384, kSpan = kSize - 640;
    HalfCells cells;
    cells.start(48000.0, kSize);
    uint32_t seed = 7;
    const auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    };
    for (std::size_t i = 0; i < kSize; ++i) {
        double v = (i / 10) % 2 == 0 ? 60.0 : -60.0;  // a half-cell of 10 samples
        v += 30.0 * noise();
        if (i % 480 == 7) {
            v += 50.0;  // a spike a mains half-period
        }
        cells.push(static_cast<unsigned char>(std::lround(std::clamp(128.0 + v, 0.0, 255.0))));
    }
    Autocorrelation correlation;
    correlation.start(kSize, 640);
    for (const bool peaks : {false, true}) {
        SCOPED_TRACE(peaks ? "peaks" : "changes");
        const auto& samples = cells.filtered();
        const int64_t first = cells.written() - static_cast<int64_t>(kSpan);
        const auto at = [&](std::size_t i) {
            return static_cast<double>(samples[cells.slot(first + static_cast<int64_t>(i))]);
        };
        double level = 0.0;
        for (std::size_t i = 0; i < kSpan; ++i) {
            level += std::fabs(at(i));
        }
        level *= 1.5 / static_cast<double>(kSpan);
        std::vector<double> e(kSpan);
        double mean = 0.0;
        for (std::size_t i = 0; i < kSpan; ++i) {
            const double d = peaks ? std::max(0.0, std::fabs(at(i)) - level)
                                   : at(i) + at(i - 1) - at(i - 2) - at(i - 3);
            e[i] = d * d;
            mean += e[i];
        }
        mean /= static_cast<double>(kSpan);
        const auto sum = [&](std::size_t lag) {
            double s = 0.0;
            for (std::size_t i = 0; i + lag < kSpan; ++i) {
                s += (e[i] - mean) * (e[i + lag] - mean);
            }
            return s;
        };
        ASSERT_TRUE(correlation.transform(peaks, samples, cells, kSpan));
        const double zero = sum(0);
        EXPECT_NEAR(correlation.zero() / static_cast<double>(kSize), zero, 1e-3 * zero);
        for (const std::size_t lag : {1, 2, 10, 19, 20, 21, 40, 333, 479, 480, 481, 639}) {
            const double want =
                sum(lag) / zero * static_cast<double>(kSpan) / static_cast<double>(kSpan - lag);
            EXPECT_NEAR(correlation.at(lag), want, 1e-3) << "lag " << lag;
        }
    }
}
