#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "Regenerator.h"

using namespace dravo::bridge;

namespace {

// A show's code (25 fps unless set) as a reader reports it, and a card that
// plays the Regenerator's pieces, on one simulated clock. The reader's reports
// arrive a latency after each frame's end that walks through 0 to 5 ms (its
// passes against the frames), with `t` in whole milliseconds of its own clock.
struct Show {
    double fps = 25.0;
    double speedAfter = 1.0;  // the code's speed from frame stepAt on
    int stepAt = 1 << 30;
    int gapFrom = 1 << 30;  // frames [gapFrom, gapTo) are not heard
    int gapTo = 0;
    int jumpAt = 1 << 30;  // from here the code is jumpBy frames further on
    int jumpBy = 0;
    int restartAt = 1 << 30;  // the reader starts again: its clock from 0 here
    double clockPpm = 0.0;    // the reader's clock runs this much fast against ours
    double outFps = 0.0;      // the output's own rate (0: the code's)
    double lead = 0.12;       // how far ahead of playing the card is written
    // Called before frame k is reported (k from 0), for requests.
    std::function<void(Regenerator&, int)> before;
};

struct Played {
    int32_t number;
    double end;       // where the output's frame ends
    double inputEnd;  // where the input's frame of that number ended (0: none)
};

constexpr int32_t kFirst = 90000;

std::vector<Played> play(const Show& show, const RegenSettings& settings, int frames) {
    Regenerator regen(settings, show.fps);
    regen.setFps(show.fps, show.outFps);
    // The input's frames: number and end.
    std::vector<std::pair<int32_t, double>> in;
    double end = 1.0;
    for (int k = 0; k < frames; ++k) {
        end += 1.0 / (show.fps * (k >= show.stepAt ? show.speedAfter : 1.0));
        in.emplace_back(kFirst + k + (k >= show.jumpAt ? show.jumpBy : 0), end);
    }
    auto inputEndOf = [&](int32_t n) {
        if (show.outFps > 0.0) {
            // Where the code's time reaches the end of output frame n.
            return 1.0 + ((n + 1) / show.outFps - kFirst / show.fps);
        }
        for (const auto& f : in) {
            if (f.first == n) {
                return f.second;
            }
        }
        return 0.0;
    };
    std::vector<Played> out;
    double at = 1.0;
    std::size_t next = 0;
    const double clockStart = 0.3217;  // the reader's decoding began here
    bool continuous = false;
    while (at < end + 1.0) {
        const double now = at - show.lead;
        while (next < in.size()) {
            const int k = static_cast<int>(next);
            const double latency = 0.0002 + std::fmod(k * 0.00037, 0.005);
            if (in[next].second + latency > now) {
                break;
            }
            if (show.before) {
                show.before(regen, k);
            }
            if (k < show.gapFrom || k >= show.gapTo) {
                const double origin = k >= show.restartAt ? clockStart + 7.5 : clockStart;
                const double t =
                    std::floor((in[next].second - origin) * (1.0 + show.clockPpm * 1e-6) * 1000.0);
                const double speed = k >= show.stepAt ? show.speedAfter : 1.0;
                regen.frame(in[next].first, t, speed, in[next].second + latency);
            } else if (k == show.gapFrom + 3) {
                regen.stop(true);  // the reader's freewheel ran out
            }
            ++next;
        }
        const Regenerator::Piece p = regen.next(at, continuous);
        continuous = true;
        at += p.seconds;
        if (p.code) {
            out.push_back({p.number, at, inputEndOf(p.number)});
        }
    }
    return out;
}

// The frames played, in order, from the first on: each the one before plus one.
::testing::AssertionResult consecutive(const std::vector<Played>& out, std::size_t from,
                                       std::size_t to) {
    for (std::size_t i = from + 1; i < to && i < out.size(); ++i) {
        if (out[i].number != out[i - 1].number + 1) {
            return ::testing::AssertionFailure()
                   << "frame " << out[i].number << " after " << out[i - 1].number;
        }
    }
    return ::testing::AssertionSuccess();
}

// The output's frames end a constant time after the input's, from `from` on:
// the delay and the reader's least latency (and what its rounding leaves),
// within a quarter of a millisecond (half a bit at 25 fps) either way.
void expectPhase(const std::vector<Played>& out, std::size_t from, double delay) {
    std::vector<double> d;
    for (std::size_t i = from; i < out.size(); ++i) {
        if (out[i].inputEnd > 0) {
            d.push_back(out[i].end - out[i].inputEnd);
        }
    }
    ASSERT_FALSE(d.empty());
    std::vector<double> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_GE(median, delay);
    EXPECT_LT(median, delay + 0.002);
    EXPECT_LT(sorted.back() - median, 0.00025);
    EXPECT_LT(median - sorted.front(), 0.00025);
}

}  // namespace

TEST(Regenerator, FollowsCleanCodeAtAConstantDelay) {
    for (const double fps : {24.0, 25.0, 30000.0 / 1001.0, 30.0}) {
        SCOPED_TRACE(fps);
        Show show;
        show.fps = fps;
        const auto out = play(show, {}, static_cast<int>(fps * 20));
        ASSERT_GT(out.size(), fps * 19) << fps;
        // The third frame heard starts it; the first frame out follows a
        // frame's lead-in.
        EXPECT_LE(out.front().number, kFirst + 3);
        EXPECT_TRUE(consecutive(out, 0, out.size())) << fps;
        // Within a quarter of a millisecond once the reader's passes have
        // walked through its frames (about 15 frames a millisecond here).
        expectPhase(out, static_cast<std::size_t>(fps * 6), 0.2);
    }
}

TEST(Regenerator, FollowsAReaderWhoseClockDrifts) {
    // A sound card's crystal against the system's clock: the output follows
    // the code, not the card's clock, once the drift is known (over 20 s of
    // it, and the floor looks back over a third of that span).
    for (const double ppm : {100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        Show show;
        show.clockPpm = ppm;
        const auto out = play(show, {}, 25 * 90);
        EXPECT_TRUE(consecutive(out, 0, out.size()));
        expectPhase(out, 25 * 40, 0.2);
    }
}

TEST(Regenerator, PlaysAtARateOfItsOwnWithTheCodesTime) {
    struct Case {
        double in, out;
    } cases[] = {{25.0, 30.0}, {30.0, 25.0}, {30000.0 / 1001.0, 30.0}, {24.0, 25.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        SCOPED_TRACE(c.out);
        Show show;
        show.fps = c.in;
        show.outFps = c.out;
        const auto out = play(show, {}, static_cast<int>(c.in * 20));
        ASSERT_GT(out.size(), c.out * 19);
        EXPECT_TRUE(consecutive(out, 0, out.size()));
        // The first frame out carries the time of the code's first frames.
        EXPECT_NEAR(out.front().number / c.out, kFirst / c.in, 0.2);
        expectPhase(out, static_cast<std::size_t>(c.out * 6), 0.2);
    }
}

TEST(Regenerator, FlywheelBridgesADropoutAndStopsAfterIt) {
    struct Case {
        int gap;            // frames not heard
        bool playsThrough;  // the output has every frame
    } cases[] = {{3, true}, {5, true}, {12, false}};
    for (const auto& c : cases) {
        Show show;
        show.gapFrom = 200;
        show.gapTo = 200 + c.gap;
        const auto out = play(show, {}, 400);
        if (c.playsThrough) {
            EXPECT_TRUE(consecutive(out, 0, out.size())) << c.gap;
        } else {
            // Five frames more, a stop, then the code again where it is.
            std::size_t i = 0;
            while (i + 1 < out.size() && out[i + 1].number == out[i].number + 1) {
                ++i;
            }
            EXPECT_EQ(out[i].number, kFirst + 199 + 5) << c.gap;
            ASSERT_LT(i + 1, out.size());
            // Back at the code's first frame, or the next (after the lead-in).
            EXPECT_GE(out[i + 1].number, kFirst + 200 + c.gap);
            EXPECT_LE(out[i + 1].number, kFirst + 201 + c.gap);
            EXPECT_TRUE(consecutive(out, i + 1, out.size()));
        }
        expectPhase(out, 150, 0.2);
    }
}

TEST(Regenerator, FollowsJumpsAndSpeedSteps) {
    Show jump;
    jump.jumpAt = 250;
    jump.jumpBy = 500;
    auto out = play(jump, {}, 400);
    std::size_t at = 0;
    while (at < out.size() && out[at].number < kFirst + 750) {
        ++at;
    }
    ASSERT_LT(at, out.size());
    EXPECT_EQ(out[at - 1].number, kFirst + 249) << "no frame of the old code after the jump";
    EXPECT_TRUE(consecutive(out, 0, at));
    EXPECT_TRUE(consecutive(out, at, out.size()));
    expectPhase(out, 150, 0.2);

    for (const double speed : {1.03, 0.97, 1.004}) {
        SCOPED_TRACE(speed);
        Show step;
        step.stepAt = 200;
        step.speedAfter = speed;
        out = play(step, {}, 400);
        EXPECT_TRUE(consecutive(out, 0, out.size())) << speed;
        // Settled again a second after the step.
        std::size_t i = 0;
        while (i < out.size() && out[i].number < kFirst + 225) {
            ++i;
        }
        expectPhase(out, i, 0.2);
    }
}

TEST(Regenerator, ANewClockOfTheSourceIsTakenUp) {
    Show show;
    show.restartAt = 200;  // a reader that started again: its t from 0
    const auto out = play(show, {}, 500);
    std::size_t i = 0;
    while (i < out.size() && out[i].number < kFirst + 300) {
        ++i;
    }
    for (std::size_t k = 1; k < out.size(); ++k) {
        EXPECT_GT(out[k].number, out[k - 1].number) << "no frame twice";
    }
    expectPhase(out, i, 0.2);
}

TEST(Regenerator, JamRunsFreeAndJamsAgainOnRequestOrABigJump) {
    RegenSettings jam;
    jam.mode = RegenSettings::Mode::Jam;
    // The code jumps by one frame (within the window): the output runs on;
    // asked to jam at frame 300, it takes the code's numbers.
    Show small;
    small.jumpAt = 200;
    small.jumpBy = 1;
    small.before = [](Regenerator& r, int k) {
        if (k == 300) {
            r.rejam();
        }
    };
    auto out = play(small, jam, 400);
    // How much later than the input's frame of the same number the output's
    // frame playing at `time` ends.
    auto lagAt = [&](double time) {
        for (const auto& p : out) {
            if (p.end >= time && p.inputEnd > 0) {
                return p.end - p.inputEnd;
            }
        }
        return -1.0;
    };
    EXPECT_NEAR(lagAt(1.0 + 250 / 25.0 + 0.2), 0.2 + 0.04, 0.003)
        << "runs on with its own numbers, a frame behind the code that jumped by one";
    EXPECT_NEAR(lagAt(1.0 + 350 / 25.0 + 0.2), 0.2, 0.003) << "jammed again: the code's numbers";
    int jumps = 0;
    for (std::size_t k = 1; k < out.size(); ++k) {
        jumps += out[k].number != out[k - 1].number + 1;
    }
    EXPECT_EQ(jumps, 1) << "the one jump is the new jam's";

    // A jump beyond the window jams again by itself; a stop does not stop it.
    Show big;
    big.jumpAt = 200;
    big.jumpBy = 100;
    big.gapFrom = 300;
    big.gapTo = 400;
    out = play(big, jam, 400);
    bool jumped = false;
    for (std::size_t k = 1; k < out.size(); ++k) {
        if (out[k].number != out[k - 1].number + 1) {
            EXPECT_FALSE(jumped) << "one jump";
            EXPECT_EQ(out[k].number - out[k - 1].number, 101);
            jumped = true;
        }
    }
    EXPECT_TRUE(jumped);
    EXPECT_GT(out.back().end, 1.0 + 399 / 25.0) << "runs free after the code stopped";
}
