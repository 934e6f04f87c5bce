// Checks of the console's drop policies, for fuzz_session::Session:
//   - trace messages are dropped only when one does not fit the console
//     ring, tracing resumes only once the ring has drained to half, behind
//     a "Console overflow" line for the stretch of drops, whose count is at
//     least what the bridge had counted dropped when last seen dropping.
// (Console lines after a "Console RX overflow" are checked with the others,
// in Session::check_console_lines.)
// The ring's fill and the dropping state are read from the firmware's RAM
// and the console stream's count each time a console character starts, as a
// debugger would.
#ifndef VANTREL_TESTS_FUZZ_DROP_CHECKS_H
#define VANTREL_TESTS_FUZZ_DROP_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main.h"
#include "sim/board.h"

namespace drop_checks {

using sim::Nanos;

// The firmware's console state at one moment.
struct TraceSample {
  Nanos at = 0;
  std::size_t started = 0;  // console characters started before this one
  uint16_t used = 0;        // bytes in the console transmit ring
  uint32_t dropped = 0;     // bytes of dropped messages not yet announced
  bool dropping = false;
};

// Where the console's state lives in the firmware's RAM: the transmit ring
// is its bytes, then the producer's and the consumer's counters.
struct TraceState {
  const volatile uint16_t* head = nullptr;
  const volatile uint16_t* tail = nullptr;
  const volatile uint16_t* run = nullptr;  // the stream's run from the tail on
  const volatile uint32_t* dropped = nullptr;
  const volatile uint8_t* dropping = nullptr;
  bool found() const { return head != nullptr && run != nullptr && dropped != nullptr && dropping != nullptr; }
  // What the ring holds: the bytes of a run the stream has moved have left it.
  uint16_t used() const {
    uint16_t moved = *run != 0 ? static_cast<uint16_t>(*run - sim::board().console_dma_remaining()) : 0;
    return static_cast<uint16_t>(*head - *tail - moved);
  }

  static TraceState of(sim::FirmwareImage& image) {
    TraceState state;
    auto* ring = static_cast<const volatile uint8_t*>(image.variable("console_tx"));
    if (ring != nullptr) {
      state.head = reinterpret_cast<const volatile uint16_t*>(ring + CONSOLE_TX_RING_SIZE);
      state.tail = state.head + 1;
    }
    state.run = static_cast<const volatile uint16_t*>(image.variable("console_run"));
    state.dropped = static_cast<const volatile uint32_t*>(image.variable("console_dropped"));
    state.dropping = static_cast<const volatile uint8_t*>(image.variable("console_dropping"));
    return state;
  }
};

// Samples the console state where it changes: the sample before and at each
// change of the dropping state, and each one while dropping.
class TraceWatch {
 public:
  // At each console character's start (`console` true), and wherever the
  // loop may print between two messages (SPI bytes, host characters).
  void sample(Nanos at, bool console = true) {
    if (!looked_up_) {
      state_ = TraceState::of(sim::board().image());
      looked_up_ = true;
    }
    const TraceState& state = state_;
    if (!state.found()) return;
    TraceSample s{at, started_, state.used(), *state.dropped, *state.dropping != 0};
    if (console) ++started_;
    if (s.dropping || last_.dropping) {
      if (!last_.dropping && (samples_.empty() || samples_.back().at != last_.at)) samples_.push_back(last_);
      samples_.push_back(s);
    }
    last_ = s;
  }
  const std::vector<TraceSample>& samples() const { return samples_; }

 private:
  TraceState state_;
  bool looked_up_ = false;  // where the firmware keeps its state, once a run
  std::vector<TraceSample> samples_;
  TraceSample last_;
  std::size_t started_ = 0;
};

// What a broken rule says; empty when all hold. Host input echoed on the
// console may spell an announcement too, so each stretch looks for its own
// where it must stand: queued as tracing resumed, behind at most half a ring.
inline std::string check_trace_drops(const std::vector<TraceSample>& samples, const std::string& console) {
  static const std::string kHead = "Console overflow: ";
  static const std::string kTail = " bytes dropped\r\n";
  bool dropping = false;
  uint32_t counted = 0;
  std::size_t before = 0;  // characters started before the stretch's last sample
  for (const TraceSample& s : samples) {
    // The count fell while dropping went on: one stretch was announced and
    // the next began between the two samples.
    bool next_stretch = s.dropping && dropping && s.dropped < counted;
    if (next_stretch || (!s.dropping && dropping)) {
      // The announcement went in between the two samples, behind what the
      // ring held: at most half of it, when tracing resumes as it should.
      std::size_t first = before;
      std::size_t last = s.started + 1 + CONSOLE_TX_RING_SIZE / 2 + 1;
      std::size_t at = console.find(kHead, first);
      bool found = false;
      uint64_t count = 0;
      for (; at != std::string::npos && at <= last; at = console.find(kHead, at + 1)) {
        char* end = nullptr;
        count = std::strtoull(console.c_str() + at + kHead.size(), &end, 10);
        if (count >= counted && console.compare(static_cast<std::size_t>(end - console.c_str()), kTail.size(), kTail) == 0) {
          found = true;
          break;
        }
      }
      if (!found) {
        at = console.find(kHead, first);
        if (at != std::string::npos && at <= last)
          return "a Console overflow line says " + std::to_string(count) + " bytes dropped, the bridge had counted " +
                 std::to_string(counted);
        return "tracing resumed at " + std::to_string(s.at / sim::kMicro) + " us " +
               (at == std::string::npos ? std::string("without a Console overflow line")
                                        : "with " + std::to_string(at - s.started) + " bytes still in the console ring");
      }
      before = at + 1;  // the next stretch's announcement comes after this one
      dropping = false;
    }
    if (s.dropping && !dropping) {
      // The ring had no room for the message: at most a character or two
      // left it since, and the message is among what is counted.
      if (s.used + s.dropped + 2 <= CONSOLE_TX_RING_SIZE)
        return "trace dropped at " + std::to_string(s.at / sim::kMicro) + " us with " +
               std::to_string(CONSOLE_TX_RING_SIZE - s.used) + " bytes of room and " + std::to_string(s.dropped) +
               " bytes dropped";
    }
    dropping = s.dropping;
    counted = s.dropping ? s.dropped : 0;
    before = std::max(before, s.started);
  }
  if (dropping) return "trace messages were still being dropped when the bridge went quiet";
  return {};
}

// Each "Console overflow: N bytes dropped" line against a measure of its
// own: `full` is the console of the same run on a board whose console line
// never makes the bridge drop. The real trace, less its overflow lines, must
// be the full trace less some of its text, and the announced counts must add
// up to what is left out: in all, and at each overflow line to what was left
// out before it, for some way of matching the one in the other (which the
// leftmost and the rightmost match bound). What a broken rule says; empty when
// all hold, or when the full trace itself spells an overflow line (echoed
// input) and cannot tell.
inline std::string check_drop_counts(const std::string& real, const std::string& full) {
  static const std::string kHead = "Console overflow: ";
  static const std::string kTail = " bytes dropped\r\n";
  if (full.find(kHead) != std::string::npos) return {};
  std::string rest;                // the real trace less its overflow lines
  std::vector<std::size_t> at;     // where each stood in `rest`
  std::vector<uint64_t> counts;    // and what each said
  for (std::size_t from = 0;;) {
    std::size_t head = real.find(kHead, from);
    std::size_t digits = head == std::string::npos ? head : head + kHead.size();
    std::size_t end = digits;
    while (end != std::string::npos && end < real.size() && real[end] >= '0' && real[end] <= '9') ++end;
    if (head == std::string::npos || end == digits || real.compare(end, kTail.size(), kTail) != 0) {
      if (head == std::string::npos) {
        rest.append(real, from, std::string::npos);
        break;
      }
      rest.append(real, from, head + 1 - from);  // not an overflow line: text like any other
      from = head + 1;
      continue;
    }
    rest.append(real, from, head - from);
    at.push_back(rest.size());
    counts.push_back(std::strtoull(real.c_str() + digits, nullptr, 10));
    from = end + kTail.size();
  }
  if (counts.empty()) return {};
  // left[i]: full-trace bytes left out before rest[i] in the leftmost match;
  // right[i] the same in the rightmost.
  std::vector<std::size_t> left(rest.size() + 1), right(rest.size() + 1);
  std::size_t j = 0;
  for (std::size_t i = 0; i < rest.size(); ++i, ++j) {
    while (j < full.size() && full[j] != rest[i]) ++j;
    if (j == full.size())
      return "the trace shows text at byte " + std::to_string(i) + " that the same run without drops does not";
    left[i] = j - i;
  }
  if (full.size() < rest.size()) return "the trace is longer than the same run's without drops";
  left[rest.size()] = full.size() - rest.size();
  right[rest.size()] = full.size() - rest.size();
  std::size_t k = full.size();
  for (std::size_t i = rest.size(); i-- > 0;) {
    while (k > 0 && full[k - 1] != rest[i]) --k;
    --k;
    right[i] = k - i;
  }
  uint64_t announced = 0;
  for (std::size_t n = 0; n < counts.size(); ++n) {
    announced += counts[n];
    if (announced < left[at[n]] || announced > right[at[n]])
      return "Console overflow line " + std::to_string(n + 1) + " says " + std::to_string(counts[n]) +
             " bytes dropped; the same run without drops has " + std::to_string(left[at[n]]) + " to " +
             std::to_string(right[at[n]]) + " bytes more up to there, the lines so far say " + std::to_string(announced);
  }
  if (announced != full.size() - rest.size())
    return "the Console overflow lines say " + std::to_string(announced) + " bytes dropped in all; the same run without "
           "drops has " + std::to_string(full.size() - rest.size()) + " bytes more";
  return {};
}

}  // namespace drop_checks

#endif  // VANTREL_TESTS_FUZZ_DROP_CHECKS_H
