// Timing facts of the bridge that tools and tests share, so that each has
// one value and one reason.
#ifndef VANTREL_HOST_BRIDGE_TIMING_H
#define VANTREL_HOST_BRIDGE_TIMING_H

#include "sim/sim_time.h"

namespace timing {

constexpr sim::Nanos kMilli = 1000 * 1000;

// The firmware waits 1000 ms after power-on and then prints its banner, a
// few ms on the console: input from here on meets the running loop.
constexpr sim::Nanos kBootDone = 1100 * kMilli;

// Nothing on any wire for this long and the bridge is idle: longer than the
// silence that ends a transparent-mode unit (20 ms) and than the spacing of
// the availability poll's reads (4.5 ms).
constexpr sim::Nanos kIdle = 50 * kMilli;

// After standard input of a --host stdio run ends, both ports must be quiet
// this long before the run ends: time for the module's last answers.
constexpr sim::Nanos kInputEndQuiet = 1000 * kMilli;

}  // namespace timing

#endif  // VANTREL_HOST_BRIDGE_TIMING_H
