// Fuzz target: the bridge from power-on on the simulated board, under a
// schedule of input the fuzzer chooses, checked against what must hold
// whatever the input:
//   - every host byte reaches the module once and in order, in write frames
//     or in a counted block still being collected, except bytes the bridge
//     reports dropped (ring overflow on the console, a given-up poll on the
//     wire); every line has ended;
//   - every transaction on the SPI wire has a known shape, write frames are
//     well formed and at most SPI_BUFF_SIZE bytes, and a read frame clocks
//     exactly the length the module reported;
//   - every module byte clocked out reaches the host port once and in order;
//   - neither receiver overruns, and both still receive after the schedule.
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
// input echoed on the console cannot pass for one.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drop_reports.h"
#include "main.h"
#include "sim/board.h"

namespace fuzz {
namespace {

using sim::Nanos;
using Bytes = std::vector<uint8_t>;

constexpr Nanos kBooted = 1200 * sim::kMilli;     // the banner is out, the loop runs
constexpr Nanos kQuiet = 30 * sim::kMilli;        // no output for this long: the bridge is idle
constexpr Nanos kSettleLimit = 300 * sim::kSecond;
constexpr Nanos kScheduleLimit = 60 * sim::kSecond;
constexpr std::size_t kHostLimit = 64 * 1024;
constexpr std::size_t kModuleLimit = 256 * 1024;
constexpr std::size_t kConsoleLimit = 16 * 1024;
constexpr unsigned kReportReadsLimit = 4096;
constexpr std::size_t kFrameMax = SPI_BUFF_SIZE;  // length field, payload and fill

[[noreturn]] void violated(const char* format, ...) __attribute__((format(printf, 1, 2)));
void violated(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "bridge invariant violated: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

sim::Board& board() { return sim::board(); }

template <typename T>
T& firmware(const char* name) {
  void* address = board().image().variable(name);
  if (address == nullptr) violated("the firmware image has no %s", name);
  return *static_cast<T*>(address);
}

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

// What the checks need from the run.
struct Run {
  Bytes host_sent;               // every host byte, in line order
  std::vector<Bytes> given_up;   // units of polls that gave up, in order
  unsigned room_reads_in_row = 0;
  std::size_t console_probe_at = 0;  // console output size when "check" was sent
};

// Takes the unit a poll gives up on from the firmware's RAM, as a debugger
// would, the moment its last availability read ends.
class WireWatch : public sim::WireObserver {
 public:
  explicit WireWatch(Run& run) : run_(run) {}
  void pin(sim::Wire wire, Nanos, int level) override {
    if (wire != sim::Wire::ChipSelect || level != 1 || board().spi_log().empty()) return;
    const sim::SpiTransaction& last = board().spi_log().back();
    if (last.mosi.empty() || last.mosi[0] != SPI_REG_TX_BUFF_AVAIL) {
      run_.room_reads_in_row = 0;
      return;
    }
    if (++run_.room_reads_in_row <= SPI_AVAIL_MAX_READS) return;
    run_.room_reads_in_row = 0;
    uint16_t length = firmware<uint16_t>("RX_Index");
    const uint8_t* unit = firmware<uint8_t[RX_BUFFER_SIZE]>("RX_BUFFER");
    run_.given_up.emplace_back(unit, unit + std::min<std::size_t>(length, RX_BUFFER_SIZE));
  }
  void uart_frame(sim::Wire, Nanos, uint8_t) override {}
  void spi_byte(Nanos, uint8_t, uint8_t) override {}

 private:
  Run& run_;
};

// Schedules the fuzzer's records; returns when the last one is done.
Nanos schedule(Reader& in, Run& run) {
  Nanos at = 0;
  std::size_t module_bytes = 0;
  std::size_t console_bytes = 0;
  unsigned report_reads = 0;
  auto host = [&](const Bytes& bytes) {
    std::size_t room = kHostLimit - run.host_sent.size();
    Bytes sent(bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
    run.host_sent.insert(run.host_sent.end(), sent.begin(), sent.end());
    board().host_send(at, sent);
  };
  auto console = [&](const Bytes& bytes) {
    std::size_t count = std::min(kConsoleLimit - console_bytes, bytes.size());
    console_bytes += count;
    board().console_send(at, Bytes(bytes.begin(), bytes.begin() + count));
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
        board().module_output(at, output);
        break;
      }
      case 3: {
        static constexpr uint8_t kRegisters[] = {SPI_REG_INT_STTS, SPI_REG_RX_DAT_LEN, SPI_REG_TX_BUFF_AVAIL};
        uint8_t reg = kRegisters[in.byte() % 3];
        uint16_t value = in.word();
        unsigned reads = std::min<unsigned>(in.word(), kReportReadsLimit - report_reads);
        report_reads += reads;
        board().module_reports(at, reg, value, reads);
        break;
      }
      case 4:
        // Held low the line keeps the loop reading the status register; a
        // bounded pulse keeps a run's transactions countable.
        board().module_irq(at, false);
        board().module_irq(at + (in.byte() + 1) * 20 * sim::kMicro, true);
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

// Calls `next` once all input has arrived and nothing has left any port or
// crossed the SPI bus for kQuiet; looks every few milliseconds from `from` on.
void when_quiet(Nanos from, Nanos deadline, std::function<void()> next) {
  struct Watch {
    std::size_t console, host, spi;
    Nanos since;
  };
  auto watch = std::make_shared<Watch>(Watch{~std::size_t{0}, 0, 0, from});
  auto check = std::make_shared<std::function<void()>>();
  *check = [watch, check, from, deadline, next] {
    sim::Board& b = board();
    Watch now{b.console_out().size(), b.host_out().size(), b.spi_log().size(), watch->since};
    bool receiving = b.host_port().rx_line_free > b.now() || b.console_port().rx_line_free > b.now();
    if (receiving || now.console != watch->console || now.host != watch->host || now.spi != watch->spi) {
      *watch = Watch{now.console, now.host, now.spi, b.now()};
    } else if (b.now() - watch->since >= kQuiet) {
      *check = nullptr;  // breaks the cycle once done
      next();
      return;
    }
    if (b.now() > deadline) violated("the bridge is still busy %" PRIu64 " s after its input ended", (b.now() - from) / sim::kSecond);
    b.at(b.now() + 5 * sim::kMilli, *check);
  };
  board().at(from, *check);
}

uint16_t register_value(const sim::SpiTransaction& t) { return static_cast<uint16_t>(t.miso[1] | t.miso[2] << 8); }

// Checks the wire and collects the units the module took, in order, with the
// given-up ones in their place; and the module bytes clocked out.
void check_wire(const Run& run, std::vector<Bytes>& units, Bytes& clocked_out) {
  const auto& log = board().spi_log();
  const auto& frames = board().module().frames();
  std::size_t frame = 0;
  std::size_t given_up = 0;
  unsigned room_reads = 0;
  bool room_found = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const sim::SpiTransaction& t = log[i];
    if (t.mosi.empty()) violated("transaction %zu is empty", i);
    uint8_t op = t.mosi[0];
    bool is_register = op == SPI_REG_INT_STTS || op == SPI_REG_RX_DAT_LEN || op == SPI_REG_TX_BUFF_AVAIL;
    if (is_register && t.mosi.size() != 3) violated("register read %zu is %zu bytes long", i, t.mosi.size());
    if (room_reads > 0 && !room_found && op != SPI_REG_TX_BUFF_AVAIL)
      violated("transaction %zu interrupts an availability poll", i);
    if (room_found && op != SPI_CMD_TX_CMD && op != SPI_CMD_TX_DATA)
      violated("transaction %zu: room was found but no write frame follows", i);
    switch (op) {
      case SPI_REG_TX_BUFF_AVAIL:
        ++room_reads;
        if (room_reads > SPI_AVAIL_MAX_READS) {
          if (given_up >= run.given_up.size()) violated("a give-up at transaction %zu was not seen", i);
          units.push_back(run.given_up[given_up++]);
          room_reads = 0;
        } else if (register_value(t) != 0) {
          room_found = true;
        }
        break;
      case SPI_CMD_TX_CMD:
      case SPI_CMD_TX_DATA: {
        if (!room_found) violated("write frame %zu without room found before it", i);
        room_found = false;
        room_reads = 0;
        if (t.mosi.size() > 1 + kFrameMax) violated("write frame %zu is %zu bytes long", i, t.mosi.size() - 1);
        if (frame >= frames.size()) violated("write frame %zu did not reach the module", i);
        if (!frames[frame].well_formed) violated("write frame %zu is malformed", i);
        units.push_back(frames[frame++].payload);
        break;
      }
      case SPI_CMD_RX_DATA: {
        if (i < 2 || log[i - 2].mosi[0] != SPI_REG_INT_STTS || log[i - 1].mosi[0] != SPI_REG_RX_DAT_LEN ||
            register_value(log[i - 2]) != 1)
          violated("read frame %zu not preceded by status 1 and a length", i);
        std::size_t length = register_value(log[i - 1]);
        if (t.mosi.size() != 1 + length) violated("read frame %zu clocks %zu bytes for %zu", i, t.mosi.size() - 1, length);
        clocked_out.insert(clocked_out.end(), t.miso.begin() + 1, t.miso.end());
        break;
      }
      default:
        if (!is_register) violated("transaction %zu has the unknown opcode %02x", i, op);
    }
  }
  if (frame != frames.size()) violated("the module holds %zu frames, the wire shows %zu", frames.size(), frame);
  if (given_up != run.given_up.size()) violated("%zu give-ups seen, %zu on the wire", run.given_up.size(), given_up);
}

void check(const Run& run) {
  sim::Board& b = board();
  if (b.host_port().overruns() != 0) violated("the host receiver overran %u times", b.host_port().overruns());
  if (b.console_port().overruns() != 0) violated("the console receiver overran %u times", b.console_port().overruns());

  std::vector<Bytes> units;
  Bytes clocked_out;
  check_wire(run, units, clocked_out);

  if (b.host_out() != clocked_out)
    violated("the host port got %zu bytes, the module clocked out %zu, or they differ", b.host_out().size(), clocked_out.size());

  if (firmware<uint8_t>("RX_Flag") != 0) violated("a finished unit still waits after the bridge went quiet");
  uint16_t pending = firmware<uint16_t>("RX_Index");
  // The host's last line ended with LF: only a counted block can still be
  // collecting, and then less than the block or a piece of it.
  if (firmware<uint8_t>("sendmode") == 0 ? pending != 0
                                          : pending >= std::min<int32_t>(firmware<int32_t>("sendsize"), HOST_UNIT_MAX))
    violated("%u host bytes wait in a unit that should have ended", pending);
  const uint8_t* buffer = firmware<uint8_t[RX_BUFFER_SIZE]>("RX_BUFFER");
  Bytes taken;
  for (const Bytes& unit : units) taken.insert(taken.end(), unit.begin(), unit.end());
  taken.insert(taken.end(), buffer, buffer + std::min<std::size_t>(pending, RX_BUFFER_SIZE));

  std::string console(b.console_out().begin(), b.console_out().end());
  std::optional<uint64_t> reported = drops::reported(console);
  if (!reported) violated("a malformed drop report on the console");
  std::size_t dropped = *reported;
  const Bytes& sent = run.host_sent;
  if (taken.size() + dropped != sent.size())
    violated("host bytes: %zu sent, %zu taken, %zu reported dropped", sent.size(), taken.size(), dropped);
  // In order and once each: what was taken is what was sent, less the drops.
  std::size_t at = 0;
  for (std::size_t i = 0; i < taken.size(); ++i, ++at) {
    while (at < sent.size() && sent[at] != taken[i]) ++at;
    if (at == sent.size()) violated("host byte %zu taken (%02x) is not the next byte sent", i, taken[i]);
  }
  if (dropped == 0 && taken != sent) violated("host bytes reordered");

  if (std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr)
    std::fprintf(stderr, "%.3f s: host %zu sent, %zu taken (%zu units, %zu given up, %u pending), %zu dropped; "
                 "module %zu clocked out; console %zu bytes\n",
                 static_cast<double>(b.now()) / sim::kSecond, sent.size(), taken.size(), units.size(),
                 run.given_up.size(), pending, dropped, clocked_out.size(), console.size());

  static const std::string kProbeAnswer = "check\rSPI_INT_STTS ";
  if (console.find(kProbeAnswer, run.console_probe_at) == std::string::npos)
    violated("the console no longer answers check");
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::board().reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace fuzz;
  board().reset();
  Run run;
  WireWatch watch(run);
  board().set_observer(&watch);

  Reader in(data, size);
  Nanos end = std::max(schedule(in, run), kBooted);
  Nanos deadline = end + kSettleLimit;
  // When the bridge has settled: end any console line, then ask for a status
  // and send the host one more line, to see both still receive.
  when_quiet(end, deadline, [&run, deadline] {
    // From here on the module's registers tell the truth.
    for (uint8_t reg : {SPI_REG_INT_STTS, SPI_REG_RX_DAT_LEN, SPI_REG_TX_BUFF_AVAIL}) board().module().report(reg, 0, 0);
    board().console_send(board().now(), {'\r'});
    when_quiet(board().now(), deadline, [&run, deadline] {
      run.console_probe_at = board().console_out().size();
      board().console_send(board().now(), {'c', 'h', 'e', 'c', 'k', '\r'});
      Bytes probe = {'A', 'T', '\r', '\n'};
      run.host_sent.insert(run.host_sent.end(), probe.begin(), probe.end());
      board().host_send(board().now(), probe);
      when_quiet(board().now(), deadline, [] { board().stop(); });
    });
  });
  board().run_until(sim::kNever);
  board().set_observer(nullptr);
  check(run);
  return 0;
}
