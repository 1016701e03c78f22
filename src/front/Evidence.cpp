/*
 * Weighs a reading by its own flags and its line's state, which alone picks the threshold.
 */
#include "front/Evidence.h"

namespace dravo {

double Evidence::of(const Reading& r, const Line& line) {
    if (r.repeat && line.doubts != 0 && !r.atPosition) {
        return 0.0;
    }
    double units = 1.0;
    if (r.agreed && line.quiet && !r.newSpeed && !r.settling && !r.nearSlot) {
        units += 1.0;
    }
    // Assigned, not multiplied, so the agreement bonus is lost; odd parity can still halve it to
    // 0.25.
    if (line.damaged() && r.misplaced) {
        units = 0.5;
    }
    if (r.oddParity && !line.quiet) {
        units *= 0.5;
    }
    return libltcWeight(line) * units;
}

double Evidence::threshold(const Line& line) {
    // Comes first: doubts on a held line outrank damage.
    if (line.held && line.doubts != 0) {
        return kNever;
    }
    return line.damaged() ? kDamagedStart : kStart;
}

}  // namespace dravo
