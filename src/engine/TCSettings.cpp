/*
 * Turns slash-separated key/value text into fields of one shared settings record. setFromParams()
 * works through the pairs in order and picks a setter by key; the range-checked setters parse into
 * a local value and store it only once it passes, so a rejected value leaves its field as it was.
 * The frame rate and the drop-frame rule are derived from the type at each call, so a new type
 * counts from the next call on.
 */
#include "engine/TCSettings.h"

#include <arpa/inet.h>

#include <cstring>

namespace dravo {

TCSettings theSettings;

namespace {

// The freewheel time must cover the gap between two frames at the slowest rate
// (two 24 fps frames last 83.3 ms), or running code would expire between them.
constexpr int32_t kMinFreeWheelingMs = 83;
constexpr int32_t kMaxFreeWheelingMs = 5000;

// A flag is false when its value starts with the digit 0. An empty value throws
// std::out_of_range from at(), like an empty key.
bool parseFlag(const std::string& value) {
    return value.at(0) != '0';
}

}  // namespace

void rangeCheck(int32_t value, int32_t min, int32_t max, const char* name) {
    if (value < min || value > max) {
        throw CmdException(name);
    }
}

int32_t TCSettings::expectedFps() const {
    switch (type) {
        case TC24:
            return 24;
        case TC25:
            return 25;
        // The three remaining types all count 30 numbers a second; drop-frame skips numbers in the
        // count and leaves this base unchanged, so numbering() handles it separately.
        default:
            return 30;
    }
}

Numbering TCSettings::numbering() const {
    Numbering n;
    n.fps = expectedFps();
    switch (type) {
        case TCDF:
            n.dropFrame = Numbering::DropFrame::Always;
            break;
        case TCNDF:
        case TC30:
            n.dropFrame = Numbering::DropFrame::ByFlag;
            break;
        // For 24 and 25 the frame's drop-frame flag is ignored, even if it is set.
        default:
            n.dropFrame = Numbering::DropFrame::Never;
    }
    return n;
}

bool TCSettings::setFromParams(const std::string& params) {
    const std::vector<std::string> items = split(params, '/');
    // Checked before the loop, so a key without its value is refused before any setting has
    // changed.
    if (items.size() % 2 != 0) {
        throw CmdException("Item count odd");
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const std::string& key = items[i];
        const std::string& value = items[i + 1];
        // Only the key's first character counts, so "t" and "type" select the same setting. at()
        // throws std::out_of_range for an empty key, where operator[] would go on with a null
        // character.
        switch (key.at(0)) {
            case 'a':
                destAddrPar(value);
                break;
            case 'c':
                codeIncludePar(value);
                break;
            case 'f':
                filterNonContiguousPar(value);
                break;
            case 'i':
                intervalPar(value);
                break;
            case 'n':
                frameIncludePar(value);
                break;
            case 'p':
                destPortPar(value);
                break;
            case 't':
                typePar(value);
                break;
            case 'w':
                freeWheelingPar(value);
                break;
            default:
                throw CmdException("Unknown command");
        }
    }
    return items.size() > 1;
}

void TCSettings::destAddrPar(const std::string& value) {
    in_addr addr{};
    if (inet_pton(AF_INET, value.c_str(), &addr) != 1) {
        throw CmdException("destAddrPar");
    }
    destAddr = addr.s_addr;
}

void TCSettings::codeIncludePar(const std::string& value) {
    codeInclude = parseFlag(value);
}

void TCSettings::frameIncludePar(const std::string& value) {
    frameInclude = parseFlag(value);
}

void TCSettings::filterNonContiguousPar(const std::string& value) {
    // std::stoi stops at the first character that is no digit, so "2x" gives 2; text without a
    // leading number throws std::invalid_argument rather than CmdException.
    const int32_t v = std::stoi(value);
    rangeCheck(v, 0, 8, "filterNonContiguousPar");
    filterNonContiguous = v;
}

void TCSettings::intervalPar(const std::string& value) {
    interval = std::stoi(value);
}

void TCSettings::destPortPar(const std::string& value) {
    const int32_t v = std::stoi(value);
    // The check has to come before the cast to 16 bits: 70536 would wrap to 5000 and pass for a
    // valid port.
    rangeCheck(v, 1024, 65000, "destPortPar");
    destPort = static_cast<uint16_t>(v);
}

void TCSettings::freeWheelingPar(const std::string& value) {
    const int32_t v = std::stoi(value);
    rangeCheck(v, kMinFreeWheelingMs, kMaxFreeWheelingMs, "freeWheelingPar");
    freeWheeling = v;
}

void TCSettings::typePar(const std::string& value) {
    static const struct {
        const char* text;
        TimecodeType type;
    } kTypes[] = {{"24", TC24}, {"25", TC25}, {"df", TCDF}, {"ndf", TCNDF}, {"30", TC30}};
    for (const auto& t : kTypes) {
        // The whole text must match, case included, so "df" cannot be taken for "ndf" and the
        // table's order does not matter. With no match the type stays as it was.
        if (value == t.text) {
            type = t.type;
            return;
        }
    }
    throw CmdException("Unknown timecode type");
}

}  // namespace dravo
