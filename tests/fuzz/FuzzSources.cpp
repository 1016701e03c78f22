// A bridge's sources report as the monitor takes it from the network: whatever
// the datagram, no crash, and a report it accepts is one the face writes (it
// formats back to the same bytes) with its source on air among its sources.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/SourcesMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    dravo::SourcesReport r;
    if (!dravo::parseSourcesMessage(text, size, r)) {
        return 0;
    }
    if (r.sources.empty() || r.sources.size() > dravo::kMostSources || r.onAir < 0 ||
        static_cast<std::size_t>(r.onAir) >= r.sources.size()) {
        std::abort();
    }
    if (dravo::formatSourcesMessage(r) != std::string(text, size)) {
        std::abort();
    }
    return 0;
}
