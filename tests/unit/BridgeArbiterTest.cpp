#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Arbiter.h"

using namespace dravo::bridge;

namespace {

// Readers of one show, simulated a millisecond at a time: each reports its
// frames 40 ms apart (25 fps) with its own delay, stops where its code stops
// and, as a reader does, says so a freewheel time (100 ms) after its last frame.
struct SimSource {
    double delay = 0.0;        // ms after the frame's end that its report arrives
    int frameOffset = 0;       // frames ahead of the show
    double clockOffset = 0.0;  // its audio clock against the show's, ms
    int failAt = 1 << 30;      // the first show frame it no longer reports
    int backAt = 1 << 30;      // ... and the first it reports again
    int jumpAt = 1 << 30;      // from here on its code is jumpBy frames further on
    int jumpBy = 0;
    int jitterEvery = 0;  // every so many frames its report is late by jitter ms
    double jitter = 0.0;
    int tOffAt = -1;  // the show frame whose end it places tOff ms late
    double tOff = 0.0;
};

struct Played {
    std::vector<CodeOut> code;
    std::vector<ArbiterNotice> notices;
    int switches = 0;
};

Played simulate(std::vector<SimSource> sources, int frames, const ArbiterSettings& settings = {},
                int first = 90000) {
    Arbiter arbiter(sources.size(), 25.0, settings);
    Played run;
    std::vector<int> lastFrame(sources.size(), -1);
    std::vector<bool> stopSaid(sources.size(), false);
    const int endMs = frames * 40 + 400;
    for (int ms = 0; ms <= endMs; ++ms) {
        const double now = ms / 1000.0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const SimSource& s = sources[i];
            for (int k = 0; k < frames; ++k) {
                double at = (k + 1) * 40 + s.delay;
                if (s.jitterEvery > 0 && k % s.jitterEvery == 0) {
                    at += s.jitter;
                }
                if (std::lround(at) != ms || (k >= s.failAt && k < s.backAt)) {
                    continue;
                }
                SourceReport r;
                r.running = true;
                r.number = (first + k + s.frameOffset + (k >= s.jumpAt ? s.jumpBy : 0)) % 2160000;
                r.code = dravo::HMSF{1, 0, 0, 0};
                r.t = (k + 1) * 40 + s.clockOffset + (k == s.tOffAt ? s.tOff : 0.0);
                r.level = -12.0;
                r.speed = 1.0;
                arbiter.report(i, r, now);
                lastFrame[i] = ms;
                stopSaid[i] = false;
            }
            if (lastFrame[i] >= 0 && !stopSaid[i] && ms - lastFrame[i] > 100) {
                SourceReport r;
                r.running = false;
                arbiter.report(i, r, now);
                stopSaid[i] = true;
            }
        }
        arbiter.tick(now);
        for (auto& c : arbiter.takeCode()) {
            run.code.push_back(c);
        }
        for (auto& n : arbiter.takeNotices()) {
            run.notices.push_back(n);
        }
    }
    run.switches = static_cast<int>(arbiter.switches());
    return run;
}

int count(const Played& run, ArbiterNotice::Kind kind) {
    int n = 0;
    for (const auto& x : run.notices) {
        n += x.kind == kind;
    }
    return n;
}

// The frames the followers got, each once, in order, and whether a stop came
// between them.
void expectContinuous(const Played& run, int first, int last, const char* what) {
    std::vector<int> numbers;
    int stops = 0;
    for (const auto& c : run.code) {
        if (c.kind == CodeOut::Kind::Stop) {
            ++stops;
            continue;
        }
        if (numbers.empty() || c.number != numbers.back()) {
            numbers.push_back(c.number);
        }
        EXPECT_EQ(c.changed, numbers.size() == 1) << what << " at frame " << c.number;
    }
    std::vector<int> want;
    for (int n = first; n <= last; ++n) {
        want.push_back(n);
    }
    EXPECT_EQ(numbers, want) << what;
    EXPECT_EQ(stops, 1) << what << ": one stop, at the end";
}

}  // namespace

TEST(Arbiter, TheBackupTakesOverInStepWhereTheMainFails) {
    struct Case {
        const char* what;
        SimSource main, backup;
        int switches;
    };
    const Case cases[] = {
        {"main fails, backup reports 3 ms after it", {0, 0, 0, 50}, {3}, 1},
        {"main fails, backup reports 3 ms before it", {3, 0, 0, 50}, {0}, 1},
        {"main fails, backup 12 ms late, its own clock", {0, 0, 0, 50}, {12, 0, 12345.0}, 1},
        {"main is away for 2 s and comes back: it takes over after the hold-off",
         {0, 0, 0, 50, 100},
         {3},
         2},
        {"main late by 30 ms now and then: filled by the backup, then back",
         {0, 0, 0, 1 << 30, 1 << 30, 1 << 30, 0, 150, 30.0},
         {3},
         2},
        // The backup's clock is set from the newest frame both have, even
        // where the backup had it first: not from the last it had after the
        // main (frame 47, late), whose end the main placed a millisecond late.
        {"main fails, backup mostly first, main's end 3 frames before a ms off",
         {3, 0, 0, 50, 1 << 30, 1 << 30, 0, 0, 0.0, 47, 1.0},
         {0, 0, 0, 1 << 30, 1 << 30, 1 << 30, 0, 47, 5.0},
         1},
    };
    for (const auto& c : cases) {
        const Played run = simulate({c.main, c.backup}, 300);
        expectContinuous(run, 90000, 90299, c.what);
        EXPECT_EQ(run.switches, c.switches) << c.what;

        EXPECT_EQ(count(run, ArbiterNotice::Kind::Stop), 1) << c.what;
        EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 0) << c.what;
        // The audio clock of the code goes on a frame at a time across the switches.
        double lastT = -1;
        for (const auto& f : run.code) {
            const bool off =
                f.number == 90000 + c.main.tOffAt || f.number == 90000 + c.main.tOffAt + 1;
            if (f.kind == CodeOut::Kind::Frame && lastT >= 0) {
                EXPECT_NEAR(f.t - lastT, 40.0, off ? c.main.tOff + 0.01 : 0.01)
                    << c.what << " at " << f.number;
            }
            lastT = f.t;
        }
    }
}

TEST(Arbiter, ASourceTakesOverWithTheFrameTheCodeWaitsFor) {
    // The backup on air (the main starts late) is late with frame 3 by more
    // than the grace, while the main's first frame is 4: the main has not
    // the frame the code waits for, so the backup may still bring it until
    // frame 4 is due. Where the backup never brings it, no source has it,
    // and the main goes on from frame 4, a step flagged.
    struct Case {
        const char* what;
        SimSource main, backup;
        std::vector<int> lost;
    };
    const Case cases[] = {
        {"the backup brings frame 3 late",
         {0, 0, 0, 0, 4},
         {30, 0, 0, 1 << 30, 1 << 30, 1 << 30, 0, 3, 20.0},
         {}},
        {"the backup fails at frame 3", {0, 0, 0, 0, 4}, {30, 0, 0, 3}, {90003}},
    };
    for (const auto& c : cases) {
        const Played run = simulate({c.main, c.backup}, 100);
        std::vector<int> lost;
        int last = -1, flagged = 0;
        for (const auto& f : run.code) {
            if (f.kind != CodeOut::Kind::Frame || f.number == last) {
                continue;
            }
            for (int n = last + 1; last >= 0 && n < f.number; ++n) {
                lost.push_back(n);
            }
            flagged += last >= 0 && f.changed ? 1 : 0;
            last = f.number;
        }
        EXPECT_EQ(lost, c.lost) << c.what;
        EXPECT_EQ(flagged, static_cast<int>(c.lost.size())) << c.what;
        EXPECT_EQ(last, 90099) << c.what;
    }
}

TEST(Arbiter, AGraceLongerThanAFrameLosesNone) {
    // The backup's next two or three frames arrive before the grace is out:
    // every one of them goes on, in order.
    for (double grace : {0.045, 0.1}) {
        ArbiterSettings slow;
        slow.grace = grace;
        const Played run = simulate({{0, 0, 0, 50, 100}, {3}}, 300, slow);
        expectContinuous(run, 90000, 90299, "a long grace");
        EXPECT_EQ(run.switches, 2) << grace;
    }
}

TEST(Arbiter, TheSwitchComesWithinTheGraceOfTheMissingFrame) {
    const Played run = simulate({{0, 0, 0, 50}, {3}}, 100);
    // The backup's frame 50 reaches the followers at most the grace after
    // the main's would have.
    double last49 = -1, first50 = -1;
    ASSERT_FALSE(run.notices.empty());
    for (const auto& n : run.notices) {
        if (n.kind == ArbiterNotice::Kind::Switch) {
            EXPECT_EQ(n.from, 0u);
            EXPECT_EQ(n.to, 1u);
            EXPECT_EQ(n.number, 90049) << "after the main's last frame";
        }
    }
    for (const auto& f : run.code) {
        if (f.number == 90049) {
            last49 = f.t;
            EXPECT_EQ(f.source, 0u);
        }
        if (f.number == 90050) {
            first50 = f.t;
            EXPECT_EQ(f.source, 1u);
        }
    }
    EXPECT_NEAR(first50 - last49, 40.0, 0.01);
}

TEST(Arbiter, EverySourceStoppingIsTheShowsStop) {
    // Both stop at the same frame, or the backup a frame or two before or after.
    for (int backupStops : {50, 49, 51, 52}) {
        const Played run = simulate({{0, 0, 0, 50}, {3, 0, 0, backupStops}}, 120);
        int stops = 0, lastBeforeStop = 0;
        for (const auto& c : run.code) {
            if (c.kind == CodeOut::Kind::Stop) {
                ++stops;
                if (stops == 1) {
                    EXPECT_TRUE(c.changed);
                    lastBeforeStop = c.number;
                }
            }
        }
        EXPECT_EQ(stops, 1) << "the show's stop; backup stops at " << backupStops;
        EXPECT_EQ(lastBeforeStop, 90000 + std::max(50, backupStops) - 1) << backupStops;
    }
}

TEST(Arbiter, SourcesOutOfStepAreNeverSwitchedBetweenSilently) {
    for (int offset : {2, -2, 25, 90000}) {
        const Played run = simulate({{0, 0, 0, 50}, {3, offset}}, 120);
        EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 1) << "said once: " << offset;
        EXPECT_EQ(count(run, ArbiterNotice::Kind::Switch), 0) << offset;
        // The main's code stops; the backup's starts again as a start.
        int stopsBeforeBackup = 0;
        bool sawBackup = false;
        for (const auto& c : run.code) {
            if (c.source == 1 && c.kind == CodeOut::Kind::Frame && !sawBackup) {
                sawBackup = true;
                EXPECT_TRUE(c.changed) << offset;
                EXPECT_EQ(c.number, 90050 + offset + 2) << offset;
            }
            stopsBeforeBackup += !sawBackup && c.kind == CodeOut::Kind::Stop;
        }
        EXPECT_TRUE(sawBackup) << offset;
        EXPECT_EQ(stopsBeforeBackup, 1) << offset;
    }
}

TEST(Arbiter, AOneFrameOffsetIsInTheWindow) {
    // A backup a frame ahead takes over with a step of two frames, not a stop.
    const Played run = simulate({{0, 0, 0, 50}, {3, 1}}, 100);
    EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 0);
    EXPECT_EQ(run.switches, 1);
    int stops = 0;
    for (const auto& c : run.code) {
        stops += c.kind == CodeOut::Kind::Stop;
    }
    EXPECT_EQ(stops, 1);
}

TEST(Arbiter, AHoldOffOfNeverKeepsTheBackupOnAir) {
    ArbiterSettings never;
    never.holdOff = -1;
    const Played run = simulate({{0, 0, 0, 50, 100}, {3}}, 300, never);
    expectContinuous(run, 90000, 90299, "never");
    EXPECT_EQ(run.switches, 1);
    EXPECT_EQ(run.code[run.code.size() - 2].source, 1u);
}

TEST(Arbiter, SourcesThatStartTogetherGoByPriority) {
    // The backup's first frame comes first: the code starts on it, and the
    // main takes the air at once, without a switch.
    const Played run = simulate({{5}, {0}}, 100);
    expectContinuous(run, 90000, 90099, "start");
    EXPECT_EQ(run.switches, 0);
    EXPECT_EQ(run.code.front().source, 1u);
    EXPECT_EQ(run.code[1].source, 0u);
}

TEST(Arbiter, AtAStartThePriorityHoldsWhereTheSourcesDiffer) {
    // The backup starts first, an hour away: the main's first frame takes the
    // code to where it is, flagged; the backup is out of step.
    const Played run = simulate({{5}, {0, 90000}}, 100);
    ASSERT_GE(run.code.size(), 3u);
    EXPECT_EQ(run.code[0].source, 1u);
    EXPECT_EQ(run.code[1].source, 0u);
    EXPECT_TRUE(run.code[1].changed);
    EXPECT_EQ(run.code[1].number, 90000);
    // Its time is where the frame ends, not where the backup's numbers put it
    // (an hour before).
    EXPECT_NEAR(run.code[1].t, run.code[0].t, 10.0);
    EXPECT_NEAR(run.code[2].t - run.code[1].t, 40.0, 0.5);
    EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 1);
    EXPECT_EQ(run.switches, 0);
    for (std::size_t k = 2; k < run.code.size() - 1; ++k) {
        EXPECT_EQ(run.code[k].source, 0u);
        EXPECT_FALSE(run.code[k].changed);
    }
}

TEST(Arbiter, SourcesThatSayNothingMoreStopTheCode) {
    // Both readers end at once: no stop comes from them.
    Arbiter a(2, 25.0, {});
    SourceReport r;
    r.running = true;
    r.speed = 1.0;
    r.level = -12.0;
    for (int k = 0; k < 10; ++k) {
        r.number = 90000 + k;
        a.report(0, r, k * 0.04);
        a.report(1, r, k * 0.04 + 0.002);
        a.tick(k * 0.04 + 0.003);
    }
    a.takeCode();
    a.expire(0.36 + 0.3, 0.35);
    EXPECT_TRUE(a.running()) << "not yet";
    a.expire(0.36 + 0.36, 0.35);
    EXPECT_FALSE(a.running());
    const auto out = a.takeCode();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, CodeOut::Kind::Stop);
    EXPECT_EQ(out[0].number, 90009);
}

TEST(Arbiter, MidnightIsTheNextFrame) {
    // 25 fps numbers start again at 0 after 23:59:59:24 (2159999); the main
    // fails just after midnight.
    const Played run = simulate({{0, 0, 0, 60}, {3}}, 120, {}, 2160000 - 30);
    int changes = 0, stops = 0;
    std::vector<int> numbers;
    for (const auto& c : run.code) {
        if (c.kind == CodeOut::Kind::Stop) {
            ++stops;
            continue;
        }
        changes += c.changed;
        numbers.push_back(c.number);
    }
    ASSERT_EQ(numbers.size(), 120u);
    for (std::size_t k = 1; k < numbers.size(); ++k) {
        EXPECT_EQ(numbers[k], (numbers[k - 1] + 1) % 2160000) << k;
    }
    EXPECT_EQ(changes, 1) << "the start only";
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(run.switches, 1);
    EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 0);
}

TEST(Arbiter, ALocateReachingTheSourcesApartIsNoDisagreement) {
    SimSource main{0, 0, 0, 1 << 30, 1 << 30, 60, 500};
    SimSource backup{3, 0, 0, 1 << 30, 1 << 30, 60, 500};
    SimSource backupFirst{-3, 0, 0, 1 << 30, 1 << 30, 60, 500};
    for (const auto& b : {backup, backupFirst}) {
        const Played run = simulate({main, b}, 120);
        EXPECT_EQ(count(run, ArbiterNotice::Kind::OutOfStep), 0);
        int changes = 0;
        for (const auto& c : run.code) {
            changes += c.changed && c.kind == CodeOut::Kind::Frame;
        }
        EXPECT_EQ(changes, 2) << "the start and the locate";
        EXPECT_EQ(run.switches, 0);
    }
}
