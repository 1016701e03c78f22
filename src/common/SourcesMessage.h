// The sources of a bridge that follows a main and its backups, as its reader
// face tells a controller that asks for them ("o/1" in its settings): one
// datagram beside the status messages, at every change and once a second,
//   "sources/1.4/on/0/switches/2/src/main/running/air/0.0/-18.6/src/backup/..."
// with, for each source in priority order: its name, its state (waiting,
// running, stopped, silent), its step with the code (air: on air; in, out:
// in or out of step; none: not measured), its offset in frames and its level.
// Where the bridge plays the code out on a sound card, the report ends in
// "/out/following/200.3/-12.0": the output's state (following, flywheeling,
// free, stopped), how long after the input its frames end (ms) and its phase
// against where they are to end (us).
// Read by the monitor from the network, so checked as strictly as a status
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dravo {

struct SourceState {
    std::string name;   // 1 to 32 of A-Z a-z 0-9 . _ : -
    std::string state;  // waiting, running, stopped, silent
    std::string step;   // air, in, out, none
    double offset = 0.0;
    double level = -64.0;
};

struct SourcesReport {
    int onAir = 0;  // the source on air (its place in the list)
    int64_t switches = 0;
    std::vector<SourceState> sources;
    // The code out, where there is one.
    bool hasOut = false;
    std::string outState;   // following, flywheeling, free, stopped
    double outLag = 0.0;    // ms after the input
    double outPhase = 0.0;  // us
};

// The most sources a report carries.
inline constexpr std::size_t kMostSources = 16;

// A name as a report carries it: characters outside the allowed ones become
// '_', and it is cut to 32.
std::string sourceName(const std::string& name);

std::string formatSourcesMessage(const SourcesReport& report);

// Whether a datagram is a sources report at all (its first word).
bool isSourcesMessage(const char* data, std::size_t n);

// False, with the reason in why (if given), for anything formatSourcesMessage
// does not write.
bool parseSourcesMessage(const char* data, std::size_t n, SourcesReport& out,
                         std::string* why = nullptr);

}  // namespace dravo
