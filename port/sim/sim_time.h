// Simulated time: nanoseconds since power-on.
#ifndef VANTREL_SIM_TIME_H
#define VANTREL_SIM_TIME_H

#include <cstdint>

namespace sim {

using Nanos = uint64_t;
constexpr Nanos kNever = ~Nanos{0};
// One character at 115200 baud, 8N1: ten bits of 8680.6 ns.
constexpr Nanos kUartCharNs = 86806;
// One 8N1 character (ten bits) at `baud`.
constexpr Nanos uart_char_ns(uint32_t baud) { return (Nanos{10} * 1000000000 + baud / 2) / baud; }

}  // namespace sim

#endif  // VANTREL_SIM_TIME_H
