// The tools' reading of status messages: everything the reader's formatter
// writes is taken unchanged, anything it cannot write is refused with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Frames.h"
#include "common/SourcesMessage.h"
#include "common/StatusMessage.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"

using namespace dravo;

namespace {

// Looks up the numbering for a type name such as "df". The check inside is an EXPECT because an
// ASSERT can only be used in a function that returns void. An unknown name is thus recorded as a
// failure and the test goes on.
Numbering numberingOf(const char* type) {
    Numbering n;
    EXPECT_TRUE(numberingOfType(type, n)) << type;
    return n;
}

// Passes the text with its length, as a datagram would arrive, so the parser does not depend on a
// terminating zero. why may be null when the reason is not wanted.
bool parse(const std::string& text, const char* type, StatusMessage& m, std::string* why) {
    return parseStatusMessage(text.data(), text.size(), numberingOf(type), m, why);
}

}  // namespace

// The reader's own messages, in every state it reports and every form the
// settings give them, read back as they were written.
TEST(StatusMessage, TakesEveryMessageTheReaderWrites) {
    struct Case {
        const char* type;
        int32_t typeNumber;
        LTCFrameExt frame;
        bool running;
    };
    // Digits at the codeword's limits: 45:85:85:45 is what its BCD fields hold.
    const LTCFrameExt largest = test::makeFrameRaw(15, 3, 15, 7, 15, 7, 15, 3);
    // The largest frame pairs a units digit of 15 with a tens digit of 3 or 7, giving 3 * 10 + 15
    // = 45 and 7 * 10 + 15 = 85. No clock shows such a label, but the reader can still write it,
    // so the parser has to take it. The type name and the type number in a row must mean the same
    // numbering, as one goes to the parser and the other to the tracker.
    const Case cases[] = {
        {"25", TC25, test::makeFrame(1, 0, 0, 0), true},
        {"25", TC25, test::makeFrame(23, 59, 59, 24), false},
        {"24", TC24, test::makeFrame(10, 0, 0, 23), true},
        {"30", TC30, test::makeFrame(0, 0, 59, 29), true},
        {"df", TCDF, test::makeFrame(0, 1, 0, 2, true), true},
        {"ndf", TCNDF, test::makeFrame(0, 9, 59, 29, true), true},
        {"ndf", TCNDF, test::makeFrame(0, 9, 59, 29, false), false},
        {"30", TC30, largest, true},
        {"25", TC25, largest, false},
        {"df", TCDF, largest, true},
    };
    for (const Case& c : cases) {
        // The two low bits switch the frame number and the time code, so 0 to 3 covers neither,
        // number only, code only and both.
        for (int fields = 0; fields < 4; ++fields) {
            theSettings = TCSettings();
            // The type is set before the frame is handled, because the number that the tracker
            // works out for the frame depends on it.
            theSettings.type = c.typeNumber;
            theSettings.frameInclude = (fields & 1) != 0;
            theSettings.codeInclude = (fields & 2) != 0;
            TCHandler tracker;
            LTCFrameExt frame = c.frame;
            frame.off_start = 1000;
            // A length of 700 samples against the nominal 882 gives a speed of about 1.26, so the
            // parser also meets decimals other than zeros.
            frame.off_end = 1000 + 700;
            frame.volume = -18.3;
            tracker.handle(frame, 100000, 882);
            if (!c.running) {
                tracker.maintain(100000 + 101);  // expired: level -64, speed 0
            }
            // The text is asked for directly and not taken from maintain, so the send period plays
            // no part and each combination gives a message to read.
            const std::string text = tracker.generateData();
            SCOPED_TRACE(text);
            StatusMessage m;
            std::string why;
            ASSERT_TRUE(parse(text, c.type, m, &why)) << why;
            EXPECT_EQ(m.hasNumber, theSettings.frameInclude);
            EXPECT_EQ(m.hasCode, theSettings.codeInclude);
            // Number and code are compared only when they were sent. The remaining fields are in
            // each message and are checked every time.
            if (m.hasNumber) {
                EXPECT_EQ(m.number, tracker.lastAccepted);
            }
            if (m.hasCode) {
                EXPECT_EQ(m.code.toString(), tracker.hmsf.toString());
            }
            EXPECT_EQ(m.t, tracker.acceptedEndSample * 1000 / tracker.sampleRate);
            EXPECT_EQ(m.running(), c.running);
            // -18.3 has the single decimal that a message carries, so it comes back without loss
            // and can be compared with the original value.
            EXPECT_DOUBLE_EQ(m.level, c.running ? -18.3 : -64.0);
        }
    }
    // This test has no fixture to reset the global settings, so it puts the defaults back itself
    // for whatever runs next.
    theSettings = TCSettings();
}

TEST(StatusMessage, RefusesWhatTheReaderDoesNotWrite) {
    struct Case {
        const char* text;
        const char* why;
    };
    // Each row is a valid message with something spoilt, and the exact reason shows which check
    // stopped it. The last byte is looked at early: text after the newline counts as a missing
    // line end unless it ends in a newline itself. 4294967297 is 2^32 + 1 and would turn into 1 if
    // it were cut to 32 bits. "090000" is refused because the reader writes no leading zero. Where
    // both level and speed are bad, the level is named. Frame 90001 contradicts 01:00:00.00, which
    // at 25 fps is 3600 * 25 = 90000.
    const Case cases[] = {
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/1.000", "not one line ended by a newline"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/1.000\n\n", "something after the line"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/1.000\nx", "not one line ended by a newline"},
        {"v/1.5/n/90000/t/40/a/1/l/-12.3/s/1.000\n", "unknown version"},
        {"p/5000\n", "not a status message (no version first)"},
        {"v/1.4/t/40/n/90000/a/1/l/-12.3/s/1.000\n", "keys out of order or repeated"},
        {"v/1.4/n/90000/n/90001/t/40/a/1/l/-12.3/s/1.000\n", "keys out of order or repeated"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/1.000/x/1\n", "unknown key"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3\n", "a field missing (t, a, l and s are always sent)"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s\n", "a key without a value"},
        {"v/1.4/n/-5/t/40/a/1/l/-12.3/s/1.000\n", "a negative frame number"},
        {"v/1.4/n/4294967297/t/40/a/1/l/-12.3/s/1.000\n",
         "a frame number beyond what a time code holds"},
        {"v/1.4/n/9x/t/40/a/1/l/-12.3/s/1.000\n", "a frame number that is not a number"},
        {"v/1.4/n/090000/t/40/a/1/l/-12.3/s/1.000\n", "a frame number that is not a number"},
        {"v/1.4/c/46:00:00.00/t/40/a/1/l/-12.3/s/1.000\n",
         "a time code that the codeword cannot hold"},
        {"v/1.4/c/01:00:00.46/t/40/a/1/l/-12.3/s/1.000\n",
         "a time code that the codeword cannot hold"},
        {"v/1.4/c/1:00:00.00/t/40/a/1/l/-12.3/s/1.000\n",
         "a time code that the codeword cannot hold"},
        {"v/1.4/n/90001/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n",
         "a frame number that is not its time code's"},
        {"v/1.4/n/90000/t/-40/a/1/l/-12.3/s/1.000\n", "a time that is not a number"},
        {"v/1.4/n/90000/t/40/a/2/l/-12.3/s/1.000\n", "a change flag other than 0 or 1"},
        {"v/1.4/n/90000/t/40/a/1/l/nan/s/inf\n",
         "a level that is not a finite number with one decimal"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.34/s/1.000\n",
         "a level that is not a finite number with one decimal"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/inf\n",
         "a speed that is not a finite number with three decimals"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/-1.000\n",
         "a speed that is not a finite number with three decimals"},
        {"v/1.4/n/90000/t/40/a/1/l/-12.3/s/1e3\n",
         "a speed that is not a finite number with three decimals"},
        {"", "not one line ended by a newline"},
    };
    for (const Case& c : cases) {
        StatusMessage m;
        std::string why;
        EXPECT_FALSE(parse(c.text, "25", m, &why)) << c.text;
        // Comparing the reason as well keeps a row from passing because some other check refused
        // it.
        EXPECT_EQ(why, c.why) << c.text;
    }
    // A NUL inside the datagram is not the reader's either.
    const std::string withNul("v/1.4/n/90000/t/40\0/a/1/l/-12.3/s/1.000\n", 39);
    StatusMessage m;
    std::string why;
    EXPECT_FALSE(parseStatusMessage(withNul.data(), withNul.size(), numberingOf("25"), m, &why));
}

// The number must be the time code's under the numbering the tool was given.
TEST(StatusMessage, NumberAndTimeCodeAgreeUnderTheNumbering) {
    struct Case {
        const char* type;
        const char* text;
        bool taken;
    };
    // One hour is 3600 * 25 = 90000 frames at 25 fps and 3600 * 30 = 108000 at 30. Drop-frame
    // skips two labels in each minute except every tenth, which is 54 minutes in the hour, so
    // 108000 - 2 * 54 = 107892. Under "ndf" either count may be right, and both are taken.
    const Case cases[] = {
        {"25", "v/1.4/n/90000/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", true},
        {"30", "v/1.4/n/90000/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", false},
        {"30", "v/1.4/n/108000/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", true},
        {"df", "v/1.4/n/107892/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", true},
        {"df", "v/1.4/n/108000/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", false},
        // "ndf" and "30" follow each frame's flag, which the message does not carry.
        {"ndf", "v/1.4/n/107892/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", true},
        {"ndf", "v/1.4/n/108000/c/01:00:00.00/t/40/a/1/l/-12.3/s/1.000\n", true},
    };
    for (const Case& c : cases) {
        StatusMessage m;
        EXPECT_EQ(parse(c.text, c.type, m, nullptr), c.taken) << c.type << " " << c.text;
    }
}

// Turns labels into numbers with dfNumber and ndfNumber and expects timecodeOf to undo it. The
// labels are compared as text, so padding and separators count too.
TEST(Timecode, NumbersBackToTimeCodes) {
    // Every label of a day, drop-frame and at 25 fps, back from its number.
    for (int h = 0; h < 24; h += 7) {
        // Hours are sampled at 0, 7, 14 and 21 and seconds at 0, 13, 26, 39 and 52. The minutes
        // are all walked, because which labels are dropped depends on the minute.
        for (int m = 0; m < 60; ++m) {
            for (int s = 0; s < 60; s += 13) {
                for (int f = 0; f < 30; ++f) {
                    const HMSF t(h, m, s, f);
                    // Drop-frame has no frames 00 and 01 at the start of a minute unless the
                    // minute divides by ten. 00:00:59:29 is number 1799 and 00:01:00:02 is 1800,
                    // so the two labels between them have no number to come back from.
                    if (!(s == 0 && f < 2 && m % 10 != 0)) {
                        EXPECT_EQ(timecodeOf(dfNumber(t), 30, true).toString(), t.toString());
                    }
                    // At 25 fps the last frame of a second is 24. A label with frame 25 would come
                    // back as frame 0 of the next second.
                    if (f < 25) {
                        EXPECT_EQ(timecodeOf(ndfNumber(t, 25), 25, false).toString(), t.toString());
                    }
                }
            }
        }
    }
}

TEST(SourcesMessage, WhatTheFaceWritesIsReadBack) {
    dravo::SourcesReport r;
    // A position in the source list counted from 0, so 1 means "backup", the entry whose third
    // field is "air". It has to be below the number of sources or the parser refuses the message.
    r.onAir = 1;
    r.switches = 3;
    // The numbers have at most one decimal, as in the message, so that reading them back gives
    // equal values.
    r.sources = {{"main", "stopped", "none", 0.0, -64.0},
                 {"backup", "running", "air", 0.0, -18.6},
                 {"spare.2", "running", "out", -25.0, -20.0}};
    const std::string text = dravo::formatSourcesMessage(r);
    EXPECT_EQ(text,
              "sources/1.4/on/1/switches/3/src/main/stopped/none/0.0/-64.0/src/backup/running/"
              "air/0.0/-18.6/src/spare.2/running/out/-25.0/-20.0\n");
    // Checked before parsing because status and source messages are told apart by how they begin.
    ASSERT_TRUE(dravo::isSourcesMessage(text.data(), text.size()));
    dravo::SourcesReport back;
    std::string why;
    ASSERT_TRUE(dravo::parseSourcesMessage(text.data(), text.size(), back, &why)) << why;
    EXPECT_EQ(back.onAir, 1);
    EXPECT_EQ(back.switches, 3);
    ASSERT_EQ(back.sources.size(), 3u);
    EXPECT_EQ(back.sources[2].name, "spare.2");
    EXPECT_DOUBLE_EQ(back.sources[2].offset, -25.0);
    // With the code out, at the end.
    r.hasOut = true;
    r.outState = "flywheeling";
    r.outLag = 200.3;
    r.outPhase = -12.0;
    const std::string withOut = dravo::formatSourcesMessage(r);
    // The first text ends in a newline, so size() - 1 is where that newline stood. The code out
    // goes in at that place, and the newline moves behind it.
    EXPECT_EQ(withOut.substr(text.size() - 1), "/out/flywheeling/200.3/-12.0\n");
    ASSERT_TRUE(dravo::parseSourcesMessage(withOut.data(), withOut.size(), back, &why)) << why;
    EXPECT_TRUE(back.hasOut);
    EXPECT_EQ(back.outState, "flywheeling");
    EXPECT_DOUBLE_EQ(back.outLag, 200.3);
    EXPECT_DOUBLE_EQ(back.outPhase, -12.0);
    // A name the command line gave with characters a report does not carry.
    EXPECT_EQ(dravo::sourceName("main box/1"), "main_box_1");
    // Names are cut to 32 characters. The blank and the slash in the line above become
    // underscores; a slash left in a name would be read as the start of the next field.
    EXPECT_EQ(dravo::sourceName(std::string(40, 'a')), std::string(32, 'a'));
}

TEST(SourcesMessage, RefusesWhatTheFaceDoesNotWrite) {
    // Has no newline, so as it stands it is the first bad case. The last check of this test adds
    // the newline and expects success, which shows that the bad lines are refused for their
    // defects and not for the shape they share.
    const std::string good = "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6";
    // The parser holds to one fixed form: exact version, an on-air position that exists, at least
    // one source with all its fields, known words for state and step, and numbers with exactly one
    // decimal. The code out may appear only once the sources are complete, and no source may
    // follow it.
    const char* bad[] = {
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6",      // no line end
        "sources/1.3/on/0/switches/0/src/main/running/air/0.0/-18.6\n",    // another version
        "sources/1.4/on/1/switches/0/src/main/running/air/0.0/-18.6\n",    // on air: none
        "sources/1.4/on/0/switches/0\n",                                   // no source
        "sources/1.4/on/0/switches/01/src/main/running/air/0.0/-18.6\n",   // a leading zero
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0\n",          // a source cut short
        "sources/1.4/on/0/switches/0/src/main/flying/air/0.0/-18.6\n",     // no such state
        "sources/1.4/on/0/switches/0/src/main/running/up/0.0/-18.6\n",     // no such step
        "sources/1.4/on/0/switches/0/src/ma in/running/air/0.0/-18.6\n",   // a space in the name
        "sources/1.4/on/0/switches/0/src//running/air/0.0/-18.6\n",        // no name
        "sources/1.4/on/0/switches/0/src/main/running/air/0.00/-18.6\n",   // two decimals
        "sources/1.4/on/0/switches/0/src/main/running/air/nan/-18.6\n",    // not a number
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6\n\n",  // two lines
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6/out/gone/1.0/0.0\n",
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6/out/free/1.0\n",
        "sources/1.4/on/0/switches/0/out/free/1.0/0.0\n",  // the code out, no source
        "sources/1.4/on/0/switches/0/src/main/running/air/0.0/-18.6/out/free/1.0/0.0/src/b/"
        "running/in/0.0/-18.6\n",  // a source after the code out
    };
    for (const char* text : bad) {
        dravo::SourcesReport r;
        // The reason is left out here, as that argument is optional; what matters is only that
        // each line is refused.
        EXPECT_FALSE(dravo::parseSourcesMessage(text, std::strlen(text), r)) << text;
    }
    std::string many = "sources/1.4/on/0/switches/0";
    // The names run from s0 to s16, so the refusal of seventeen sources cannot be put down to a
    // repeated name.
    for (int i = 0; i < 17; ++i) {
        many += "/src/s" + std::to_string(i) + "/running/in/0.0/-18.6";
    }
    many += "\n";
    dravo::SourcesReport r;
    EXPECT_FALSE(dravo::parseSourcesMessage(many.data(), many.size(), r)) << "17 sources";
    // The added newline is part of the message, hence size() + 1 for the length.
    EXPECT_TRUE(dravo::parseSourcesMessage((good + "\n").data(), good.size() + 1, r));
}
