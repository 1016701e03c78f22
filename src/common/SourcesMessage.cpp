/*
 * Writes the state of a bridge's sources as one line of fields between slashes, and reads such a
 * line back. The parser cuts the line into items, checks a head of six, then walks on in groups of
 * six per source, with an optional closing group of four for the output. Both directions rely on
 * sourceName and on numbers with one decimal, so a change to what the formatter writes needs the
 * same change in the parser.
 */
#include "common/SourcesMessage.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/StatusMessage.h"

namespace dravo {

namespace {

// The words the parser accepts. The length of each of these lists is given to oneOf as a plain 4,
// so adding a word means changing that number too.
constexpr const char* kStates[] = {"waiting", "running", "stopped", "silent"};
constexpr const char* kSteps[] = {"air", "in", "out", "none"};
constexpr const char* kOutStates[] = {"following", "flywheeling", "free", "stopped"};
constexpr std::size_t kLongestName = 32;

// The slash must stay out of this set, because it separates the fields of the report.
bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
}

// std::to_chars ignores the locale, so the decimal sign stays a point: -18.64 becomes "-18.6".
void appendFixed(std::string& out, double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    out.append(buf, r.ptr);
}

bool oneOf(const std::string& text, const char* const* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (text == words[i]) {
            return true;
        }
    }
    return false;
}

// A number as appendFixed writes it: an optional '-', digits, '.', one digit.
bool fixedNumber(const std::string& text, double& out) {
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    // For "-18.6" digits is 1 and i stops at 3, so i + 2 is the length, 5. That length test stands
    // before the look at text[i] and text[i + 1] and keeps both inside the text. A needless
    // leading zero, as in "07.0", is refused, as are more than nine digits before the point.
    if (i == digits || i - digits > 9 || (i - digits > 1 && text[digits] == '0') ||
        i + 2 != text.size() || text[i] != '.' || text[i + 1] < '0' || text[i + 1] > '9') {
        return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && std::isfinite(out);
}

bool wholeNumber(const std::string& text, int64_t max, int64_t& out) {
    // Twelve digits fit an int64_t with room to spare, so the conversion below cannot overflow.
    if (text.empty() || text.size() > 12 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && out <= max;
}

}  // namespace

// Works byte by byte, so a letter of two bytes in UTF-8 becomes "__". An empty name becomes "_",
// because the parser refuses an empty field. A name that has been through here comes out of a
// second pass unchanged, which is what the parser tests.
std::string sourceName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (out.size() == kLongestName) {
            break;
        }
        out += nameChar(c) ? c : '_';
    }
    return out.empty() ? "_" : out;
}

std::string formatSourcesMessage(const SourcesReport& report) {
    std::string msg = "sources/";
    msg += kStatusVersion;
    msg += "/on/" + std::to_string(report.onAir);
    msg += "/switches/" + std::to_string(report.switches);
    for (const auto& s : report.sources) {
        // The name is made to fit here, but state and step go out as they are: a word outside
        // kStates or kSteps makes a line that the parser refuses.
        msg += "/src/" + sourceName(s.name) + "/" + s.state + "/" + s.step + "/";
        appendFixed(msg, s.offset);
        msg += "/";
        appendFixed(msg, s.level);
    }
    if (report.hasOut) {
        msg += "/out/" + report.outState + "/";
        appendFixed(msg, report.outLag);
        msg += "/";
        appendFixed(msg, report.outPhase);
    }
    msg += '\n';
    return msg;
}

bool isSourcesMessage(const char* data, std::size_t n) {
    return n >= 8 && std::memcmp(data, "sources/", 8) == 0;
}

bool parseSourcesMessage(const char* data, std::size_t n, SourcesReport& out, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    // The first newline has to be the last byte, which rules out a second line in the same
    // datagram.
    if (n == 0 || data[n - 1] != '\n' || std::memchr(data, '\n', n) != data + n - 1) {
        return fail("not one line");
    }
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (data[i] == '/') {
            items.push_back(item);
            item.clear();
        } else if (static_cast<unsigned char>(data[i]) < 0x20 ||
                   static_cast<unsigned char>(data[i]) > 0x7e) {
            return fail("a character a report does not have");
        } else {
            item += data[i];
        }
    }
    // No slash follows the last field, so it is added after the loop.
    items.push_back(item);
    // The count is tested first, so that items[0] to items[5] exist when they are looked at.
    if (items.size() < 6 || items[0] != "sources" || items[1] != kStatusVersion ||
        items[2] != "on" || items[4] != "switches") {
        return fail("not a sources report of this version");
    }
    SourcesReport r;
    int64_t on = 0;
    if (!wholeNumber(items[3], kMostSources - 1, on) ||
        !wholeNumber(items[5], 1000000000000LL, r.switches)) {
        return fail("a number that is not one");
    }
    r.onAir = static_cast<int>(on);
    std::size_t i = 6;
    while (i < items.size()) {
        // The output's group is taken only with exactly four items left and a source before it, so
        // nothing can follow it. Two sources and an output make 6 + 12 + 4 = 22 items: i goes 6,
        // 12, 18, and 22 - 18 is 4.
        if (items[i] == "out" && items.size() - i == 4 && !r.sources.empty()) {
            r.hasOut = true;
            r.outState = items[i + 1];
            if (!oneOf(r.outState, kOutStates, 4)) {
                return fail("a state of the code out that is not one");
            }
            if (!fixedNumber(items[i + 2], r.outLag) || !fixedNumber(items[i + 3], r.outPhase)) {
                return fail("a number that is not one");
            }
            break;
        }
        if (items.size() - i < 6 || items[i] != "src") {
            return fail("a source that is not whole");
        }
        SourceState s;
        s.name = items[i + 1];
        s.state = items[i + 2];
        s.step = items[i + 3];
        if (s.name.empty() || s.name.size() > kLongestName || sourceName(s.name) != s.name) {
            return fail("a name a report does not carry");
        }
        if (!oneOf(s.state, kStates, 4) || !oneOf(s.step, kSteps, 4)) {
            return fail("a state or a step that is not one");
        }
        if (!fixedNumber(items[i + 4], s.offset) || !fixedNumber(items[i + 5], s.level)) {
            return fail("a number that is not one");
        }
        r.sources.push_back(s);
        if (r.sources.size() > kMostSources) {
            return fail("more sources than a report carries");
        }
        i += 6;
    }
    // onAir was read before the number of sources was known, so its place in the list can be
    // checked only now: with two sources, 0 and 1 pass.
    if (r.sources.empty() || static_cast<std::size_t>(r.onAir) >= r.sources.size()) {
        return fail("no source on air");
    }
    out = std::move(r);
    return true;
}

}  // namespace dravo
