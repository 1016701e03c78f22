// The monotonic clock in seconds, for the tools and the virtual device.
#pragma once

namespace dravo {

// CLOCK_MONOTONIC as seconds (to the nanosecond the clock gives).
double monotonicSeconds();

}  // namespace dravo
