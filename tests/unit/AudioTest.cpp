/*
 * Plays LTC from virtual ALSA devices through the receiver, the decoder and the tracker, and
 * checks what comes out at the end. A test opens an AudioReceiver on a named device, hands it with
 * the settings and a tracker to Decoder::start, then calls maintain repeatedly with a rising
 * millisecond time. Results are read in two places: the console lines in a string stream and the
 * tracker's fields. The global settings are shared by the tests, so the fixture resets them before
 * and after each one. The ALSA configuration has to be in place before a device is opened, which
 * the global environment sees to. The ConsoleLine tests at the end need no device and check the
 * text alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlsaTestConfig.h"
#include "Frames.h"
#include "common/LtcSignal.h"
#include "engine/Decoder.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"

using namespace dravo;
using test::LtcDecoderPtr;
using Clock = std::chrono::steady_clock;

namespace {

// Appended to the plugin's type definition in the generated configuration, so the names after
// "pcm." are what the tests pass to AudioReceiver. The first entries play; those from tnou8 on are
// expected to fail while opening, each by one setting.
const char* kDevices = R"(
pcm.t24 { type dravoltc fps 24 start "10:00:00:00" pace 4 }
pcm.t25 { type dravoltc fps 25 start "01:00:00:00" pace 4 }
pcm.t30 { type dravoltc fps 30 start "00:00:10:00" pace 4 }
pcm.tdf { type dravoltc fps 29.97 start "00:00:59:25" pace 4 }
pcm.tbursts { type dravoltc fps 25 period 2205 }
pcm.toverrun { type dravoltc fps 25 pace 2 overrun_at 400 }
pcm.tfail { type dravoltc fps 25 pace 2 fail_at 300 }
pcm.tnou8 { type dravoltc refuse_u8 true }
pcm.tnomono { type dravoltc refuse_mono true }
pcm.tnan { type dravoltc level "nan" }
pcm.thuge { type dravoltc period 1e300 }
pcm.tlate { type dravoltc suspend_at 1e19 }
pcm.tnochannels { type dravoltc channels 0 }
pcm.tmanychannels { type dravoltc channels 33 }
pcm.tcodeoutside { type dravoltc channels 2 code_channel 3 }
pcm.tnoother { type dravoltc channels 2 other applause }
pcm.tloudother { type dravoltc channels 2 other_level 3 }
pcm.tnoformat { type dravoltc format s20 }
)";

class AlsaEnvironment : public ::testing::Environment {
  public:
    // An empty path means the temporary directory could not be made. The fatal assertion in a
    // global environment makes GoogleTest skip the tests, instead of letting them run against the
    // system's own devices.
    void SetUp() override { ASSERT_FALSE(test::writeAlsaTestConfig(kDevices).empty()); }
};

// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

class Audio : public ::testing::Test {
  protected:
    // A port other than 0 is needed for frames to reach the tracker; with 0 they are just printed,
    // as a later test checks.
    void SetUp() override {
        theSettings = TCSettings();
        theSettings.destPort = 5000;
    }
    // The pump was started with the global settings, so it is stopped before they are reset.
    void TearDown() override {
        pump.stop();
        theSettings = TCSettings();
    }

    // Runs the pump about every millisecond until `frames` console lines were
    // written or the time is up; returns the lines' time codes in order.
    std::vector<std::string> decode(AudioReceiver& rx, std::size_t frames,
                                    std::chrono::milliseconds limit) {
        std::ostringstream log;
        pump.logTo(log);
        pump.start(rx, theSettings, tracker);
        const auto end = Clock::now() + limit;
        std::vector<std::string> codes;
        // The whole log is parsed again on each pass, so codes holds everything since the start
        // and not just the news. When time runs out the result is shorter than asked for, so
        // callers check its size before they index into it.
        while (Clock::now() < end && codes.size() < frames) {
            pump.maintain(nowMs());
            codes = timecodes(log.str());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return codes;
    }

    // Taken from the steady clock, so a change of the system's time during a test cannot make the
    // pump's time jump. The value is no time of day.
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }

    static std::vector<std::string> timecodes(const std::string& log) {
        std::vector<std::string> codes;
        std::istringstream in(log);
        std::string line;
        // Console lines end in a carriage return without a newline, hence the delimiter. The
        // waiting line is dropped, and the rest is cut before " signal", which keeps a drop-frame
        // mark: "00:00:59.25 df signal, ..." gives "00:00:59.25 df".
        while (std::getline(in, line, '\r')) {
            if (line != "WAITING FOR SIGNAL") {
                codes.push_back(line.substr(0, line.find(" signal")));
            }
        }
        return codes;
    }

    Decoder pump;
    TCHandler tracker;
};

}  // namespace

TEST_F(Audio, DecodesEveryFrameInOrder) {
    struct Case {
        const char* device;
        int32_t type;
        std::vector<std::string> first;
    };
    const Case cases[] = {
        {"t24", TC24, {"10:00:00.00", "10:00:00.01", "10:00:00.02"}},
        {"t25", TC25, {"01:00:00.00", "01:00:00.01", "01:00:00.02"}},
        {"t30", TC30, {"00:00:10.00", "00:00:10.01", "00:00:10.02"}},
        // Drop-frame counting skips frames 00 and 01 at the start of the minute.
        {"tdf",
         TCDF,
         {"00:00:59.25 df", "00:00:59.26 df", "00:00:59.27 df", "00:00:59.28 df", "00:00:59.29 df",
          "00:01:00.02 df", "00:01:00.03 df"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Set before decode starts the pump, because the pump derives its frame and buffer sizes
        // from the type at start.
        theSettings.type = c.type;
        // A fresh tracker per rate, so that the running, speed and level checked below come from
        // this device and not from the one before.
        tracker = TCHandler();
        AudioReceiver rx(c.device, 22050);
        testing::internal::CaptureStdout();
        const auto codes = decode(rx, 50, std::chrono::seconds(10));
        const std::string printed = testing::internal::GetCapturedStdout();
        // Fatal on purpose: the comparison below takes up to seven elements from the front and
        // would run past the end of a short result.
        ASSERT_GE(codes.size(), 50u);
        EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + c.first.size()), c.first);
        // No frame lost or out of order, so the tracker never complained.
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(tracker.running);
        // Compared exactly although frame lengths vary: at 24 fps a frame is 22050 / 24 = 918.75
        // samples, which no whole count can match. Small deviations must therefore still give a
        // speed of 1.
        EXPECT_EQ(tracker.speed, 1.0f) << "frame length near nominal";
        EXPECT_NEAR(tracker.level, -18.0, 1.0);
        // Stopped while rx still exists, since rx is destroyed at the end of this pass of the
        // loop.
        pump.stop();
    }
}

// The signal conditioning must not change what a clean line reports: every
// frame libltc reads from the card's own samples is handed on in the same
// order, with the same level and position.
TEST_F(Audio, CleanLineHandsOnWhatLibltcReads) {
    struct Reference {
        std::string line;
        int64_t end;
    };
    LtcSignalConfig config;  // what t25 plays
    config.start = HMSF(1, 0, 0, 0);
    LtcSignal signal(config);
    // Three seconds, or 66150 samples: 75 frames of 882 samples at 25 fps. The check for at least
    // 70 reference frames leaves room for those lost at the ends.
    std::vector<uint8_t> samples(22050 * 3);
    signal.generate(samples.data(), samples.size());
    // Used for its formatting alone, so that the reference lines have exactly the form the pump
    // writes.
    Decoder printer;
    std::ostringstream printed;
    printer.logTo(printed);
    LTCFrameExt frame{};
    std::vector<Reference> reference;
    LtcDecoderPtr alone(ltc_decoder_create(882, 32));
    for (std::size_t pos = 0; pos < samples.size(); pos += 441) {
        // Written in blocks of 441 samples, half a frame, which divide 66150 without a remainder.
        // Passing pos as the offset makes off_end count from the first sample, as the pump's
        // positions do, so the two can be compared.
        ltc_decoder_write(alone.get(), samples.data() + pos, 441, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(alone.get(), &frame) != 0) {
            // Empties the stream before each frame; the first time this also removes the waiting
            // line that logTo wrote.
            printed.str("");
            printer.logTimecode(frame);
            reference.push_back({printed.str(), frame.off_end});
        }
    }
    ASSERT_GE(reference.size(), 70u);

    AudioReceiver rx("t25", 22050);
    std::ostringstream log;
    pump.logTo(log);
    pump.start(rx, theSettings, tracker);
    std::vector<int64_t> ends;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && pump.samplePosition() < static_cast<int64_t>(samples.size())) {
        pump.maintain(nowMs());
        // Records each change of the accepted position. Two frames accepted in one pass leave one
        // entry, so the positions are later looked up in the reference and not compared index by
        // index.
        if (ends.empty() || ends.back() != tracker.acceptedEndSample) {
            ends.push_back(tracker.acceptedEndSample);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> lines;
    std::istringstream in(log.str().substr(std::string("WAITING FOR SIGNAL\r").size()));
    for (std::string line; std::getline(in, line, '\r');) {
        // getline removed the carriage return; the reference lines still have theirs.
        lines.push_back(line + '\r');
    }
    ASSERT_GE(lines.size(), reference.size() - 2);
    // The conditioned decoder may also find the very first frame, which libltc
    // alone misses for want of the edge before it.
    std::size_t offset = 0;
    if (lines.front() != reference.front().line) {
        // The first 11 characters are the bare time code, so level and text play no part in
        // telling which frame came first.
        EXPECT_EQ(lines.front().substr(0, 11), "01:00:00.00");
        EXPECT_EQ(reference.front().line.substr(0, 11), "01:00:00.01");
        offset = 1;
    }
    for (std::size_t i = 0; i + offset < lines.size() && i < reference.size(); ++i) {
        EXPECT_EQ(lines[i + offset], reference[i].line) << "frame " << i;
    }
    // The first entry was taken after the first pass and need not belong to a frame, so it is
    // skipped. With offset 1 the next is skipped too, as it belongs to the frame the reference
    // lacks.
    for (std::size_t i = 1 + offset; i < ends.size(); ++i) {
        if (ends[i] > reference.back().end) {
            break;  // beyond the samples the reference read
        }
        const bool known = std::any_of(reference.begin(), reference.end(),
                                       [&](const Reference& r) { return r.end == ends[i]; });
        EXPECT_TRUE(known) << "position " << ends[i] << " is not one libltc reads";
    }
}

TEST_F(Audio, NothingReadyReadsZero) {
    AudioReceiver rx("tbursts", 22050);
    unsigned char buf[441];
    // The device delivers in 100 ms bursts, so right after the stream starts nothing is ready.
    testing::internal::CaptureStdout();
    EXPECT_EQ(rx.getSamples(buf, 441), 0);
    EXPECT_EQ(rx.getSamples(buf, 441), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A period of 2205 samples lasts 100 ms at 22050 Hz, so after 150 ms one burst is there and
    // covers the 441 samples asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rx.getSamples(buf, 441), 441);
}

TEST_F(Audio, OverrunIsReportedAndRecovered) {
    AudioReceiver rx("toverrun", 22050);
    unsigned char buf[441];
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::string printed;
    long afterOverrun = 0;
    // Goes on until a full second of audio (22050 samples) has arrived after the overrun, to show
    // that the stream really resumed. Output is captured around each single read, which ties the
    // printed line to the read that caused it.
    while (Clock::now() < end && afterOverrun < 22050) {
        testing::internal::CaptureStdout();
        const int n = rx.getSamples(buf, 441);
        const std::string line = testing::internal::GetCapturedStdout();
        if (printed.empty()) {
            printed = line;
            if (!line.empty()) {
                EXPECT_EQ(n, 0) << "the overrun's pass yields no samples";
            }
        } else {
            afterOverrun += n;
            EXPECT_EQ(line, "") << "one overrun, one line";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // On Linux -32 is -EPIPE, ALSA's code for an overrun.
    EXPECT_EQ(printed, std::string("numReadOrError: -32 ") + snd_strerror(-32) + "\n");
    EXPECT_GE(afterOverrun, 22050) << "reads go on after the recovery";
}

TEST_F(Audio, UnrecoverableFailureThrows) {
    AudioReceiver rx("tfail", 22050);
    unsigned char buf[441];
    testing::internal::CaptureStdout();
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::string message;
    // Reads before the failure may return samples or nothing; the first exception fills message
    // and ends the loop. The exact comparison below also requires that the error was printed once
    // before it was thrown.
    while (Clock::now() < end && message.empty()) {
        try {
            rx.getSamples(buf, 441);
        } catch (const AlsaException& e) {
            message = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, std::string("reading ") + snd_strerror(-ENODEV));
    EXPECT_EQ(printed, std::string("numReadOrError: -19 ") + snd_strerror(-ENODEV) + "\n");
}

TEST_F(Audio, OpenFailuresNameTheStep) {
    struct Case {
        const char* device;
        std::string message;
    };
    // The text before the semicolon tells which step failed. The device's name is added where
    // opening itself fails, not where the opened device refuses a format or channel count.
    const Case cases[] = {
        {"tnou8", std::string("setting sample format; ") + snd_strerror(-EINVAL)},
        {"tnomono", std::string("setting channel count; ") + snd_strerror(-EINVAL)},
        {"no_such_device",
         std::string("opening audio device; ") + snd_strerror(-ENOENT) + " for 'no_such_device'"},
        // Settings out of range are refused before anything is made of them.
        {"tnan", std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tnan'"},
        {"thuge", std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'thuge'"},
        {"tlate", std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tlate'"},
        {"tnochannels",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tnochannels'"},
        {"tmanychannels",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tmanychannels'"},
        {"tcodeoutside",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tcodeoutside'"},
        {"tnoother",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tnoother'"},
        {"tloudother",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tloudother'"},
        {"tnoformat",
         std::string("opening audio device; ") + snd_strerror(-EINVAL) + " for 'tnoformat'"},
    };
    for (const auto& c : cases) {
        try {
            AudioReceiver rx(c.device, 22050);
            // Does not throw, so the remaining devices are still tried when one opens
            // unexpectedly.
            ADD_FAILURE() << c.device << " opened";
        } catch (const AlsaException& e) {
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST_F(Audio, CloseIsFinal) {
    AudioReceiver rx("t25", 22050);
    rx.close();
    EXPECT_EQ(rx.pcm, nullptr);
    rx.close();  // and the destructor does nothing more
}

TEST_F(Audio, PumpSizesFollowTheFrameRate) {
    AudioReceiver device("t25", 22050);
    AudioReceiver* rx = &device;
    struct Case {
        int32_t type;
        int32_t perFrame, buffer;
    };
    // A frame is the rate divided by the frame rate, rounded: 22050 / 24 = 918.75 gives 919.
    // Drop-frame counts as 30 fps here, 735 samples; 29.97 would give 736. The buffer is half a
    // frame rounded down, so 919 gives 459 and 735 gives 367.
    const Case cases[] = {{TC24, 919, 459}, {TC25, 882, 441}, {TCDF, 735, 367}, {TC30, 735, 367}};
    TCSettings settings;
    for (const auto& c : cases) {
        settings.type = c.type;
        // Started again without a stop in between, so this also covers changing the frame rate on
        // a running pump.
        pump.start(*rx, settings, tracker);
        EXPECT_EQ(pump.samplesPerFrame(), c.perFrame);
        EXPECT_EQ(pump.bufferSamples(), c.buffer);
        EXPECT_EQ(pump.samplePosition(), 0) << "a restart counts from 0 again";
        EXPECT_TRUE(pump.running());
        // Read something, so that the next restart has a position to reset.
        const auto until = Clock::now() + std::chrono::seconds(2);
        // The time limit turns a device that delivers nothing into a failed expectation below
        // instead of an endless loop.
        while (pump.samplePosition() == 0 && Clock::now() < until) {
            pump.maintain(nowMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(pump.samplePosition(), 0);
    }
    pump.stop();
    EXPECT_FALSE(pump.running());
    EXPECT_EQ(pump.bufferSamples(), 0);
    pump.stop();
}

TEST_F(Audio, StoppedPumpReadsNothingAndAsksNobody) {
    EXPECT_EQ(pump.maintain(5000000), "");
    // A stopped pump must not touch the tracker: the first maintain would report at once.
    AudioReceiver device("t25", 22050);
    AudioReceiver* rx = &device;
    TCSettings settings;
    pump.start(*rx, settings, tracker);
    pump.stop();
    EXPECT_EQ(pump.maintain(5000000), "");
    // Still 0 shows that the tracker was not asked; a running pump changes it even when no frame
    // is tracked.
    EXPECT_EQ(tracker.lastSendTime, 0);
}

TEST_F(Audio, FramesWithoutPortArePrintedButNotTracked) {
    theSettings.destPort = 0;
    AudioReceiver rx("t25", 22050);
    const auto codes = decode(rx, 5, std::chrono::seconds(5));
    EXPECT_GE(codes.size(), 5u);
    EXPECT_FALSE(tracker.running);
    EXPECT_EQ(tracker.lastAccepted, 0);
    EXPECT_NE(tracker.lastSendTime, 0) << "the tracker is still asked every pass";
}

TEST(ConsoleLine, Pieces) {
    struct Case {
        int length;
        bool flag;
        double volume;
        const char* line;
    };
    // The df mark needs both the flag and a short frame: with the flag set, 816 samples still show
    // it and 817 do not. Levels are rounded to one decimal, so -6.06 prints as -6.1. The trailing
    // blanks overwrite what a longer line left behind, since the carriage return goes back without
    // erasing.
    const Case cases[] = {
        {882, false, -12.34, "01:02:03.04 signal, dbFS: -12.3              \r"},
        {816, true, -64.0, "01:02:03.04 df signal, dbFS: -64.0              \r"},
        {817, true, -6.0, "01:02:03.04 signal, dbFS: -6.0              \r"},
        {735, false, -6.06, "01:02:03.04 signal, dbFS: -6.1              \r"},
        {735, true, 0.0, "01:02:03.04 df signal, dbFS: 0.0              \r"},
    };
    for (const auto& c : cases) {
        Decoder pump;
        std::ostringstream out;
        // Deliberately awkward settings: scientific notation would spoil the level. The line must
        // come out the same regardless, and the checks below see that the caller's settings
        // survive.
        out.setf(std::ios::scientific);
        out.precision(2);
        out << std::hex;
        pump.logTo(out);
        // Drops the waiting line, so that the comparison sees the frame's line alone.
        out.str("");
        pump.logTimecode(test::makeFrame(1, 2, 3, 4, c.flag, 1000, 1000 + c.length, c.volume));
        EXPECT_EQ(out.str(), c.line);
        EXPECT_TRUE(out.flags() & std::ios::scientific) << "the stream's format is its own";
        EXPECT_EQ(out.precision(), 2);
        EXPECT_TRUE(out.flags() & std::ios::hex);
    }
}

TEST(ConsoleLine, WaitingLineOnlyOnce) {
    Decoder pump;
    std::ostringstream first, second;
    pump.logTo(first);
    pump.logTo(first);
    // The waiting line is written once per decoder, not once per stream: a new stream gets none,
    // but does become the current one.
    pump.logTo(second);
    EXPECT_EQ(first.str(), "WAITING FOR SIGNAL\r");
    EXPECT_EQ(second.str(), "");
    EXPECT_EQ(pump.logStream(), &second);
}
