// A datagram as the main loop takes it: at most 126 bytes, cut at the first NUL,
// trimmed, parsed; the parser's errors are caught as the main loop catches them.
// Whatever the input, no crash, and a command that is applied leaves every field
// inside its range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Main.h"
#include "engine/TCSettings.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char buffer[127];
    const int n = static_cast<int>(size < 126 ? size : 126);
    std::memcpy(buffer, data, static_cast<size_t>(n));
    const std::string text = commandFromDatagram(buffer, n);
    if (text.empty()) {
        return 0;
    }
    if (text.size() > 126 || text.find('\0') != std::string::npos) {
        std::abort();
    }
    TCSettings s;
    bool applied = false;
    try {
        applied = s.setFromParams(text);
    } catch (const CmdException&) {
    } catch (const std::exception&) {
    }
    // Rejected values never reach the record, whether the command failed or not.
    const bool inRange = (s.destPort == 0 || (s.destPort >= 1024 && s.destPort <= 65000)) &&
                         s.freeWheeling >= 83 && s.freeWheeling <= 5000 &&
                         s.filterNonContiguous >= 0 && s.filterNonContiguous <= 8 &&
                         s.type >= TC24 && s.type <= TC30;
    if (!inRange) {
        std::abort();
    }
    (void)applied;
    return 0;
}
