// The health view on a terminal: one screen model, redrawn in place as a whole,
// so that nothing else writes over it. Warnings (the reader fell silent, a
// stranger's datagram) have a line of their own in it.
#pragma once

#include <string>
#include <vector>

#include "Health.h"
#include "common/SourcesMessage.h"

namespace dravo::monitor {

// The view's lines at time t (seconds, the clock the counters use), with the
// terminal's colour codes; warning: the latest warning, or empty; dropFrame:
// the code is shown as drop-frame. Always the same number of lines (one of
// them for the rate warning).
// sources: the line of a bridge's sources (sourcesLine), shown below the
// code where it is not empty.
std::vector<std::string> healthScreen(const Health& h, double t, const std::string& warning,
                                      bool dropFrame, const std::string& sources = "");

// A bridge's sources in one line: the one on air, the switches, each other
// source's state, step, offset and level.
std::string sourcesLine(const SourcesReport& r);

// The colour code of a state (green running, yellow paused, blue no code, red
// no signal, magenta silent, cyan waiting).
const char* stateColour(State s);

// Draws the screen: the first time below the cursor, then over the lines drawn
// before (the cursor moves up their number and every line is cleared to its end).
class Screen {
  public:
    void draw(const std::vector<std::string>& lines, std::string& out);

  private:
    std::size_t drawn_ = 0;
};

}  // namespace dravo::monitor
