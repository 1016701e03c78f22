/*
 * Turns a reader's datagram into a StatusMessage, or refuses it with a reason. The line is cut at
 * its slashes into keys and values, each value is checked by the helper for its form, and a frame
 * number is then compared with the time code sent beside it. Results gather in a local message
 * that is copied out at the very end, so a refused datagram leaves the caller's message as it was.
 */
#include "common/StatusMessage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace dravo {

namespace {

// The largest values of the time-code fields that the codeword's BCD digits hold.
constexpr int kMaxHours = 45;
// Three bits of tens and four of units: 7 * 10 + 15 = 85. Hours and frames have two bits of tens:
// 3 * 10 + 15 = 45.
constexpr int kMaxMinutes = 85;
constexpr int kMaxSeconds = 85;
constexpr int kMaxFrames = 45;

// Returns false in every case, so that a check can give its reason and leave in one statement; why
// may be null.
bool fail(std::string* why, const char* reason) {
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A run of decimal digits as the reader writes it: no sign, no leading zero
// unless it is 0, at most maxDigits.
bool unsignedNumber(const std::string& s, std::size_t maxDigits, int64_t& out) {
    // Callers allow at most 18 digits, which keeps v below the limit of int64_t, so the sum needs
    // no overflow check.
    if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    int64_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// A fixed-point number as the reader writes it: an optional minus, digits, a
// point and exactly `decimals` digits.
bool fixedNumber(const std::string& s, int decimals, double& out) {
    std::size_t i = s[0] == '-' ? 1 : 0;
    const std::size_t whole = i;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    // For "-12.3" with one decimal, whole is 1 and i stops at 3, leaving 5 - 3 - 1 = 1 character
    // after the point. At least one and at most six digits may stand before it.
    if (i == whole || i - whole > 6 || i >= s.size() || s[i] != '.' ||
        s.size() - i - 1 != static_cast<std::size_t>(decimals)) {
        return false;
    }
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (!isDigit(s[k])) {
            return false;
        }
    }
    out = std::strtod(s.c_str(), nullptr);
    return std::isfinite(out);
}

// p must point at two readable characters. out is set even when the value is above max, so callers
// use it only after true.
bool twoDigits(const char* p, int max, int& out) {
    if (!isDigit(p[0]) || !isDigit(p[1])) {
        return false;
    }
    out = (p[0] - '0') * 10 + (p[1] - '0');
    return out <= max;
}

}  // namespace

bool parseStatusCode(const std::string& text, HMSF& out) {
    // The length is tested first, which makes the fixed positions below valid. The sign before the
    // frames may be any of three and is not kept: "01:00:00.00" and "01:00:00;00" give the same
    // fields.
    if (text.size() != 11 || text[2] != ':' || text[5] != ':' ||
        (text[8] != '.' && text[8] != ':' && text[8] != ';')) {
        return false;
    }
    int h = 0, m = 0, s = 0, f = 0;
    if (!twoDigits(&text[0], kMaxHours, h) || !twoDigits(&text[3], kMaxMinutes, m) ||
        !twoDigits(&text[6], kMaxSeconds, s) || !twoDigits(&text[9], kMaxFrames, f)) {
        return false;
    }
    out = HMSF(h, m, s, f);
    return true;
}

bool parseStatusMessage(const char* data, std::size_t n, const Numbering& numbering,
                        StatusMessage& out, std::string* why) {
    // One line: the newline the reader ends it with, and nothing after it.
    if (n == 0 || data[n - 1] != '\n') {
        return fail(why, "not one line ended by a newline");
    }
    const std::string text(data, n - 1);
    // text is built from a length, so a null byte inside the datagram is kept and can be found
    // here.
    if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) {
        return fail(why, "something after the line");
    }
    // Keys and values, alternating, each after a "/" but the first key.
    std::string items[16];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        // Tested before the item is stored, so a seventeenth field is refused instead of running
        // past the array. The version and six keys with their values need 14.
        if (count == sizeof items / sizeof items[0]) {
            return fail(why, "too many fields");
        }
        items[count++] =
            text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // At least one item was stored, so an even count also means that items[1] exists.
    if (count % 2 != 0) {
        return fail(why, "a key without a value");
    }
    if (items[0] != "v") {
        return fail(why, "not a status message (no version first)");
    }
    if (items[1] != kStatusVersion) {
        return fail(why, "unknown version");
    }
    StatusMessage m;
    // The keys after the version, in the reader's order; each at most once.
    static const char kOrder[] = "nctals";
    // The lowest place in kOrder that the next key may have. After "t", at place 2, it is 3, so a
    // "c" at place 1 is refused; keys left out are simply skipped.
    std::size_t next = 0;
    bool seen[6] = {};
    for (std::size_t i = 2; i < count; i += 2) {
        const std::string& key = items[i];
        const std::string& value = items[i + 1];
        // strchr also finds the null that ends kOrder, hence the extra test for '\0' below.
        const char* at = key.size() == 1 ? std::strchr(kOrder, key[0]) : nullptr;
        if (at == nullptr || key[0] == '\0') {
            return fail(why, "unknown key");
        }
        const auto index = static_cast<std::size_t>(at - kOrder);
        if (index < next || seen[index]) {
            return fail(why, "keys out of order or repeated");
        }
        seen[index] = true;
        next = index + 1;
        int64_t whole = 0;
        switch (key[0]) {
            case 'n':
                if (value.size() > 1 && value[0] == '-') {
                    return fail(why, "a negative frame number");
                }
                if (!unsignedNumber(value, 10, whole)) {
                    return fail(why, "a frame number that is not a number");
                }
                // Ten digits can exceed an int32_t, so this must come before the cast. The limit
                // is (45 * 3600 + 85 * 60 + 85) * 30 + 45 = 5015595.
                if (whole > kLargestFrameNumber) {
                    return fail(why, "a frame number beyond what a time code holds");
                }
                m.hasNumber = true;
                m.number = static_cast<int32_t>(whole);
                break;
            case 'c':
                if (!parseStatusCode(value, m.code)) {
                    return fail(why, "a time code that the codeword cannot hold");
                }
                m.hasCode = true;
                break;
            case 't':
                if (!unsignedNumber(value, 18, whole)) {
                    return fail(why, "a time that is not a number");
                }
                m.t = whole;
                break;
            case 'a':
                if (value != "0" && value != "1") {
                    return fail(why, "a change flag other than 0 or 1");
                }
                m.changed = value == "1";
                break;
            case 'l':
                // fixedNumber looks at the first character straight away, so an empty value is
                // turned away first.
                if (value.empty() || !fixedNumber(value, 1, m.level)) {
                    return fail(why, "a level that is not a finite number with one decimal");
                }
                break;
            default:  // 's'
                if (value.empty() || !fixedNumber(value, 3, m.speed) || m.speed < 0.0) {
                    return fail(why, "a speed that is not a finite number with three decimals");
                }
                break;
        }
    }
    // Places 2 to 5 are t, a, l and s; n and c, at 0 and 1, may be missing.
    if (!seen[2] || !seen[3] || !seen[4] || !seen[5]) {
        return fail(why, "a field missing (t, a, l and s are always sent)");
    }
    // At 25 fps, 01:00:00.00 goes with 90000 in the plain count. Which count is accepted depends
    // on the numbering: Always takes the drop-frame one, Never the plain one, and any other
    // setting either of them.
    if (m.hasNumber && m.hasCode) {
        const bool plain = m.number == ndfNumber(m.code, numbering.fps);
        const bool drop = m.number == dfNumber(m.code);
        const bool matches =
            numbering.dropFrame == Numbering::DropFrame::Always
                ? drop
                : (numbering.dropFrame == Numbering::DropFrame::Never ? plain : plain || drop);
        if (!matches) {
            return fail(why, "a frame number that is not its time code's");
        }
    }
    out = m;
    return true;
}

}  // namespace dravo
