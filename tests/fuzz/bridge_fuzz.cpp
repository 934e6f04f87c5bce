// Fuzz target: the bridge from power-on on the simulated board, under a
// schedule of input the fuzzer chooses, checked by fuzz_session::Session
// (session.h) against what must hold whatever the input.
//
// Input: records, each an op byte, a delay byte (the record happens
// delay x 20 us after the one before), then the op's operands:
//   0 host      n, n bytes              4 irq       w: PA8 low for (w + 1) x 20 us
//   1 console   n, n bytes              5 host      n16, k, k bytes repeated to n16
//   2 module    n16, k, k bytes         6 gap       d: d x 10 ms more
//               repeated to n16 bytes   7 console   n16, k, k bytes repeated to n16
//   3 report    r, value16, reads16: status (r % 3 == 0), length (1) or
//               room (2) reads value for the next reads reads
// n16, value16, reads16 are little-endian. Payload bytes 'H' become 'h':
// the only console message with an 'H' is the bridge's drop report, so
// input echoed on the console cannot pass for one. A host string whose first
// byte would end a gap of 20 to 22 ms (or 500 to 502 ms) starts later, so
// that every gap is plainly silence (or the hold) or not, whichever way the
// bridge's tick falls.
//
// VANTREL_FUZZ_SCRIPT=FILE writes the schedule of each input run as a
// vantrel-sim script to FILE, before the run, so a crash leaves it too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "session.h"

namespace fuzz {
namespace {

using fuzz_session::Bytes;
using fuzz_session::Session;
using sim::Nanos;

constexpr Nanos kScheduleLimit = 60 * sim::kSecond;
constexpr std::size_t kHostLimit = 64 * 1024;
constexpr std::size_t kModuleLimit = 256 * 1024;
constexpr std::size_t kConsoleLimit = 16 * 1024;
constexpr unsigned kReportReadsLimit = 4096;

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  Bytes bytes(std::size_t count) {
    count = std::min(count, size_);
    Bytes out(data_, data_ + count);
    data_ += count;
    size_ -= count;
    for (uint8_t& b : out) b = b == 'H' ? 'h' : b;
    return out;
  }
  // k bytes repeated to `length`; a counting pattern when k is 0.
  Bytes pattern(std::size_t length) {
    Bytes unit = bytes(byte());
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = unit.empty() ? static_cast<uint8_t>('a' + i % 26) : unit[i % unit.size()];
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// Schedules the fuzzer's records; returns when the last one is done.
Nanos schedule(Reader& in, Session& session) {
  Nanos at = 0;
  std::size_t host_bytes = 0;
  std::size_t module_bytes = 0;
  std::size_t console_bytes = 0;
  unsigned report_reads = 0;
  auto host = [&](const Bytes& bytes) {
    Bytes sent(bytes.begin(), bytes.begin() + std::min(kHostLimit - host_bytes, bytes.size()));
    if (sent.empty()) return;
    host_bytes += sent.size();
    session.host(fuzz_session::start_outside_tick_bands(at, session.host_first_arrival(at), session.last_host_arrival()),
                 sent);
  };
  auto console = [&](const Bytes& bytes) {
    std::size_t count = std::min(kConsoleLimit - console_bytes, bytes.size());
    console_bytes += count;
    session.console(at, Bytes(bytes.begin(), bytes.begin() + count));
  };
  while (!in.empty() && at < kScheduleLimit) {
    uint8_t op = in.byte() % 8;
    at += in.byte() * 20 * sim::kMicro;
    switch (op) {
      case 0:
        host(in.bytes(in.byte()));
        break;
      case 1:
        console(in.bytes(in.byte()));
        break;
      case 2: {
        Bytes output = in.pattern(in.word());
        output.resize(std::min(output.size(), kModuleLimit - module_bytes));
        module_bytes += output.size();
        session.module(at, output);
        break;
      }
      case 3: {
        static constexpr uint8_t kRegisters[] = {SPI_REG_INT_STTS, SPI_REG_RX_DAT_LEN, SPI_REG_TX_BUFF_AVAIL};
        uint8_t reg = kRegisters[in.byte() % 3];
        uint16_t value = in.word();
        unsigned reads = std::min<unsigned>(in.word(), kReportReadsLimit - report_reads);
        report_reads += reads;
        session.reports(at, reg, value, reads);
        break;
      }
      case 4:
        // Held low the line keeps the loop reading the status register; a
        // bounded pulse keeps a run's transactions countable.
        session.irq(at, false);
        session.irq(at + (in.byte() + 1) * 20 * sim::kMicro, true);
        break;
      case 5:
        host(in.pattern(std::min<std::size_t>(in.word(), 16 * 1024)));
        break;
      case 6:
        at += in.byte() * 10 * sim::kMilli;
        break;
      default:
        console(in.pattern(std::min<std::size_t>(in.word(), 4 * 1024)));
        break;
    }
  }
  return at;
}

void write_script(const Session& session) {
  const char* path = std::getenv("VANTREL_FUZZ_SCRIPT");
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << session.script();
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write the script to %s\n", path);
    std::exit(2);
  }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_session::board().reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace fuzz;
  Session session;
  Reader in(data, size);
  try {
    Nanos end = schedule(in, session);
    session.set_end(end);
    write_script(session);
    session.run(end);
  } catch (const fuzz_session::Violation& violation) {
    std::fprintf(stderr, "bridge invariant violated: %s\n", violation.what());
    std::abort();
  }
  if (std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "%s\n", session.summary().c_str());
  return 0;
}
