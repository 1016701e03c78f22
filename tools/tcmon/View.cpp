/*
 * Turns the monitor's counters and a bridge's source report into coloured text lines and repaints
 * them in place on a terminal. healthScreen() reads the counters at one time t and formats a fixed
 * set of lines, with the text from sourcesLine() slipped in below the code when there is one.
 * Screen::draw() then adds those lines and the cursor codes to a string that the caller writes
 * out. The one thing kept between calls is the number of lines last drawn, so the same Screen has
 * to be used for each redraw and nothing else may move the cursor in between.
 */
#include "View.h"

#include <algorithm>
#include <cstdio>

namespace dravo::monitor {

namespace {

// Colour codes take bytes in the buffers below but no columns on the screen. Text that starts with
// one has to end with kPlain, or the colour runs on into what follows.
const char* kGood = "\033[32m";
const char* kDoubtful = "\033[33m";
const char* kBad = "\033[31m";
const char* kPlain = "\033[0m";

// For counts of the last 10 s: 0 is good, 1 or 2 doubtful, 3 and more bad. One dropout and two
// jumps add up to 3 and show red.
const char* countColour(long long n) {
    return n == 0 ? kGood : (n <= 2 ? kDoubtful : kBad);
}

// Both ends of the good range belong to it: -30.0 and -6.0 are green.
const char* levelColour(double dbfs) {
    if (dbfs >= -30.0 && dbfs <= -6.0) {
        return kGood;
    }
    // Levels on both sides of the good range get here. The test has a lower bound only, so -33 and
    // a too loud -3 are both doubtful, while -40 is bad.
    return dbfs >= -36.0 ? kDoubtful : kBad;
}

}  // namespace

// Gives only the opening code; the caller adds the reset after its text.
const char* stateColour(State s) {
    switch (s) {
        case State::Running:
            return "\033[32m";
        case State::Paused:
            return "\033[33m";
        case State::NoCode:
            return "\033[34m";
        case State::NoSignal:
            return "\033[31m";
        case State::Silent:
            // Bold as well as magenta; the reset in kPlain ends both.
            return "\033[1;35m";
        // Takes every state without a case above, so a new one shows cyan until it gets its own.
        default:
            return "\033[36m";
    }
}

// A report may give "on air: main (1 switch)   backup running, in step +0.5 frames, -18.0 dBFS".
// onAir must be a valid index into sources, as the name is read without a check.
std::string sourcesLine(const SourcesReport& r) {
    // Holds only numbers and fixed words; names and states are appended to the string directly, so
    // their length does not matter here.
    char buf[160];
    std::string line = "on air: " + r.sources[static_cast<std::size_t>(r.onAir)].name;
    std::snprintf(buf, sizeof buf, " (%lld switch%s)", static_cast<long long>(r.switches),
                  r.switches == 1 ? "" : "es");
    line += buf;
    for (std::size_t i = 0; i < r.sources.size(); ++i) {
        const SourceState& s = r.sources[i];
        // Already named at the start of the line.
        if (static_cast<int>(i) == r.onAir) {
            continue;
        }
        line += "   " + s.name + " " + s.state;
        // With any other step the offset is left out. The plus sign in the format keeps the
        // direction visible for positive offsets too.
        if (s.step == "in" || s.step == "out") {
            std::snprintf(buf, sizeof buf, ", %s %+.1f frames",
                          s.step == "in" ? "in step" : "out of step", s.offset);
            line += buf;
        }
        if (s.state == "running") {
            std::snprintf(buf, sizeof buf, ", %.1f dBFS", s.level);
            line += buf;
        }
    }
    if (r.hasOut) {
        line += "   code out " + r.outState;
        // A stopped output is named without lag and phase.
        if (r.outState != "stopped") {
            std::snprintf(buf, sizeof buf, ", %.1f ms after the input (phase %+.0f us)", r.outLag,
                          r.outPhase);
            line += buf;
        }
    }
    return line;
}

std::vector<std::string> healthScreen(const Health& h, double t, const std::string& warning,
                                      bool dropFrame, const std::string& sources) {
    const Counters& c = h.total();
    const Counters r = h.recent(t);
    // int64_t is long on some platforms and long long on others; the cast makes it fit %lld on
    // both.
    const auto n = [](int64_t v) { return static_cast<long long>(v); };
    // Every row is written with snprintf, which cuts a long text to 319 bytes and ends it with a
    // zero.
    char line[7][320];
    char state[64];
    if (h.state() == State::Silent) {
        std::snprintf(state, sizeof state, "SILENT for %.0f s", h.silentFor(t));
    } else {
        std::snprintf(state, sizeof state, "%s", stateName(h.state()));
    }
    // The colour opens before the code and closes after the state, so both share it.
    std::snprintf(line[0], sizeof line[0], "%s%s  %s%s   fps %.1f of %.1f", stateColour(h.state()),
                  shownCode(h.code(), dropFrame).c_str(), state, kPlain, h.reportedRate(t),
                  h.impliedRate(t));
    std::snprintf(line[1], sizeof line[1],
                  "since start: %sdropouts %lld (%lld lost)%s  %sjumps %lld%s  stops %lld  "
                  "expiries %lld  silences %lld (%.0f s)  frames %lld",
                  c.dropouts ? kDoubtful : kGood, n(c.dropouts), n(c.lost), kPlain,
                  c.jumps ? kDoubtful : kGood, n(c.jumps), kPlain, n(c.stops), n(c.expiries),
                  n(c.silences), c.silentSeconds, n(c.frames));
    // One colour covers both counts, chosen by their sum.
    std::snprintf(line[2], sizeof line[2], "last 10 s:   %sdropouts %lld (%lld lost)  jumps %lld%s",
                  countColour(r.dropouts + r.jumps), n(r.dropouts), n(r.lost), n(r.jumps), kPlain);
    // An empty window has no mean; -64 stands in, which levelColour() shows as bad.
    const double mean = r.levelCount ? r.levelMean() : -64.0;
    // The mean is of the last 10 s, but the minimum, the maximum and the speeds are since the
    // start.
    std::snprintf(line[3], sizeof line[3],
                  "level min %.1f  mean %s%.1f%s  max %.1f dBFS   speed %.3f to %.3f   "
                  "changed %.1f s ago",
                  c.levelCount ? c.levelMin : -64.0, levelColour(mean), mean, kPlain,
                  c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax,
                  std::max(0.0, h.sinceChange(t)));
    if (h.hasProblem()) {
        const Happening& p = h.lastProblem();
        std::snprintf(line[4], sizeof line[4], "last problem: %s at %s, %.0f s ago",
                      eventName(p.event), shownCode(p.code, dropFrame).c_str(),
                      std::max(0.0, t - p.time));
    } else {
        std::snprintf(line[4], sizeof line[4], "last problem: none");
    }
    const std::string rate = h.rateWarning();
    // Without a rate warning the row stays, empty, so the rows below do not move.
    std::snprintf(line[5], sizeof line[5], "%s%s%s", rate.empty() ? "" : kDoubtful, rate.c_str(),
                  rate.empty() ? "" : kPlain);
    // Passed as an argument, not as the format, so a percent sign in the warning is printed as it
    // is.
    std::snprintf(line[6], sizeof line[6], "%s", warning.c_str());
    std::vector<std::string> out(std::begin(line), std::end(line));
    if (!sources.empty()) {
        // Goes in after the code line and makes eight lines of seven. It is not bound by the 320
        // bytes of a row.
        out.insert(out.begin() + 1, sources);
    }
    return out;
}

void Screen::draw(const std::vector<std::string>& lines, std::string& out) {
    // Skipped on the first draw: there is nothing to go back over, and terminals take a count of 0
    // as 1.
    if (drawn_ > 0) {
        // After 7 lines the cursor is at the start of the eighth; going up 7 brings it to the
        // first column of the first. This counts one terminal row per line, so a line must not
        // wrap or contain a newline.
        out += "\033[" + std::to_string(drawn_) + "F";
    }
    for (const std::string& l : lines) {
        out += l;
        // Clearing after the text removes the tail of a longer line drawn before, without blanking
        // the row first.
        out += "\033[K\n";
    }
    drawn_ = lines.size();
}

}  // namespace dravo::monitor
