// Checks of the console's drop policies, for fuzz_session::Session:
//   - trace messages are dropped only when one does not fit the console
//     ring, tracing resumes only once the ring has drained to half, behind
//     a "Console overflow" line for the stretch of drops, whose count is at
//     least what the bridge had counted dropped when last seen dropping.
// (Console lines after a "Console RX overflow" are checked with the others,
// in Session::check_console_lines.)
// The ring's fill and the dropping state are read from the firmware's RAM
// each time a console character starts, as a debugger would.
#ifndef VANTREL_TESTS_FUZZ_DROP_CHECKS_H
#define VANTREL_TESTS_FUZZ_DROP_CHECKS_H

#include <cstddef>
#include <cstdint>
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
  const volatile uint32_t* dropped = nullptr;
  const volatile uint8_t* dropping = nullptr;
  bool found() const { return head != nullptr && dropped != nullptr && dropping != nullptr; }

  static TraceState of(sim::FirmwareImage& image) {
    TraceState state;
    auto* ring = static_cast<const volatile uint8_t*>(image.variable("console_tx"));
    if (ring != nullptr) {
      state.head = reinterpret_cast<const volatile uint16_t*>(ring + CONSOLE_TX_RING_SIZE);
      state.tail = state.head + 1;
    }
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
    TraceSample s{at, started_, static_cast<uint16_t>(*state.head - *state.tail), *state.dropped, *state.dropping != 0};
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

}  // namespace drop_checks

#endif  // VANTREL_TESTS_FUZZ_DROP_CHECKS_H
