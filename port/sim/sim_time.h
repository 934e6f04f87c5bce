// Simulated time: nanoseconds since power-on.
#ifndef VANTREL_SIM_TIME_H
#define VANTREL_SIM_TIME_H

#include <cstdint>

namespace sim {

using Nanos = uint64_t;
constexpr Nanos kNever = ~Nanos{0};
// One character at 115200 baud, 8N1: ten bits of 8680.6 ns.
constexpr Nanos kUartCharNs = 86806;

}  // namespace sim

#endif  // VANTREL_SIM_TIME_H
