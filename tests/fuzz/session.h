// One checked run of the bridge on the simulated board, shared by the fuzz
// target and the host tests that replay its findings as scripts: schedule
// input, run from power-on until the bridge is quiet, check that reception
// did not stick, make the module truthful, probe both receivers, and check
// what must hold whatever the input:
//   - every transaction on the SPI wire has a known shape, write frames are
//     well formed and at most SPI_BUFF_SIZE bytes, a read frame clocks the
//     length the module reported;
//   - the units the module received are those the reference model of
//     unit_rules.h gives for the host bytes, their arrival times and the
//     module's refusals, in order; each host byte reaches the module once
//     and in order, except bytes the bridge reports dropped and the units of
//     a poll that gave up;
//   - every module byte clocked out reaches the host port once and in order,
//     no transmitter's data register is overwritten, and a receive starts
//     only when the host ring has room for a whole piece;
//   - the poll re-reads a module without room on the tick's schedule and
//     writes the frame at once when it finds room;
//   - every console line that starts with "check" gets one status query;
//     every write frame is traced, unless a Console overflow line says
//     trace messages were dropped; the drops follow the console's rule
//     (drop_checks.h), and each Console overflow line's count is what the
//     same run on a console that never drops shows more;
//   - once the bridge is quiet, the module holds nothing it signalled,
//     outside windows where it was made to misreport;
//   - neither receiver overruns, and both still receive after the schedule.
// A broken rule throws Violation with what was seen.
#ifndef VANTREL_TESTS_FUZZ_SESSION_H
#define VANTREL_TESTS_FUZZ_SESSION_H

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drop_checks.h"
#include "drop_reports.h"
#include "main.h"
#include "bridge_timing.h"
#include "sim/board.h"
#include "sim/module_protocol.h"
#include "unit_rules.h"

namespace fuzz_session {

using sim::Nanos;
using Bytes = std::vector<uint8_t>;

constexpr Nanos kBooted = timing::kBootDone;  // the banner is out, the loop runs
constexpr Nanos kQuiet = timing::kIdle;      // no output for this long: the bridge is idle
constexpr Nanos kSettleLimit = 300 * sim::kSecond;
// A pass of the loop that moves nothing on any port or bus takes
// microseconds; a signal older than this, unanswered while the bridge is
// quiet, is stuck.
constexpr Nanos kSilentPassMax = 1 * sim::kMilli;
constexpr std::size_t kFrameMax = SPI_BUFF_SIZE;  // length field, payload and fill
// The loop's steps between two transactions that belong together (room
// found and its frame, a length and its read frame) print into the console
// ring and wait for nothing.
constexpr Nanos kPromptNs = 200 * sim::kMicro;
// Re-read k of a poll is due k x SPI_AVAIL_REREAD_US after the first read, as
// the 1 ms tick can tell.
constexpr Nanos kRereadEarly = 1100 * sim::kMicro;
constexpr Nanos kRereadLate = 2 * sim::kMilli;
// A unit that was complete this long while the loop did nothing else on the
// bus was held up.
constexpr Nanos kStallMax = 10 * sim::kMilli;

struct Violation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Violation(text);
}

// Bytes as a quoted string in the escapes scripts take, cut at `limit`
// bytes for messages.
inline std::string quoted(const Bytes& bytes, std::size_t limit = SIZE_MAX) {
  std::string text = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    uint8_t b = bytes[i];
    switch (b) {
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case 0: text += "\\0"; break;
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          text += static_cast<char>(b);
        } else {
          char hex[8];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", b);
          text += hex;
        }
    }
  }
  return text + (bytes.size() > limit ? "\"..." : "\"");
}

inline sim::Board& board() { return sim::board(); }

template <typename T>
T& firmware(const char* name) {
  void* address = board().image().variable(name);
  if (address == nullptr) fail("the firmware image has no %s", name);
  return *static_cast<T*>(address);
}

// One scheduled input, as a script line would give it.
struct Event {
  enum class Kind { Host, Console, Module, Reports, Irq };
  Nanos at = 0;
  Kind kind = Kind::Host;
  Bytes bytes;
  uint8_t reg = 0;
  uint16_t value = 0;
  unsigned reads = 0;
  bool high = false;
};

// What the wire showed as the run went.
class Recorder : public sim::WireObserver {
 public:
  std::vector<unit_rules::HostByte> host_in;
  std::vector<Nanos> host_out_done;  // each host-port byte's stop bit ended
  Bytes console_in;
  std::vector<Nanos> console_in_arrived;
  std::size_t last_console_drop = SIZE_MAX;  // the last console byte the ring had no room for
  uint32_t console_rx_dropped_seen = 0;
  std::vector<Nanos> console_out_started;
  drop_checks::TraceWatch trace;
  std::vector<Nanos> irq_rises;
  std::vector<Bytes> given_up;  // units of polls that gave up, from the firmware's RAM
  // When each transaction clocked its first byte: the first one shares the
  // low period of chip select that pin set-up began.
  std::vector<Nanos> first_byte;
  Nanos first_byte_of(std::size_t transaction) const {
    return transaction < first_byte.size() ? first_byte[transaction] : sim::kNever;
  }

  void pin(sim::Wire wire, Nanos at, int level) override {
    if (wire == sim::Wire::ModuleIrq && level == 1) irq_rises.push_back(at);
    if (wire == sim::Wire::ChipSelect) selected_ = level == 0;
    if (wire != sim::Wire::ChipSelect || level != 1 || board().spi_log().empty()) return;
    // Takes the unit a poll gives up on the moment its last read ends, as a
    // debugger would.
    const sim::SpiTransaction& last = board().spi_log().back();
    if (last.mosi.empty() || last.mosi[0] != SPI_REG_TX_BUFF_AVAIL) {
      room_reads_in_row_ = 0;
      return;
    }
    if (++room_reads_in_row_ <= SPI_AVAIL_MAX_READS) return;
    room_reads_in_row_ = 0;
    uint16_t length = firmware<uint16_t>("RX_Index");
    const uint8_t* unit = firmware<uint8_t[RX_BUFFER_SIZE]>("RX_BUFFER");
    given_up.emplace_back(unit, unit + std::min<std::size_t>(length, RX_BUFFER_SIZE));
  }
  void uart_frame(sim::Wire wire, Nanos start, uint8_t byte) override {
    if (wire == sim::Wire::HostRx) host_in.push_back({byte, start + sim::kUartCharNs});
    if (wire == sim::Wire::HostTx) {
      host_out_done.push_back(start + sim::kUartCharNs);
      trace.sample(start, false);
    }
    if (wire == sim::Wire::ConsoleRx) {
      console_in.push_back(byte);
      console_in_arrived.push_back(start + sim::kUartCharNs);
      if (console_in.size() - 1 == console_sampled_) sample_console_later();
    }
    if (wire == sim::Wire::ConsoleTx) {
      console_out_started.push_back(start);
      trace.sample(start);
    }
  }
  void spi_byte(Nanos at, uint8_t, uint8_t) override {
    std::size_t transactions = board().spi_log().size();
    if (!selected_ || transactions == 0) return;  // chip select high: not logged
    if (first_byte.size() < transactions) first_byte.resize(transactions, sim::kNever);
    if (first_byte[transactions - 1] != sim::kNever) return;
    first_byte[transactions - 1] = at;
    // The loop prints only between its port operations: once a transaction.
    trace.sample(at, false);
  }

 private:
  // Just after each console byte's interrupt: whether the ring had room for
  // it. One event at a time, as the bytes arrive in order.
  void sample_console_later() {
    board().at(console_in_arrived[console_sampled_] + 1, [this] {
      if (console_rx_dropped_ == nullptr)
        console_rx_dropped_ = static_cast<const volatile uint32_t*>(board().image().variable("console_rx_dropped"));
      uint32_t now = console_rx_dropped_ != nullptr ? *console_rx_dropped_ : 0;
      if (now != console_rx_dropped_seen) last_console_drop = console_sampled_;
      console_rx_dropped_seen = now;
      if (++console_sampled_ < console_in.size()) sample_console_later();
    });
  }

  unsigned room_reads_in_row_ = 0;
  bool selected_ = false;  // chip select low
  const volatile uint32_t* console_rx_dropped_ = nullptr;
  std::size_t console_sampled_ = 0;  // console bytes whose room was looked at
};

inline uint16_t register_value(const sim::SpiTransaction& t) { return sim::protocol::decode(t.mosi, t.miso).value; }

// What the wire gives for the checks.
struct Wire {
  std::vector<unit_rules::Poll> polls;       // one per unit the bridge handled
  std::vector<std::optional<Bytes>> frames;  // its payload, none when it gave up
  Bytes clocked_out;                         // module bytes, in order
  struct Read {
    std::size_t transaction;
    std::size_t length_read;  // the transaction that read its length
    std::size_t first;  // index in clocked_out
    std::size_t length;
    bool watched;  // read by the loop, not by the status query
    bool deferred;  // other transactions or time came between its length and it
  };
  std::vector<Read> reads;
};

// Checks each transaction's shape and collects the polls and reads.
inline Wire read_wire(const Recorder& recorder) {
  const auto& log = board().spi_log();
  const auto& frames = board().module().frames();
  Wire wire;
  std::size_t frame = 0;
  unsigned room_reads = 0;
  bool room_found = false;
  Nanos room_found_at = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const sim::SpiTransaction& t = log[i];
    using Kind = sim::protocol::Transaction::Kind;
    const sim::protocol::Transaction decoded = sim::protocol::decode(t.mosi, t.miso);
    if (decoded.kind == Kind::Empty) fail("transaction %zu is empty", i);
    uint8_t op = decoded.opcode;
    bool is_register = decoded.kind == Kind::RegisterRead;
    if (is_register && !decoded.well_formed) fail("register read %zu is %zu bytes long", i, t.mosi.size());
    if (room_reads > 0 && !room_found && op != SPI_REG_TX_BUFF_AVAIL)
      fail("transaction %zu interrupts an availability poll", i);
    if (room_found && op != SPI_CMD_TX_CMD && op != SPI_CMD_TX_DATA)
      fail("transaction %zu: room was found but no write frame follows", i);
    switch (op) {
      case SPI_REG_TX_BUFF_AVAIL: {
        Nanos at = recorder.first_byte_of(i);
        if (room_reads++ == 0) wire.polls.push_back({at, false});
        Nanos due = wire.polls.back().started + (room_reads - 1) * SPI_AVAIL_REREAD_US * sim::kMicro;
        if (room_reads > 1 && (at + kRereadEarly < due || at > due + kRereadLate))
          fail("poll read %u (transaction %zu) came %.2f ms after the first, due at %.2f ms", room_reads, i,
               static_cast<double>(at - wire.polls.back().started) / sim::kMilli,
               static_cast<double>(due - wire.polls.back().started) / sim::kMilli);
        if (room_reads > SPI_AVAIL_MAX_READS) {
          wire.polls.back().gave_up = true;
          wire.frames.emplace_back();
          room_reads = 0;
        } else if (register_value(t) != 0) {
          room_found = true;
          room_found_at = at;
        }
        break;
      }
      case SPI_CMD_TX_CMD:
      case SPI_CMD_TX_DATA: {
        if (!room_found) fail("write frame %zu without room found before it", i);
        if (recorder.first_byte_of(i) > room_found_at + kPromptNs)
          fail("write frame %zu starts %.2f ms after room was found", i,
               static_cast<double>(recorder.first_byte_of(i) - room_found_at) / sim::kMilli);
        room_found = false;
        room_reads = 0;
        if (t.mosi.size() > 1 + kFrameMax) fail("write frame %zu is %zu bytes long", i, t.mosi.size() - 1);
        if (!decoded.well_formed) fail("write frame %zu is malformed", i);
        if (frame >= frames.size() || frames[frame].payload != decoded.payload)
          fail("write frame %zu did not reach the module as sent", i);
        ++frame;
        wire.frames.emplace_back(decoded.payload);
        break;
      }
      case SPI_CMD_RX_DATA: {
        // Its length is the last one read; only write polls and frames may
        // come between, while the length waits for room in the host ring.
        std::size_t j = i;
        while (j > 0 && (log[j - 1].mosi[0] == SPI_REG_TX_BUFF_AVAIL || log[j - 1].mosi[0] == SPI_CMD_TX_CMD ||
                         log[j - 1].mosi[0] == SPI_CMD_TX_DATA))
          --j;
        if (j < 2 || log[j - 2].mosi[0] != SPI_REG_INT_STTS || log[j - 1].mosi[0] != SPI_REG_RX_DAT_LEN ||
            register_value(log[j - 2]) != 1)
          fail("read frame %zu not preceded by status 1 and a length", i);
        --j;
        std::size_t length = register_value(log[j]);
        if (t.mosi.size() != 1 + length) fail("read frame %zu clocks %zu bytes for %zu", i, t.mosi.size() - 1, length);
        // The status query reads a length that is not 0 and only then looks
        // for output.
        bool by_query = j >= 3 && log[j - 2].mosi[0] == SPI_REG_RX_DAT_LEN && register_value(log[j - 2]) != 0;
        bool deferred = j + 1 != i || recorder.first_byte_of(i) > recorder.first_byte_of(j) + kPromptNs;
        wire.reads.push_back({i, j, wire.clocked_out.size(), length, !by_query, deferred});
        wire.clocked_out.insert(wire.clocked_out.end(), decoded.payload.begin(), decoded.payload.end());
        break;
      }
      default:
        if (!is_register) fail("transaction %zu has the unknown opcode %02x", i, op);
    }
  }
  if (frame != frames.size()) fail("the module holds %zu frames, the wire shows %zu", frames.size(), frame);
  return wire;
}

inline const std::string& image_path() {
  static const std::string path = [] {
    const char* image = std::getenv("VANTREL_FIRMWARE");
    return image != nullptr ? std::string(image) : sim::Board::default_image_path();
  }();
  return path;
}

// Where a run begins: at power-on, or at kBooted with the banner out, from a
// snapshot of the board and of what the wire had shown by then, taken once.
enum class Start { PowerOn, Booted };

class Session {
 public:
  // With the image VANTREL_FIRMWARE names if set.
  explicit Session(Start start = Start::PowerOn) : start_(start) {
    if (start == Start::Booted) {
      const Booted& booted = booted_board();
      board().restore(*booted.board);
      recorder_ = booted.recorder;
    } else {
      board().reset(image_path());
    }
    board().set_observer(&recorder_);
  }
  ~Session() { board().set_observer(nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Scheduling, recorded for the script ----
  void host(Nanos at, const Bytes& bytes) {
    record({at, Event::Kind::Host, bytes});
    board().host_send(at, bytes);
  }
  void console(Nanos at, const Bytes& bytes) {
    record({at, Event::Kind::Console, bytes});
    board().console_send(at, bytes);
  }
  void module(Nanos at, const Bytes& bytes) {
    record({at, Event::Kind::Module, bytes});
    board().module_output(at, bytes);
  }
  void reports(Nanos at, uint8_t reg, uint16_t value, unsigned reads) {
    Event event{at, Event::Kind::Reports, {}};
    event.reg = reg;
    event.value = value;
    event.reads = reads;
    record(event);
    board().module_reports(at, reg, value, reads);
  }
  void irq(Nanos at, bool high) {
    Event event{at, Event::Kind::Irq, {}};
    event.high = high;
    record(event);
    board().module_irq(at, high);
  }

  // When a host string starting at `at` would have its first byte arrive,
  // and when the byte before it arrived (sim::kNever: none yet).
  Nanos host_first_arrival(Nanos at) const { return std::max(at, board().host_port().rx_line_free) + sim::kUartCharNs; }
  Nanos last_host_arrival() const { return recorder_.host_in.empty() ? sim::kNever : recorder_.host_in.back().arrived; }

  // Runs the schedule that ends at `end`, then the end of run, and checks.
  void run(Nanos end) {
    end_ = std::max(end, kBooted);
    Nanos deadline = end_ + kSettleLimit;
    // Once the bridge has settled: check reception, make the module
    // truthful, end any console line, then ask for a status and send the host
    // one more line, to see both still receive.
    when_quiet(end_, deadline, [this, deadline] {
      check_reception();
      truthful_at_ = board().now();
      make_truthful();
      when_quiet(board().now(), deadline, [this, deadline] {
        probe_at_ = board().now();
        probe();
        // Console lines typed ahead are worked through first, some without
        // a trace (a line that starts with NUL echoes nothing), so quiet
        // alone does not mean the probe was taken.
        when_quiet(board().now(), deadline, [this] { stopped_at_ = board().now(); board().stop(); },
                   [this] { return probe_answered(); }, "the console no longer answers check");
      });
    });
    board().run_until(sim::kNever);
    board().set_observer(nullptr);
    if (stuck_) throw Violation(*stuck_);
    if (late_) throw Violation(*late_);
    check();
    check_drop_counts();
  }

  // The end of run at the times another run had it: for the rerun of
  // check_drop_counts, which must see the same things happen when they did.
  void run_like(const Session& first) {
    end_ = first.end_;
    board().at(first.truthful_at_, [this] { make_truthful(); });
    board().at(first.probe_at_, [this] { probe(); });
    board().run_until(first.stopped_at_ + kQuiet);
    board().set_observer(nullptr);
  }

  // The schedule as a vantrel-sim script.
  std::string script() const {
    std::vector<Event> events = events_;
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::string text =
        "# The schedule a fuzz input decoded to. The fuzz target goes on past end:\n"
        "# once the bridge is quiet it checks that no module output waits, makes the\n"
        "# module's registers truthful, ends the console line, then sends check and AT.\n";
    char head[64];
    for (const Event& e : events) {
      (void)std::snprintf(head, sizeof head, "%" PRIu64 "us ", e.at / sim::kMicro);
      text += head;
      switch (e.kind) {
        case Event::Kind::Host: text += "host " + quoted(e.bytes); break;
        case Event::Kind::Console: text += "console " + quoted(e.bytes); break;
        case Event::Kind::Module: text += "module " + quoted(e.bytes); break;
        case Event::Kind::Reports: {
          char line[48];
          (void)std::snprintf(line, sizeof line, "module-reports %02x %x %u", e.reg, e.value, e.reads);
          text += line;
          break;
        }
        case Event::Kind::Irq: text += e.high ? "module-irq high" : "module-irq low"; break;
      }
      text += "\n";
    }
    // The end comes after every event, an edge that ends a pulse begun before it too.
    Nanos end = std::max(end_, kBooted);
    if (!events.empty()) end = std::max(end, events.back().at);
    (void)std::snprintf(head, sizeof head, "%" PRIu64 "us end\n", (end + sim::kMicro - 1) / sim::kMicro);
    return text + head;
  }
  void set_end(Nanos end) { end_ = end; }

  std::string summary() const { return summary_; }

 private:
  void record(Event event) {
    if (event.at % sim::kMicro != 0) fail("scheduled at %" PRIu64 " ns, which a script cannot say", event.at);
    events_.push_back(std::move(event));
  }

  // The module's registers truthful, and any console line ended.
  void make_truthful() {
    for (uint8_t reg : {SPI_REG_INT_STTS, SPI_REG_RX_DAT_LEN, SPI_REG_TX_BUFF_AVAIL}) board().module().report(reg, 0, 0);
    board().console_send(board().now(), {'\r'});
  }
  // A status query on the console and a line on the host port.
  void probe() {
    console_probe_at_ = board().console_out().size();
    board().console_send(board().now(), {'c', 'h', 'e', 'c', 'k', '\r'});
    board().host_send(board().now(), {'A', 'T', '\r', '\n'});
  }

  bool probe_answered() const {
    static const std::string kProbeAnswer = "check\rSPI_INT_STTS ";
    const auto& out = board().console_out();
    return std::search(out.begin() + static_cast<std::ptrdiff_t>(std::min(console_probe_at_, out.size())), out.end(),
                       kProbeAnswer.begin(), kProbeAnswer.end()) != out.end();
  }

  // Calls `next` once all input has arrived, nothing has left any port or
  // crossed the SPI bus for kQuiet, and `ready` holds; looks every few
  // milliseconds from `from` on. Past the deadline the run stops with `late`.
  void when_quiet(Nanos from, Nanos deadline, std::function<void()> next,
                  std::function<bool()> ready = [] { return true; }, const char* late = nullptr) {
    // Each look is an event that holds the watch alone, so no look copies
    // the callbacks.
    struct Watch {
      Session* session;
      Nanos from, deadline;
      std::function<void()> next;
      std::function<bool()> ready;
      const char* late;
      std::size_t console = ~std::size_t{0}, host = 0, spi = 0;
      Nanos since;
      static void look(const std::shared_ptr<Watch>& w) {
        sim::Board& b = board();
        std::size_t console = b.console_out().size(), host = b.host_out().size(), spi = b.spi_log().size();
        bool receiving = b.host_port().rx_line_free > b.now() || b.console_port().rx_line_free > b.now();
        if (receiving || console != w->console || host != w->host || spi != w->spi) {
          w->console = console;
          w->host = host;
          w->spi = spi;
          w->since = b.now();
        } else if (b.now() - w->since >= kQuiet && w->ready()) {
          w->next();
          return;
        }
        if (b.now() > w->deadline) {
          w->session->late_ = w->late != nullptr ? w->late
                                                 : "the bridge is still busy " +
                                                       std::to_string((b.now() - w->from) / sim::kSecond) +
                                                       " s after its input ended";
          b.stop();
          return;
        }
        b.at(b.now() + 5 * sim::kMilli, [w] { look(w); });
      }
    };
    auto watch = std::make_shared<Watch>(Watch{this, from, deadline, std::move(next), std::move(ready), late, ~std::size_t{0}, 0, 0, from});
    board().at(from, [watch] { Watch::look(watch); });
  }

  // Reception never sticks: with the bridge quiet, the module holds nothing
  // it signalled, unless its status or length registers misreported since.
  void check_reception() {
    std::size_t pending = board().module().pending();
    if (pending == 0 || recorder_.irq_rises.empty()) return;
    Nanos now = board().now();
    Nanos signalled = recorder_.irq_rises.back();
    if (signalled + kSilentPassMax > now) return;
    const auto& log = board().spi_log();
    // Pin set-up arms the edge interrupt just before it drives chip select,
    // which opens the first low period: no edge before that can be seen.
    if (log.empty() || signalled < log.front().start) return;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const Event& e = events_[i];
      if (e.kind != Event::Kind::Reports || e.reads == 0 || e.at > now) continue;
      if (e.reg != SPI_REG_INT_STTS && e.reg != SPI_REG_RX_DAT_LEN) continue;
      // The window ends with its last misreported read, or when a later
      // report of the same register replaces it.
      Nanos closed = now;
      unsigned reads = 0;
      for (std::size_t t = 0; t < log.size(); ++t) {
        if (log[t].mosi.empty() || log[t].mosi[0] != e.reg || recorder_.first_byte_of(t) < e.at) continue;
        if (++reads == e.reads) {
          closed = recorder_.first_byte_of(t);
          break;
        }
      }
      for (std::size_t j = i + 1; j < events_.size(); ++j)
        if (events_[j].kind == Event::Kind::Reports && events_[j].reg == e.reg && events_[j].at >= e.at)
          closed = std::min(closed, events_[j].at);
      if (closed >= signalled) return;
    }
    // The length register cannot announce more than 0xffff bytes at once.
    for (std::size_t t = 0; t < log.size(); ++t)
      if (recorder_.first_byte_of(t) >= signalled && log[t].mosi.size() == 3 && log[t].mosi[0] == SPI_REG_RX_DAT_LEN &&
          register_value(log[t]) == 0xFFFF)
        return;
    stuck_ = "reception stuck: the module signalled at " + std::to_string(signalled / sim::kMicro) + " us and still holds " +
             std::to_string(pending) + " bytes at " + std::to_string(now / sim::kMicro) + " us, the bridge quiet";
  }

  void check() {
    sim::Board& b = board();
    if (b.host_port().overruns() != 0) fail("the host receiver overran %u times", b.host_port().overruns());
    if (b.console_port().overruns() != 0) fail("the console receiver overran %u times", b.console_port().overruns());
    if (b.host_port().tx_overwrites() != 0) fail("the host transmitter's data register was overwritten");
    if (b.console_port().tx_overwrites() != 0) fail("the console transmitter's data register was overwritten");

    Wire wire = read_wire(recorder_);
    if (b.host_out() != wire.clocked_out)
      fail("the host port got %zu bytes, the module clocked out %zu, or they differ", b.host_out().size(),
           wire.clocked_out.size());

    std::string console(b.console_out().begin(), b.console_out().end());
    std::optional<uint64_t> reported = drops::reported(console);
    if (!reported) fail("a malformed drop report on the console");
    check_units(wire, *reported);
    if (!expected_.stopped) check_modes(wire);
    check_stream(wire, *reported);
    check_room(wire);
    check_trace(wire, console);
    check_console_lines(console);
    std::string drops = drop_checks::check_trace_drops(recorder_.trace.samples(), console);
    if (!drops.empty()) fail("%s", drops.c_str());

    if (!probe_answered()) fail("the console no longer answers check");
  }

  // The Console overflow lines' counts against the same input run again on
  // a board whose console line takes a character in a nanosecond, so that
  // the bridge never drops trace: what that run's console shows more is what
  // was dropped. The rerun is compared only where the bridge did the same on
  // the host port and the SPI bus, at the same times (a wait for the
  // console's room moves the loop in time, and with it where console lines
  // are echoed among the traces).
  void check_drop_counts() {
    static const std::string kOverflow = "Console overflow: ";
    sim::Board& b = board();
    std::string real(b.console_out().begin(), b.console_out().end());
    if (real.find(kOverflow) == std::string::npos) return;
    Bytes host = b.host_out();
    std::vector<sim::SpiTransaction> spi = b.spi_log();
    std::string full;
    {
      Session rerun(start_, kFastConsoleCharNs);
      for (const Event& e : events_) rerun.replay(e);
      rerun.run_like(*this);
      if (b.host_out() != host || b.spi_log().size() != spi.size()) return;
      for (std::size_t i = 0; i < spi.size(); ++i)
        if (b.spi_log()[i].start != spi[i].start || b.spi_log()[i].mosi != spi[i].mosi ||
            b.spi_log()[i].miso != spi[i].miso)
          return;
      full.assign(b.console_out().begin(), b.console_out().end());
    }
    std::string wrong = drop_checks::check_drop_counts(real, full);
    if (!wrong.empty()) fail("%s", wrong.c_str());
  }

  void replay(const Event& e) {
    switch (e.kind) {
      case Event::Kind::Host: host(e.at, e.bytes); break;
      case Event::Kind::Console: console(e.at, e.bytes); break;
      case Event::Kind::Module: module(e.at, e.bytes); break;
      case Event::Kind::Reports: reports(e.at, e.reg, e.value, e.reads); break;
      case Event::Kind::Irq: irq(e.at, e.high); break;
    }
  }

  // Every unit the module received against the reference model.
  void check_units(const Wire& wire, uint64_t dropped) {
    std::vector<unit_rules::Refusal> refusals;
    static const char kRefusal[] = "link is not valid";
    for (const Wire::Read& read : wire.reads) {
      if (!read.watched || read.length < sizeof kRefusal - 1) continue;
      if (std::memcmp(wire.clocked_out.data() + read.first, kRefusal, sizeof kRefusal - 1) != 0) continue;
      refusals.push_back({recorder_.first_byte_of(read.transaction), recorder_.host_out_done[read.first + read.length - 1]});
    }
    unit_rules::Options options;
    options.drops_reported = dropped > 0;
    options.ring_size = HOST_RX_RING_SIZE;
    options.refusal_margin = sim::kMicro;
    std::vector<Nanos> boots;
    static const char kBoot[] = "\r\nrea";
    for (const Wire::Read& read : wire.reads)
      if (read.watched && read.length >= sizeof kBoot - 1 &&
          std::memcmp(wire.clocked_out.data() + read.first, kBoot, sizeof kBoot - 1) == 0)
        boots.push_back(recorder_.first_byte_of(read.transaction));
    options.tick_origin = board().tick_origin();
    options.silence_ticks = HOST_SILENCE_TICKS;
    options.hold_ticks = HOST_ESCAPE_HOLD_TICKS;
    unit_rules::Model model(options, wire.polls);
    expected_ = model.run(recorder_.host_in, refusals, boots);
    const unit_rules::Outcome& expected = expected_;
    const auto& units = expected.units;
    std::size_t compared = std::min(units.size(), wire.frames.size());
    for (std::size_t k = 0; k < compared; ++k) {
      if (!wire.frames[k] || *wire.frames[k] == units[k].bytes) continue;
      const unit_rules::Unit& unit = units[k];
      bool transparent = k > 0 ? units[k - 1].transparent_after : false;
      long send_left = k > 0 ? units[k - 1].send_left_after : 0;
      fail("unit %zu: the rules give a %s%s of %zu bytes from host byte %zu, %s (transparent %d, block bytes left %ld "
           "before it); the module got %zu bytes, %s",
           k, unit.continues ? "continuing " : "", unit_rules::kind_name(unit.kind), unit.bytes.size(), unit.first,
           quoted(unit.bytes, 48).c_str(), transparent, send_left, wire.frames[k]->size(), quoted(*wire.frames[k], 48).c_str());
    }
    summary_ = std::to_string(units.size()) + " units by the rules, " + std::to_string(wire.frames.size()) +
               " handled, " + std::to_string(refusals.size()) + " refusals read, " +
               std::to_string(expected.refusals_applied) + " ended a block";
    if (expected.stopped) {
      summary_ += "; model stopped: " + *expected.stopped;
      return;
    }
    if (wire.frames.size() > units.size())
      fail("the bridge handled %zu units, the rules give %zu; the first extra: %s", wire.frames.size(), units.size(),
           wire.frames[units.size()] ? quoted(*wire.frames[units.size()], 48).c_str() : "(gave up)");
    if (wire.frames.size() < units.size())
      fail("the rules give %zu units, the bridge handled %zu; the first missing is a %s of %zu bytes, %s", units.size(),
           wire.frames.size(), unit_rules::kind_name(units[wire.frames.size()].kind),
           units[wire.frames.size()].bytes.size(), quoted(units[wire.frames.size()].bytes, 48).c_str());
  }

  // A read frame starts only while the host ring has room for all of it,
  // and waits after its length only while there was none: what was clocked
  // out and has not yet started on the host line is the ring's fill, give
  // or take the one byte the transmitter's data register holds.
  void check_room(const Wire& wire) const {
    const auto& started = recorder_.host_out_done;
    auto started_by = [&started](Nanos at) {
      return static_cast<std::size_t>(std::upper_bound(started.begin(), started.end(), at + sim::kUartCharNs) -
                                      started.begin());
    };
    std::size_t clocked = 0;
    for (const Wire::Read& read : wire.reads) {
      Nanos at = recorder_.first_byte_of(read.transaction);
      std::size_t sent = started_by(at);
      if (clocked > sent + 1 + (HOST_TX_RING_SIZE - read.length))
        fail("a read frame of %zu bytes began at %" PRIu64 " us with %zu bytes on their way to the host: no room",
             read.length, at / sim::kMicro, clocked - sent - 1);
      Nanos asked = recorder_.first_byte_of(read.length_read);
      if (read.deferred && clocked <= started_by(asked) + (HOST_TX_RING_SIZE - read.length))
        fail("a read frame of %zu bytes waited from %" PRIu64 " us to %" PRIu64 " us though the host ring had room",
             read.length, asked / sim::kMicro, at / sim::kMicro);
      // While a read waits for room the host direction goes on.
      if (read.deferred && read.length_read + 1 == read.transaction && at > asked + kStallMax)
        for (const unit_rules::Unit& unit : expected_.units) {
          // Units complete with their last byte; a block may end later, at a
          // refusal, and data without LF after silence.
          using unit_rules::Kind;
          if (unit.kind == Kind::Block || unit.kind == Kind::Flushed) continue;
          Nanos done = recorder_.host_in[unit.first + unit.bytes.size() - 1].arrived;
          if (done > asked && done + kStallMax < at)
            fail("a read frame of %zu bytes waited from %" PRIu64 " us to %" PRIu64
                 " us for room, and no host unit went out meanwhile: a %s of %zu bytes was complete at %" PRIu64 " us",
                 read.length, asked / sim::kMicro, at / sim::kMicro, unit_rules::kind_name(unit.kind), unit.bytes.size(),
                 done / sim::kMicro);
        }
      clocked += read.length;
    }
  }

  // The module's mode as the frames it received set it, beside the bridge's
  // as the rules give it: they agree after every unit, but while the bridge
  // is transparent on AT+CIPMODE=1 alone (the module then still takes
  // commands, and may take some the bridge cannot see whole). No data frame
  // but a counted block reads "+++", which the module would take for the
  // escape.
  void check_modes(const Wire& wire) const {
    // Each of the module's states is known (0 or 1) or unknown (-1): the
    // module takes a setting command only as it stands, the bridge by its
    // first characters, so a command the two may read apart leaves it open.
    static constexpr int kUnknown = -1;
    const auto& units = expected_.units;
    int setting = 0;
    int transmission = 0;
    int mux = 0;
    std::string line;
    std::vector<std::size_t> starts;  // where each frame's bytes begin in the line
    auto take_line = [&](std::string text) {
      // A line of several frames the bridge never saw whole: a command that
      // begins one of them is one the bridge may have acted on and the
      // module not, or the other way round; every state it may set is open.
      bool several = false;
      bool command = text.compare(0, 6, "AT+CIP") == 0;
      for (std::size_t start : starts)
        if (start > 0 && start < text.size()) {
          several = true;
          command = command || text.compare(start, 6, "AT+CIP") == 0;
        }
      if (several && command) setting = mux = transmission = kUnknown;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      auto setting_command = [&text](const char* head, int& state, int refused_by) {
        std::size_t at = std::strlen(head);
        if (text.compare(0, at, head) != 0 || text.size() <= at || (text[at] != '0' && text[at] != '1')) return;
        int value = text[at] - '0';
        if (text.size() != at + 1) state = kUnknown;  // the bridge may have taken it
        else if (value == 1 && refused_by != 0) state = refused_by == kUnknown ? kUnknown : state;
        else state = value;
      };
      setting_command("AT+CIPMODE=", setting, mux);
      setting_command("AT+CIPMUX=", mux, 0);
      if (text == "AT+CIPSEND") {
        if (setting == kUnknown || mux == kUnknown) transmission = kUnknown;
        else if (setting == 1 && mux == 0) transmission = 1;
      }
    };
    std::size_t compared = std::min(units.size(), wire.frames.size());
    for (std::size_t k = 0; k < compared; ++k) {
      if (!wire.frames[k]) continue;  // the module never saw it
      const Bytes& frame = *wire.frames[k];
      const unit_rules::Unit& unit = units[k];
      bool plus3 = unit_rules::is_plus3(frame);
      // A block is counted data to the module, whatever it reads.
      bool block = unit.kind == unit_rules::Kind::Block;
      if (plus3 && !block && unit.kind != unit_rules::Kind::Escape)
        fail("unit %zu is data but its frame reads +++, which the module takes for the escape", k);
      if (transmission != 0) {
        // The escape ends transmission, and a module that was not in it
        // ignores it with no line begun.
        if (plus3 && (transmission == 1 || line.empty())) transmission = 0;
      } else if (!block && !(plus3 && line.empty())) {
        starts.push_back(line.size());
        line.append(frame.begin(), frame.end());
        for (std::size_t end; transmission == 0 && (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
          take_line(line.substr(0, end + 1));
          // What is left of the line begins where the frame that holds it does.
          std::vector<std::size_t> left;
          for (std::size_t start : starts)
            if (start > end) left.push_back(start - end - 1);
          if (left.empty() || left.front() != 0) left.insert(left.begin(), 0);
          starts = left;
        }
        if (transmission != 0) {
          line.clear();
          starts.clear();
        }
      }
      if (!unit.waiting_after && transmission != kUnknown && (transmission == 1) != unit.transparent_after)
        fail("after unit %zu the module is %s transparent transmission, the bridge %s", k, transmission ? "in" : "out of",
             unit.transparent_after ? "is transparent" : "is not");
      // The module answered a bare AT+CIPSEND with a refusal.
      const auto& refused = expected_.transmission_refused;
      if (std::find(refused.begin(), refused.end(), k) != refused.end()) transmission = 0;
    }
  }


  // Every write frame's trace "<<payload" is on the console, unless trace
  // messages were dropped, which a Console overflow line must then say.
  // (Which traces are missing cannot be told for sure once some are: a
  // later one may match where a dropped one would have stood.)
  void check_trace(const Wire& wire, const std::string& console) const {
    if (console.find("Console overflow: ") != std::string::npos) return;
    std::size_t from = 0;
    for (std::size_t k = 0; k < wire.frames.size(); ++k) {
      const auto& frame = wire.frames[k];
      if (!frame) continue;
      std::string trace = "<<" + std::string(frame->begin(), std::find(frame->begin(), frame->end(), 0));
      std::size_t at = console.find(trace, from);
      if (at == std::string::npos)
        fail("the trace of unit %zu is not on the console, and no Console overflow line says why", k);
      from = at + trace.size();
    }
  }

  // Console lines end at CR; an LF right behind the CR that ended a line
  // starts nothing; a line typed ahead is kept. Each that starts with
  // "check" gets one status query, which reads the status and then the
  // length whatever the status was.
  // After a Console RX overflow the lines are counted from the first that
  // begins after the last byte the ring had no room for, behind a CR, and
  // after the start-up, which input may meet half set up.
  void check_console_lines(const std::string& /*console*/) const {
    std::size_t from = 0;  // the first console byte counted
    Nanos since = 0;       // and the wire from then on
    std::size_t before = 0;  // lines that start with check before it, and the one cut by drops
    if (recorder_.last_console_drop != SIZE_MAX) {
      from = recorder_.console_in.size();
      for (std::size_t i = recorder_.last_console_drop + 1; i < recorder_.console_in.size(); ++i) {
        if (recorder_.console_in[i] == '\r' && recorder_.console_in_arrived[i] >= kBooted) {
          from = i + 1;
          since = recorder_.console_in_arrived[i];
          break;
        }
      }
      before = 1;
      for (std::size_t i = 0; i + 5 <= from; ++i)
        if ((i == 0 || recorder_.console_in[i - 1] == '\r' || recorder_.console_in[i - 1] == '\n') &&
            std::memcmp(recorder_.console_in.data() + i, "check", 5) == 0)
          ++before;
    }
    std::size_t checks = 0;
    std::string line;
    bool after_cr = from > 0;
    for (std::size_t i = from; i < recorder_.console_in.size(); ++i) {
      uint8_t b = recorder_.console_in[i];
      bool skip = after_cr && b == '\n';
      after_cr = false;
      if (skip) continue;
      if (b != '\r') {
        if (line.size() < CONSOLE_LINE_MAX) line += static_cast<char>(b);
        continue;
      }
      if (line.compare(0, 5, "check") == 0) ++checks;
      line.clear();
      after_cr = true;
    }
    const auto& log = board().spi_log();
    auto is = [&log](std::size_t i, uint8_t reg) { return i < log.size() && log[i].mosi.size() == 3 && log[i].mosi[0] == reg; };
    std::size_t queries = 0;
    std::size_t either = 0;  // status 1, length 0: a receive or a query
    for (std::size_t i = 0; i < log.size(); ++i) {
      // When its first byte went: the first transaction of all starts its
      // low period at pin set-up.
      if (!is(i, SPI_REG_INT_STTS) || !is(i + 1, SPI_REG_RX_DAT_LEN) || recorder_.first_byte_of(i) < since) continue;
      uint16_t status = register_value(log[i]);
      uint16_t length = register_value(log[i + 1]);
      bool query = status != 1 || (length != 0 && is(i + 2, SPI_REG_INT_STTS));
      if (status == 1 && length == 0) {
        ++either;
      } else if (query) {
        ++queries;
        // The receive the query made: its status read, and its length read
        // when the status was 1.
        if (length != 0 && is(i + 2, SPI_REG_INT_STTS))
          i += register_value(log[i + 2]) == 1 && is(i + 3, SPI_REG_RX_DAT_LEN) ? 2 : 1;
      }
      ++i;
    }
    if (checks + before < queries || checks > queries + either)
      fail("%zu console lines start with check%s, the wire shows %zu status queries (and %zu that may be)", checks,
           from > 0 ? " after the last Console RX overflow" : "", queries, either);
  }

  // Every host byte once and in order, less the drops and the given-up units.
  void check_stream(const Wire& wire, uint64_t dropped) {
    if (firmware<uint8_t>("RX_Flag") != 0) fail("a finished unit still waits after the bridge went quiet");
    uint16_t pending = firmware<uint16_t>("RX_Index");
    // The host's last line ended with LF: only a counted block can still be
    // collecting, and then less than the block or a piece of it.
    if (firmware<uint8_t>("sendmode") == 0 ? pending != 0
                                            : pending >= std::min<int32_t>(firmware<int32_t>("sendsize"), HOST_UNIT_MAX))
      fail("%u host bytes wait in a unit that should have ended", pending);
    const uint8_t* buffer = firmware<uint8_t[RX_BUFFER_SIZE]>("RX_BUFFER");
    Bytes taken;
    std::size_t given_up = 0;
    for (const auto& frame : wire.frames) {
      if (frame) {
        taken.insert(taken.end(), frame->begin(), frame->end());
        continue;
      }
      if (given_up >= recorder_.given_up.size()) fail("a give-up on the wire was not seen");
      Bytes unit = recorder_.given_up[given_up++];
      // A data "+++" goes in two frames, each polled on its own, the "+"
      // only once the "++" went; the buffer holds all three signs either way.
      std::size_t k = static_cast<std::size_t>(&frame - wire.frames.data());
      if (unit_rules::is_plus3(unit) && k < expected_.units.size() && expected_.units[k].bytes.size() == 1 &&
          expected_.units[k].kind == unit_rules::Kind::Flushed)
        unit = expected_.units[k].bytes;
      taken.insert(taken.end(), unit.begin(), unit.end());
    }
    taken.insert(taken.end(), buffer, buffer + std::min<std::size_t>(pending, RX_BUFFER_SIZE));
    Bytes sent;
    for (const unit_rules::HostByte& byte : recorder_.host_in) sent.push_back(byte.value);
    if (taken.size() + dropped != sent.size())
      fail("host bytes: %zu sent, %zu taken, %" PRIu64 " reported dropped", sent.size(), taken.size(), dropped);
    std::size_t at = 0;
    for (std::size_t i = 0; i < taken.size(); ++i, ++at) {
      while (at < sent.size() && sent[at] != taken[i]) ++at;
      if (at == sent.size()) fail("host byte %zu taken (%02x) is not the next byte sent", i, taken[i]);
    }
    if (dropped == 0 && taken != sent) fail("host bytes reordered");
  }

  struct Booted {
    std::shared_ptr<const sim::Board::Snapshot> board;
    Recorder recorder;
  };
  static const Booted& booted_board() {
    static Booted booted = [] {
      Booted b;
      board().reset(image_path());
      board().set_observer(&b.recorder);
      board().run_until(kBooted);
      board().set_observer(nullptr);
      b.board = board().snapshot();
      return b;
    }();
    return booted;
  }

  // The second run's board: the bridge sets its console to the usual rate,
  // which this board ignores, and the console is done with a character well
  // before the loop's next step.
  static constexpr Nanos kFastConsoleCharNs = 1;
  Session(Start start, Nanos console_char_ns) : Session(start) {
    board().console_port().tx_char_forced = console_char_ns;
    if (start == Start::Booted) board().console_port().tx_char_ns = console_char_ns;
    board().set_observer(nullptr);  // nothing of this run is checked but its console
  }

  Start start_;
  Nanos truthful_at_ = 0, probe_at_ = 0, stopped_at_ = 0;  // when the end of run did what
  Recorder recorder_;
  unit_rules::Outcome expected_;
  std::vector<Event> events_;
  Nanos end_ = 0;
  std::size_t console_probe_at_ = 0;
  std::optional<std::string> stuck_;
  std::optional<std::string> late_;
  std::string summary_;
};

}  // namespace fuzz_session

#endif  // VANTREL_TESTS_FUZZ_SESSION_H
