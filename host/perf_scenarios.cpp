#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "at_module.h"
#include "bridge_timing.h"
#include "drop_reports.h"
#include "perf.h"
#include "regboard/machine.h"

namespace perf {

namespace {

constexpr Nanos kSetup = timing::kBootDone;
constexpr Nanos kSetupStep = 50 * sim::kMilli;      // between the set-up commands
constexpr Nanos kStreamStart = 1500 * sim::kMilli;  // and the set-up command handled
constexpr Nanos kQuiet = timing::kIdle;  // a console this quiet: the loop is idle
constexpr Nanos kCheckEvery = 10 * sim::kMilli;
constexpr Nanos kGiveUp = 300 * sim::kSecond;       // a run that never finishes ends here

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

Nanos seconds_to_nanos(double seconds) { return static_cast<Nanos>(seconds * static_cast<double>(sim::kSecond)); }

std::string image = sim::Board::default_image_path();
Nanos cpu_window = 0;
CpuUse cpu_seen;
bool profiling = false;
CpuUse latency_seen;

using FunctionCounts = std::vector<sim::regboard::Machine::FunctionCount>;

// What ran between two profiles, most first.
std::vector<std::pair<std::string, uint64_t>> profile_between(const FunctionCounts& before, const FunctionCounts& after) {
  std::unordered_map<std::string, uint64_t> start;
  for (const auto& f : before) start[f.name] += f.instructions;
  std::vector<std::pair<std::string, uint64_t>> ran;
  for (const auto& f : after) {
    uint64_t count = f.instructions - start[f.name];
    if (count != 0) ran.emplace_back(f.name, count);
  }
  std::stable_sort(ran.begin(), ran.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ran;
}

// The project's AT module with a connection that takes everything, so the
// figures are the bridge's own: the host turns the echo off and connects
// before anything is measured.
tools::AtModule& power_on(Probe& probe) {
  sim::Board& board = sim::board();
  board.reset(image);
  sim::regboard::Machine* machine = board.machine();
  if (machine != nullptr) machine->set_profiling(profiling);
  if (machine != nullptr && cpu_window != 0) {
    auto start = std::make_shared<CpuUse>();
    auto functions = std::make_shared<FunctionCounts>();
    board.at(kStreamStart, [machine, start, functions] {
      start->busy = machine->busy_instructions();
      start->all = machine->instructions();
      *functions = machine->profile();
    });
    board.at(kStreamStart + cpu_window, [machine, start, functions, &probe, span = cpu_window] {
      Nanos end = kStreamStart + span;
      cpu_seen = CpuUse{machine->busy_instructions() - start->busy,
                        machine->instructions() - start->all,
                        span,
                        machine->core_hz(),
                        Probe::count(probe.host_rx, kStreamStart, end),
                        Probe::count(probe.host_tx, kStreamStart, end),
                        profile_between(*functions, machine->profile())};
    });
  }
  tools::AtModule& module = tools::AtModule::attach(board, [](tools::Link::Protocol) { return std::make_unique<tools::SinkLink>(); });
  // Before anything is scheduled: received frames are reported when scheduled.
  board.set_observer(&probe);
  board.host_send(kSetup, bytes("ATE0\r\n"));
  board.host_send(kSetup + kSetupStep, bytes("AT+CIPSTART=\"TCP\",\"sink\",1\r\n"));
  return module;
}

}  // namespace

void use_image(const std::string& path) { image = path; }
void set_host_baud(uint32_t baud) { sim::board().set_host_baud(baud); }
uint32_t host_baud() { return sim::board().host_baud(); }
Nanos char_ns() { return sim::uart_char_ns(host_baud()); }
double line_rate() { return 1e9 / static_cast<double>(char_ns()); }
void watch_cpu(double seconds) {
  cpu_window = seconds_to_nanos(seconds);
  cpu_seen = CpuUse{};
}
CpuUse cpu_use() { return cpu_seen; }
void profile_functions(bool on) { profiling = on; }
CpuUse latency_profile() { return latency_seen; }

namespace {

// Transparent mode, after power_on: every unit from here on is data.
void go_transparent(sim::Board& board) {
  board.host_send(kSetup + 2 * kSetupStep, bytes("AT+CIPMODE=1\r\n"));
  board.host_send(kSetup + 3 * kSetupStep, bytes("AT+CIPSEND\r\n"));
}

std::string console_text(const Probe& probe) {
  std::string console;
  for (const Probe::Byte& byte : probe.console_tx) console += static_cast<char>(byte.value);
  return console;
}

// The bridge's own count of host bytes it had no room for.
uint64_t reported_drops(const Probe& probe) {
  // A report that cannot be read counts nothing, so its bytes show as lost.
  return drops::reported(console_text(probe)).value_or(0);
}

void count_lines(Outcome& outcome, const Probe& probe) {
  Nanos end = outcome.start + outcome.taken();
  outcome.console_bytes = Probe::count(probe.console_tx, outcome.start, end);
  outcome.host_tx_bytes = Probe::count(probe.host_tx, outcome.start, end);
  outcome.console_sending = Probe::sending(probe.console_tx, outcome.start, end);
  outcome.host_tx_sending = Probe::sending(probe.host_tx, outcome.start, end);
  outcome.trace_dropped = drops::reported(console_text(probe), drops::kConsole).value_or(0);
}

}  // namespace

// ---- Probe --------------------------------------------------------------------

void Probe::pin(sim::Wire wire, Nanos at, int level) {
  if (wire == sim::Wire::ChipSelect) {
    if (level == 0) {
      spi.push_back(Transaction{at, sim::kNever, {}, {}});
    } else if (level == 1 && !spi.empty() && spi.back().release == sim::kNever) {
      spi.back().release = at;
    }
  } else if (wire == sim::Wire::ModuleIrq && level == 1) {
    irq_rises.push_back(at);
  }
}

void Probe::uart_frame(sim::Wire wire, Nanos start, uint8_t byte) {
  switch (wire) {
    case sim::Wire::HostRx:
      host_rx.push_back({start, byte});
      break;
    case sim::Wire::HostTx:
      host_tx.push_back({start, byte});
      if (on_host_tx) on_host_tx(host_tx.back());
      break;
    case sim::Wire::ConsoleTx:
      console_tx.push_back({start, byte});
      break;
    default:
      break;
  }
}

void Probe::spi_byte(Nanos start, uint8_t mosi, uint8_t miso) {
  (void)miso;
  if (spi.empty() || spi.back().release != sim::kNever) return;  // not selected: the module ignores it
  if (spi.back().mosi.empty() && on_frame_start) on_frame_start(start, mosi);
  spi.back().mosi.push_back(mosi);
  spi.back().at.push_back(start);
}

std::vector<Probe::WriteFrame> Probe::write_frames(Nanos from) const {
  std::vector<WriteFrame> frames;
  for (const Transaction& transaction : spi) {
    if (transaction.at.empty() || transaction.at[0] < from) continue;
    sim::protocol::Transaction decoded = sim::protocol::decode(transaction.mosi, {});
    if (decoded.kind == sim::protocol::Transaction::Kind::WriteFrame && transaction.mosi.size() >= 3)
      frames.push_back({&transaction, std::move(decoded.payload)});
  }
  return frames;
}

std::size_t Probe::count(const std::vector<Byte>& list, Nanos from, Nanos to) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(),
                                                [&](const Byte& byte) { return byte.start >= from && byte.start < to; }));
}

Nanos Probe::sending(const std::vector<Byte>& list, Nanos from, Nanos to) {
  Nanos total = 0;
  for (const Byte& byte : list) {
    Nanos begin = std::max(byte.start, from);
    Nanos end = std::min(byte.start + char_ns(), to);
    if (end > begin) total += end - begin;
  }
  return total;
}

// ---- Outcomes -----------------------------------------------------------------

double Outcome::delivered_rate() const {
  return taken() == 0 ? 0.0 : static_cast<double>(delivered) * 1e9 / static_cast<double>(taken());
}

double Outcome::busy(Nanos sending) const {
  return taken() == 0 ? 0.0 : static_cast<double>(sending) / static_cast<double>(taken());
}

std::vector<uint8_t> filler(std::size_t size, uint32_t& seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> out(size);
  for (uint8_t& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(kAlphabet[(seed >> 16) % (sizeof kAlphabet - 1)]);
  }
  return out;
}

bool align(const std::vector<uint8_t>& offered, const std::vector<uint8_t>& delivered,
           std::vector<std::size_t>& source) {
  // kGram bytes of random text occur in one place only: a delivered run that
  // long is found by looking it up. Shorter runs between two such anchors
  // take the earliest offered bytes that fit between them, so the delay
  // worked out for them is never less than the true one.
  constexpr std::size_t kGram = 8;
  auto gram = [](const std::vector<uint8_t>& text, std::size_t at) {
    uint64_t key = 0;
    for (std::size_t k = 0; k < kGram; ++k) key = key << 8 | text[at + k];
    return key;
  };
  std::unordered_map<uint64_t, std::vector<std::size_t>> places;
  for (std::size_t at = 0; at + kGram <= offered.size(); ++at) places[gram(offered, at)].push_back(at);

  source.assign(delivered.size(), 0);
  std::size_t i = 0;  // offered bytes before i are placed or dropped
  std::size_t j = 0;  // delivered bytes before j are placed
  // Places delivered[j, to) in offered[i, limit), each at the first that fits.
  auto fill = [&](std::size_t to, std::size_t limit) {
    for (; j < to; ++j, ++i) {
      while (i < limit && offered[i] != delivered[j]) ++i;
      if (i == limit) return false;
      source[j] = i;
    }
    return true;
  };
  while (j < delivered.size()) {
    std::size_t anchor = j;
    std::size_t place = offered.size();
    for (; anchor + kGram <= delivered.size(); ++anchor) {
      auto found = places.find(gram(delivered, anchor));
      if (found == places.end()) continue;
      auto at = std::lower_bound(found->second.begin(), found->second.end(), i);
      if (at == found->second.end()) continue;
      place = *at;
      break;
    }
    if (anchor + kGram > delivered.size()) return fill(delivered.size(), offered.size());
    if (!fill(anchor, place)) return false;
    // The run goes on for as long as both sides agree.
    for (i = place; j < delivered.size() && i < offered.size() && offered[i] == delivered[j]; ++i, ++j) source[j] = i;
  }
  return true;
}

// ---- Scenarios ----------------------------------------------------------------

Latency command_latency() {
  Probe probe;
  power_on(probe);
  sim::Board& board = sim::board();
  const std::vector<uint8_t> command = bytes("AT\r\n");
  const std::vector<uint8_t> answer = bytes("\r\nOK\r\n");
  const Nanos sent = kStreamStart;  // the set-up commands long answered
  board.host_send(sent, command);
  latency_seen = CpuUse{};
  sim::regboard::Machine* machine = board.machine();
  if (machine != nullptr && profiling) {
    // From the LF's stop bit to the write frame's opcode.
    auto functions = std::make_shared<FunctionCounts>();
    auto start = std::make_shared<uint64_t>(0);
    board.at(sent + static_cast<Nanos>(command.size()) * char_ns(), [machine, functions, start] {
      *functions = machine->profile();
      *start = machine->instructions();
    });
    probe.on_frame_start = [machine, functions, start, done = false](Nanos, uint8_t opcode) mutable {
      if (done || functions->empty() || (opcode != sim::protocol::kCmdWriteCommand && opcode != sim::protocol::kCmdWriteData)) return;
      done = true;
      latency_seen = CpuUse{0, machine->instructions() - *start, 0, machine->core_hz(), 0, 0,
                            profile_between(*functions, machine->profile())};
    };
  }
  board.run_until(sent + 200 * sim::kMilli);

  Latency latency;
  latency.command.series = "AT CR LF";
  latency.command.offered = command.size();
  latency.answer.series = "its answer";
  latency.answer.offered = answer.size();
  Nanos lf_received = probe.host_rx.back().start + char_ns();
  std::vector<Probe::WriteFrame> frames = probe.write_frames(lf_received);
  std::size_t answered = static_cast<std::size_t>(
      std::find_if(probe.host_tx.begin(), probe.host_tx.end(), [&](const Probe::Byte& byte) { return byte.start >= lf_received; }) -
      probe.host_tx.begin());
  if (frames.empty()) {
    latency.command.in_order = latency.answer.in_order = false;
    return latency;
  }
  const Probe::WriteFrame& frame = frames.front();
  latency.command.delivered = frame.payload.size();
  latency.command.in_order = frame.payload == command;
  latency.command.start = lf_received;
  latency.command.end = frame.transaction->at[0];
  count_lines(latency.command, probe);

  auto edge = std::lower_bound(probe.irq_rises.begin(), probe.irq_rises.end(), frame.transaction->release);
  std::vector<uint8_t> host;
  for (std::size_t k = answered; k < probe.host_tx.size(); ++k) host.push_back(probe.host_tx[k].value);
  latency.answer.delivered = host.size();
  latency.answer.in_order = host == answer && edge != probe.irq_rises.end();
  if (!latency.answer.in_order) return latency;
  latency.answer.start = *edge;
  latency.answer.end = probe.host_tx[answered].start;
  count_lines(latency.answer, probe);
  return latency;
}

namespace {

// Lines of `line` bytes (CR LF included) offered at `share` of line rate
// from kStreamStart; returns the end of the offering period.
Nanos offer_lines(sim::Board& board, std::size_t line, double share, double seconds) {
  uint32_t seed = static_cast<uint32_t>(line) * 2654435761u;
  Nanos period = static_cast<Nanos>(static_cast<double>(line * char_ns()) / share + 0.5);
  Nanos offer_end = kStreamStart + seconds_to_nanos(seconds);
  Nanos at = kStreamStart;
  for (; at < offer_end; at += period) {
    std::vector<uint8_t> text = filler(line - 2, seed);
    text.push_back('\r');
    text.push_back('\n');
    board.host_send(at, text);
  }
  return at;
}

// Chunks of `chunk` bytes the module offers at `share` of line rate from
// kStreamStart; returns them all.
std::vector<uint8_t> offer_chunks(sim::Board& board, tools::AtModule& module, std::size_t chunk, double share,
                                  double seconds, Nanos& offer_end) {
  uint32_t seed = static_cast<uint32_t>(chunk) * 40503u;
  Nanos period = static_cast<Nanos>(static_cast<double>(chunk * char_ns()) / share + 0.5);
  Nanos end = kStreamStart + seconds_to_nanos(seconds);
  std::vector<uint8_t> offered;
  Nanos at = kStreamStart;
  for (; at < end; at += period) {
    std::vector<uint8_t> text = filler(chunk, seed);
    offered.insert(offered.end(), text.begin(), text.end());
    board.at(at, [&module, text] { module.emit(text); });
  }
  offer_end = at;
  return offered;
}

// Runs until the bridge is idle once the offering has ended and `done`
// holds. The host then ends with CR LF, so that a line whose LF was dropped
// still goes out, and when the bridge is idle again the run ends. Returns
// the index of that CR LF in the host's received bytes (0: never sent).
std::size_t run_to_idle(sim::Board& board, const Probe& probe, Nanos offer_end, const std::function<bool()>& done) {
  std::size_t flush_index = 0;
  std::function<void()> check = [&] {
    bool idle = board.now() >= probe.last_console_byte() + kQuiet && board.now() >= board.host_port().rx_line_free &&
                done();
    if (idle && flush_index != 0) {
      board.stop();
      return;
    }
    if (idle) {
      flush_index = probe.host_rx.size();
      board.host_send(board.now(), bytes("\r\n"));
    }
    board.at(board.now() + kCheckEvery, check);
  };
  board.at(offer_end, check);
  board.run_until(offer_end + kGiveUp);
  return flush_index;
}

// What the host sent from kStreamStart against what the module received;
// finished() counts the lines' load once the offering period is known.
Outcome host_outcome(const Probe& probe, std::size_t flush_index) {
  Outcome outcome;
  std::vector<uint8_t> offered;
  std::vector<Nanos> received;
  std::size_t first = 0;
  while (first < probe.host_rx.size() && probe.host_rx[first].start < kStreamStart) ++first;
  flush_index = flush_index > first ? flush_index - first : 0;
  for (std::size_t k = first; k < probe.host_rx.size(); ++k) {
    offered.push_back(probe.host_rx[k].value);
    received.push_back(probe.host_rx[k].start + char_ns());
  }
  std::vector<uint8_t> delivered;
  std::vector<const Probe::Transaction*> carrier;
  for (const Probe::WriteFrame& frame : probe.write_frames(kStreamStart)) {
    delivered.insert(delivered.end(), frame.payload.begin(), frame.payload.end());
    carrier.insert(carrier.end(), frame.payload.size(), frame.transaction);
  }
  outcome.offered = offered.size();
  outcome.delivered = delivered.size();
  outcome.reported = reported_drops(probe);
  outcome.start = kStreamStart;
  std::vector<std::size_t> source;
  outcome.in_order = align(offered, delivered, source);
  if (outcome.in_order) {
    // The frame that carries the closing CR LF, and with it the tail of a
    // line whose LF was dropped, went out only because the host sent it: it
    // counts as delivered but not in the run's time or the delay.
    const Probe::Transaction* closing = nullptr;
    for (std::size_t k = 0; k < delivered.size(); ++k) {
      if (flush_index != 0 && source[k] >= flush_index) closing = carrier[k];
    }
    for (std::size_t k = 0; k < delivered.size(); ++k) {
      if (carrier[k] == closing) continue;
      Nanos arrived = received[source[k]];
      if (carrier[k]->select > arrived) outcome.worst_delay = std::max(outcome.worst_delay, carrier[k]->select - arrived);
      outcome.end = std::max(outcome.end, carrier[k]->release);
    }
  }
  return outcome;
}

// What the module offered against what reached the host port.
Outcome module_outcome(const Probe& probe, const std::vector<uint8_t>& offered) {
  Outcome outcome;
  outcome.start = kStreamStart;
  std::vector<uint8_t> delivered;
  for (const Probe::Byte& byte : probe.host_tx) {
    if (byte.start >= kStreamStart) delivered.push_back(byte.value);
  }
  outcome.offered = offered.size();
  outcome.delivered = delivered.size();
  outcome.in_order = delivered == offered;
  if (!probe.host_tx.empty()) outcome.end = probe.host_tx.back().start + char_ns();
  return outcome;
}

// Names the outcome and counts the lines' load over its time.
Outcome finished(Outcome outcome, const std::string& series, double share, Nanos offer_end, const Probe& probe) {
  outcome.series = series;
  outcome.offered_share = share;
  outcome.offer_end = offer_end;
  count_lines(outcome, probe);
  return outcome;
}

}  // namespace

Outcome host_stream(std::size_t line, double share, double seconds) {
  Probe probe;
  power_on(probe);
  sim::Board& board = sim::board();
  go_transparent(board);
  Nanos offer_end = offer_lines(board, line, share, seconds);
  std::size_t flush_index = run_to_idle(board, probe, offer_end, [] { return true; });
  return finished(host_outcome(probe, flush_index), std::to_string(line) + "-byte lines", share, offer_end, probe);
}

Duplex duplex(std::size_t line, std::size_t chunk, double seconds) {
  Probe probe;
  tools::AtModule& module = power_on(probe);
  sim::Board& board = sim::board();
  go_transparent(board);
  Nanos host_end = offer_lines(board, line, 1.0, seconds);
  Nanos module_end = 0;
  std::vector<uint8_t> chunks = offer_chunks(board, module, chunk, 1.0, seconds, module_end);
  // The set-up command's answer reaches the host before the stream starts.
  auto module_done = [&] { return Probe::count(probe.host_tx, kStreamStart, sim::kNever) >= chunks.size(); };
  std::size_t flush_index = run_to_idle(board, probe, std::max(host_end, module_end), module_done);

  std::string lines = std::to_string(line) + "-byte lines";
  std::string pieces = std::to_string(chunk) + "-byte chunks";
  Duplex result;
  result.host = finished(host_outcome(probe, flush_index), lines + " with " + pieces, 1.0, host_end, probe);
  result.module = finished(module_outcome(probe, chunks), pieces + " with " + lines, 1.0, module_end, probe);
  return result;
}

LongBlock long_block(std::size_t block) {
  Probe probe;
  power_on(probe);
  sim::Board& board = sim::board();
  uint32_t seed = static_cast<uint32_t>(block) * 7919u;
  std::vector<uint8_t> command = bytes("AT+CIPSEND=" + std::to_string(block) + "\r\n");
  std::vector<uint8_t> data = filler(block, seed);
  std::vector<uint8_t> next = bytes("AT\r\n");
  std::vector<uint8_t> offered = command;
  offered.insert(offered.end(), data.begin(), data.end());
  offered.insert(offered.end(), next.begin(), next.end());
  board.host_send(kStreamStart, offered);  // back to back at line rate
  run_to_idle(board, probe, board.host_port().rx_line_free, [] { return true; });

  LongBlock result;
  Outcome& outcome = result.outcome;
  outcome.series = "AT+CIPSEND=" + std::to_string(block) + " at line rate";
  outcome.start = kStreamStart;
  std::vector<Probe::WriteFrame> frames = probe.write_frames(kStreamStart);
  std::vector<uint8_t> delivered;
  for (const Probe::WriteFrame& frame : frames) {
    if (delivered.size() >= offered.size()) break;  // the idle check's closing CR LF is no part of it
    delivered.insert(delivered.end(), frame.payload.begin(), frame.payload.end());
    outcome.end = std::max(outcome.end, frame.transaction->release);
  }
  outcome.offered = offered.size();
  outcome.delivered = delivered.size();
  outcome.reported = reported_drops(probe);
  outcome.in_order = delivered == offered;
  std::size_t last = frames.size() >= 2 ? frames.size() - 2 : 0;  // before the closing CR LF
  result.next_alone = frames.size() >= 2 && frames[last].payload == next;
  count_lines(outcome, probe);
  return result;
}

NoRoom no_room() {
  Probe probe;
  power_on(probe);
  sim::Board& board = sim::board();
  board.module_full(kStreamStart, 1000);
  board.host_send(kStreamStart, bytes("AT\r\n"));
  board.run_until(kStreamStart + 2 * sim::kSecond);

  NoRoom result;
  std::vector<Nanos> reads;
  bool frame = false;
  for (const Probe::Transaction& transaction : probe.spi) {
    // Clock times: the first read shares the low period chip select starts in.
    if (transaction.at.empty() || transaction.at[0] < kStreamStart) continue;  // the set-up's
    sim::protocol::Transaction decoded = sim::protocol::decode(transaction.mosi, {});
    if (decoded.kind == sim::protocol::Transaction::Kind::RegisterRead && decoded.opcode == sim::protocol::kRegTxRoom)
      reads.push_back(transaction.at[0]);
    if (decoded.kind == sim::protocol::Transaction::Kind::WriteFrame) frame = true;
  }
  result.reads = static_cast<unsigned>(reads.size());
  if (!reads.empty()) result.span = reads.back() - reads.front();
  std::string console = console_text(probe);
  std::string expected = "[4]AT\r\n";
  for (int retry = 1; retry <= 101; ++retry) {
    expected += "SPI_REG_TX_BUFF_AVAIL[0]\r\n";
    if (retry <= 100) expected += "Retry[" + std::to_string(retry) + "] [00]\r\n";
  }
  expected += "SPI CMD timeout-------------------------------------------\r\n";
  result.gave_up = !frame && console.find("SPI CMD timeout") != std::string::npos;
  result.trace_intact = console.find(expected) != std::string::npos;
  return result;
}

Outcome counted_blocks(std::size_t block, double seconds) {
  Probe probe;
  tools::AtModule& module = power_on(probe);
  sim::Board& board = sim::board();

  Outcome outcome;
  outcome.series = "AT+CIPSEND=" + std::to_string(block);
  outcome.start = kStreamStart;
  Nanos offer_end = kStreamStart + seconds_to_nanos(seconds);
  uint32_t seed = static_cast<uint32_t>(block);
  std::vector<uint8_t> offered;
  auto send_block = [&](Nanos at) {
    std::vector<uint8_t> command = bytes("AT+CIPSEND=" + std::to_string(block) + "\r\n");
    std::vector<uint8_t> data = filler(block, seed);
    board.host_send(at, command);
    board.host_send(at, data);  // at once, behind the command
    offered.insert(offered.end(), command.begin(), command.end());
    offered.insert(offered.end(), data.begin(), data.end());
  };
  // The host starts the next block when the module's SEND OK has reached it.
  const std::string kDone = "SEND OK\r\n";
  std::string tail;
  probe.on_host_tx = [&](const Probe::Byte& byte) {
    tail += static_cast<char>(byte.value);
    if (tail.size() > kDone.size()) tail.erase(0, tail.size() - kDone.size());
    if (tail != kDone) return;
    ++outcome.blocks;
    Nanos received = byte.start + char_ns();
    if (received < offer_end) {
      send_block(received);
      return;
    }
    outcome.end = received;
    board.stop();
  };
  send_block(kStreamStart);
  board.run_until(offer_end + kGiveUp);

  std::vector<uint8_t> delivered;
  for (const Probe::WriteFrame& frame : probe.write_frames(kStreamStart)) {
    delivered.insert(delivered.end(), frame.payload.begin(), frame.payload.end());
  }
  outcome.offered = offered.size();
  outcome.delivered = delivered.size();
  outcome.reported = reported_drops(probe);
  std::vector<std::size_t> source;
  outcome.in_order = align(offered, delivered, source) && module.counters().to_network == outcome.blocks * block;
  count_lines(outcome, probe);
  return outcome;
}

Outcome module_stream(std::size_t chunk, double share, double seconds) {
  Probe probe;
  tools::AtModule& module = power_on(probe);
  sim::Board& board = sim::board();
  Nanos offer_end = 0;
  std::vector<uint8_t> offered = offer_chunks(board, module, chunk, share, seconds, offer_end);
  std::size_t streamed = 0;
  probe.on_host_tx = [&](const Probe::Byte& byte) {
    if (byte.start >= kStreamStart && ++streamed >= offered.size()) board.stop();
  };
  board.run_until(offer_end + kGiveUp);
  return finished(module_outcome(probe, offered), std::to_string(chunk) + "-byte chunks", share, offer_end, probe);
}

}  // namespace perf
