// The benchmark's figures of the firmware itself: the shipped image run on
// the register-level board, where every instruction costs time.
#include <cstdio>
#include <string>

#include "perf.h"
#include "regboard/machine.h"

namespace perf {

namespace {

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

// The last two columns arrive as finished text because their units differ between scenarios. Pass
// stream as false for a single command, where a rate against the line has no meaning and a dash is
// printed.
std::string row(const std::string& scenario, const Outcome& o, const std::string& per_byte, const std::string& busy,
                bool stream = true) {
  std::string rate = stream ? format("%.3f", o.delivered_rate() / line_rate()) : "—";
  return "| " + scenario + " | " + std::to_string(o.delivered) + " of " + std::to_string(o.offered) + " | " +
         rate + " | " + std::to_string(o.unreported()) + " | " + per_byte + " | " + busy + " |\n";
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

}  // namespace

// Adds to failures without resetting it, so the caller sets the starting value. Each stream
// scenario follows one order: open the CPU window, run, then read cpu_use before the next window
// is opened.
std::string shipped_report(double seconds, int& failures, bool profile) {
  profile_functions(profile);
  std::string profiles;
  std::string table =
      "| Scenario | Delivered B | Rate / line rate | Lost unreported | Instructions | CPU busy |\n"
      "|---|---|---|---|---|---|\n";
  // An outcome counts as one failure even when it both lost bytes unreported and delivered out of
  // order.
  auto check = [&failures](const Outcome& o) {
    if (o.unreported() != 0 || !o.in_order) ++failures;
  };

  watch_cpu(0);
  Latency latency = command_latency();
  check(latency.command);
  // Converted below from nanoseconds to instructions: 10000 ns at 96 MHz are 960 cycles, which at
  // a CPI of 1.5 would be 640 instructions.
  Nanos lf_to_frame = latency.command.end - latency.command.start;
  // Time on this board is instructions x CPI at the core clock (96 MHz).
  double instructions = static_cast<double>(lf_to_frame) * 96e6 / 1e9 / kCpi;
  table += row("AT CR LF: LF received → first byte of its write frame", latency.command,
               format("%.0f", instructions) + " (" + format("%.1f µs", static_cast<double>(lf_to_frame) / 1e3) + ")",
               "—", false);
  if (profile) profiles += profile_table("AT CR LF: its LF to its write frame (instructions)", latency_profile(), 1);

  watch_cpu(seconds);
  Outcome host = host_stream(64, 1.0, seconds);
  CpuUse host_use = cpu_use();
  check(host);
  // The divisor is the bytes the line carries in the window at full rate, not the bytes delivered,
  // so losses do not raise the figure per byte.
  table += row("64-byte lines, host → module, at line rate", host,
               format("%.0f a host byte", static_cast<double>(host_use.busy) / (line_rate() * seconds)),
               format("%.1f %%", 100 * busy_share(host_use)));
  if (profile) profiles += profile_table("64-byte lines, host → module (instructions a host byte)", host_use, line_rate() * seconds);

  watch_cpu(seconds);
  Outcome module = module_stream(512, 1.0, seconds);
  CpuUse module_use = cpu_use();
  check(module);
  table += row("512-byte chunks, module → host, at line rate", module,
               format("%.0f a module byte", static_cast<double>(module_use.busy) / (line_rate() * seconds)),
               format("%.1f %%", 100 * busy_share(module_use)));
  if (profile) profiles += profile_table("512-byte chunks, module → host (instructions a module byte)", module_use, line_rate() * seconds);

  watch_cpu(seconds);
  Duplex both = duplex(64, 64, seconds);
  CpuUse both_use = cpu_use();
  check(both.host);
  check(both.module);
  // Both directions share one CPU window, hence twice the line rate in the divisor.
  table += row("full duplex: 64-byte lines and 64-byte chunks, host side", both.host,
               format("%.0f a byte either way", static_cast<double>(both_use.busy) / (2 * line_rate() * seconds)),
               format("%.1f %%", 100 * busy_share(both_use)));
  // The CPU columns stay empty because the row above already covers the work for both directions.
  table += row("full duplex: module side", both.module, "", "");
  if (profile) profiles += profile_table("full duplex (instructions a byte either way)", both_use, 2 * line_rate() * seconds);
  watch_cpu(0);
  profile_functions(false);
  return profiles.empty() ? table : table + "\n## Where the instructions go\n" + profiles;
}

}  // namespace perf
