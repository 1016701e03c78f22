/*
 * Reads CLOCK_MONOTONIC and joins its seconds and nanoseconds into one double value.
 */
#include "common/Clock.h"

#include <ctime>

namespace dravo {

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace dravo
