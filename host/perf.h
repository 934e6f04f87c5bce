// vantrel-perf: the bridge measured on the simulated board against the host
// line's own limit, 115200 8N1 (11 520 bytes a second each way). Every
// scenario starts from power-on and runs in simulated time, so the figures
// are the same on every machine.
#ifndef VANTREL_HOST_PERF_H
#define VANTREL_HOST_PERF_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace perf {

using sim::Nanos;

// The default host line, 115200 8N1: a character's time and bytes a second.
constexpr Nanos kChar = sim::kUartCharNs;
constexpr double kLineRate = 1e9 / static_cast<double>(kChar);
// The host line's rate for every scenario (default 115200; the console stays
// at 115200): its character time and bytes a second.
void set_host_baud(uint32_t baud);
uint32_t host_baud();
Nanos char_ns();
double line_rate();

// Every wire change the board reports, with the times the figures need.
class Probe : public sim::WireObserver {
 public:
  struct Byte {
    Nanos start;  // of the start bit, or of the SPI byte's first clock
    uint8_t value;
  };
  struct Transaction {
    Nanos select = 0;                 // chip select fell
    Nanos release = sim::kNever;      // and rose again
    std::vector<uint8_t> mosi;
    std::vector<Nanos> at;            // when each byte was clocked
  };
  struct WriteFrame {
    const Transaction* transaction;
    std::vector<uint8_t> payload;
  };

  std::vector<Byte> host_rx, host_tx, console_tx;
  std::vector<Transaction> spi;
  std::vector<Nanos> irq_rises;  // PA8 rising edges: the bridge's interrupt
  std::function<void(const Byte&)> on_host_tx;
  std::function<void(Nanos, uint8_t)> on_frame_start;  // the first byte of each transaction

  void pin(sim::Wire wire, Nanos at, int level) override;
  void uart_frame(sim::Wire wire, Nanos start, uint8_t byte) override;
  void spi_byte(Nanos start, uint8_t mosi, uint8_t miso) override;

  // Write frames whose first byte was clocked at or after `from`.
  std::vector<WriteFrame> write_frames(Nanos from) const;
  // Bytes that started in [from, to) on a list.
  static std::size_t count(const std::vector<Byte>& list, Nanos from, Nanos to);
  // How long within [from, to) a line of the list was sending.
  static Nanos sending(const std::vector<Byte>& list, Nanos from, Nanos to);
  Nanos last_console_byte() const { return console_tx.empty() ? 0 : console_tx.back().start; }
};

// One run's outcome. Offered and delivered count the same bytes: those the
// host sent and the module received, or the reverse.
struct Outcome {
  std::string series;     // "16-byte lines", ...
  double offered_share = 1.0;  // offered rate as a share of line rate
  uint64_t offered = 0;
  uint64_t delivered = 0;
  uint64_t reported = 0;  // the bridge's "Host RX overflow" counts
  uint64_t trace_dropped = 0;  // console text the bridge reported it dropped
  bool in_order = true;   // delivered bytes are offered ones, in order, none twice
  Nanos start = 0;        // first offered byte
  Nanos end = 0;          // last delivered byte
  Nanos offer_end = 0;    // end of the offering period: whole periods of the offered rate
  Nanos worst_delay = 0;  // host byte received to the write frame carrying it
  std::size_t console_bytes = 0;
  std::size_t host_tx_bytes = 0;
  Nanos console_sending = 0;  // how long within the run's time each line was sending
  Nanos host_tx_sending = 0;
  uint64_t blocks = 0;

  int64_t unreported() const {
    return static_cast<int64_t>(offered) - static_cast<int64_t>(delivered) - static_cast<int64_t>(reported);
  }
  // From the first byte offered to the last delivered, or to the end of the
  // offering period when that is later.
  Nanos taken() const {
    Nanos last = std::max(end, offer_end);
    return last > start ? last - start : 0;
  }
  double delivered_rate() const;  // bytes a second
  double busy(Nanos sending) const;  // share of the time a line was sending
};

struct Latency {
  Outcome command;  // LF received to the first byte of its write frame
  Outcome answer;   // PA8 edge to the first byte of the answer on the host port
};

struct Duplex {
  Outcome host;    // lines host to module, in transparent mode
  Outcome module;  // chunks module to host, at the same time
};

// A counted block sent at line rate behind its command, then a command.
struct LongBlock {
  Outcome outcome;
  bool next_alone = false;  // the command after the block went out as its own frame
};

// A module that never has room: the poll's reads and when the bridge gives up.
struct NoRoom {
  unsigned reads = 0;
  Nanos span = 0;           // first read to the last
  bool gave_up = false;     // the time-out line was printed and nothing was sent
  bool trace_intact = false;  // every read traced as the poll traces it
};

// The image every scenario powers on (default: the PC build); an ARM ELF
// runs on the register-level board.
void use_image(const std::string& path);
// What the register-level board's core did over a window of the next
// scenario (from the stream's start, `seconds` long): instructions executed
// outside idle loops, and all of them.
struct CpuUse {
  uint64_t busy = 0;
  uint64_t all = 0;
  Nanos span = 0;
  uint32_t core_hz = 0;
  uint64_t host_bytes = 0;    // that started on the host's line to the board in the window
  uint64_t module_bytes = 0;  // and on the board's line to the host
  // With profiling on: instructions per function over the window, most first.
  std::vector<std::pair<std::string, uint64_t>> functions;
};
void watch_cpu(double seconds);
CpuUse cpu_use();
// Counts instructions per function of the image in every window watched,
// and for the command latency from its LF to its frame (latency_profile).
void profile_functions(bool on);
CpuUse latency_profile();

// One figure of the shipped image on the register-level board at one host
// rate. shipped.tsv keeps them, so that runs at several rates (each its own
// image and process) make one table and one plot.
struct ShippedResult {
  enum class Kind { Latency, Host, Module, DuplexHost, DuplexModule, Blocks };
  Kind kind = Kind::Latency;
  uint32_t size = 0;      // bytes a line, chunk or block; latency: of the command
  uint32_t baud = 0;
  uint64_t offered = 0;
  uint64_t delivered = 0;
  int64_t unreported = 0;
  bool in_order = true;
  uint64_t trace_dropped = 0;  // console bytes dropped, announced
  double rate = 0;   // delivered B/s; blocks: blocks a second; latency: 0
  double limit = 0;  // the line's B/s; blocks: blocks a second the line allows
  // A byte (latency: from the LF to the frame, as time at CPI and clock);
  // duplex: every busy instruction over the bytes of both ways.
  double instructions = 0;
  double busy = -1;  // the core's busy share; negative: none (latency)
  uint32_t cpi_tenths = 0;
  uint32_t core_hz = 0;
  bool lost() const { return unreported != 0 || !in_order; }
};
// "Host → module, 16-byte lines", ...
std::string shipped_scenario(ShippedResult::Kind kind, uint32_t size);
// Runs every scenario of the shipped image (use_image first) at the host
// rate set, streams `seconds` long; with `profile`, `profiles` gets the
// instructions per function of each.
std::vector<ShippedResult> shipped_run(double seconds, bool profile, std::string& profiles);
std::string shipped_tsv(const std::vector<ShippedResult>& results);
// Appends the figures of one shipped.tsv; false with `error` ("NAME:LINE: why").
bool read_shipped_tsv(const std::string& name, const std::string& text, std::vector<ShippedResult>& results,
                      std::string& error);
// Runs at several rates as one set: each rate once, every rate with the
// same scenarios. False with `error` naming what does not fit.
bool check_shipped_set(const std::vector<ShippedResult>& results, std::string& error);
// One markdown table: scenario by scenario, each at every rate.
std::string shipped_table(std::vector<ShippedResult> results);
// Delivered rate against the host link's rate, each direction, the line
// rate drawn for reference; below, the same as shares of line rate.
std::string shipped_svg(const std::vector<ShippedResult>& results);

// Scenarios. `seconds` is how long the stream is offered.
Latency command_latency();
Outcome host_stream(std::size_t line, double share, double seconds);
Outcome counted_blocks(std::size_t block, double seconds);
Outcome module_stream(std::size_t chunk, double share, double seconds);
Duplex duplex(std::size_t line, std::size_t chunk, double seconds);
LongBlock long_block(std::size_t block);
NoRoom no_room();

// Maps each delivered byte to the offered byte it is, where runs of offered
// bytes may have been dropped: exactly for runs of 8 bytes or more, at the
// earliest place that fits for shorter ones. False when the delivered stream
// is not the offered one with some bytes left out.
bool align(const std::vector<uint8_t>& offered, const std::vector<uint8_t>& delivered,
           std::vector<std::size_t>& source);

// Printable bytes with no CR, LF, '+' or NUL, the same for the same seed.
std::vector<uint8_t> filler(std::size_t size, uint32_t& seed);

// ---- Report -------------------------------------------------------------------

// The image's figures as the image checks print them (memory, then stack).
struct Footprint {
  uint64_t flash = 0, flash_size = 0;
  uint64_t ram = 0, ram_size = 0, data = 0, bss = 0, stack_block = 0;
  uint64_t stack = 0, stack_size = 0;
  std::string stack_chain;  // the main loop's deepest chain
};
bool read_footprint(const std::string& path, Footprint& footprint, std::string& error);

// One line of the table; a figure that continues a scenario leaves the counts blank.
struct Row {
  std::string scenario, figure, measured, limit, ratio;
  std::string offered, delivered, reported, unreported, trace_dropped, time;
  std::string console_per_byte, console_busy, host_tx_busy;
};

std::vector<Row> latency_rows(const Latency& latency);
std::vector<Row> host_stream_rows(const Outcome& outcome, std::size_t line);
std::vector<Row> counted_rows(const Outcome& outcome, std::size_t block);
std::vector<Row> module_stream_rows(const Outcome& outcome);
std::vector<Row> duplex_rows(const Duplex& duplex, std::size_t line, std::size_t chunk);
std::vector<Row> long_block_rows(const LongBlock& block, std::size_t size);
std::vector<Row> no_room_rows(const NoRoom& no_room);
std::vector<Row> footprint_rows(const Footprint* footprint);  // null: not measured

// Markdown tables, their columns aligned for reading as text too: every
// column, and the figures alone (narrow enough for a terminal).
std::string markdown(const std::vector<Row>& rows);
std::string summary(const std::vector<Row>& rows);

// Delivered against offered rate, both as shares of line rate.
struct Series {
  std::string name;
  std::vector<Outcome> points;
};
std::string sweep_table(const std::vector<Series>& series);

}  // namespace perf

#endif  // VANTREL_HOST_PERF_H
