// The one measure the checks decide by: how much a frame that the position
// does not predict says that it is the code's, and how much it takes to start
// or move the code.
//
// The unit is one reader's plausible reading of one frame (bit timing even,
// digits of a frame, parity where the source keeps it). Readers add to it
// only as far as they are independent of each other on this line:
//   - the two libltc decoders read the same samples. Where the line measures
//     quiet (no doubtful frame lately, and its samples at the code's two levels
//     or free of buzz), their agreement is the code's and adds a whole unit;
//     where it does not, they can misread alike, and it adds nothing; so too
//     at a new speed, whose first bits both misread alike while still timed
//     to the old bit, and at the first frame of fresh decoders that both
//     began late, whose first bits they read while their slicers settled.
//   - under buzz whose period divides the frame (it hits the same bits of
//     every frame), libltc's misreads go on from each other as the code does:
//     its readings count nothing, and the position counts for them only where
//     the half-cells read it clearly.
//   - a frame a frame or two off what a position read firmly and lately
//     predicts at its place (not a repeat of its last frame, a stop) is
//     likelier a misread of that place's bits than a jump: after a dropout
//     that ends in a frame's first bits, both decoders read the same edge of
//     the silence as a bit, and their agreement adds nothing there either;
//   - one frame read again and again on a line that doubts, anywhere but where
//     the code was, is one misread repeated: a repeat adds nothing.
//   - on a damaged line a reading whose start libltc placed out of step with
//     its cells counts half.
//   - where the line does not measure quiet, a reading of odd parity from a
//     source that has not shown whether it keeps the parity even counts half:
//     misreads have it odd as often as not, and so has the code of the many
//     generators and tape machines that never set the bit. (From a source
//     known to keep it, odd parity refuses the frame; from one known not to,
//     it says nothing.)
//   - a reading of libltc's where the half-cells, framing the code on their
//     own lately, clearly hold another frame counts nothing, nor as a
//     reading of its place (noise sliced into a code a bit or two off, at a
//     repeated frame or a jump where the position predicts that code).
//   - two readings of one place that differ, both as plausible, count
//     nothing (contested()), and the position's prior counts for a reading
//     of libltc's only where it ends as near the predicted end as the line
//     asks (onTimeBits()).
// The frames in a row add up, and a start or a jump is taken once they reach
// the start's threshold: one frame both decoders read alike on a quiet line,
// two frames of one reader, three on a damaged line (one of them may be out
// of step). A position read firmly and lately is not left at all while the
// line doubts: dimmer buzz makes a second, consistent reading of the code,
// which no number of frames in a row tells from a jump.
//
// The half-cells integrate where libltc slices: in noise their misreads are
// at random, so that each of their frames that goes on from the one before
// it is a unit, and three start the code (kCellsStart); a frame decided bit
// by bit whose weakest bit kept half the code's amplitude from its decision
// is one and a half, so that two such start it. Buzz left in one of
// their frames misreads it as it misreads every frame: such a frame counts
// only where libltc, which misreads buzz otherwise, read it alike at its
// place, and then only together with the frames read alike just before it,
// one of them decided bit by bit (the tracking stage may follow a misread of
// its own that libltc makes too, for as many as four frames in a row: buzz
// 0.05 % off 100 Hz at 25 fps, in 12 dB of noise). They do not move a
// position read firmly and lately, unless buzz came before anything read it
// clearly: then it is libltc's misreads going on from each other.
#pragma once

#include <limits>

namespace dravo {

class Evidence {
  public:
    // What the line lets count, where a frame is read.
    struct Line {
        int doubts = 0;           // doubtful frames lately (FrameChecks::kDoubtSeconds)
        bool quiet = false;       // no doubt lately, and measured quiet
        bool lockedBuzz = false;  // buzz whose period divides the frame
        bool held = false;        // a position read firmly and lately holds
        int damagedDoubts = 0;    // doubts from which the line is damaged
        bool damaged() const { return doubts >= damagedDoubts; }
    };

    // One place's reading, as far as the measure asks.
    struct Reading {
        bool agreed = false;      // the other libltc decoder read it alike
        bool newSpeed = false;    // its bits run at a new speed
        bool settling = false;    // read while libltc's slicers settled (DecodedFrame)
        bool misplaced = false;   // libltc's start out of step with its cells
        bool repeat = false;      // it repeats the frame before it in the row
        bool atPosition = false;  // the frame the position took last
        bool nearSlot = false;    // a frame or two off the held position's number
        bool oddParity = false;   // odd, from a source not yet known to set the bit
    };

    // Two readings of one place that differ, each timed as the code with
    // digits that exist (readable): the line makes either (dimmer buzz does,
    // each decoder consistently), so that neither counts, unless one passed
    // every check (plausible) and the other's cells spread kClearerSpread
    // times more (a decoder still settling, after a pause).
    struct Rival {
        bool plausible = false;
        bool readable = false;
        float cellSpread = 0.0f;
    };
    // Dimmer buzz gives two readings of equal evenness (0.015 and 0.021).
    static constexpr float kClearerSpread = 2.0f;
    static bool contested(const Rival& a, const Rival& b) {
        const bool clearer = (a.plausible && b.cellSpread > kClearerSpread * a.cellSpread) ||
                             (b.plausible && a.cellSpread > kClearerSpread * b.cellSpread);
        return a.readable && b.readable && !clearer;
    }

    // How near (in bits of code at speed 1, per frame since the position's
    // last) to the position's predicted end a frame of libltc's must end for
    // the position's prior to count for it; infinite where the line gave no
    // doubtful frame lately and carries no buzz that hits the same bits of
    // every frame (the position's tolerance alone decides). libltc slices,
    // and noise or a spike on a transition moves where it ends a frame: noise
    // that it slices into an early transition can end a frame one or two bits
    // early with the right digits (its speed then reads 1.5 to 3 % off), while
    // true frames in 6 dB noise end within half a bit (pink noise moves whole
    // frames by up to 8 samples at 30 fps); a spike of buzz on the last
    // transition ends it 9 or 10 samples (most of a bit) early at 25 fps. The
    // half-cells' frames end where their loop puts the code.
    static constexpr double kOnTimeBits = 1.0;
    static constexpr double kOnTimeBuzzBits = 0.5;
    static double onTimeBits(const Line& line) {
        if (line.doubts == 0 && !line.lockedBuzz) {
            return std::numeric_limits<double>::infinity();
        }
        return line.lockedBuzz ? kOnTimeBuzzBits : kOnTimeBits;
    }

    // A position read this long (seconds) before buzz that hits the same
    // bits of every frame was found was read before the buzz came (a dimmer
    // turned on, or a line's hum taken for buzz at times: 150 Hz at -12 dBFS
    // reads 0.08 to 0.16, and buzz is measured within a tenth of a second of
    // the code): it is read clearly, and the prior counts for it.
    static constexpr double kBuzzCameLater = 0.5;
    static bool readBeforeBuzz(double seconds) { return seconds >= kBuzzCameLater; }

    // How far off (in frames) the held position's number a frame is near it.
    static constexpr int kNearFrames = 2;

    static constexpr double kStart = 2.0;
    static constexpr double kDamagedStart = 2.5;
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    // How much libltc's readings count on this line: 1, or 0 under buzz that
    // hits the same bits of every frame.
    static double libltcWeight(const Line& line) { return line.lockedBuzz ? 0.0 : 1.0; }

    // Whether the position's prior counts for a reading of the weight given:
    // where buzz that hits the same bits of every frame may have made both the
    // position and the reading, only if the half-cells read the position
    // clearly (positionClear) or the reading counts by itself.
    static bool priorCounts(const Line& line, bool positionClear, double weight) {
        return !line.lockedBuzz || positionClear || weight > 0.0;
    }

    // What a libltc reading the position does not predict adds to the frames
    // in a row before it.
    static double of(const Reading& r, const Line& line);

    // What the frames in a row must add up to before they start or move the code.
    static double threshold(const Line& line);

    // One frame of the half-cells.
    struct Cells {
        bool clear = false;  // little buzz left in it (kMaxInterference)
        bool alike = false;  // buzz left, and libltc read it alike at its place
        // Decided bit by bit (not by the tracking stage), with its weakest
        // bit's margin (DecodedFrame::margin).
        bool bitByBit = false;
        float margin = 1.0f;
    };
    static constexpr double kCellsStart = 3.0;
    // A frame decided bit by bit whose weakest bit kept kFirmMargin of the
    // code's amplitude from its decision is firm evidence: over the bench's
    // lines, 53 such frames counted, none wrong (of those below 0.05, 605 of
    // 791 were wrong, but they are at random: counted at half, they cost 46
    // right frames and kept out no wrong code). The tracking stage's margin
    // is of its agreement with the frame it predicted, full also where it
    // follows a misread of buzz: its frames count a unit.
    static constexpr float kFirmMargin = 0.5f;
    // What it adds to the frames in a row before it (0: it counts nothing,
    // and ends them): a unit, one and a half where firm (two start the code).
    static double of(const Cells& c) {
        if (!c.clear && !c.alike) {
            return 0.0;
        }
        return c.bitByBit && c.margin >= kFirmMargin ? 1.5 : 1.0;
    }
    // What the half-cells' frames in a row must add up to. positionHeld: a
    // position read firmly and lately, not only by libltc's misreads under
    // buzz; unread: the frames counted were read alike, none of them bit by bit.
    static double cellsThreshold(bool positionHeld, bool unread) {
        return positionHeld || unread ? kNever : kCellsStart;
    }
};

}  // namespace dravo
