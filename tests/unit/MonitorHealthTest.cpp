// What the monitor makes of the reader's messages when things go wrong: a gap
// in the code against the alarm time, a reader that falls silent, and code at
// another rate than the one counted in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Health.h"
#include "View.h"

using namespace dravo;
using namespace dravo::monitor;

namespace {

constexpr double kFrame = 0.04;

StatusMessage running(const HMSF& code, int32_t number) {
    StatusMessage m;
    m.hasCode = true;
    m.code = code;
    m.hasNumber = true;
    m.number = number;
    m.level = -18.0;
    m.speed = 1.0;
    return m;
}

// The message a reader sends once its freewheel expired: the last frame, no level.
StatusMessage expired(const HMSF& code, int32_t number) {
    StatusMessage m = running(code, number);
    m.level = -64.0;
    m.speed = 0.0;
    return m;
}

std::vector<Event> kinds(const std::vector<Happening>& events) {
    std::vector<Event> out;
    for (const auto& e : events) {
        out.push_back(e.event);
    }
    return out;
}

// Plays frames of code at fps (drop-frame labels if asked)
// from 01:00:00:00 into h, one message a frame; returns the time after them.
double play(Health& h, int frames, int fps, double t, bool dropFrame = false) {
    HMSF code(1, 0, 0, 0);
    for (int i = 0; i < frames; ++i, t += 1.0 / fps) {
        h.take(running(code, i), t);
        if (++code.frames == fps) {
            code.frames = 0;
            if (++code.seconds == 60) {
                code.seconds = 0;
                ++code.minutes;
                if (dropFrame && code.minutes % 10 != 0) {
                    code.frames = 2;
                }
            }
        }
    }
    return t;
}

}  // namespace

TEST(MonitorHealth, AGapIsAPauseUntilTheAlarmTime) {
    struct Case {
        const char* what;
        double gap;  // seconds without code before it runs again
        bool alarm;  // whether the alarm is raised in it
    };
    const Case cases[] = {
        {"a pause between cues", 9.5, false},
        {"a gap just over the alarm time", 10.1, true},
        {"a pulled cable", 30.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Health h;
        double t = play(h, 50, 25, 100.0);
        const HMSF last(1, 0, 1, 24);
        EXPECT_EQ(kinds(h.take(expired(last, 49), t)), std::vector<Event>{Event::Expiry});
        EXPECT_EQ(h.state(), State::NoCode);
        EXPECT_FALSE(h.hasProblem()) << "an expiry is not a problem by itself";
        std::vector<Event> alarms;
        for (int tenth = 0; tenth <= static_cast<int>(c.gap * 10 + 0.5); ++tenth) {
            const double at = t + tenth / 10.0;
            for (const auto& e : h.tick(at)) {
                alarms.push_back(e.event);
            }
            if (at - t < 10.0 - 0.05) {
                EXPECT_EQ(h.state(), State::NoCode) << at - t;
            }
        }
        EXPECT_EQ(alarms, c.alarm ? std::vector<Event>{Event::NoSignal} : std::vector<Event>{});
        EXPECT_EQ(h.state(), c.alarm ? State::NoSignal : State::NoCode);
        EXPECT_EQ(h.hasProblem(), c.alarm);
        if (c.alarm) {
            EXPECT_EQ(h.lastProblem().event, Event::NoSignal);
            EXPECT_STREQ(eventName(h.lastProblem().event), "no signal");
        }
        // The code comes back: running again, and no alarm after it.
        EXPECT_EQ(kinds(h.take(running(HMSF(1, 0, 2, 0), 50), t + c.gap + 0.05)),
                  std::vector<Event>{Event::Start});
        EXPECT_TRUE(h.tick(t + c.gap + 20).empty());
        EXPECT_EQ(h.state(), State::Running);
        EXPECT_EQ(h.total().expiries, 1);
    }
}

TEST(MonitorHealth, AReaderThatHasNotRunIsNoCodeThenNoSignal) {
    Health h(Numbering(), 2.0);
    h.take(expired(HMSF(0, 0, 0, 0), 0), 5.0);
    EXPECT_EQ(h.state(), State::NoCode);
    EXPECT_TRUE(h.tick(6.9).empty());
    EXPECT_EQ(kinds(h.tick(7.0)), std::vector<Event>{Event::NoSignal});
    EXPECT_TRUE(h.tick(9.0).empty()) << "once";
    // The reader repeats its message while no code comes: still no signal.
    h.take(expired(HMSF(0, 0, 0, 0), 0), 9.5);
    EXPECT_EQ(h.state(), State::NoSignal);
}

TEST(MonitorHealth, ASilenceIsDatedFromTheLastMessage) {
    Health h;
    const double t = play(h, 25, 25, 10.0);
    const double last = t - kFrame;
    const auto events = h.silence(last, last + 3.0);
    ASSERT_EQ(kinds(events), std::vector<Event>{Event::Silent});
    EXPECT_DOUBLE_EQ(events[0].time, last);
    EXPECT_DOUBLE_EQ(events[0].seconds, 3.0);
    // The badge and the last problem tell one time.
    for (double now : {last + 3.0, last + 4.7, last + 60.0}) {
        EXPECT_DOUBLE_EQ(now - h.lastProblem().time, h.silentFor(now));
        EXPECT_DOUBLE_EQ(h.sinceChange(now), h.silentFor(now));
    }
    // A reader silent while its code was away keeps the gap's alarm time.
    Health g(Numbering(), 10.0);
    const double u = play(g, 25, 25, 0.0);
    g.take(expired(HMSF(1, 0, 0, 24), 24), u);
    g.silence(u, u + 3.0);
    g.take(expired(HMSF(1, 0, 0, 24), 24), u + 6.0);
    EXPECT_EQ(g.state(), State::NoCode);
    EXPECT_EQ(kinds(g.tick(u + 10.0)), std::vector<Event>{Event::NoSignal});
}

TEST(MonitorHealth, TheCodesRateFromItsLabels) {
    struct Case {
        const char* type;  // counted in
        int fps;           // the code's
        bool dropFrame;
        int frames;
        int codeFps;  // what the labels tell
        const char* warning;
    };
    const Case cases[] = {
        {"25", 25, false, 60, 25, ""},
        {"25", 30, false, 70, 30,
         "the code runs at 30 fps, counted here as 25 fps: set the type with -t 30"},
        {"30", 24, false, 60, 24,
         "the code runs at 24 fps, counted here as 30 fps: set the type with -t 24"},
        {"24", 24, false, 40, 0, ""},       // one wrap: not known yet
        {"30", 30, true, 61 * 30, 30, ""},  // type 30 follows the flag
        {"df", 30, true, 61 * 30, 30, ""},
        {"25", 30, true, 61 * 30, 30,
         "the code runs at 29.97 fps drop-frame, counted here as 25 fps: set the type with -t df"},
        {"df", 30, false, 61 * 30, 30,
         "the code runs at 30 fps, counted here as 29.97 fps drop-frame: set the type with -t 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.fps));
        Numbering n;
        ASSERT_TRUE(numberingOfType(c.type, n));
        Health h(n);
        play(h, c.frames, c.fps, 0.0, c.dropFrame);
        EXPECT_EQ(h.codeFps(), c.codeFps);
        EXPECT_EQ(h.rateWarning(), c.warning);
    }
    // A frame lost at the turn of a second does not change a known rate.
    Health h;
    double t = play(h, 75, 25, 0.0);
    ASSERT_EQ(h.codeFps(), 25);
    h.take(running(HMSF(1, 0, 3, 23), 98), t);
    h.take(running(HMSF(1, 0, 4, 0), 100), t + 2 * kFrame);
    h.take(running(HMSF(1, 0, 4, 1), 101), t + 3 * kFrame);
    EXPECT_EQ(h.codeFps(), 25);
    EXPECT_EQ(h.rateWarning(), "");
}

TEST(MonitorHealth, CodesAsPeopleReadThem) {
    EXPECT_EQ(shownCode("01:02:03.04", false), "01:02:03:04");
    EXPECT_EQ(shownCode("01:02:03.04", true), "01:02:03;04");
    EXPECT_EQ(shownCode("01:02:03:04", true), "01:02:03;04");
    EXPECT_EQ(shownCode("", false), "--:--:--:--");
}

TEST(MonitorView, TheSourcesLineNamesTheOneOnAirAndEachOthersStep) {
    dravo::SourcesReport r;
    r.onAir = 1;
    r.switches = 1;
    r.sources = {{"main", "running", "out", 50.0, -18.6},
                 {"backup", "running", "air", 0.0, -18.0},
                 {"spare", "silent", "none", 0.0, -64.0}};
    EXPECT_EQ(dravo::monitor::sourcesLine(r),
              "on air: backup (1 switch)   main running, out of step +50.0 frames, -18.6 dBFS   "
              "spare silent");
    r.hasOut = true;
    r.outState = "following";
    r.outLag = 200.34;
    r.outPhase = -12.0;
    EXPECT_NE(dravo::monitor::sourcesLine(r).find(
                  "   code out following, 200.3 ms after the input (phase -12 us)"),
              std::string::npos);
    r.outState = "stopped";
    EXPECT_EQ(dravo::monitor::sourcesLine(r).substr(dravo::monitor::sourcesLine(r).size() - 19),
              "   code out stopped");
    // The view gets the line below the code, and keeps its other lines.
    dravo::monitor::Health h;
    const auto plain = dravo::monitor::healthScreen(h, 0.0, "", false);
    const auto with = dravo::monitor::healthScreen(h, 0.0, "", false, "sources: x");
    ASSERT_EQ(with.size(), plain.size() + 1);
    EXPECT_EQ(with[1], "sources: x");
}
