// The benchmark's figures of the firmware itself: the shipped image run on
// the register-level board, where every instruction costs time.
#include <cstdio>
#include <string>
#include <tuple>

#include "perf.h"
#include "regboard/machine.h"

namespace perf {

namespace {

using Kind = ShippedResult::Kind;

// The tick count is kept in tenths so it can be an integer; dividing as a double keeps the
// fraction, so 15 tenths would give 1.5 cycles an instruction.
constexpr double kCpi = static_cast<double>(sim::regboard::kCpiTenths) / 10;

// The pattern must hold exactly one floating-point conversion, since one double is all that is
// passed. Text beyond 63 characters is cut off by snprintf.
std::string format(const char* pattern, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Turns executed instructions into a fraction of the window: instructions times CPI gives cycles,
// cycles over core_hz gives seconds, and the span is nanoseconds. With a CPI of 1, 48 million
// instructions at 96 MHz over a span of 1e9 ns give 0.5. A zero clock or span yields 0 instead of
// a division by zero.
double busy_share(const CpuUse& use) {
  if (use.core_hz == 0 || use.span == 0) return 0;
  return static_cast<double>(use.busy) * kCpi / use.core_hz / (static_cast<double>(use.span) / 1e9);
}

double per_byte(uint64_t instructions, uint64_t bytes) {
  return bytes == 0 ? 0 : static_cast<double>(instructions) / static_cast<double>(bytes);
}

// The functions that ran most in a window (executed instructions, idle
// passes skipped in whole not among them), as many as make up 99 % of it.
std::string profile_table(const std::string& scenario, const CpuUse& use, double per) {
  std::string text = "\n### " + scenario + "\n\n| Function | Instructions | Share |\n|---|---|---|\n";
  uint64_t executed = 0;
  for (const auto& function : use.functions) executed += function.second;
  uint64_t shown = 0;
  for (const auto& [name, count] : use.functions) {
    // Tested before the row is added, so the function that crosses 99 % is still listed: counts of
    // 950, 45 and 5 show the first two. The container's order is kept, so it must come largest
    // first. With nothing executed the test holds at once, which also avoids dividing by zero
    // below.
    if (static_cast<double>(shown) >= 0.99 * static_cast<double>(executed)) break;
    shown += count;
    text += "| " + name + " | " + format("%.0f", static_cast<double>(count) / per) + " | " +
            format("%.1f %%", 100.0 * static_cast<double>(count) / static_cast<double>(executed)) + " |\n";
  }
  return text;
}

ShippedResult result(Kind kind, std::size_t size, const Outcome& outcome, uint32_t core_hz) {
  ShippedResult r;
  r.kind = kind;
  r.size = static_cast<uint32_t>(size);
  r.baud = host_baud();
  r.offered = outcome.offered;
  r.delivered = outcome.delivered;
  r.unreported = outcome.unreported();
  r.in_order = outcome.in_order;
  r.trace_dropped = outcome.trace_dropped;
  r.rate = outcome.delivered_rate();
  r.limit = line_rate();
  r.cpi_tenths = static_cast<uint32_t>(sim::regboard::kCpiTenths);
  r.core_hz = core_hz;
  return r;
}

}  // namespace

std::vector<ShippedResult> shipped_run(double seconds, bool profile, std::string& profiles) {
  profile_functions(profile);
  std::vector<ShippedResult> results;

  watch_cpu(0);
  Latency latency = command_latency();
  const sim::regboard::Machine* machine = sim::board().machine();
  uint32_t core_hz = machine != nullptr ? machine->core_hz() : 0;
  ShippedResult command = result(Kind::Latency, latency.command.offered, latency.command, core_hz);
  command.rate = command.limit = 0;
  // Time on this board is instructions x CPI at the core clock.
  command.instructions =
      static_cast<double>(latency.command.end - latency.command.start) * core_hz / 1e9 / kCpi;
  results.push_back(command);
  if (profile) {
    profiles += profile_table(shipped_scenario(Kind::Latency, command.size) + " (instructions)", latency_profile(), 1);
  }

  // One stream at full line rate, its instructions over the bytes of its own way.
  auto one_way = [&](Kind kind, std::size_t size, const Outcome& outcome, const CpuUse& use) {
    ShippedResult r = result(kind, size, outcome, use.core_hz);
    uint64_t bytes = kind == Kind::Module ? use.module_bytes : use.host_bytes;
    r.instructions = per_byte(use.busy, bytes);
    r.busy = busy_share(use);
    results.push_back(r);
    if (profile) {
      profiles += profile_table(shipped_scenario(kind, r.size) +
                                    (kind == Kind::Module ? " (instructions a module byte)" : " (instructions a host byte)"),
                                use, static_cast<double>(bytes));
    }
  };
  for (std::size_t line : {16, 64, 511}) {
    watch_cpu(seconds);
    Outcome outcome = host_stream(line, 1.0, seconds);
    one_way(Kind::Host, line, outcome, cpu_use());
  }
  for (std::size_t chunk : {64, 1047}) {
    watch_cpu(seconds);
    Outcome outcome = module_stream(chunk, 1.0, seconds);
    one_way(Kind::Module, chunk, outcome, cpu_use());
  }

  // Both ways at once: the core's work is not split between them, so both
  // rows carry all of it over the bytes of both ways.
  constexpr std::size_t kLine = 64, kChunk = 64;
  watch_cpu(seconds);
  Duplex both = duplex(kLine, kChunk, seconds);
  CpuUse both_use = cpu_use();
  for (auto [kind, size, outcome] : {std::tuple{Kind::DuplexHost, kLine, &both.host},
                                     std::tuple{Kind::DuplexModule, kChunk, &both.module}}) {
    ShippedResult r = result(kind, size, *outcome, both_use.core_hz);
    r.instructions = per_byte(both_use.busy, both_use.host_bytes + both_use.module_bytes);
    r.busy = busy_share(both_use);
    results.push_back(r);
  }
  if (profile) {
    profiles += profile_table("full duplex (instructions a byte either way)", both_use,
                              static_cast<double>(both_use.host_bytes + both_use.module_bytes));
  }

  // Counted blocks back to back: blocks a second against what the line allows.
  constexpr std::size_t kBlock = 2048;
  watch_cpu(seconds);
  Outcome blocks = counted_blocks(kBlock, seconds);
  CpuUse blocks_use = cpu_use();
  ShippedResult r = result(Kind::Blocks, kBlock, blocks, blocks_use.core_hz);
  std::size_t sent = std::string("AT+CIPSEND=" + std::to_string(kBlock) + "\r\n").size() + kBlock;
  double taken = static_cast<double>(blocks.taken()) / 1e9;
  r.rate = taken > 0 ? static_cast<double>(blocks.blocks) / taken : 0;
  r.limit = 1e9 / static_cast<double>(sent * char_ns());
  r.instructions = per_byte(blocks_use.busy, blocks_use.host_bytes);
  r.busy = busy_share(blocks_use);
  results.push_back(r);
  if (profile) {
    profiles += profile_table(shipped_scenario(Kind::Blocks, kBlock) + " (instructions a host byte)", blocks_use,
                              static_cast<double>(blocks_use.host_bytes));
  }

  watch_cpu(0);
  profile_functions(false);
  return results;
}

}  // namespace perf
