/*
 * Pins down how command text becomes settings, from the small text helpers up to
 * TCSettings::setFromParams. A command is split at slashes into key and value pairs, which are
 * applied in order to one TCSettings object, and a bad pair ends the run with an exception. The
 * tests are mostly tables of input and expected result, each row run on a fresh object, so rows do
 * not depend on one another. Failures come in two families, CmdException for the program's own
 * checks and standard exceptions from number and string calls, and the tables fix which one each
 * input raises.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Text.h"
#include "engine/TCSettings.h"

using namespace dravo;

namespace {

// Gets the message of the exception that at(0) on an empty string throws by provoking it at run
// time. Commands with an empty key or flag value fail with this same text, and its wording belongs
// to the standard library, so it is fetched and not written out in full.
std::string emptyAtText() {
    try {
        std::string().at(0);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(Split, ItemRules) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    // A separator ends an item and does not start one. That is why a trailing slash adds nothing
    // and "p/5000/" still has two items, while a leading or doubled slash yields an empty item.
    // The pair count in setFromParams rests on this: "p/" is one item and therefore odd, "/p/5000"
    // is three. Spaces are kept, since splitting does not trim.
    const Case cases[] = {
        {"", {}},
        {"/", {""}},
        {"p", {"p"}},
        {"p/5000", {"p", "5000"}},
        {"p/5000/", {"p", "5000"}},
        {"/p/5000", {"", "p", "5000"}},
        {"p//5000", {"p", "", "5000"}},
        {"//", {"", ""}},
        {" p / 1 ", {" p ", " 1 "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, '/'), c.items) << "text: '" << c.text << "'";
    }
}

TEST(Trim, PosixWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    // Only the ends are trimmed, so the blanks around the inner slash in the fourth row stay. The
    // 0xa0 row guards against passing a negative char to a locale-dependent white space test.
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"p/5000\r\n", "p/5000"},
        {"  p/5000 / i/1  ", "p/5000 / i/1"},
        {"\xa0p\xa0", "\xa0p\xa0"},  // bytes from 0x80 up are never white space
    };
    for (const auto& c : cases) {
        // trim works in place, so both the returned text and the variable itself are compared, and
        // the input is copied first because the table is const.
        std::string s = c.in;
        EXPECT_EQ(trim(s), c.out);
        EXPECT_EQ(s, c.out);
    }
    std::string s = "  x  ";
    EXPECT_EQ(ltrim(s), "x  ");
    s = "  x  ";
    EXPECT_EQ(rtrim(s), "  x");
    EXPECT_EQ(&trim(s), &s) << "returns the same text so calls chain";
}

// The tools read the reader's status messages as key/value pairs.
TEST(SplitPairs, PairsTrimmedAndOddItemsFlagged) {
    // The map starts with a stale entry to show that splitPairs clears it before filling it.
    std::map<std::string, std::string> f{{"stale", "x"}};
    EXPECT_TRUE(splitPairs(" v/1.4/n/90000/s/1.000\r\n", f));
    EXPECT_EQ(f,
              (std::map<std::string, std::string>{{"v", "1.4"}, {"n", "90000"}, {"s", "1.000"}}));
    // An odd count returns false, yet the complete pairs before the lone key are still stored, so
    // a caller must look at the result before using the map.
    EXPECT_FALSE(splitPairs("v/1.4/n", f)) << "a key without its value";
    EXPECT_EQ(f, (std::map<std::string, std::string>{{"v", "1.4"}}));
    EXPECT_TRUE(splitPairs("", f));
    EXPECT_TRUE(f.empty());
}

// The tools' option values: the whole text, a finite number, within the bounds.
TEST(ParseNumber, WholeTextFiniteAndInRange) {
    struct Case {
        const char* text;
        double min, max;
        std::optional<double> value;
    };
    // Both bounds are inclusive, as 1000 with maximum 1000 shows. Text such as "1e999" overflows
    // to infinity when converted and is refused, not clamped to the maximum. NaN needs its own
    // refusal, because it compares false with either bound.
    const Case cases[] = {
        {"25", 0, 100, 25.0},
        {"-18.5", -100, 0, -18.5},
        {"1e3", 0, 1000, 1000.0},
        {"0", 0, 1, 0.0},
        {"1", 0, 1, 1.0},
        {"1.0001", 0, 1, std::nullopt},
        {"-0.5", 0, 1, std::nullopt},
        {"", 0, 1, std::nullopt},
        {"1x", 0, 10, std::nullopt},
        {"x1", 0, 10, std::nullopt},
        {"nan", -1e9, 1e9, std::nullopt},
        {"inf", -1e308, 1e308, std::nullopt},
        {"-inf", -1e308, 1e308, std::nullopt},
        {"1e999", -1e308, 1e308, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseNumber(c.text, c.min, c.max), c.value) << "text: '" << c.text << "'";
    }
}

TEST(ParseInteger, WholeTextDecimalInRange) {
    struct Case {
        const char* text;
        long min, max;
        std::optional<long> value;
    };
    // Stricter than the stoi rules the commands follow: anything after the digits refuses the
    // whole text, so "0x10" is no value here while the command i/0x10 sets 0. Twenty nines do not
    // fit a long and also give no value.
    const Case cases[] = {
        {"1024", 1024, 65000, 1024L},
        {"65000", 1024, 65000, 65000L},
        {"65001", 1024, 65000, std::nullopt},
        {"80", 1024, 65000, std::nullopt},
        {"-3", -5, 5, -3L},
        {"5.0", 0, 10, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"99999999999999999999", 0, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseInteger(c.text, c.min, c.max), c.value) << "text: '" << c.text << "'";
    }
}

TEST(RangeCheck, InclusiveSignedBounds) {
    EXPECT_NO_THROW(rangeCheck(5, 5, 5, "x"));
    // Fails if the bounds are compared as unsigned, since -5 would then become a huge lower limit.
    EXPECT_NO_THROW(rangeCheck(-3, -5, 0, "x"));
    try {
        // The name passed in becomes the whole message of the exception, which is how the command
        // tests below can tell which field was refused.
        rangeCheck(-1, 0, 8, "filterNonContiguousPar");
        FAIL();
    } catch (const CmdException& e) {
        EXPECT_EQ(e.message, "filterNonContiguousPar");
    }
}

TEST(Settings, Defaults) {
    TCSettings s;
    // Port 0 lies outside the 1024 to 65000 that the p command accepts, so a default port cannot
    // be mistaken for one that was set by command.
    EXPECT_EQ(s.destPort, 0);
    EXPECT_EQ(s.destAddr, 0u);
    EXPECT_EQ(s.interval, 0);
    EXPECT_EQ(s.type, TC25);
    EXPECT_EQ(s.freeWheeling, 100);
    EXPECT_EQ(s.filterNonContiguous, 2);
    EXPECT_TRUE(s.frameInclude);
    EXPECT_FALSE(s.codeInclude);
    EXPECT_EQ(s.expectedFps(), 25);
}

TEST(Settings, ExpectedFpsByType) {
    // Both drop-frame and non-drop types count 30 frames to the second. Dropping skips labels and
    // does not lower this whole number.
    const std::pair<int32_t, int32_t> cases[] = {
        {TC24, 24}, {TC25, 25}, {TCDF, 30}, {TCNDF, 30}, {TC30, 30}};
    for (const auto& [type, fps] : cases) {
        TCSettings s;
        s.type = type;
        EXPECT_EQ(s.expectedFps(), fps) << "type " << type;
    }
}

// Each accepted command, applied to fresh defaults, and what it changes.
TEST(Settings, AcceptedCommands) {
    struct Case {
        const char* cmd;
        // A lambda without captures converts to this plain function pointer, so each row can carry
        // its own check.
        void (*check)(const TCSettings&);
    };
    // Only the first character of a key counts, so "port" acts as "p", and a repeated key leaves
    // the last value. Numbers follow stoi: leading blanks and a plus sign are skipped and reading
    // stops at the first character that does not fit, so "5000abc" is 5000 and "0x10" is 0. The n
    // and c flags are off only when the value's first character is '0'; "0abc" is off, while "x"
    // and " 0" are on. The rows for p, w and f include the inclusive limits of their ranges.
    const Case cases[] = {
        {"p/5000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"p/1024", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 1024); }},
        {"p/65000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 65000); }},
        {"p/5000/", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"port/5000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"p/5000/p/6000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 6000); }},
        {"p/+5000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"p/ \t5000", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"p/5000abc", [](const TCSettings& s) { EXPECT_EQ(s.destPort, 5000); }},
        {"w/83", [](const TCSettings& s) { EXPECT_EQ(s.freeWheeling, 83); }},
        {"w/5000", [](const TCSettings& s) { EXPECT_EQ(s.freeWheeling, 5000); }},
        {"f/0", [](const TCSettings& s) { EXPECT_EQ(s.filterNonContiguous, 0); }},
        {"f/8", [](const TCSettings& s) { EXPECT_EQ(s.filterNonContiguous, 8); }},
        {"i/0", [](const TCSettings& s) { EXPECT_EQ(s.interval, 0); }},
        {"i/-250", [](const TCSettings& s) { EXPECT_EQ(s.interval, -250); }},
        {"i/2147483647", [](const TCSettings& s) { EXPECT_EQ(s.interval, 2147483647); }},
        {"i/-2147483648", [](const TCSettings& s) { EXPECT_EQ(s.interval, INT32_MIN); }},
        {"i/0x10", [](const TCSettings& s) { EXPECT_EQ(s.interval, 0); }},
        {"t/24", [](const TCSettings& s) { EXPECT_EQ(s.type, TC24); }},
        {"t/25", [](const TCSettings& s) { EXPECT_EQ(s.type, TC25); }},
        {"t/df", [](const TCSettings& s) { EXPECT_EQ(s.type, TCDF); }},
        {"t/ndf", [](const TCSettings& s) { EXPECT_EQ(s.type, TCNDF); }},
        {"t/30", [](const TCSettings& s) { EXPECT_EQ(s.type, TC30); }},
        {"n/0", [](const TCSettings& s) { EXPECT_FALSE(s.frameInclude); }},
        {"n/0abc", [](const TCSettings& s) { EXPECT_FALSE(s.frameInclude); }},
        {"c/1", [](const TCSettings& s) { EXPECT_TRUE(s.codeInclude); }},
        {"c/x", [](const TCSettings& s) { EXPECT_TRUE(s.codeInclude); }},
        {"c/ 0", [](const TCSettings& s) { EXPECT_TRUE(s.codeInclude); }},
        {"a/192.168.1.20",
         [](const TCSettings& s) { EXPECT_EQ(s.destAddr, inet_addr("192.168.1.20")); }},
        {"a/127.0.0.1/a/0.0.0.0", [](const TCSettings& s) { EXPECT_EQ(s.destAddr, 0u); }},
        {"p/5000/t/df/i/40/w/200/f/1/n/0/c/1",
         [](const TCSettings& s) {
             EXPECT_EQ(s.destPort, 5000);
             EXPECT_EQ(s.type, TCDF);
             EXPECT_EQ(s.interval, 40);
             EXPECT_EQ(s.freeWheeling, 200);
             EXPECT_EQ(s.filterNonContiguous, 1);
             EXPECT_FALSE(s.frameInclude);
             EXPECT_TRUE(s.codeInclude);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        TCSettings s;
        EXPECT_TRUE(s.setFromParams(c.cmd));
        c.check(s);
    }
}

TEST(Settings, EmptyTextAppliesNothing) {
    TCSettings s;
    // Empty text is not an error: it returns false without throwing, where applied commands return
    // true.
    EXPECT_FALSE(s.setFromParams(""));
    EXPECT_EQ(s.destPort, 0);
}

// Names the exception a failing row must raise. OutOfRange covers both a number too big for stoi
// and at(0) on an empty item, which only the text tells apart.
enum class Raised { Cmd, OutOfRange, InvalidArgument };

// Every failure: the exception's family and text, and that the field it names
// keeps its value. Settings start from a known non-default state.
TEST(Settings, FailingCommands) {
    const std::string atText = emptyAtText();
    // Confirms that the fetched text is the expected at() message, as an empty one would make the
    // rows that use it meaningless.
    ASSERT_NE(atText.find("(which is 0) >= this->size() (which is 0)"), std::string::npos);
    struct Case {
        const char* cmd;
        Raised raised;
        std::string text;
    };
    // The item count is checked before any pair is read, so "p/5000/i" fails as odd and the port
    // keeps its old value. "//p/5000" has four items, passes that check and then fails on its
    // empty key. 70536 is 65536 + 5000: it would pass as port 5000 if it were cut to 16 bits
    // before the range check. "1.2.3" is refused although inet_addr would take it, so an address
    // needs all four parts.
    const Case cases[] = {
        {"p", Raised::Cmd, "Item count odd"},
        {"p/5000/i", Raised::Cmd, "Item count odd"},
        {"/p/5000", Raised::Cmd, "Item count odd"},
        {"//p/5000", Raised::OutOfRange, atText},
        {"/x", Raised::OutOfRange, atText},
        {"P/5000", Raised::Cmd, "Unknown command"},
        {"x/1", Raised::Cmd, "Unknown command"},
        {"\xe9/1", Raised::Cmd, "Unknown command"},
        {"p/", Raised::Cmd, "Item count odd"},
        {"p//i/1", Raised::InvalidArgument, "stoi"},
        {"p/abc", Raised::InvalidArgument, "stoi"},
        {"p/+", Raised::InvalidArgument, "stoi"},
        {"i/2147483648", Raised::OutOfRange, "stoi"},
        {"w/-99999999999", Raised::OutOfRange, "stoi"},
        {"p/1023", Raised::Cmd, "destPortPar"},
        {"p/65001", Raised::Cmd, "destPortPar"},
        {"p/0", Raised::Cmd, "destPortPar"},
        {"p/70536", Raised::Cmd, "destPortPar"},
        {"w/82", Raised::Cmd, "freeWheelingPar"},
        {"w/5001", Raised::Cmd, "freeWheelingPar"},
        {"f/-1", Raised::Cmd, "filterNonContiguousPar"},
        {"f/9", Raised::Cmd, "filterNonContiguousPar"},
        {"t/DF", Raised::Cmd, "Unknown timecode type"},
        {"t/ df", Raised::Cmd, "Unknown timecode type"},
        {"t/d f", Raised::Cmd, "Unknown timecode type"},
        {"t/ndfx", Raised::Cmd, "Unknown timecode type"},
        {"t/", Raised::Cmd, "Item count odd"},
        {"t//i/1", Raised::Cmd, "Unknown timecode type"},
        {"n//i/1", Raised::OutOfRange, atText},
        {"c//i/1", Raised::OutOfRange, atText},
        {"a/localhost", Raised::Cmd, "destAddrPar"},
        {"a/1.2.3", Raised::Cmd, "destAddrPar"},
        {"a/256.1.1.1", Raised::Cmd, "destAddrPar"},
        {"a//i/1", Raised::Cmd, "destAddrPar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        TCSettings s;
        // Each value differs from the default, so a field reset to its default by a failing
        // command would show up as well as one overwritten.
        s.destPort = 4000;
        s.destAddr = inet_addr("10.0.0.1");
        s.interval = 7;
        s.type = TC24;
        s.freeWheeling = 300;
        s.filterNonContiguous = 3;
        s.frameInclude = false;
        s.codeInclude = true;
        const TCSettings before = s;
        // The handlers can stand in this order because none of the three types derives from
        // another.
        try {
            s.setFromParams(c.cmd);
            ADD_FAILURE() << "no exception";
        } catch (const CmdException& e) {
            EXPECT_EQ(c.raised, Raised::Cmd);
            EXPECT_EQ(e.message, c.text);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.raised, Raised::InvalidArgument);
            EXPECT_EQ(std::string(e.what()), c.text);
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.raised, Raised::OutOfRange);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(s.destPort, before.destPort);
        EXPECT_EQ(s.destAddr, before.destAddr);
        EXPECT_EQ(s.interval, before.interval);
        EXPECT_EQ(s.type, before.type);
        EXPECT_EQ(s.freeWheeling, before.freeWheeling);
        EXPECT_EQ(s.filterNonContiguous, before.filterNonContiguous);
        EXPECT_EQ(s.frameInclude, before.frameInclude);
        EXPECT_EQ(s.codeInclude, before.codeInclude);
    }
}

TEST(Settings, PairsBeforeAFailureStayApplied) {
    TCSettings s;
    // Pairs take effect one at a time with no rollback. Port and interval are set by the time x is
    // refused, and w is never reached. A caller that needs all or nothing has to work on a copy.
    EXPECT_THROW(s.setFromParams("p/5000/i/40/x/1/w/300"), CmdException);
    EXPECT_EQ(s.destPort, 5000);
    EXPECT_EQ(s.interval, 40);
    EXPECT_EQ(s.freeWheeling, 100) << "pairs after the failing one are not read";

    TCSettings odd;
    // Here the count of five items fails before the first pair is read, so even the valid port is
    // not set.
    EXPECT_THROW(odd.setFromParams("p/5000/i/40/w"), CmdException);
    EXPECT_EQ(odd.destPort, 0) << "an odd count applies nothing";
}

TEST(Settings, CmdExceptionIsNotAStandardError) {
    TCSettings s;
    bool caughtByName = false;
    try {
        // The inner handler would take anything derived from std::exception. Code that calls
        // setFromParams therefore needs a handler for CmdException next to one for the standard
        // exceptions that stoi and at raise.
        try {
            s.setFromParams("q/1");
        } catch (const std::exception&) {
            FAIL() << "caught as std::exception";
        }
    } catch (const CmdException&) {
        caughtByName = true;
    }
    EXPECT_TRUE(caughtByName);
}
