// The settings record that the controller changes at run time, and the parser
// of its settings commands ("p/5000/t/df/..."), with the text helpers the main
// loop applies to a received datagram.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Text.h"
#include "common/Timecode.h"

namespace dravo {

// Version text of the service: shown by the help text, first field of every status message.
inline constexpr const char* kVersion = DRAVO_VERSION;

enum TimecodeType : int32_t {
    TC24 = 0,
    TC25 = 1,
    TCDF = 2,
    TCNDF = 3,
    TC30 = 4,
};

// A malformed settings command. Deliberately not a std::exception, so that the
// main loop's handler for standard errors does not swallow it.
class CmdException {
  public:
    explicit CmdException(const char* msg) : message(msg) {}
    std::string message;
};

struct TCSettings {
    uint16_t destPort = 0;            // 0: no controller yet, nothing is reported
    uint32_t destAddr = 0;            // network byte order; 0: reply to the latest sender
    int32_t interval = 0;             // ms between periodic status messages
    int32_t type = TC25;              // a TimecodeType
    int32_t freeWheeling = 100;       // ms without a frame before timecode counts as stopped
    int32_t filterNonContiguous = 2;  // out-of-sequence frames rejected before one is taken
    bool frameInclude = true;
    bool codeInclude = false;

    // Applies "key/value/key/value...". Returns false only for the empty text.
    // Throws CmdException or a standard error; pairs before the failing one stay applied.
    bool setFromParams(const std::string& params);

    int32_t expectedFps() const;
    // How the type counts frames: drop-frame for "df", and for "ndf" and "30"
    // where the frame's flag says so; else non-drop at expectedFps.
    Numbering numbering() const;

    void destAddrPar(const std::string& value);
    void codeIncludePar(const std::string& value);
    void filterNonContiguousPar(const std::string& value);
    void intervalPar(const std::string& value);
    void frameIncludePar(const std::string& value);
    void destPortPar(const std::string& value);
    void typePar(const std::string& value);
    void freeWheelingPar(const std::string& value);
};

extern TCSettings theSettings;

// Throws CmdException(name) unless min <= value <= max.
void rangeCheck(int32_t value, int32_t min, int32_t max, const char* name);

}  // namespace dravo
