// The bridge reports host bytes its receive ring had no room for on the
// console, as "Host RX overflow: N bytes dropped" CR LF, and console text it
// had no room for as "Console overflow: N bytes dropped" CR LF. Tools and
// tests that account for every byte add those counts up.
#ifndef VANTREL_HOST_DROP_REPORTS_H
#define VANTREL_HOST_DROP_REPORTS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace drops {

inline const std::string kHostRx = "Host RX overflow: ";
inline const std::string kConsole = "Console overflow: ";

// The sum of the counts of the reports that begin with `head` in `console`;
// nothing when a report is cut short or malformed, so a caller never counts
// a line it cannot read.
inline std::optional<uint64_t> reported(const std::string& console, const std::string& kHead = kHostRx) {
  static const char kTail[] = " bytes dropped\r\n";
  uint64_t total = 0;
  for (std::size_t at = console.find(kHead); at != std::string::npos; at = console.find(kHead, at + 1)) {
    const char* digits = console.c_str() + at + kHead.size();
    char* end = nullptr;
    uint64_t count = std::strtoull(digits, &end, 10);
    if (end == digits || std::strncmp(end, kTail, sizeof kTail - 1) != 0) return std::nullopt;
    total += count;
  }
  return total;
}

}  // namespace drops

#endif  // VANTREL_HOST_DROP_REPORTS_H
