/*
 * Turns a time code and its rate into the bytes of three protocols, and reads one of them,
 * ArtTimeCode, back. Each function works on its arguments alone, with no shared state and no order
 * of calls. The numeric value of Rate goes straight onto the wire in the Art-Net and MIDI forms,
 * so the enum's values must not be renumbered. Only the parser checks the code against its rate;
 * the builders write the fields as given, so their callers must pass values in range.
 */
#include "Outputs.h"

#include <cstdio>
#include <cstring>

namespace dravo::bridge {

// An unknown type returns false and leaves out as it was.
bool rateOfType(const std::string& type, Rate& out) {
    if (type == "24") {
        out = Rate::Film24;
    } else if (type == "25") {
        out = Rate::Ebu25;
    } else if (type == "df") {
        out = Rate::DropFrame2997;
    } else if (type == "30" || type == "ndf") {
        out = Rate::Smpte30;
    } else {
        return false;
    }
    return true;
}

double framesPerSecond(Rate rate) {
    switch (rate) {
        case Rate::Film24:
            return 24.0;
        case Rate::Ebu25:
            return 25.0;
        case Rate::DropFrame2997:
            return 30000.0 / 1001.0;
        default:
            return 30.0;
    }
}

bool carries(Rate rate, const TimeCode& tc) {
    dravo::Numbering n;
    // Drop-frame counts its labels to 30 as well; the flag passed to exists tells it apart, not
    // the 29.97 of framesPerSecond.
    n.fps = rate == Rate::Film24 ? 24 : (rate == Rate::Ebu25 ? 25 : 30);
    return n.exists(tc, rate == Rate::DropFrame2997);
}

std::vector<uint8_t> artTimeCode(const TimeCode& tc, Rate rate) {
    std::vector<uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    p.push_back(0x00);  // OpCode 0x9700, low byte first
    p.push_back(0x97);
    p.push_back(0);  // protocol version 14, high byte first
    p.push_back(14);
    p.push_back(0);  // filler
    p.push_back(0);  // stream id: the master
    p.push_back(static_cast<uint8_t>(tc.frames));
    p.push_back(static_cast<uint8_t>(tc.seconds));
    p.push_back(static_cast<uint8_t>(tc.minutes));
    p.push_back(static_cast<uint8_t>(tc.hours));
    p.push_back(static_cast<uint8_t>(rate));
    return p;
}

bool parseArtTimeCode(const uint8_t* data, std::size_t n, TimeCode& tc, Rate& rate) {
    static const uint8_t kHead[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x97};
    // The length is tested first, so that no later test reads past the packet. Longer packets
    // pass, their extra bytes ignored.
    if (n < 19 || std::memcmp(data, kHead, sizeof kHead) != 0 || data[10] != 0 || data[11] < 14 ||
        data[18] > 3) {
        return false;
    }
    // The packet has frames first and hours last, the reverse of this initializer.
    TimeCode got{data[17], data[16], data[15], data[14]};
    const auto r = static_cast<Rate>(data[18]);
    // tc and rate are set only after this check, so a refused packet leaves the caller's values
    // alone.
    if (!carries(r, got)) {
        return false;
    }
    tc = got;
    rate = r;
    return true;
}

namespace {

// An OSC string: the bytes, a NUL, padded with NULs to a multiple of four.
void oscString(std::vector<uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    // Always 1 to 4, so the closing NUL is there even at a full multiple: 11 characters get one
    // NUL, 12 get four.
    const std::size_t pad = 4 - s.size() % 4;
    out.insert(out.end(), pad, 0);
}

}  // namespace

std::vector<uint8_t> oscMessage(const std::string& address, const TimeCode& tc, int32_t frame) {
    std::vector<uint8_t> m;
    oscString(m, address);
    oscString(m, ",si");
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", tc.hours, tc.minutes, tc.seconds,
                  tc.frames);
    oscString(m, text);
    // Unsigned, so that a negative frame shifts out as its two's complement: -1 gives FF FF FF FF.
    const auto v = static_cast<uint32_t>(frame);  // big-endian
    m.push_back(static_cast<uint8_t>(v >> 24));
    m.push_back(static_cast<uint8_t>(v >> 16));
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
    return m;
}

uint8_t quarterFrame(const TimeCode& tc, Rate rate, int piece) {
    int nibble = 0;
    switch (piece) {
        case 0:
            nibble = tc.frames & 0x0F;
            break;
        case 1:
            nibble = (tc.frames >> 4) & 0x01;
            break;
        case 2:
            nibble = tc.seconds & 0x0F;
            break;
        case 3:
            nibble = (tc.seconds >> 4) & 0x03;
            break;
        case 4:
            nibble = tc.minutes & 0x0F;
            break;
        case 5:
            nibble = (tc.minutes >> 4) & 0x03;
            break;
        case 6:
            nibble = tc.hours & 0x0F;
            break;
        default:
            // Piece 7 shares its nibble between the hours' top bit and the rate: hour 23 at Ebu25
            // gives 1 | 2 = 3, sent as 0x73.
            nibble = ((tc.hours >> 4) & 0x01) | (static_cast<int>(rate) << 1);
            break;
    }
    return static_cast<uint8_t>(((piece & 0x07) << 4) | nibble);
}

// The rate sits above the five bits of the hours: hour 23 at Ebu25 gives 0x20 | 0x17 = 0x37. Even
// rate 3 stays below 0x80, as a SysEx data byte must.
std::array<uint8_t, 10> fullFrame(const TimeCode& tc, Rate rate) {
    return {0xF0,
            0x7F,
            0x7F,  // to every device
            0x01,  // MIDI time code
            0x01,  // full message
            static_cast<uint8_t>((static_cast<int>(rate) << 5) | (tc.hours & 0x1F)),
            static_cast<uint8_t>(tc.minutes),
            static_cast<uint8_t>(tc.seconds),
            static_cast<uint8_t>(tc.frames),
            0xF7};
}

}  // namespace dravo::bridge
