// The tracker and reporter fed an arbitrary sequence of frames, clock steps and
// settings. After every step: the last accepted number, time code and end sample
// describe one and the same frame, every message follows the status message
// grammar, and every message clears `changed`.
#include <ltc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "common/Timecode.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"

using namespace dravo;

namespace {

// Deals out the fuzzer's bytes in order. Past the end it yields zeros, so a step cut short still
// completes, and the main loop stops at its next empty() check.
class Input {
  public:
    Input(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

  private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

// The number the tracker is expected to give a frame, worked out apart from it. TCDF counts
// drop-frame whatever the flag says, TCNDF and TC30 only when the frame's flag is set, and the
// other types count without drops at the expected rate. It reads theSettings, so it holds only for
// the settings of the moment.
int32_t numberOf(const LTCFrameExt& f) {
    const bool df = theSettings.type == TCDF ||
                    ((theSettings.type == TCNDF || theSettings.type == TC30) && dropFrameFlag(f));
    return df ? dfToFrame(f) : ndfToFrame(f, theSettings.expectedFps());
}

// Moves i past a run of digits, after an optional minus where sign is set; false when there is no
// digit.
bool digits(const std::string& s, size_t& i, bool sign) {
    if (sign && i < s.size() && s[i] == '-') {
        ++i;
    }
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
    }
    return i > start;
}

// Moves i past lit only on a match. i must not exceed the length of s, or compare() throws; the
// callers step only over characters they have checked.
bool expect(const std::string& s, size_t& i, const char* lit) {
    const size_t n = std::strlen(lit);
    if (s.compare(i, n, lit) != 0) {
        return false;
    }
    i += n;
    return true;
}

// v/1.4[/n/N][/c/hh:mm:ss.ff]/t/T/a/[01]/l/-D.D/s/D.DDD\n
bool wellFormed(const std::string& m) {
    size_t i = 0;
    if (!expect(m, i, "v/1.4")) {
        return false;
    }
    if (theSettings.frameInclude && !(expect(m, i, "/n/") && digits(m, i, true))) {
        return false;
    }
    if (theSettings.codeInclude) {
        if (!expect(m, i, "/c/")) {
            return false;
        }
        for (int k = 0; k < 11; ++k, ++i) {
            // Past the end c is 0, which fails each of the tests below, so a short message is
            // rejected without reading outside it.
            const char c = i < m.size() ? m[i] : 0;
            const bool ok =
                (k == 2 || k == 5) ? c == ':' : (k == 8 ? c == '.' : c >= '0' && c <= '9');
            if (!ok) {
                return false;
            }
        }
    }
    if (!(expect(m, i, "/t/") && digits(m, i, true) && expect(m, i, "/a/"))) {
        return false;
    }
    if (i >= m.size() || (m[i] != '0' && m[i] != '1')) {
        return false;
    }
    ++i;
    if (!(expect(m, i, "/l/") && digits(m, i, true) && expect(m, i, ".") && digits(m, i, false))) {
        return false;
    }
    if (!(expect(m, i, "/s/") && digits(m, i, true) && expect(m, i, "."))) {
        return false;
    }
    const size_t decimals = i;
    digits(m, i, false);
    // Exactly three decimals, then the newline as the last character: "1.000\n" passes, "1.00\n"
    // and anything after the newline do not. The size is compared before m[i] is read.
    return i - decimals == 3 && m.size() == i + 1 && m[i] == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // theSettings is global and outlives a run; without the reset, a result would depend on the
    // inputs before it.
    theSettings = TCSettings();
    TCHandler tracker;
    // Holds each frame fed in, whether or not the tracker accepts it.
    std::map<int64_t, std::pair<int32_t, std::string>> accepted;  // off_end -> number, text
    int64_t now = 1000000;
    int64_t sample = 0;
    std::cout.setstate(std::ios::failbit);  // the tracker's notices are not of interest here
    while (!in.empty()) {
        // One byte picks both the step (its low two bits) and the variant (the rest): 14 is 14 % 4
        // = 2, a setting, and 14 >> 2 = 3, the interval.
        const uint8_t op = in.byte();
        switch (op % 4) {
            case 0: {  // a frame
                LTCFrameExt f;
                std::memset(&f, 0, sizeof f);
                for (int k = 0; k < 10; ++k) {
                    reinterpret_cast<uint8_t*>(&f.ltc)[k] = in.byte();
                }
                const int length = in.word() % 4000;
                f.off_start = sample;
                // Even a length of 0 moves the end on by one, so ends are unique keys and start at
                // 1, which leaves 0 free to mean that nothing was accepted.
                sample += length + 1;  // every end sample differs
                f.off_end = sample;
                f.volume = -static_cast<double>(in.byte()) / 4.0;
                // Chosen apart from settings.type, so the frame length given may disagree with the
                // type set.
                const int32_t nominal = (op >> 2) % 3 == 0 ? 919 : ((op >> 2) % 3 == 1 ? 882 : 735);
                // Worked out now, under the settings the frame is handled with: a later change of
                // type must not alter what is expected of it.
                accepted[f.off_end] = {numberOf(f), HMSF(f).toString()};
                tracker.handle(f, now, nominal);
                break;
            }
            case 1:  // time passes
                now += in.word() % 3000;
                break;
            case 2: {  // a setting changes
                const uint8_t v = in.byte();
                switch ((op >> 2) % 6) {
                    case 0:
                        theSettings.type = v % 5;
                        break;
                    case 1:
                        // 83 to 4928 (83 + 255 * 19).
                        theSettings.freeWheeling = 83 + v * 19;
                        break;
                    case 2:
                        theSettings.filterNonContiguous = v % 9;
                        break;
                    case 3:
                        // The cast makes intervals of both signs: 127 gives 2540, 255 gives -20.
                        theSettings.interval = static_cast<int8_t>(v) * 20;
                        break;
                    case 4:
                        theSettings.frameInclude = v & 1;
                        break;
                    default:
                        theSettings.codeInclude = v & 1;
                        break;
                }
                break;
            }
            default: {  // a pass of the pump asks for its message
                const std::string m = tracker.maintain(now);
                // Checked before any further step, since wellFormed() takes the optional fields
                // from the settings the message was made with.
                if (!m.empty() && (!wellFormed(m) || tracker.changed)) {
                    std::abort();
                }
                break;
            }
        }
        // Runs after each step, not only after frames, so a clock step, a setting or a message
        // that upsets the accepted frame's record is caught too.
        if (tracker.acceptedEndSample != 0) {
            const auto it = accepted.find(tracker.acceptedEndSample);
            if (it == accepted.end() || it->second.first != tracker.lastAccepted ||
                it->second.second != tracker.hmsf.toString()) {
                std::abort();
            }
        }
    }
    // The stream is shared by the whole process, so its failbit is taken off again before
    // returning.
    std::cout.clear();
    return 0;
}
