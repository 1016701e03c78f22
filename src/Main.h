// The service itself: its process-wide options, start-up, the main loop and the
// rule that opens or closes capture when the settings change.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace dravo {

inline constexpr const char* kDefaultDevName = "default";
inline constexpr int kDefaultUdpPort = 1632;

extern std::string gDevName;
extern int32_t gUdpPort;
extern bool gTestMode;
extern clockid_t gUseClock;

// Reads the options into the globals above; throws a standard error on a bad one.
void configure(int argc, char** argv);
[[noreturn]] void showHelpAndExit();

// Uses the coarse monotonic clock unless its resolution is maxResolutionMs or worse.
void selectClock(int64_t maxResolutionMs);
int64_t getMillis();

// The command text of a received datagram of n bytes: up to the first NUL, white
// space trimmed. buffer must have room for a NUL behind the n bytes.
std::string commandFromDatagram(char* buffer, int n);

bool readyToRockAndRoll();
void configChanged();

// Start-up and the main loop; never returns.
[[noreturn]] void runService(int argc, char** argv);

}  // namespace dravo
