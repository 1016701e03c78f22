// The time code formats of lighting consoles and media servers: the bytes of
// an Art-Net ArtTimeCode packet, an OSC message and MIDI timecode (quarter
// frames and the full-frame SysEx). Pure functions, so that each byte can be
// checked against the protocols' documents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Timecode.h"

namespace dravo::bridge {

// The code's kind, as Art-Net and MTC number it.
enum class Rate : uint8_t { Film24 = 0, Ebu25 = 1, DropFrame2997 = 2, Smpte30 = 3 };

using TimeCode = dravo::HMSF;

// The rate of a reader's timecode type text ("24", "25", "df", "ndf", "30").
bool rateOfType(const std::string& type, Rate& out);

// Frames a second of a rate, for the spacing of quarter frames (29.97 for drop-frame).
double framesPerSecond(Rate rate);

// Whether a rate can carry a time code: hours to 23, minutes and seconds to 59,
// frames below the rate, and for drop-frame no label that its counting skips.
bool carries(Rate rate, const TimeCode& tc);

// ArtTimeCode (OpCode 0x9700, protocol version 14): 19 bytes.
std::vector<uint8_t> artTimeCode(const TimeCode& tc, Rate rate);

// An ArtTimeCode packet as another node or a console sends it (protocol
// version 14 or later, 19 bytes or more): false for anything else, or for a
// code its rate cannot carry.
bool parseArtTimeCode(const uint8_t* data, std::size_t n, TimeCode& tc, Rate& rate);

// An OSC message with the time code as a string "hh:mm:ss:ff" and the frame
// number as a 32-bit integer (type tags ",si").
std::vector<uint8_t> oscMessage(const std::string& address, const TimeCode& tc, int32_t frame);

// The MTC quarter-frame data byte of piece 0 to 7 (the status byte is 0xF1).
uint8_t quarterFrame(const TimeCode& tc, Rate rate, int piece);

// The full-frame message: F0 7F 7F 01 01 hh mm ss ff F7 (the rate in the hours byte).
std::array<uint8_t, 10> fullFrame(const TimeCode& tc, Rate rate);

}  // namespace dravo::bridge
