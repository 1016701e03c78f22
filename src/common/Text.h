// Text helpers of the settings commands, shared with the tools that speak them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dravo {

// Splits at sep. Every separator ends an item (empty ones included); what follows
// the last separator is an item only when it is not empty.
std::vector<std::string> split(const std::string& text, char sep);

// Remove the POSIX white space (space, \t, \n, \v, \f, \r) in place.
std::string& rtrim(std::string& text);
std::string& ltrim(std::string& text);
std::string& trim(std::string& text);

// The "key/value/key/value" pairs of a message, white space trimmed first, into
// fields (a trailing key without a value is left out). False when the items do
// not pair up.
bool splitPairs(std::string text, std::map<std::string, std::string>& fields);

// The whole of text as a finite number from min to max (as strtod reads it),
// or nothing: empty, trailing characters, nan, inf and out of range are not.
std::optional<double> parseNumber(const char* text, double min, double max);

// The whole of text as a decimal whole number from min to max, or nothing.
std::optional<long> parseInteger(const char* text, long min, long max);

}  // namespace dravo
