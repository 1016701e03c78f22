/*
 * Splits, trims and parses short text. splitPairs builds on the others: it trims its own copy,
 * cuts it at each slash and pairs up the items. The two number parsers stand apart and report
 * failure as an empty optional, so zero stays a valid result.
 */
#include "common/Text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dravo {

namespace {

bool isPosixSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> items;
    std::string::size_type start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        if (pos == std::string::npos) {
            break;
        }
        items.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
    // "a//b/" gives "a", "" and "b": nothing follows the last separator, so no fourth item is
    // added.
    if (start < text.size()) {
        items.emplace_back(text, start);
    }
    return items;
}

std::string& rtrim(std::string& text) {
    auto end = text.size();
    while (end > 0 && isPosixSpace(text[end - 1])) {
        --end;
    }
    text.erase(end);
    return text;
}

std::string& ltrim(std::string& text) {
    std::string::size_type begin = 0;
    while (begin < text.size() && isPosixSpace(text[begin])) {
        ++begin;
    }
    text.erase(0, begin);
    return text;
}

std::string& trim(std::string& text) {
    return ltrim(rtrim(text));
}

bool splitPairs(std::string text, std::map<std::string, std::string>& fields) {
    trim(text);
    const auto items = split(text, '/');
    fields.clear();
    // A repeated key keeps its last value. "a/1/b" stores a=1 and returns false; empty text has
    // zero items and returns true.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        fields[items[i]] = items[i + 1];
    }
    return items.size() % 2 == 0;
}

std::optional<double> parseNumber(const char* text, double min, double max) {
    char* end = nullptr;
    // strtod sets errno only on failure, so an older ERANGE would otherwise reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // NaN would pass both range comparisons; isfinite is what stops it.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

std::optional<long> parseInteger(const char* text, long min, long max) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

}  // namespace dravo
