// The decoding front against the truth of signals made here: every frame it
// hands on must be a frame of the signal at its place; starts after a pause
// carry the new code's position and speed; nothing stops that the code did not.
#include <gtest/gtest.h>
#include <ltc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Frames.h"
#include "common/LtcSignal.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "front/CellDecoder.h"
#include "front/DecodingFront.h"
#include "front/FrameChecks.h"

using namespace dravo;
using test::LtcDecoderPtr;

namespace {

constexpr double kRate = 22050.0;
// The service's pass: what a card read as it fills delivers in 5 ms.
constexpr std::size_t kPass = 110;

// Where each frame of a signal lies, by number, from the generator's marks.
struct Truth {
    std::map<int32_t, std::vector<int64_t>> ends;  // number: ends (one past the last sample)
    std::vector<int32_t> order;                    // numbers in signal order
    // How far (samples) a frame's end may be from the signal's: decoders place
    // the end of a band-limited line's frames some samples apart.
    int64_t slack = 8;

    // Whether a frame ending at `end` (libltc's last sample) with this number is
    // in the signal there, on a line that delays the code by `delay` samples.
    bool holds(int32_t number, int64_t end, int64_t delay = 0) const {
        const auto it = ends.find(number);
        if (it == ends.end()) {
            return false;
        }
        for (int64_t e : it->second) {
            if (std::llabs(end + 1 - delay - e) <= slack) {
                return true;
            }
        }
        return false;
    }
};

struct Line {
    std::vector<uint8_t> samples;
    Truth truth;
};

Line makeLine(const LtcSignalConfig& config, double seconds, const Numbering& numbering) {
    Line line;
    LtcSignal signal(config);
    std::vector<LtcFrameMark> marks;
    signal.recordFrames(&marks);
    line.samples.resize(static_cast<std::size_t>(seconds * config.sampleRate));
    signal.generate(line.samples.data(), line.samples.size());
    line.truth.slack = std::lround(8 * config.sampleRate / kRate);
    for (const LtcFrameMark& m : marks) {
        if (m.cutShort() || m.end > line.samples.size()) {
            continue;  // cut short by the programme or the end
        }
        const int32_t n = numbering.number(m.code, m.dropFrame);
        line.truth.ends[n].push_back(static_cast<int64_t>(m.end));
        line.truth.order.push_back(n);
    }
    return line;
}

// What the tracker reported, as the service's controller would see it.
struct Report {
    int64_t position;  // stream position of the pass
    int32_t number;
    bool changed;
    double speed;
    double level;
};

struct Played {
    std::vector<DecodedFrame> handed;  // every frame the front handed on
    std::vector<Report> reports;       // every status message, parsed
    std::string notices;               // what the tracker printed
    uint64_t refused = 0;
};

// Plays samples through the front and the tracker in the service's passes, on
// a clock that follows the samples, with the settings' timecode type; the card
// tells of a gap (lost samples) before the pass that begins at gapAt. The
// samples are at `rate`; a controller's command sets the rest.
Played play(const std::vector<uint8_t>& samples, int32_t type, std::size_t first = 0,
            std::size_t gapAt = SIZE_MAX, double rate = kRate, const char* command = nullptr,
            std::size_t passSize = 0, std::size_t burst = 0) {
    theSettings = TCSettings();
    theSettings.type = type;
    theSettings.destPort = 5000;
    if (command != nullptr) {
        theSettings.setFromParams(command);
    }
    const auto spf = static_cast<int32_t>(std::ceil(rate / theSettings.expectedFps()));
    const std::size_t pass = passSize > 0    ? passSize
                             : rate == kRate ? kPass
                                             : static_cast<std::size_t>(rate / 200);
    DecodingFront front;
    front.start(spf, rate, pass);
    TCHandler tracker;
    tracker.sampleRate = static_cast<int32_t>(rate);
    Played out;
    for (std::size_t pos = first; pos < samples.size(); pos += pass) {
        const std::size_t n = std::min(pass, samples.size() - pos);
        const auto at = static_cast<int64_t>(pos - first);
        // The clock when the pass reads: once its samples are there, or once
        // the burst that brought them is (a clock that stands still through it).
        const auto there = burst > 0 ? (static_cast<std::size_t>(at) / burst + 1) * burst : at + n;
        const int64_t now = 1000000 + static_cast<int64_t>(there * 1000 / rate);
        if (pos == gapAt) {
            front.gap();
        }
        front.write(samples.data() + pos, n, at, theSettings.numbering(), now);
        for (const DecodedFrame& f : front) {
            out.handed.push_back(f);
            testing::internal::CaptureStdout();  // the tracker's notices
            tracker.handle(f, now, spf);
            out.notices += testing::internal::GetCapturedStdout();
        }
        const std::string m = tracker.maintain(now);
        if (!m.empty()) {
            front.reported();
            Report r{at + static_cast<int64_t>(n), 0, false, 0, 0};
            int changed = 0;
            unsigned t = 0;
            std::sscanf(m.c_str(), "v/1.4/n/%d/t/%u/a/%d/l/%lf/s/%lf", &r.number, &t, &changed,
                        &r.level, &r.speed);
            r.changed = changed != 0;
            out.reports.push_back(r);
        }
    }
    out.refused = front.checks().refusedTotal();
    return out;
}

// libltc alone on the same samples, in the same passes: (number, off_end) a frame.
std::vector<std::pair<int32_t, int64_t>> libltcAlone(const std::vector<uint8_t>& samples,
                                                     int32_t type, double rate = kRate) {
    TCSettings settings;
    settings.type = type;
    const auto spf = static_cast<int32_t>(std::ceil(rate / settings.expectedFps()));
    LtcDecoderPtr decoder(ltc_decoder_create(spf, 32));
    std::vector<std::pair<int32_t, int64_t>> frames;
    LTCFrameExt frame;
    for (std::size_t pos = 0; pos < samples.size(); pos += kPass) {
        const std::size_t n = std::min(kPass, samples.size() - pos);
        ltc_decoder_write(decoder.get(), const_cast<uint8_t*>(samples.data() + pos), n,
                          static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(decoder.get(), &frame) != 0) {
            frames.emplace_back(frameNumber(frame, settings), frame.off_end);
        }
    }
    return frames;
}

// How far a line's filters delay the code: the most common offset, within a
// quarter frame, of the frames read that carry a code of the signal.
int64_t delayOf(const Truth& truth, const std::vector<DecodedFrame>& frames, int32_t spf) {
    std::map<int64_t, int> offsets;
    for (const DecodedFrame& f : frames) {
        const auto it = truth.ends.find(f.number);
        if (it == truth.ends.end()) {
            continue;
        }
        for (int64_t e : it->second) {
            if (std::llabs(f.end + 1 - e) <= spf / 4) {
                ++offsets[f.end + 1 - e];
            }
        }
    }
    int64_t delay = 0;
    int most = 0;
    for (const auto& o : offsets) {
        if (o.second > most) {
            most = o.second;
            delay = o.first;
        }
    }
    return delay;
}

int wrongOf(const Truth& truth, const std::vector<std::pair<int32_t, int64_t>>& frames,
            int64_t delay = 0) {
    int wrong = 0;
    for (const auto& f : frames) {
        wrong += truth.holds(f.first, f.second, delay) ? 0 : 1;
    }
    return wrong;
}

// Stops by a repeated frame (level kept), which none of these signals has.
int stopsOf(const Played& p) {
    int stops = 0;
    for (const Report& r : p.reports) {
        stops += r.changed && r.speed == 0.0 && r.level > TCHandler::kNoSignal ? 1 : 0;
    }
    return stops;
}

}  // namespace

// Lines that libltc reads garbage from: the front hands on no code that is not
// in the signal there, and nothing stops.
TEST(Front, DamagedLinesGiveNoWrongCode) {
    struct Case {
        const char* name;
        double fps;
        int32_t type;
        LtcSignalConfig line;
        bool libltcErrs;  // libltc alone reads wrong codes here (the fault the checks remove)
    };
    // A card's own rate (what the reader reads from a card without 22050 Hz).
    const auto atRate = [](LtcSignalConfig c, double rate) {
        c.sampleRate = rate;
        return c;
    };
    std::vector<Case> cases;
    LtcSignalConfig c;
    c.bandLowHz = 300;
    c.bandHighHz = 3400;
    cases.push_back({"telephone band, 25 fps", 25, TC25, c, true});
    cases.push_back({"telephone band, 30 fps", 30, TC30, c, true});
    cases.push_back({"telephone band at 48 kHz", 25, TC25, atRate(c, 48000), true});
    c = LtcSignalConfig();
    c.buzzDb = -36;
    cases.push_back({"dimmer buzz, 25 fps", 25, TC25, c, true});
    // The buzz's spikes move through the frames: libltc misreads them as
    // consistently as at 25 fps, the half-cells do not and hold the code.
    cases.push_back({"dimmer buzz, 30 fps", 30, TC30, c, true});
    c.buzzDb = -33;
    cases.push_back({"dimmer buzz -33 dBFS, 30 fps", 30, TC30, c, true});
    // A generator's mains 1 % slow and code 1 % slow: the spikes hit the same
    // bits of every frame, though the frame is no multiple of 100 Hz's period.
    c.buzzHz = 99;
    c.speed = 0.99;
    cases.push_back({"buzz of 99 Hz, code at 0.99x, 25 fps", 25, TC25, c, false});
    c.buzzHz = 100;
    c.speed = 1;
    c.buzzDb = -42;
    cases.push_back({"dimmer buzz -42 dBFS, 25 fps", 25, TC25, c, true});
    // Buzz in noise where libltc's two decoders misread the code's second
    // frame alike and go on misreading it as consistently: a start on a
    // line not yet known to buzz, then frames in a row that the position
    // predicts (the mains 0.02 % off 50 Hz, and 60 Hz mains at 30 fps).
    c = LtcSignalConfig();
    c.buzzDb = -36;
    c.noiseSnrDb = 12;
    c.noiseSeed = 4;
    cases.push_back({"dimmer buzz in 12 dB noise, its misread from the start", 25, TC25, c, true});
    c.buzzHz = 100.02;
    c.noiseSeed = 3;
    cases.push_back({"dimmer buzz of 100.02 Hz in 12 dB noise", 25, TC25, c, true});
    c.buzzHz = 120;
    c.noiseSeed = 5;
    cases.push_back({"dimmer buzz of 120 Hz in 12 dB noise, 30 fps", 30, TC30, c, true});
    c = LtcSignalConfig();
    c.noiseSnrDb = 6;
    c.noiseSeed = 3;
    cases.push_back({"white noise 6 dB", 25, TC25, c, true});
    c.noiseSnrDb = 9;
    cases.push_back({"white noise 9 dB", 25, TC25, c, true});
    c.noiseSnrDb = 6;
    c.pinkNoise = true;
    cases.push_back({"pink noise 6 dB", 30, TC30, c, true});
    cases.push_back({"pink noise 6 dB at 44.1 kHz", 30, TC30, atRate(c, 44100), true});
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.line.fps = k.fps;
        TCSettings s;
        s.type = k.type;
        const Line line = makeLine(k.line, 20, s.numbering());
        const double rate = k.line.sampleRate;
        const Played p = play(line.samples, k.type, 0, SIZE_MAX, rate);
        // A band's delay: some 18 samples at 48 kHz.
        const int64_t delay =
            delayOf(line.truth, p.handed, static_cast<int32_t>(std::ceil(rate / k.fps)));
        int wrong = 0;
        for (const DecodedFrame& f : p.handed) {
            if (!line.truth.holds(f.number, f.end, delay)) {
                ++wrong;
                ADD_FAILURE() << "handed on " << f.hmsf.toString() << " at " << f.end;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(stopsOf(p), 0) << "a stop the code did not make";
        EXPECT_GT(p.refused, 0u);
        if (k.libltcErrs) {
            EXPECT_GT(wrongOf(line.truth, libltcAlone(line.samples, k.type, rate), delay), 10)
                << "libltc alone reads garbage from this line";
        }
    }
}

// On lines the front can read it hands on every frame libltc reads right.
TEST(Front, ReadableLinesLoseNothing) {
    struct Case {
        const char* name;
        LtcSignalConfig line;
    };
    std::vector<Case> cases;
    cases.push_back({"clean", LtcSignalConfig()});
    LtcSignalConfig c;
    c.speed = 0.5;
    cases.push_back({"0.5x", c});
    c.speed = 2.0;
    cases.push_back({"2x", c});
    c = LtcSignalConfig();
    c.wowPercent = 0.5;
    c.wowHz = 1;
    cases.push_back({"wow", c});
    c = LtcSignalConfig();
    c.humDb = -6;
    cases.push_back({"hum -6 dBFS", c});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TCSettings s;
        const Line line = makeLine(k.line, 10, s.numbering());
        const Played p = play(line.samples, TC25);
        std::size_t right = 0;
        for (const DecodedFrame& f : p.handed) {
            right += line.truth.holds(f.number, f.end) ? 1 : 0;
        }
        std::size_t alone = 0;
        for (const auto& f : libltcAlone(line.samples, TC25)) {
            alone += line.truth.holds(f.first, f.second) ? 1 : 0;
        }
        EXPECT_EQ(right, p.handed.size());
        EXPECT_GE(right, alone);
        EXPECT_EQ(p.refused, 0u) << "a readable line gives no doubtful frame";
    }
}

// The tracking stage follows code too noisy to read bit by bit by testing the
// frame the code brings next if it runs on. Code that does not run on (a frame
// repeated where the next was due, one skipped, a jump back, a still, a stop
// into silence) must never be reported as the prediction: every frame handed on
// is in the signal at its place. The repeat of a frame whose units go 5 to 6 is
// the nearest miss there is: the two differ in two neighbouring bits.
TEST(Front, TrackingReportsOnlyWhatTheSamplesHold) {
    struct Case {
        const char* name;
        double fps;
        int32_t type;
        double snrDb;
        bool pink;
        double share;  // of the frames in the signal, at least
    };
    // Where libltc's frames are doubtful the position holds for a second
    // against frames it does not predict, so runs this short are read in part.
    const Case cases[] = {{"white noise 3 dB", 25, TC25, 3, false, 0.25},
                          {"white noise 0 dB", 25, TC25, 0, false, 0.25},
                          {"pink noise 3 dB", 25, TC25, 3, true, 0.25},
                          {"white noise 3 dB, 30 fps", 30, TC30, 3, false, 0.22}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TCSettings s;
        s.type = k.type;
        const Numbering numbering = s.numbering();
        const int32_t fps = numbering.fps;
        // Runs of code, each starting where the one before leaves off, or on
        // its last frame again, or one or two frames on, or back; a still of a
        // second; a pause.
        std::string programme;
        int32_t n = numbering.number(HMSF(1, 0, 0, 5), false);
        const int steps[] = {0, 0, 1, 2, -3, 0, 1, 0, 300, 0};
        for (int i = 0; i < 40; ++i) {
            const int frames = 6 + (i * 7) % 11;
            programme += timecodeOf(n, fps, false).toString() + " " +
                         std::to_string(frames / static_cast<double>(fps)) + "; ";
            n += frames - 1 + steps[i % 10];
            if (i % 10 == 9) {
                for (int still = 0; still < fps; ++still) {
                    programme += timecodeOf(n, fps, false).toString() + " " +
                                 std::to_string(1.0 / fps) + "; ";
                }
            }
            if (i == 19) {
                programme += "pause 1; ";
            }
        }
        programme += timecodeOf(n, fps, false).toString() + " 2";
        LtcSignalConfig c;
        c.fps = k.fps;
        c.noiseSnrDb = k.snrDb;
        c.pinkNoise = k.pink;
        c.noiseSeed = 11;
        std::string why;
        ASSERT_TRUE(parseSegments(programme, c.segments, why)) << why;
        const Line line = makeLine(c, 30, numbering);
        const Played p = play(line.samples, k.type);
        int wrong = 0, right = 0, tracked = 0;
        for (const DecodedFrame& f : p.handed) {
            if (!line.truth.holds(f.number, f.end)) {
                ++wrong;
                std::string there;  // what the signal holds there
                for (const auto& e : line.truth.ends) {
                    for (int64_t end : e.second) {
                        if (std::llabs(end - 1 - f.end) < 2 * 882) {
                            there += " " + timecodeOf(e.first, fps, false).toString() + " at " +
                                     std::to_string(end - 1);
                        }
                    }
                }
                ADD_FAILURE() << "handed on " << f.hmsf.toString() << " at " << f.end << " (source "
                              << static_cast<int>(f.source) << "); the signal holds" << there;
                continue;
            }
            ++right;
            tracked += f.source == FrameSource::Tracked ? 1 : 0;
        }
        std::printf("%s: %zu frames in the signal, %d right (%d tracked), %d wrong\n", k.name,
                    line.truth.order.size(), right, tracked, wrong);
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(tracked, 0);
        EXPECT_GE(right, static_cast<int>(k.share * line.truth.order.size()));
    }
}

// The card loses samples (an overrun) at any point of a frame, a few of them
// or seconds' worth: libltc would join the bits before the gap to those after
// into a frame that was never sent, and the position, which counts samples,
// would be out of step with the code after it. Told of the gap, the front hands
// on no such frame and reads the code after it at once. A card that drops
// samples without telling gets no such frame handed on either; the code after
// it comes once the position has not been read for a second.
TEST(Front, ACardsGapStartsTheCodeAfresh) {
    struct Case {
        const char* name;
        double snrDb;
        std::size_t lost;      // samples
        bool told;             // the card tells of the gap
        std::size_t resumeBy;  // the code after the gap handed on within this many frames
    };
    const Case cases[] = {
        {"clean, 5 ms lost", LtcSignalConfig::kOff, 110, true, 3},
        {"clean, 0.75 s lost", LtcSignalConfig::kOff, 16537, true, 3},
        {"clean, 2.3 s lost", LtcSignalConfig::kOff, 50700, true, 3},
        {"6 dB noise, 0.75 s lost", 6, 16537, true, 3},
        {"6 dB noise, 3 ms lost", 6, 66, true, 3},
        {"clean, 0.75 s dropped silently", LtcSignalConfig::kOff, 16537, false, 30},
        {"6 dB noise, 3 ms dropped silently", 6, 66, false, 30},
        {"6 dB noise, 14 ms dropped silently", 6, 300, false, 30}};
    for (const Case& k : cases) {
        LtcSignalConfig c;
        c.noiseSnrDb = k.snrDb;
        c.noiseSeed = 5;
        TCSettings s;
        const Line line = makeLine(c, 7, s.numbering());
        for (std::size_t cut = 22000; cut < 22000 + 882; cut += 2 * kPass) {
            SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(cut));
            std::vector<uint8_t> samples(line.samples.begin(), line.samples.begin() + cut);
            samples.insert(samples.end(), line.samples.begin() + cut + k.lost, line.samples.end());
            // The frames whole on either side, those after it where they now end.
            Truth truth;
            for (const auto& e : line.truth.ends) {
                for (int64_t end : e.second) {
                    if (end <= static_cast<int64_t>(cut)) {
                        truth.ends[e.first].push_back(end);
                    } else if (end - 882 >= static_cast<int64_t>(cut + k.lost)) {
                        truth.ends[e.first].push_back(end - static_cast<int64_t>(k.lost));
                    }
                }
            }
            const Played p = play(samples, TC25, 0, k.told ? cut : SIZE_MAX);
            const DecodedFrame* after = nullptr;
            for (const DecodedFrame& f : p.handed) {
                EXPECT_TRUE(truth.holds(f.number, f.end))
                    << "handed on " << f.hmsf.toString() << " at " << f.end;
                if (after == nullptr && f.end >= static_cast<int64_t>(cut)) {
                    after = &f;
                }
            }
            ASSERT_NE(after, nullptr) << "nothing after the gap";
            EXPECT_LE(after->end, static_cast<int64_t>(cut + (k.resumeBy + 1) * 882))
                << "the code after the gap came late";
            EXPECT_EQ(stopsOf(p), 0);
        }
    }
}

// Lines where libltc slices mostly garbage (or nothing right at all) but
// half-cells still hold the code: the half-cells' frames fill the places libltc
// misses and start the code where libltc cannot, frame for frame where the code
// is, with no code that is not in the signal and no stop.
TEST(Front, HalfCellsFillWhatLibltcMisses) {
    struct Case {
        const char* name;
        double fps;
        int32_t type;
        LtcSignalConfig line;
        double share;  // of the frames in the signal, at least, after the first one handed on
    };
    std::vector<Case> cases;
    LtcSignalConfig c;
    c.noiseSnrDb = 6;
    c.noiseSeed = 5;
    cases.push_back({"white noise 6 dB", 25, TC25, c, 0.97});
    c.pinkNoise = true;
    cases.push_back({"pink noise 6 dB, 30 fps", 30, TC30, c, 0.9});
    c = LtcSignalConfig();
    c.noiseSnrDb = 9;
    c.speed = 0.5;
    cases.push_back({"white noise 9 dB, 0.5x", 25, TC25, c, 0.97});
    // Where libltc alone reads no right frame, the half-cells start the code.
    c = LtcSignalConfig();
    c.noiseSnrDb = 3;
    c.noiseSeed = 7;
    cases.push_back({"white noise 3 dB", 25, TC25, c, 0.95});
    // At 0 dB few frames can be read bit by bit: the tracking stage follows
    // the code once one has been.
    c.noiseSnrDb = 0;
    cases.push_back({"white noise 0 dB", 25, TC25, c, 0.9});
    c = LtcSignalConfig();
    c.bandLowHz = 350;
    cases.push_back({"a transformer's 350 Hz high-pass", 25, TC25, c, 0.9});
    c.bandLowHz = 500;
    c.bandHighHz = 2500;
    cases.push_back({"a 500 Hz to 2.5 kHz line", 25, TC25, c, 0.9});
    cases.push_back({"a 500 Hz to 2.5 kHz line, 30 fps", 30, TC30, c, 0.9});
    // Random user bits put many ones (2.4 kHz) against the band's edge: the
    // clock's search is pulled off the half-cell, and the loop moves the bits
    // by more than libltc's slicer does.
    c.userBits = LtcSignalConfig::UserBits::Random;
    cases.push_back({"a 500 Hz to 2.5 kHz line, 30 fps, random user bits", 30, TC30, c, 0.9});
    c.userBits = LtcSignalConfig::UserBits::Zero;
    // A 9.2-sample bit through a fourth-order band: its transitions smear
    // into the half-cells, and the clock follows their timing.
    c.bandLowHz = 300;
    c.bandHighHz = 3400;
    cases.push_back({"the telephone band, 30 fps", 30, TC30, c, 0.9});
    // Hum with its odd harmonics, locked to the frame at 25 fps like buzz, on
    // code whose frames are up to 0.5 % longer or shorter at random: the
    // half-cells' frames end up to half a bit off the position's phase.
    c = LtcSignalConfig();
    c.humDb = -12;
    c.humOdd = true;
    c.jitterPercent = 0.5;
    cases.push_back({"hum 50 Hz -12 dBFS, odd harmonics, bits 0.5 % apart", 25, TC25, c, 0.95});
    // Buzz's spikes left out of the half-cells' sums. Where they move through
    // the frames, the half-cells start the code where libltc reads nothing
    // right. Where the mains' period divides the frame (100 Hz at 25 fps),
    // the buzz's waveform is taken off first; where it cannot be (a mains
    // off its nominal period), they start nothing (DamagedLinesGiveNoWrongCode).
    c = LtcSignalConfig();
    c.buzzDb = -42;
    cases.push_back({"dimmer buzz -42 dBFS, 30 fps", 30, TC30, c, 0.8});
    c.buzzDb = -36;
    cases.push_back({"dimmer buzz -36 dBFS, 30 fps", 30, TC30, c, 0.95});
    c.buzzHz = 120;
    cases.push_back({"dimmer buzz of 120 Hz at -36 dBFS, 25 fps", 25, TC25, c, 0.95});
    c.buzzHz = 100;
    cases.push_back({"dimmer buzz -36 dBFS, 25 fps", 25, TC25, c, 0.95});
    // Here libltc alone reads a consistent wrong code.
    c.buzzDb = -33;
    c.noiseSnrDb = 12;
    cases.push_back({"dimmer buzz -33 dBFS in 12 dB noise, 25 fps", 25, TC25, c, 0.95});
    // At a card's own rate (the mains' period 480 samples at 48 kHz).
    c = LtcSignalConfig();
    c.sampleRate = 48000;
    c.noiseSnrDb = 3;
    c.noiseSeed = 7;
    cases.push_back({"white noise 3 dB at 48 kHz", 25, TC25, c, 0.95});
    c.noiseSnrDb = LtcSignalConfig::kOff;
    c.buzzDb = -36;
    cases.push_back({"dimmer buzz -36 dBFS, 25 fps at 48 kHz", 25, TC25, c, 0.95});
    // Four periods of 120 Hz a frame at 30 fps and 48 kHz (one at 22050 or
    // 44100 Hz, where it is not taken off).
    c.buzzHz = 120;
    cases.push_back({"dimmer buzz of 120 Hz, 30 fps at 48 kHz", 30, TC30, c, 0.95});
    c.sampleRate = 44100;
    cases.push_back({"dimmer buzz of 120 Hz, 25 fps at 44.1 kHz", 25, TC25, c, 0.95});
    // libltc places the frames' ends 5 samples off the half-cells' boundaries
    // there, so that the half-cells follow a frame libltc read from a bit
    // end further off than at 22050 Hz.
    c = LtcSignalConfig();
    c.sampleRate = 44100;
    c.bandLowHz = 500;
    c.bandHighHz = 2500;
    cases.push_back({"a 500 Hz to 2.5 kHz line, 30 fps at 44.1 kHz", 30, TC30, c, 0.99});

    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.line.fps = k.fps;
        TCSettings s;
        s.type = k.type;
        const Line line = makeLine(k.line, 20, s.numbering());
        const double rate = k.line.sampleRate;
        const Played p = play(line.samples, k.type, 0, SIZE_MAX, rate);
        const int64_t delay =
            delayOf(line.truth, p.handed, static_cast<int32_t>(std::ceil(rate / k.fps)));
        int wrong = 0, right = 0, cells = 0;
        int64_t first = -1;
        for (const DecodedFrame& f : p.handed) {
            if (!line.truth.holds(f.number, f.end, delay)) {
                ++wrong;
                const auto it = line.truth.ends.find(f.number);
                ADD_FAILURE() << "handed on " << f.hmsf.toString() << " at " << f.end << " (source "
                              << static_cast<int>(f.source) << "), its end in the signal "
                              << (it == line.truth.ends.end() ? -1 : it->second[0] - 1);
                continue;
            }
            ++right;
            cells += f.source == FrameSource::Cells || f.source == FrameSource::Tracked ? 1 : 0;
            first = first < 0 ? f.end : first;
        }
        int after = 0;  // frames in the signal after the first one handed on
        for (const auto& e : line.truth.ends) {
            for (int64_t end : e.second) {
                after += first >= 0 && end > first + 1 ? 1 : 0;
            }
        }
        int alone = 0;
        for (const auto& f : libltcAlone(line.samples, k.type, rate)) {
            alone += line.truth.holds(f.first, f.second, delay) ? 1 : 0;
        }
        std::printf(
            "%s: %zu frames in the signal, %d right (%d of half-cells) after %.2f s, "
            "%d wrong; libltc alone %d right\n",
            k.name, line.truth.order.size(), right, cells, first / rate, wrong, alone);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(stopsOf(p), 0) << "a stop the code did not make";
        EXPECT_GE(right - 1, static_cast<int>(k.share * after));
        EXPECT_GT(right, alone);
    }
}

// Code, a pause of 1.5 s, code from another hour: the message that reports the
// start carries one of the new code's first two frames and its true speed, and
// nothing stops before the code ends; the frame libltc holds across the pause
// (the old position, read late and very long) is not reported.
TEST(Front, StartAfterAPause) {
    struct Gap {
        const char* name;
        double noiseDb, humDb;
    };
    const Gap gaps[] = {{"digital silence", LtcSignalConfig::kOff, LtcSignalConfig::kOff},
                        {"noise floor 0.5 steps", -48, LtcSignalConfig::kOff},
                        {"noise floor 2 steps", -36, LtcSignalConfig::kOff},
                        {"hum floor", LtcSignalConfig::kOff, -40}};
    for (const Gap& gap : gaps) {
        for (double fps : {25.0, 30.0}) {
            for (double speed : {1.0, 1.25}) {
                SCOPED_TRACE(std::string(gap.name) + ", " + std::to_string(fps) + " fps, " +
                             std::to_string(speed) + "x");
                LtcSignalConfig c;
                c.fps = fps;
                c.speed = speed;
                c.noiseDb = gap.noiseDb;
                c.humDb = gap.humDb;
                std::string why;
                ASSERT_TRUE(
                    parseSegments("01:00:00:00 3; pause 1.5; 02:00:00:00 3", c.segments, why));
                const int32_t type = fps == 25.0 ? TC25 : TC30;
                TCSettings s;
                s.type = type;
                const Line line = makeLine(c, 8, s.numbering());
                const int32_t second = s.numbering().number(HMSF(2, 0, 0, 0), false);
                const Played p = play(line.samples, type);
                const Report* start = nullptr;
                for (const Report& r : p.reports) {
                    EXPECT_FALSE(r.changed && r.speed > 0 && r.number < second &&
                                 r.position > static_cast<int64_t>(3.1 * kRate))
                        << "a start at the old position, " << r.number;
                    if (start == nullptr && r.changed && r.speed > 0 && r.number >= second) {
                        start = &r;
                    }
                }
                ASSERT_NE(start, nullptr) << "no start after the pause";
                EXPECT_TRUE(start->number == second || start->number == second + 1)
                    << start->number;
                EXPECT_NEAR(start->speed, speed, 0.01 * speed);
                EXPECT_EQ(stopsOf(p), 0);
                for (const DecodedFrame& f : p.handed) {
                    EXPECT_LT(static_cast<float>(f.length), 1.1f * f.cellLength())
                        << "a frame held over the pause";
                }
            }
        }
    }
}

// Code in noise after digital silence (a playback that starts, a line that
// is patched): libltc alone reads its first frame right and garbage after it,
// the half-cells read it from the samples their clock's search looks back at,
// a tenth of a second after the code begins. The code starts with its second
// frame, once the half-cells have read three in a row, whatever libltc made
// of the noise meanwhile (it placed a refused reading after the second, which
// kept the half-cells' first frames out, and the start came two frames later).
TEST(Front, NoisyCodeAfterSilenceStartsWithItsSecondFrame) {
    for (double snr : {9.0, 6.0, 3.0}) {
        SCOPED_TRACE(std::to_string(snr) + " dB");
        LtcSignalConfig c;
        c.noiseSnrDb = snr;
        c.noiseSeed = 7;
        TCSettings s;
        s.type = TC25;
        Line line = makeLine(c, 4, s.numbering());
        const auto silence = static_cast<std::size_t>(2 * kRate);
        line.samples.insert(line.samples.begin(), silence, 128);
        const Played p = play(line.samples, TC25);
        ASSERT_FALSE(p.handed.empty());
        EXPECT_EQ(p.handed.front().number, line.truth.order[1]);
        std::set<int32_t> reported;
        for (const Report& r : p.reports) {
            reported.insert(r.number);
        }
        for (const DecodedFrame& f : p.handed) {
            EXPECT_TRUE(line.truth.holds(f.number, f.end - static_cast<int64_t>(silence)))
                << f.hmsf.toString() << " at " << f.end;
            // The frames of the row that started the code each reach the
            // controller, the first with the start.
            EXPECT_EQ(reported.count(f.number), 1u) << f.hmsf.toString() << " not reported";
        }
        EXPECT_EQ(stopsOf(p), 0);
    }
}

// Code, a pause while the dimmers go on buzzing, code from another hour: under
// buzz whose period divides the frame libltc starts nothing, so the half-cells
// start it, with the buzz's waveform learnt through the pause (the samples
// there are the buzz itself) and kept while the periods it is learnt from mix
// pause and code. Before, the start came a second (100 Hz) to two seconds (99
// Hz, a clock search that waited longer after each pause) after the code.
TEST(Front, StartAfterAPauseUnderBuzz) {
    for (double hz : {100.0, 99.0, 100.05}) {
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        LtcSignalConfig c;
        c.buzzDb = -36;
        c.buzzHz = hz;
        std::string why;
        ASSERT_TRUE(parseSegments("01:00:00:00 4; pause 1.5; 02:00:00:00 3", c.segments, why));
        TCSettings s;
        s.type = TC25;
        const Line line = makeLine(c, 8.5, s.numbering());
        const int32_t second = s.numbering().number(HMSF(2, 0, 0, 0), false);
        const Played p = play(line.samples, TC25);
        const Report* start = nullptr;
        for (const Report& r : p.reports) {
            if (start == nullptr && r.changed && r.speed > 0 && r.number >= second) {
                start = &r;
            }
        }
        ASSERT_NE(start, nullptr) << "no start after the pause";
        const double back = 5.5 * kRate;  // where the code comes back
        EXPECT_LT(static_cast<double>(start->position) - back, 0.5 * kRate);
        EXPECT_NEAR(start->speed, 1.0, 0.01);
        const int64_t delay = delayOf(line.truth, p.handed, 882);
        for (const DecodedFrame& f : p.handed) {
            EXPECT_TRUE(line.truth.holds(f.number, f.end, delay))
                << "handed on " << f.hmsf.toString() << " at " << f.end;
        }
        EXPECT_EQ(stopsOf(p), 0);
    }
}

// Capture that begins in the middle of running code, at any sample of a frame:
// the first frame reported reads the code's speed. libltc misplaces the start
// of the first whole frame when capture begins within its predecessor's last
// bits (882 samples read as 891, speed 0.990).
TEST(Front, OpeningMidStreamReadsTheRightSpeed) {
    for (double speed : {1.0, 1.25}) {
        LtcSignalConfig c;
        c.speed = speed;
        TCSettings s;
        const Line line = makeLine(c, 4, s.numbering());
        for (std::size_t cut = 0; cut < 900; cut += 7) {
            const Played p = play(line.samples, TC25, cut);
            ASSERT_FALSE(p.reports.empty());
            const Report* start = nullptr;
            for (const Report& r : p.reports) {
                if (r.changed && r.speed > 0) {
                    start = &r;
                    break;
                }
            }
            ASSERT_NE(start, nullptr) << "cut " << cut;
            EXPECT_NEAR(start->speed, speed, 0.01 * speed) << "cut " << cut;
        }
    }
}

// Capture begins anywhere in a frame: the frame in progress at the first
// sample may be read only with the code of its place (libltc fills the bits
// it never heard from its empty state, and read :04 as :05 with two bits
// missing), and where the first sample falls in a frame's sync word, libltc's
// slicer settles on the first whole frame and both decoders read its first
// bits alike and wrong (:05 as :00). No wrong code, no stop (a frame read
// twice is one), and the code from the second whole frame at the latest.
TEST(Front, OpeningMidFrameGivesOnlyTheCodesFrames) {
    struct Case {
        double fps;
        int32_t type;
        double rate;
    };
    const Case cases[] = {{25, TC25, 22050},
                          {30, TC30, 22050},
                          {25, TC25, 48000},
                          {30, TC30, 48000},
                          {24, TC24, 44100}};
    for (const Case& k : cases) {
        LtcSignalConfig c;
        c.fps = k.fps;
        c.sampleRate = k.rate;
        c.start = HMSF{1, 11, 10, 4};
        TCSettings s;
        s.type = k.type;
        const Line line = makeLine(c, 0.5, s.numbering());
        const auto spf = static_cast<std::size_t>(k.rate / k.fps);
        const std::size_t bit = spf / 80;
        for (std::size_t cut = 0; cut < spf; cut += cut < 3 * bit || cut > spf - 20 * bit ? 1 : 5) {
            SCOPED_TRACE(std::to_string(k.fps) + " fps at " + std::to_string(k.rate) +
                         " Hz, capture from sample " + std::to_string(cut) + " of a frame");
            const Played p = play(line.samples, k.type, cut, SIZE_MAX, k.rate);
            for (const DecodedFrame& f : p.handed) {
                ASSERT_TRUE(line.truth.holds(f.number, f.end + static_cast<int64_t>(cut)))
                    << f.number << " ending at " << f.end;
            }
            EXPECT_EQ(stopsOf(p), 0);
            ASSERT_FALSE(p.handed.empty());
            EXPECT_LE(p.handed.front().end + static_cast<int64_t>(cut), 3 * spf + bit);
        }
    }
}

// Code as other generators and tape machines write it: the polarity bit never
// set or set wrongly, user bits and flags in use, slow edges, bits that vary
// from frame to frame, 23.976 and 29.97 non-drop. The generator writes what it
// says (read back with libltc alone), and the front hands on every frame of it
// from the first, each at its place, as it does the project's own code.
TEST(Front, ForeignCodeFromItsFirstFrame) {
    using Parity = LtcSignalConfig::Parity;
    using UserBits = LtcSignalConfig::UserBits;
    struct Case {
        const char* name;
        void (*style)(LtcSignalConfig&);
        int32_t type;
    };
    const Case cases[] = {
        {"parity never set", [](LtcSignalConfig& c) { c.parity = Parity::Never; }, TC25},
        {"parity never set, 30 fps",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.parity = Parity::Never;
         },
         TC30},
        {"parity wrong", [](LtcSignalConfig& c) { c.parity = Parity::Wrong; }, TC25},
        {"random user bits", [](LtcSignalConfig& c) { c.userBits = UserBits::Random; }, TC25},
        {"a date, colour frame and drop-frame flags at 25 fps",
         [](LtcSignalConfig& c) {
             c.userBits = UserBits::Date;
             c.colourFrame = true;
             c.dropFrameFlag = true;
         },
         TC25},
        {"edges of 100 us, bits 2 % apart, parity never set",
         [](LtcSignalConfig& c) {
             c.riseMicros = 100;
             c.jitterPercent = 2;
             c.parity = Parity::Never;
             c.userBits = UserBits::Random;
         },
         TC25},
        {"23.976",
         [](LtcSignalConfig& c) {
             c.fps = 24;
             c.pulldown = true;
         },
         TC24},
        {"29.97 non-drop, parity never set",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.pulldown = true;
             c.parity = Parity::Never;
         },
         TC30},
    };
    const auto evenParity = [](const LTCFrame& code) {
        const auto* b = reinterpret_cast<const unsigned char*>(&code);
        int ones = 0;
        for (int i = 0; i < 10; ++i) {
            ones += __builtin_popcount(b[i]);
        }
        return ones % 2 == 0;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LtcSignalConfig c;
        k.style(c);
        TCSettings s;
        s.type = k.type;
        // A little more than whole frames: libltc gives out the last whole
        // frame at the transition after it.
        const Line line = makeLine(c, 6.02, s.numbering());
        // What the generator wrote, read back.
        LtcDecoderPtr decoder(ltc_decoder_create(882, 32));
        int even = 0, odd = 0, userBits = 0, flags = 0;
        for (std::size_t at = 0; at < line.samples.size(); at += kPass) {
            ltc_decoder_write(decoder.get(), const_cast<uint8_t*>(line.samples.data() + at),
                              std::min(kPass, line.samples.size() - at),
                              static_cast<ltc_off_t>(at));
            LTCFrameExt f;
            while (ltc_decoder_read(decoder.get(), &f) != 0) {
                (evenParity(f.ltc) ? even : odd) += 1;
                userBits += ltc_frame_get_user_bits(&f.ltc) != 0 ? 1 : 0;
                flags += f.ltc.col_frame + (k.type == TC25 ? f.ltc.dfbit : 0);
            }
        }
        if (c.parity == Parity::Kept) {
            EXPECT_EQ(odd, 0);
        } else if (c.parity == Parity::Wrong) {
            EXPECT_EQ(even, 0);
        } else {
            EXPECT_GT(even, 20);
            EXPECT_GT(odd, 20);
        }
        EXPECT_EQ(userBits > 0, c.userBits != UserBits::Zero);
        EXPECT_EQ(flags > 0, c.colourFrame);

        const Played p = play(line.samples, k.type);
        std::vector<int32_t> handed;
        for (const DecodedFrame& d : p.handed) {
            EXPECT_TRUE(line.truth.holds(d.number, d.end)) << d.number << " at " << d.end;
            handed.push_back(d.number);
        }
        EXPECT_EQ(handed.size(), line.truth.order.size());
        EXPECT_EQ(handed, line.truth.order);
        if (!handed.empty()) {
            EXPECT_EQ(handed.front(), line.truth.order.front());
            EXPECT_EQ(handed.back(), line.truth.order.back());
        }
        EXPECT_EQ(stopsOf(p), 0);
    }
}

// Speed that changes between two frames, as a varispeed or a deck's pitch
// control does, a shuttle to 1.5x and back, and code played fast: every frame
// of it is handed on at its place, as at any one speed throughout, with no
// stop, at least every frame libltc alone reads.
TEST(Front, SpeedChangesLoseNoFrame) {
    struct Case {
        const char* name;
        const char* segments;
        double speed;
        std::size_t lost;  // frames no decoder reads (libltc learns the new bit first)
    };
    const Case cases[] = {
        {"a step to 1.03", "01:00:00:00 2; on 3 x1.03", 1.0, 0},
        {"a step to 0.97", "01:00:00:00 2; on 3 x0.97", 1.0, 0},
        {"steps of 0.4 %", "01:00:00:00 2; on 2 x1.004; on 2 x0.996", 1.0, 0},
        {"a shuttle to 1.5x and back", "01:00:00:00 2; on 1 x1.5; on 2", 1.0, 1},
        {"a shuttle to 2x and back", "01:00:00:00 2; on 1 x2; on 2", 1.0, 1},
        {"3x throughout", "", 3.0, 0},
        {"0.25x throughout", "", 0.25, 0},
    };
    for (const Case& k : cases) {
        for (const auto parity : {LtcSignalConfig::Parity::Kept, LtcSignalConfig::Parity::Never}) {
            SCOPED_TRACE(k.name);
            SCOPED_TRACE(parity == LtcSignalConfig::Parity::Kept ? "parity kept"
                                                                 : "parity never set");
            LtcSignalConfig c;
            c.speed = k.speed;
            c.parity = parity;
            std::string why;
            if (*k.segments != 0) {
                ASSERT_TRUE(parseSegments(k.segments, c.segments, why)) << why;
            }
            TCSettings s;
            const Line line = makeLine(c, 5.5, s.numbering());
            const Played p = play(line.samples, TC25);
            std::size_t right = 0;
            for (const DecodedFrame& f : p.handed) {
                EXPECT_TRUE(line.truth.holds(f.number, f.end)) << f.number << " at " << f.end;
                right += line.truth.holds(f.number, f.end) ? 1 : 0;
            }
            std::size_t alone = 0;
            for (const auto& f : libltcAlone(line.samples, TC25)) {
                alone += line.truth.holds(f.first, f.second) ? 1 : 0;
            }
            EXPECT_GE(right, alone);
            // Every whole frame but the last (given out at the transition after it).
            EXPECT_GE(right + 1 + k.lost, line.truth.order.size());
            EXPECT_EQ(stopsOf(p), 0);
        }
    }
}

// The first frame after capture starts is reported in the pass that reads it,
// on clean code as generators write it, before the half-cells have measured
// the line; where buzz or noise rises above the code it waits for the next,
// and no start carries a code that is not in the signal.
TEST(Front, FirstFrameIsReportedInItsOwnPass) {
    struct Case {
        const char* name;
        void (*line)(LtcSignalConfig&);
        bool atOnce;
    };
    const Case cases[] = {
        {"clean", [](LtcSignalConfig&) {}, true},
        {"parity never set, random user bits",
         [](LtcSignalConfig& c) {
             c.parity = LtcSignalConfig::Parity::Never;
             c.userBits = LtcSignalConfig::UserBits::Random;
         },
         true},
        {"edges of 100 us", [](LtcSignalConfig& c) { c.riseMicros = 100; }, true},
        {"hum 20 dB below the code", [](LtcSignalConfig& c) { c.humDb = -38; }, true},
        {"code at -26 dBFS", [](LtcSignalConfig& c) { c.levelDb = -26; }, true},
        {"dimmer buzz -36 dBFS", [](LtcSignalConfig& c) { c.buzzDb = -36; }, false},
        {"dimmer buzz -36 dBFS in 12 dB of noise",
         [](LtcSignalConfig& c) {
             c.buzzDb = -36;
             c.noiseSnrDb = 12;
             c.noiseSeed = 7;
         },
         false},
        {"code at -36 dBFS", [](LtcSignalConfig& c) { c.levelDb = -36; }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LtcSignalConfig c;
        k.line(c);
        TCSettings s;
        const Line line = makeLine(c, 1, s.numbering());
        const Played p = play(line.samples, TC25);
        const Report* start = nullptr;
        for (const Report& r : p.reports) {
            if (r.changed && r.speed > 0) {
                start = &r;
                break;
            }
        }
        for (const DecodedFrame& f : p.handed) {
            EXPECT_TRUE(line.truth.holds(f.number, f.end)) << f.number;
        }
        if (k.atOnce) {
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(start->number, 90000);
            // In the pass after the frame's last transition, before the next
            // frame ends at 1764.
            EXPECT_LE(start->position, 882 + 2 * static_cast<int64_t>(kPass));
        } else if (start != nullptr) {
            EXPECT_GE(start->position, 1764) << "a start needs two frames here";
        }
    }
}

// The reader wakes for the frame in progress where the front expects it to
// end: a prediction before the true end wakes a pass that finds the frame not
// yet whole (and sends without it), one far after it reports it late. At
// rates whose frames are not whole samples (24 fps, 29.97) libltc's ends fall
// a few samples early now and then, so the pace is taken over the last 16
// frames; off speed it is another pace.
TEST(Front, TheNextFrameIsExpectedWhereItEnds) {
    struct Case {
        const char* name;
        double fps;
        int32_t type;
        double speed;
    };
    const Case cases[] = {
        {"24 fps", 24, TC24, 1.0},         {"25 fps", 25, TC25, 1.0},
        {"29.97 fps", 29.97, TCDF, 1.0},   {"30 fps", 30, TC30, 1.0},
        {"25 fps at 1.1x", 25, TC25, 1.1}, {"24 fps at 0.9x", 24, TC24, 0.9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LtcSignalConfig c;
        c.fps = k.fps;
        c.speed = k.speed;
        theSettings = TCSettings();
        theSettings.type = k.type;
        const Line line = makeLine(c, 6, theSettings.numbering());
        const auto spf = static_cast<int32_t>(std::ceil(kRate / theSettings.expectedFps()));
        DecodingFront front;
        front.start(spf, kRate, kPass);
        // Small passes, as the reader's wake after a frame is due reads.
        constexpr std::size_t kStep = 4;
        int64_t expected = -1;
        int handed = 0;
        int checked = 0;
        int early = 0;
        int64_t lateness = 0;  // samples after the end, in all
        for (std::size_t pos = 0; pos < line.samples.size(); pos += kStep) {
            const std::size_t n = std::min(kStep, line.samples.size() - pos);
            const auto at = static_cast<int64_t>(pos);
            front.write(line.samples.data() + pos, n, at, theSettings.numbering(),
                        1000000 + (at + static_cast<int64_t>(n)) * 1000 / 22050);
            for (const DecodedFrame& f : front) {
                if (++handed > 16 && expected >= 0) {  // once the pace is known
                    ++checked;
                    early += expected < f.end ? 1 : 0;
                    lateness += std::max<int64_t>(0, expected - f.end);
                }
            }
            expected = front.expectedEnd();
        }
        EXPECT_GT(checked, static_cast<int>(4 * k.fps * k.speed));
        EXPECT_EQ(early, 0) << "of " << checked << " frames, expected before their end";
        EXPECT_LE(lateness, 3 * checked) << "expected more than 3 samples after the end";
    }
}

// The same samples give the same frames at the same places however the card
// hands them over: in passes of 5 ms, of half a frame (a card that delivers in
// bursts, or faster than real time, read half a frame a pass), or of odd sizes.
TEST(Front, FramesDoNotDependOnThePace) {
    struct Case {
        const char* name;
        void (*line)(LtcSignalConfig&);
    };
    const Case cases[] = {
        {"clean, polarity bit never set, random user bits",
         [](LtcSignalConfig& c) {
             c.parity = LtcSignalConfig::Parity::Never;
             c.userBits = LtcSignalConfig::UserBits::Random;
         }},
        {"dimmer buzz -36 dBFS at 30 fps",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.buzzDb = -36;
         }},
        {"dimmer buzz -36 dBFS at 25 fps", [](LtcSignalConfig& c) { c.buzzDb = -36; }},
        {"a narrow line at 30 fps",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.bandLowHz = 500;
             c.bandHighHz = 2500;
         }},
        {"white noise 6 dB SNR",
         [](LtcSignalConfig& c) {
             c.noiseSnrDb = 6;
             c.noiseSeed = 7;
         }},
        // Where libltc's frames in noise and the half-cells' come out in one
        // write or in several decides in what order they are offered.
        {"pink noise 6 dB SNR",
         [](LtcSignalConfig& c) {
             c.noiseSnrDb = 6;
             c.noiseSeed = 7;
             c.pinkNoise = true;
         }},
        {"pink noise 3 dB SNR at 30 fps",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.noiseSnrDb = 3;
             c.noiseSeed = 7;
             c.pinkNoise = true;
         }},
        // Where the half-cells hear of a frame taken (a write's end, or the
        // step's) moves what their tracking stage reads next.
        {"white noise 0 dB SNR at 30 fps",
         [](LtcSignalConfig& c) {
             c.fps = 30;
             c.noiseSnrDb = 0;
             c.noiseSeed = 7;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LtcSignalConfig c;
        k.line(c);
        TCSettings s;
        s.type = c.fps == 30 ? TC30 : TC25;
        const Line line = makeLine(c, 20, s.numbering());
        const auto frames = [&](std::size_t pass, std::size_t burst = 0) {
            std::vector<std::pair<int32_t, int64_t>> out;
            for (const DecodedFrame& f :
                 play(line.samples, s.type, 0, SIZE_MAX, kRate, nullptr, pass, burst).handed) {
                out.emplace_back(f.number, f.end);
            }
            return out;
        };
        const auto asCardFills = frames(kPass);
        EXPECT_GT(asCardFills.size(), 400u);
        EXPECT_EQ(frames(c.fps == 30 ? 367 : 441), asCardFills) << "half a frame a pass";
        EXPECT_EQ(frames(330), asCardFills) << "three steps a pass";
        EXPECT_EQ(frames(c.fps == 30 ? 367 : 441, 22050), asCardFills) << "bursts of a second";
    }
}

// On a clean line every frame of the code reaches the tracker, and what it
// means (a stray frame, a locate) is the tracker's to judge by the
// controller's filter, with its notices, as for any frame libltc reads.
TEST(Front, CleanCodeIsTheTrackersToJudge) {
    struct Case {
        const char* name;
        const char* segments;
        const char* command;            // the controller's settings
        std::vector<int32_t> reported;  // among the numbers reported running
        std::vector<int32_t> unreported;
        const char* notices;
    };
    const Case cases[] = {
        {"a stray frame under f/0 is taken at once",
         "01:00:00:00 2.04; 01:00:20:00 0.04; 01:00:02:01 1.9",
         "f/0",
         {90050, 90500, 90051},
         {},
         "Non contiguos 90500 with lastAccepted 90050\nUnexpected jump\n"
         "Non contiguos 90051 with lastAccepted 90500\nUnexpected jump\n"},
        {"a stray frame is filtered by the default filter",
         "01:00:00:00 2.04; 01:00:20:00 0.04; 01:00:02:01 1.9",
         nullptr,
         {90050, 90051},
         {90500},
         "Non contiguos 90500 with lastAccepted 90050\n"},
        {"a locate soon after the start",
         "01:00:00:00 0.4; 01:00:20:00 2",
         nullptr,
         {90009, 90501, 90502},
         {90500},
         "Non contiguos 90500 with lastAccepted 90009\n"
         "Minor error ignored. 90501 contiguous with lastReceived 90500\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto parity : {LtcSignalConfig::Parity::Kept, LtcSignalConfig::Parity::Never}) {
            LtcSignalConfig c;
            c.parity = parity;
            std::string why;
            ASSERT_TRUE(parseSegments(k.segments, c.segments, why)) << why;
            TCSettings s;
            const Line line = makeLine(c, 4.5, s.numbering());
            const Played p = play(line.samples, TC25, 0, SIZE_MAX, kRate, k.command);
            for (const DecodedFrame& f : p.handed) {
                EXPECT_TRUE(line.truth.holds(f.number, f.end)) << f.number;
            }
            const auto reported = [&](int32_t n) {
                return std::any_of(p.reports.begin(), p.reports.end(),
                                   [&](const Report& r) { return r.number == n && r.speed > 0; });
            };
            for (int32_t n : k.reported) {
                EXPECT_TRUE(reported(n)) << n;
            }
            for (int32_t n : k.unreported) {
                EXPECT_FALSE(reported(n)) << n;
            }
            EXPECT_EQ(p.notices, k.notices);
            EXPECT_EQ(stopsOf(p), 0);
            // No expiry while the code runs: only the one at its end.
            int expiries = 0;
            for (const Report& r : p.reports) {
                expiries += r.changed && r.level == TCHandler::kNoSignal ? 1 : 0;
            }
            EXPECT_LE(expiries, 1);
        }
    }
}

// The position rules, on frames made here: what the last frames predict goes
// on at once, anything else only as often as the line deserves.
class Checks : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.type = TC25;
        checks.reset(882, kRate);
    }

    // A frame numbered n ending at `end`, as libltc would read a clean line.
    DecodedFrame frame(int32_t n, int64_t end, FrameSource source = FrameSource::Raw) const {
        DecodedFrame f;
        f.hmsf = HMSF(n / 25 / 3600, n / 25 / 60 % 60, n / 25 % 60, n % 25);
        f.code = LTCFrame{};
        auto* b = reinterpret_cast<unsigned char*>(&f.code);
        b[0] = static_cast<unsigned char>(f.hmsf.frames % 10);
        b[1] = static_cast<unsigned char>(f.hmsf.frames / 10);
        b[2] = static_cast<unsigned char>(f.hmsf.seconds % 10);
        b[3] = static_cast<unsigned char>(f.hmsf.seconds / 10);
        b[4] = static_cast<unsigned char>(f.hmsf.minutes % 10);
        b[5] = static_cast<unsigned char>(f.hmsf.minutes / 10);
        b[6] = static_cast<unsigned char>(f.hmsf.hours % 10);
        b[7] = static_cast<unsigned char>(f.hmsf.hours / 10);
        // Even parity, as a source that sets its polarity bit keeps it (a user
        // bit stands in for that bit here).
        int ones = 0;
        for (int i = 0; i < 10; ++i) {
            ones += __builtin_popcount(b[i]);
        }
        if (ones % 2 != 0) {
            b[0] |= 0x10;
        }
        f.number = n;
        f.end = end;
        f.start = end - 881;
        f.length = 881;
        f.cellMean = 11.02f;
        f.cellSpread = 0.012f;
        // The card's samples sit at the code's two levels.
        f.typical = 15.0f;
        f.peak = 16.0f;
        f.source = source;
        return f;
    }

    // Offers frames at 882-sample slots (one copy each, or both decoders' when
    // `both`) and returns the numbers handed on.
    std::vector<int32_t> feed(const std::vector<int32_t>& numbers, bool both = true) {
        std::vector<int32_t> handed;
        for (const int32_t n : numbers) {
            slot_ += 882;
            if (n < 0) {
                continue;  // nothing read in this slot
            }
            DecodedFrame copies[2] = {frame(n, slot_), frame(n, slot_, FrameSource::Conditioned)};
            DecodedFrame out[8];
            const auto h = checks.offer(copies, both ? 2 : 1, settings.numbering(), out, 8);
            for (std::size_t i = 0; i < h.count; ++i) {
                handed.push_back(out[i].number);
            }
        }
        return handed;
    }

    TCSettings settings;
    FrameChecks checks;
    int64_t slot_ = 0;
};

TEST_F(Checks, PositionDecides) {
    constexpr int32_t N = 90000;
    struct Case {
        const char* name;
        bool both;                    // both decoders read each frame alike
        std::vector<int32_t> frames;  // -1: nothing read in that slot
        std::vector<int32_t> handed;
    };
    // The code runs for three frames first, so that its position holds.
    const Case cases[] = {
        {"running code", true, {N, N + 1, N + 2, N + 3}, {N, N + 1, N + 2, N + 3}},
        {"frames lost in between are predicted",
         true,
         {N, N + 1, N + 2, -1, -1, N + 5},
         {N, N + 1, N + 2, N + 5}},
        {"one decoder's misread is dropped",
         false,
         {N, N + 1, N + 2, N + 9, N + 4},
         {N, N + 1, N + 2, N + 4}},
        {"one decoder's misread that repeats the last frame is no stop",
         false,
         {N, N + 1, N + 2, N + 2, N + 4},
         {N, N + 1, N + 2, N + 4}},
        // On a clean line a frame both decoders read alike is in the signal:
        // a stray frame is the tracker's to judge by the controller's filter.
        {"a stray frame both read alike goes to the tracker",
         true,
         {N, N + 1, N + 2, N + 9, N + 4},
         {N, N + 1, N + 2, N + 9, N + 4}},
        {"a still frame stops the code at once",
         true,
         {N, N + 1, N + 2, N + 2},
         {N, N + 1, N + 2, N + 2}},
        {"a jump goes on at once", true, {N, N + 1, N + 2, N + 500}, {N, N + 1, N + 2, N + 500}},
        // A dropout that ends in a frame's first bits: both decoders read the
        // edge of the silence as a bit, a frame off the code at that place.
        // Taken, it would be a wrong code, and the true frame after it a stop.
        {"after a dropout, a frame one off the code's place waits",
         true,
         {N, N + 1, N + 2, -1, -1, N + 6, N + 6, N + 7},
         {N, N + 1, N + 2, N + 6, N + 7}},
        {"a jump of two frames is taken with the frame after it",
         true,
         {N, N + 1, N + 2, N + 5, N + 6},
         {N, N + 1, N + 2, N + 5, N + 6}},
        {"one decoder's jump is taken with the frame after it",
         false,
         {N, N + 1, N + 2, N + 500, N + 501},
         {N, N + 1, N + 2, N + 500, N + 501}},
        {"midnight", true, {2159997, 2159998, 2159999, 0, 1}, {2159997, 2159998, 2159999, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checks.reset(882, kRate);
        slot_ = 0;
        EXPECT_EQ(feed(c.frames, c.both), c.handed);
        const auto read = static_cast<std::size_t>(
            std::count_if(c.frames.begin(), c.frames.end(), [](int32_t n) { return n >= 0; }));
        EXPECT_EQ(checks.refused(Refusal::Unconfirmed), read - c.handed.size());
    }
}

TEST_F(Checks, OneDecoderAloneNeedsASecondFrame) {
    // Read by one decoder only, a first frame waits for the next to agree.
    EXPECT_EQ(feed({90000}, false), std::vector<int32_t>{});
    EXPECT_EQ(feed({90001}, false), (std::vector<int32_t>{90000, 90001}));
}

// Until a source has shown whether it keeps the parity even, an odd frame on
// a line that does not measure quiet counts half: as many generators never set
// the bit as misreads have it odd. Refused, a source that never sets it lost
// the first frames of a start on a lossy codec's line.
TEST_F(Checks, OddParityFromAnUnknownSourceCountsHalf) {
    std::vector<int32_t> handed;
    for (int i = 0; i < 3; ++i) {
        slot_ += 882;
        DecodedFrame copies[2] = {frame(90000 + i, slot_),
                                  frame(90000 + i, slot_, FrameSource::Conditioned)};
        for (DecodedFrame& f : copies) {
            f.peak = 3.0f * f.typical;  // spikes above the code's levels: not quiet
            if (i > 0) {
                reinterpret_cast<unsigned char*>(&f.code)[0] ^= 0x20;  // a user bit: odd
            }
        }
        DecodedFrame out[8];
        const auto h = checks.offer(copies, 2, settings.numbering(), out, 8);
        for (std::size_t k = 0; k < h.count; ++k) {
            handed.push_back(out[k].number);
        }
        // 1, then 1.5: a start takes 2.
        EXPECT_EQ(handed.size(), i < 2 ? 0u : 3u) << "after frame " << i;
    }
    EXPECT_EQ(checks.refused(Refusal::Parity), 0u);
}

TEST_F(Checks, ImplausibleFramesAreRefused) {
    feed({90000, 90001, 90002});
    struct Case {
        const char* name;
        void (*damage)(DecodedFrame&);
        Refusal reason;
    };
    const Case cases[] = {
        {"bit cells that disagree", [](DecodedFrame& f) { f.cellSpread = 0.05f; },
         Refusal::BitTiming},
        {"a frames units digit of 12",
         [](DecodedFrame& f) { reinterpret_cast<unsigned char*>(&f.code)[0] = 12; },
         Refusal::Digits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedFrame f = frame(95000, slot_ + 882);
        c.damage(f);
        DecodedFrame out[4];
        const uint64_t before = checks.refused(c.reason);
        EXPECT_EQ(checks.offer(&f, 1, settings.numbering(), out, 4).count, 0u);
        EXPECT_EQ(checks.refused(c.reason), before + 1);
    }
    // A frame held over a pause: far longer than its cells.
    DecodedFrame held = frame(90003, slot_ + 40000);
    held.length = 33955;
    EXPECT_FALSE(checks.admit(held, held.end - 881 - 40000, held.end));
    EXPECT_EQ(checks.refused(Refusal::HeldOver), 1u);
    EXPECT_STREQ(refusalText(Refusal::HeldOver), "held over a pause");
    EXPECT_STREQ(refusalText(Refusal::BitTiming), "bit timing");
}

// A frame whose bits are uneven says nothing of the code's speed, even where
// the position vouches for its number: one read 5 % long in pink noise set the
// speed from which, after a second without frames, the position took a
// misread one frame off for the code going on.
TEST_F(Checks, UnevenBitsSetNoSpeed) {
    feed({90000, 90001, 90002, 90003});
    slot_ += 882;
    DecodedFrame uneven = frame(90004, slot_, FrameSource::Conditioned);
    uneven.cellMean = 11.6f;  // 5 % long
    uneven.cellSpread = 0.065f;
    DecodedFrame out[4];
    ASSERT_EQ(checks.offer(&uneven, 1, settings.numbering(), out, 4).count, 1u);
    // 25 frames on, libltc alone reads the frame one before the code's there:
    // not the code going on (24 frames at 5 % long would have put it there).
    slot_ += 25 * 882;
    DecodedFrame misread = frame(90028, slot_);
    EXPECT_EQ(checks.offer(&misread, 1, settings.numbering(), out, 4).count, 0u);
    // The code's own frame there goes on.
    DecodedFrame right = frame(90029, slot_);
    EXPECT_EQ(checks.offer(&right, 1, settings.numbering(), out, 4).count, 1u);
}

TEST_F(Checks, ContestedReadingsMoveNothing) {
    feed({90000, 90001, 90002});
    // Both decoders read a plausible frame at the next slot, and not the same.
    slot_ += 882;
    DecodedFrame copies[2] = {frame(105203, slot_), frame(90300, slot_, FrameSource::Conditioned)};
    DecodedFrame out[4];
    EXPECT_EQ(checks.offer(copies, 2, settings.numbering(), out, 4).count, 0u);
    // ... and the code goes on where it was.
    EXPECT_EQ(feed({90004}), std::vector<int32_t>{90004});
}

TEST_F(Checks, ADamagedLineHoldsThePosition) {
    feed({90000, 90001, 90002, 90003});
    // Three positions where the other decoder read garbage make the line damaged...
    for (int i = 0; i < 3; ++i) {
        slot_ += 882;
        DecodedFrame copies[2] = {frame(90004 + i, slot_),
                                  frame(95000 + i, slot_, FrameSource::Conditioned)};
        copies[1].cellSpread = 0.2f;
        DecodedFrame out[4];
        EXPECT_EQ(checks.offer(copies, 2, settings.numbering(), out, 4).count, 1u);
    }
    // ... where a consistent second reading of the code (as buzz makes) does
    // not take the position over while the code is still read where it was.
    EXPECT_EQ(feed({105207, 105208, 105209, 90010}), std::vector<int32_t>{90010});
}

// The half-cells' frames: where the position predicts them at once, elsewhere
// only three in a row that run on (two whose weakest bits were firm), on a
// line without buzz, while no position holds; never a stop.
TEST_F(Checks, HalfCellsStartOnlyRunningCodeInARow) {
    const auto cellsFeed = [&](const std::vector<int32_t>& numbers, float interference,
                               float margin, FrameSource source) {
        std::vector<int32_t> handed;
        for (const int32_t n : numbers) {
            slot_ += 882;
            if (n < 0) {
                continue;
            }
            DecodedFrame f = frame(n, slot_, source);
            f.length = 882;
            f.interference = interference;
            f.margin = margin;
            DecodedFrame out[FrameChecks::kCellsInARow];
            const auto h = checks.cells(f, settings.numbering(), out, FrameChecks::kCellsInARow);
            for (std::size_t i = 0; i < h.count; ++i) {
                handed.push_back(out[i].number);
            }
        }
        return handed;
    };
    constexpr int32_t N = 90000;
    struct Case {
        const char* name;
        std::vector<int32_t> libltc;  // frames libltc read before, in their slots
        std::vector<int32_t> cells;
        float interference;
        std::vector<int32_t> handed;
        float margin = 0.2f;  // of each frame's weakest bit
        FrameSource source = FrameSource::Cells;
    };
    const Case cases[] = {
        {"three in a row start the code",
         {},
         {N, N + 1, N + 2, N + 3},
         0.0f,
         {N, N + 1, N + 2, N + 3}},
        {"a misread breaks the row", {}, {N, N + 1, N + 7, N + 3, N + 4}, 0.0f, {}},
        {"two are not enough", {}, {N, N + 1}, 0.0f, {}},
        {"but two firm ones are", {}, {N, N + 1}, 0.0f, {N, N + 1}, 0.6f},
        {"firm ones broken by a misread", {}, {N, N + 7, N + 2}, 0.0f, {}, 0.6f},
        {"the tracking stage's full margin is no firm reading",
         {},
         {N, N + 1},
         0.0f,
         {},
         1.0f,
         FrameSource::Tracked},
        {"a repeated frame is no frame in a row", {}, {N, N, N, N}, 0.0f, {}},
        {"not under buzz", {}, {N, N + 1, N + 2, N + 3}, 0.2f, {}},
        {"libltc's code goes on where it predicts, under buzz too",
         {N, N + 1, N + 2},
         {N + 3, -1, N + 5},
         0.2f,
         {N + 3, N + 5}},
        {"nor while the code is read where it was",
         {N, N + 1, N + 2},
         {N + 700, N + 701, N + 702},
         0.0f,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checks.reset(882, kRate);
        slot_ = 0;
        feed(c.libltc);
        EXPECT_EQ(cellsFeed(c.cells, c.interference, c.margin, c.source), c.handed);
        EXPECT_EQ(checks.refusedTotal(), 0u) << "the half-cells' frames are not counted";
    }
}

// Under buzz whose period divides the frame, libltc's decoders misread the
// same bits of every frame, often alike, and their misreads go on from each
// other: they start no code. The half-cells start it with the buzz taken off,
// or where libltc read the same frames at their places, three in a row, one of
// them decided bit by bit. Code read for half a second before the buzz was
// found goes on.
TEST_F(Checks, UnderBuzzLibltcNeedsTheHalfCells) {
    constexpr int32_t N = 90000;
    struct Slot {
        int32_t libltc = -1;  // both decoders' reading, -1: none
        int32_t cells = -1;   // the half-cells' reading
        FrameSource source = FrameSource::Cells;
        float interference = 0.3f;  // what is left of the buzz where they read it
        bool buzz = true;           // buzz found by then
    };
    struct Case {
        const char* name;
        std::vector<Slot> slots;
        std::vector<int32_t> handed;
    };
    const auto run = [](int32_t from, int count, Slot s, bool libltc, bool cells) {
        std::vector<Slot> out;
        for (int i = 0; i < count; ++i) {
            Slot t = s;
            t.libltc = libltc ? from + i : -1;
            t.cells = cells ? from + i : -1;
            out.push_back(t);
        }
        return out;
    };
    const auto join = [](std::vector<Slot> a, const std::vector<Slot>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Slot clean;
    clean.interference = 0.0f;
    Slot tracked;
    tracked.source = FrameSource::Tracked;
    Slot before;
    before.buzz = false;
    const Case cases[] = {
        {"libltc alone starts nothing", run(N, 6, Slot{}, true, false), {}},
        {"read alike, one decided: started, then libltc goes on",
         join(run(N, 3, Slot{}, true, true), run(N + 3, 2, Slot{}, true, false)),
         {N, N + 1, N + 2, N + 3, N + 4}},
        {"read alike by the tracking stage only", run(N, 6, tracked, true, true), {}},
        {"the waveform taken off",
         join(run(N, 3, clean, false, true), run(N + 3, 2, Slot{}, true, false)),
         {N, N + 1, N + 2, N + 3, N + 4}},
        {"code read for half a second before the buzz goes on",
         join(run(N, 15, before, true, false), run(N + 15, 3, Slot{}, true, false)),
         [] {
             std::vector<int32_t> v;
             for (int i = 0; i < 18; ++i) {
                 v.push_back(N + i);
             }
             return v;
         }()},
        {"code read a moment before the buzz stops there",
         join(run(N, 3, before, true, false), run(N + 3, 3, Slot{}, true, false)),
         {N, N + 1, N + 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checks.reset(882, kRate);
        slot_ = 0;
        std::vector<int32_t> handed;
        for (const Slot& s : c.slots) {
            checks.line(true, s.buzz);
            // feed() moves on a slot itself.
            const auto h = feed({s.libltc});
            handed.insert(handed.end(), h.begin(), h.end());
            if (s.cells >= 0) {
                DecodedFrame f = frame(s.cells, slot_ + 3, s.source);
                f.length = 882;
                f.interference = s.interference;
                DecodedFrame out[FrameChecks::kCellsInARow];
                const auto h =
                    checks.cells(f, settings.numbering(), out, FrameChecks::kCellsInARow);
                for (std::size_t i = 0; i < h.count; ++i) {
                    handed.push_back(out[i].number);
                }
            }
        }
        EXPECT_EQ(handed, c.handed);
    }
}

// Until the line's buzz is measured, a frame both decoders read alike waits
// for the next: under buzz they misread alike.
// A start (no code read a moment ago) is taken on one frame both decoders
// read alike only where the card's samples sit at the code's two levels: the
// line has no history to vouch for it yet. While the code runs, a line with
// no doubtful frame lately and no buzz vouches for such a frame wherever it is.
TEST_F(Checks, AStartNeedsTheCodesTwoLevels) {
    const auto offer = [&](int32_t n, float peak, float typical) {
        slot_ += 882;
        DecodedFrame copies[2] = {frame(n, slot_), frame(n, slot_, FrameSource::Conditioned)};
        copies[0].peak = peak;
        copies[0].typical = typical;
        DecodedFrame out[4];
        return checks.offer(copies, 2, settings.numbering(), out, 4).count;
    };
    checks.line(false, false);  // the half-cells have not measured the line yet
    EXPECT_EQ(offer(90000, 16.0f, 15.0f), 1u);
    checks.reset(882, kRate);
    EXPECT_EQ(offer(90000, 32.0f, 16.0f), 0u) << "spikes of buzz above the code";
    EXPECT_EQ(offer(90001, 32.0f, 16.0f), 2u) << "the second confirms";
    checks.reset(882, kRate);
    EXPECT_EQ(offer(90000, 3.0f, 2.0f), 0u) << "too near the 8-bit floor to tell";
    EXPECT_EQ(offer(90001, 3.0f, 2.0f), 2u);
    // Running code on a measured line: a stray frame goes to the tracker
    // whatever the samples look like.
    checks.line(true, false);
    feed({90002, 90003});
    EXPECT_EQ(offer(95000, 32.0f, 16.0f), 1u);
}
