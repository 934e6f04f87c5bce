// Fuzz target: the bridge on the simulated board, under a schedule of input
// the fuzzer chooses, checked by fuzz_session::Session (session.h) against
// what must hold whatever the input.
//
// Input: a first byte kPowerOn (0xB7) starts the schedule at power-on, time
// 0; without it the schedule starts at kBooted, the banner out. Either way a
// run with nothing scheduled before kBooted starts from a snapshot of the
// board taken there once, not from power-on. Then records, each an op byte
// (op % 16), a delay byte (the record happens delay x 20 us after the one
// before), then the op's operands:
//   0 host      n, n bytes              4 irq       w: PA8 low for (w + 1) x 20 us
//   1 console   n, n bytes              5 host      n16, k, k bytes repeated to n16
//   2 module    n16, k, k bytes         6 gap       d: d x 10 ms more
//               repeated to n16 bytes   7 console   n16, k, k bytes repeated to n16
//   3 report    r, value16, reads16: status (r % 3 == 0), length (1) or
//               room (2) reads value for the next reads reads
// and the steps of a session (steps.h):
//   8 command   c, v: an AT command the inspector knows, with a count
//   9 block     d, k, k bytes: the block the last send command announced
//  10 escape    g: "+++" with or without its guard, or typed in two parts
//  11 pause     p: until a time that matters, on either side of it
//  12 refusal   b16: the module refuses as a chosen byte of the block arrives
//  13 burst     l, k, k bytes: module output of a length that matters
//  14 misreport r, v, n: a register reads a value that matters, for a
//               number of reads that matters (n < 128) or n - 128
//  15 console   l: a console line of a kind that matters
// n16, value16, reads16, b16 are little-endian. Payload bytes 'H' become
// 'h': the only console message with an 'H' is the bridge's drop report, so
// input echoed on the console cannot pass for one.
//
// LLVMFuzzerCustomMutator mutates whole records (steps) as well as bytes.
//
// VANTREL_FUZZ_SCRIPT=FILE writes the schedule of each input run as a
// vantrel-sim script to FILE, before the run, so a crash leaves it too.
// VANTREL_FUZZ_POWER_ON=1 runs every input from power-on; with
// VANTREL_FUZZ_VERBOSE=1 each run prints a digest of what left the ports,
// the same either way.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "session.h"
#include "steps.h"

namespace fuzz {
namespace {

using fuzz_session::Bytes;
using fuzz_session::Session;
using sim::Nanos;

// The digest of a run's output: host port, console, SPI wire.
uint64_t output_digest() {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    hash = (hash ^ 0xFF) * 1099511628211ull;
  };
  add(fuzz_session::board().host_out());
  add(fuzz_session::board().console_out());
  std::string spi = fuzz_session::board().spi_log_text();
  add(Bytes(spi.begin(), spi.end()));
  return hash;
}

void write_script(const Session& session) {
  static const char* const path = std::getenv("VANTREL_FUZZ_SCRIPT");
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
  steps::Plan plan = steps::plan(data, size);
  static const bool always_power_on = std::getenv("VANTREL_FUZZ_POWER_ON") != nullptr;
  static const bool verbose = std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr;
  bool power_on = plan.first_event < fuzz_session::kBooted || always_power_on;
  Session session(power_on ? fuzz_session::Start::PowerOn : fuzz_session::Start::Booted);
  try {
    steps::Reader in(data + plan.skip, size - plan.skip);
    Nanos end = steps::schedule(in, session, plan.origin);
    session.set_end(end);
    write_script(session);
    session.run(end);
  } catch (const fuzz_session::Violation& violation) {
    std::fprintf(stderr, "bridge invariant violated: %s\n", violation.what());
    std::abort();
  }
  if (verbose)
    std::fprintf(stderr, "%s; output %016llx\n", session.summary().c_str(),
                 static_cast<unsigned long long>(output_digest()));
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  // A third of the time the fuzzer's own byte-level mutations.
  if (random() % 3 == 0) return LLVMFuzzerMutate(data, size, max_size);
  return fuzz::steps::mutate(data, size, max_size, random);
}
