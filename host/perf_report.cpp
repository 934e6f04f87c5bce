/*
 * Turns measured performance outcomes into text: Markdown tables, a tab-separated file and an SVG
 * plot. The scenario functions fill Row objects, which markdown() and summary() hand to aligned()
 * for padding, while sweep_table() writes its lines straight from the outcomes. ShippedResult rows
 * take a second path: shipped_tsv() writes them, read_shipped_tsv() parses them back by the same
 * header and kind names, check_shipped_set() looks for repeats and gaps, and shipped_table() and
 * shipped_svg() render them. Both renderers divide a stream's rate by its limit, so that limit
 * must be above zero by then. No state is kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <sstream>

#include "perf.h"
#include "tool_input.h"

namespace perf {

namespace {

// The pattern must hold exactly one conversion, and it must take a double. snprintf cuts the text
// at 63 characters plus the terminator, so a longer figure comes out shortened.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Three significant digits, never an exponent.
std::string figure(double value) {
  // The size of the value picks the number of decimals: 123.4 gives "123", 12.34 gives "12.3",
  // 1.234 gives "1.23" and 0.1234 gives "0.123". A negative value fails the first three tests and
  // gets three decimals.
  if (value >= 100) return format("%.0f", value);
  if (value >= 10) return format("%.1f", value);
  if (value >= 1) return format("%.2f", value);
  return format("%.3f", value);
}

// The unit is chosen on the integer time, before any rounding: 1,250,000 ns becomes "1.25 ms".
// Seconds keep two decimals however large they are, where the smaller units go through figure().
std::string duration(Nanos time) {
  double ns = static_cast<double>(time);
  if (time < sim::kMilli) return figure(ns / 1e3) + " µs";
  if (time < sim::kSecond) return figure(ns / 1e6) + " ms";
  return format("%.2f", ns / 1e9) + " s";
}

// Takes a fraction, not a percentage: 0.873 gives "87.3 %".
std::string share(double value) { return format("%.1f %%", 100 * value); }

// A limit of zero or less yields "-" instead of a division by zero. Whether a large ratio is good
// depends on the caller: for rates 1 means line speed and less is slower, for times more than 1 is
// slower.
std::string ratio(double measured, double limit) { return limit > 0 ? figure(measured / limit) : "-"; }

// The counts and the line loads every scenario row has.
Row counted(const Outcome& outcome) {
  // Scenario, figure, measured, limit and ratio stay empty here; the caller fills them in.
  Row row;
  row.offered = std::to_string(outcome.offered);
  row.delivered = std::to_string(outcome.delivered);
  row.reported = std::to_string(outcome.reported);
  row.unreported = std::to_string(outcome.unreported());
  // The order flag has no column of its own, so it is appended to the unreported count, which
  // makes that cell text and no longer a plain number.
  if (!outcome.in_order) row.unreported += " (bytes out of order)";
  row.trace_dropped = std::to_string(outcome.trace_dropped);
  row.time = duration(outcome.taken());
  // With nothing delivered there is no per-byte figure, and "-" also avoids the division by zero.
  row.console_per_byte = outcome.delivered ? figure(static_cast<double>(outcome.console_bytes) /
                                                    static_cast<double>(outcome.delivered))
                                           : "-";
  row.console_busy = share(outcome.busy(outcome.console_sending));
  row.host_tx_busy = share(outcome.busy(outcome.host_tx_sending));
  return row;
}

// A scenario's rate against the line's, with its counts.
Row rate_row(const Outcome& outcome, const std::string& figure) {
  // Inside this function the parameter hides the figure() helper, so numbers are formatted with
  // format() and ratio() here.
  Row rate = counted(outcome);
  rate.figure = figure;
  rate.measured = format("%.0f B/s", outcome.delivered_rate());
  rate.limit = format("%.0f B/s", line_rate());
  rate.ratio = ratio(outcome.delivered_rate(), line_rate());
  return rate;
}

std::size_t width(const std::string& text) {
  // UTF-8: count the first byte of each character only.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// Gives two rows, one for the command and one for the answer. Only the first names the scenario;
// the empty cell in the second marks it as a continuation, a convention the other multi-row
// scenarios follow too.
std::vector<Row> latency_rows(const Latency& latency) {
  Row command = counted(latency.command);
  command.scenario = "1 Latency";
  command.figure = "AT: LF in → its frame";
  command.measured = duration(latency.command.taken());
  // The limit is the time the offered bytes alone take on the wire. The ratio is therefore time
  // over time: 1 means no delay beyond the wire, 2 means twice as long. With no bytes offered the
  // wire time is 0 and ratio() gives "-".
  Nanos wire = latency.command.offered * char_ns();
  command.limit = duration(wire) + " (" + std::to_string(latency.command.offered) + " B)";
  command.ratio = ratio(static_cast<double>(latency.command.taken()), static_cast<double>(wire));

  Row answer = counted(latency.answer);
  answer.figure = "answer: PA8 → host TX";
  answer.measured = duration(latency.answer.taken());
  wire = latency.answer.offered * char_ns();
  answer.limit = duration(wire) + " (" + std::to_string(latency.answer.offered) + " B)";
  answer.ratio = ratio(static_cast<double>(latency.answer.taken()), static_cast<double>(wire));
  return {command, answer};
}

// The line length must be at least 1, since the unsigned line - 1 below would wrap at 0.
std::vector<Row> host_stream_rows(const Outcome& outcome, std::size_t line) {
  Row rate = rate_row(outcome, "delivered rate");
  rate.scenario = "2 Transparent, " + std::to_string(line) + "-B lines";

  Row delay;
  delay.figure = "worst delay: byte → frame";
  delay.measured = duration(outcome.worst_delay);
  // For a 64-byte line that is 63 character times. A 1-byte line has nothing to wait for, so the
  // limit is 0 and the ratio shows "-".
  Nanos rest = (line - 1) * char_ns();  // a line's first byte waits for its LF
  delay.limit = duration(rest) + " (its line)";
  delay.ratio = ratio(static_cast<double>(outcome.worst_delay), static_cast<double>(rest));
  return {rate, delay};
}

// Reports the same measurement twice, as blocks a second and as time per block, so the two ratios
// are reciprocals of each other: 0.500 in the first row goes with 2.00 in the second.
std::vector<Row> counted_rows(const Outcome& outcome, std::size_t block) {
  // The wire carries the command as well as the block. For 64-byte blocks "AT+CIPSEND=64" with CR
  // LF is 15 bytes, so 79 bytes are sent per block.
  std::size_t sent = std::string("AT+CIPSEND=" + std::to_string(block) + "\r\n").size() + block;
  double wire = static_cast<double>(sent * char_ns()) / 1e9;
  // In seconds: 2 s for 10 blocks is 0.2 s a block and 5 blocks a second. If no block completed,
  // both figures are 0 and neither division takes place.
  double per_block = outcome.blocks ? static_cast<double>(outcome.taken()) / 1e9 / static_cast<double>(outcome.blocks) : 0;
  double per_second = per_block > 0 ? 1 / per_block : 0;

  Row rate = counted(outcome);
  rate.scenario = "3 Counted, " + std::to_string(block) + "-B blocks";
  rate.figure = "blocks a second (" + std::to_string(outcome.blocks) + ")";
  rate.measured = format("%.2f /s", per_second);
  rate.limit = format("%.2f /s", 1 / wire);
  rate.ratio = ratio(per_second, 1 / wire);

  Row time;
  time.figure = "time per block";
  // per_block is in seconds and duration() wants whole nanoseconds, so it is scaled back and its
  // fraction cut off.
  time.measured = duration(static_cast<Nanos>(per_block * 1e9));
  time.limit = duration(sent * char_ns()) + " (" + std::to_string(sent) + " B)";
  time.ratio = ratio(per_block, wire);
  return {rate, time};
}

std::vector<Row> module_stream_rows(const Outcome& outcome) {
  Row rate = rate_row(outcome, "host-port rate");
  // The series name already carries the chunk size, so it is reused with a shorter unit: "64-byte
  // chunks" becomes "64-B chunks". A name without "-byte" passes through unchanged.
  std::string chunks = outcome.series;  // "64-byte chunks"
  std::size_t unit = chunks.find("-byte");
  if (unit != std::string::npos) chunks.replace(unit, 5, "-B");
  rate.scenario = "4 Module to host, " + chunks;
  return {rate};
}

// Each direction gets a full row with its own counts, measured against the same one-way line rate.
// The scenario name goes on the first row only.
std::vector<Row> duplex_rows(const Duplex& duplex, std::size_t line, std::size_t chunk) {
  std::vector<Row> rows = {rate_row(duplex.host, "host → module rate"),
                           rate_row(duplex.module, "module → host rate")};
  rows.front().scenario = "5 Duplex, " + std::to_string(line) + "-B lines, " + std::to_string(chunk) + "-B chunks";
  return rows;
}

std::vector<Row> long_block_rows(const LongBlock& block, std::size_t size) {
  Row rate = rate_row(block.outcome, "delivered rate");
  rate.scenario = "6 AT+CIPSEND=" + std::to_string(size) + ", then AT";
  // This row is a yes-or-no result, so it has no ratio and no counts; those cells stay empty.
  Row next;
  next.figure = "the AT after the block";
  next.measured = block.next_alone ? "its own frame" : "not its own frame";
  next.limit = "its own frame";
  return {rate, next};
}

// The limits in these rows are fixed texts for the reader to compare with. Nothing is checked
// against them here, so a change in the expected behaviour needs these strings changed by hand.
std::vector<Row> no_room_rows(const NoRoom& no_room) {
  Row reads;
  reads.scenario = "7 Module without room";
  reads.figure = "reads before the give-up";
  reads.measured = std::to_string(no_room.reads) + (no_room.gave_up ? ", time-out" : ", no give-up");
  reads.limit = "101, time-out";
  Row span;
  span.figure = "first → last read";
  span.measured = duration(no_room.span);
  span.limit = "0.40 to 0.65 s";
  Row trace;
  trace.figure = "trace of the poll";
  trace.measured = no_room.trace_intact ? "every read" : "differs";
  trace.limit = "every read";
  return {reads, span, trace};
}

// A null pointer means that no footprint was given. The table then still has its scenario 8 row,
// which says so, and no figures.
std::vector<Row> footprint_rows(const Footprint* footprint) {
  Row flash;
  flash.scenario = "8 Footprint, Vantrel.elf";
  if (footprint == nullptr) {
    flash.figure = "not measured (no --footprint)";
    return {flash};
  }
  flash.figure = "flash";
  flash.measured = std::to_string(footprint->flash) + " B";
  flash.limit = std::to_string(footprint->flash_size) + " B";
  flash.ratio = ratio(static_cast<double>(footprint->flash), static_cast<double>(footprint->flash_size));
  Row ram;
  ram.figure = "static RAM";
  ram.measured = std::to_string(footprint->ram) + " B";
  ram.limit = std::to_string(footprint->ram_size) + " B";
  ram.ratio = ratio(static_cast<double>(footprint->ram), static_cast<double>(footprint->ram_size));
  Row stack;
  stack.figure = "worst-case stack";
  stack.measured = std::to_string(footprint->stack) + " B";
  stack.limit = std::to_string(footprint->stack_size) + " B";
  stack.ratio = ratio(static_cast<double>(footprint->stack), static_cast<double>(footprint->stack_size));
  return {flash, ram, stack};
}

// Picks the figures out of a text report line by line; lines that match no pattern are ignored. If
// a figure's line occurs twice, the last one counts. On failure the error is set, and the
// footprint may already hold the figures found up to then.
bool read_footprint(const std::string& path, Footprint& footprint, std::string& error) {
  std::string text;
  if (!tools::read_regular_file(path, text, error)) {
    error = "cannot read " + error;
    return false;
  }
  std::istringstream file(text);
  // One bit for each required line: 1 for flash, 2 for RAM, 4 for the worst-case stack. Only the
  // sum 7 means that all three were seen, in whatever order.
  int found = 0;
  for (std::string line; std::getline(file, line);) {
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    // sscanf returns the number of values stored, so a count of 2 proves both numbers were read.
    // Text after the last number does not affect the count and is not checked. The five variables
    // are fresh for each line, so a partial match leaves nothing behind for the next.
    if (std::sscanf(line.c_str(), "flash: %llu bytes of %llu", &a, &b) == 2) {
      footprint.flash = a;
      footprint.flash_size = b;
      found |= 1;
    } else if (std::sscanf(line.c_str(), "RAM: %llu bytes of %llu (%*[^)]): data %llu, bss %llu, stack %llu", &a, &b,
                           &c, &d, &e) == 5) {
      footprint.ram = a;
      footprint.ram_size = b;
      footprint.data = c;
      footprint.bss = d;
      footprint.stack_block = e;
      found |= 2;
    } else if (std::sscanf(line.c_str(), "worst case: %llu bytes of the %llu-byte stack", &a, &b) == 2) {
      footprint.stack = a;
      footprint.stack_size = b;
      found |= 4;
    } else if (line.rfind("main loop:", 0) == 0) {
      // 10 is the length of "main loop:"; the text after it and its leading spaces is the call
      // chain. This line is optional: it sets no bit in found, and without it stack_chain keeps
      // the value the caller passed in.
      std::size_t start = line.find_first_not_of(' ', 10);
      footprint.stack_chain = start == std::string::npos ? "" : tools::printable(line.substr(start));
    }
  }
  if (found != 7) {
    error = tools::printable(path) + " lacks the flash, RAM or worst-case stack line of the image checks";
    return false;
  }
  return true;
}

namespace {

// Columns aligned for reading as text too.
std::string aligned(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& cells) {
  // Two passes: the first finds the widest cell of each column, the second pads to it. A line may
  // have fewer cells than there are heads but must not have more, because widths has one entry per
  // head and is indexed by the cell's position.
  std::vector<std::size_t> widths;
  for (const std::string& head : heads) widths.push_back(width(head));
  for (const auto& line : cells) {
    for (std::size_t k = 0; k < line.size(); ++k) widths[k] = std::max(widths[k], width(line[k]));
  }
  std::string out;
  auto emit = [&](const std::vector<std::string>& line) {
    out += "|";
    // Padding is counted in characters through width(), not in bytes. std::string(width, ' ') on
    // size() would leave columns with "µ" or "→" too narrow.
    for (std::size_t k = 0; k < line.size(); ++k) out += " " + line[k] + std::string(widths[k] - width(line[k]), ' ') + " |";
    out += "\n";
  };
  emit(heads);
  out += "|";
  // The extra 2 covers the space that emit() puts on each side of a cell.
  for (std::size_t w : widths) out += std::string(w + 2, '-') + "|";
  out += "\n";
  for (const auto& line : cells) emit(line);
  return out;
}

}  // namespace

// The cells are matched to the headings by position alone, so a new column has to go in at the
// same place in both lists.
std::string markdown(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows) {
    cells.push_back({row.scenario, row.figure, row.measured, row.limit, row.ratio, row.offered, row.delivered,
                     row.reported, row.unreported, row.trace_dropped, row.time, row.console_per_byte, row.console_busy,
                     row.host_tx_busy});
  }
  return aligned({"Scenario", "Figure", "Measured", "Limit", "Ratio", "Offered B", "Delivered B", "Dropped, reported",
                  "Dropped, unreported", "Trace dropped B", "Time", "Console B per B", "Console busy", "Host TX busy"},
                 cells);
}

// The first five columns of markdown(), without the counts and line loads.
std::string summary(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows) cells.push_back({row.scenario, row.figure, row.measured, row.limit, row.ratio});
  return aligned({"Scenario", "Figure", "Measured", "Limit", "Ratio"}, cells);
}

// Writes one line for each point, with the columns left unpadded. Both shares are fractions of the
// line rate, not percentages: a point delivering half of it shows 0.500.
std::string sweep_table(const std::vector<Series>& series) {
  std::string out =
      "| Series | Offered, share of line rate | Delivered, share of line rate | Offered B | Delivered B | "
      "Dropped, reported | Dropped, unreported | Time |\n|---|---|---|---|---|---|---|---|\n";
  for (const Series& one : series) {
    for (const Outcome& point : one.points) {
      out += "| " + one.name + " | " + figure(point.offered_share) + " | " +
             figure(point.delivered_rate() / line_rate()) + " | " + std::to_string(point.offered) + " | " +
             std::to_string(point.delivered) + " | " + std::to_string(point.reported) + " | " +
             std::to_string(point.unreported()) + " | " + duration(point.taken()) + " |\n";
    }
  }
  return out;
}

// ---- The shipped image across host rates ----------------------------------------

namespace {

using Kind = ShippedResult::Kind;

// Ties a kind to its name in the tab-separated file. kind_name() searches the table one way and
// read_shipped_tsv() the other, so a new kind needs an entry here to be written and read back, and
// a renamed one makes existing files unreadable.
struct KindName {
  Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {{Kind::Latency, "latency"},          {Kind::Host, "host"},
                               {Kind::Module, "module"},            {Kind::DuplexHost, "duplex-host"},
                               {Kind::DuplexModule, "duplex-module"}, {Kind::Blocks, "blocks"}};

const char* kind_name(Kind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  // Reached only for a kind that the table lacks. read_shipped_tsv() refuses "?" as a name.
  return "?";
}

// The order of these 14 names is the order in which shipped_tsv() writes the fields and the index
// by which read_shipped_tsv() takes them. The reader compares the whole line, so all three places
// must change together.
const char kTsvHeader[] =
    "kind\tsize\tbaud\toffered\tdelivered\tunreported\tin_order\ttrace_dropped\trate\tlimit\tinstructions\tbusy\t"
    "cpi_tenths\tcore_hz";

// Accepts digits only: no sign, space or empty text. The 19-digit cap keeps stoull from throwing,
// since the largest such number, just under 10^19, is below 2^64; the price is that 20-digit
// numbers are refused even where they would fit. The value is also overwritten when it exceeds max
// and the result is false.
bool parse_unsigned(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return value <= max;
}

// Strips one minus sign and leaves the rest to parse_unsigned(), so "-" and "--5" fail. The bound
// of 2^62 keeps both the cast and the negation within int64_t.
bool parse_signed(const std::string& text, int64_t& value) {
  bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parse_unsigned(negative ? text.substr(1) : text, uint64_t{1} << 62, magnitude)) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The character filter keeps out forms strtod would take, such as "inf", "nan", hexadecimal and
// leading spaces. The end pointer then rejects a number followed by leftovers, as in "1.5-2", and
// isfinite() rejects an overflow such as "1e999".
bool parse_double(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// Keeps empty fields, so the count is one more than the number of tabs: a trailing tab yields an
// empty last field. The reader's check for 14 fields relies on this.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// Nine significant digits for the file. Large values come out with an exponent, such as "1e+10",
// which parse_double() accepts.
std::string nine(double value) { return format("%.9g", value); }

// The CPI is stored in tenths: 15 is shown as "1.5".
std::string board_name(const ShippedResult& r) {
  return "register-level, CPI " + format("%.1f", r.cpi_tenths / 10.0) + ", " + format("%.0f MHz", r.core_hz / 1e6);
}

// The instruction figure has a different base for each kind: a total for latency, a count per byte
// for the streams. The unit is therefore written into the cell.
std::string instructions_cell(const ShippedResult& r) {
  switch (r.kind) {
    case Kind::Latency: {
      // Instructions times cycles per instruction, divided by the clock. 7200 instructions at 15
      // tenths and 72 MHz are 10,800 cycles, shown as "7200 (150 µs)". A clock of 0 gives a time
      // of 0 instead of a division by zero.
      double seconds = r.core_hz == 0 ? 0 : r.instructions * r.cpi_tenths / 10.0 / r.core_hz;
      return format("%.0f", r.instructions) + " (" + duration(static_cast<Nanos>(seconds * 1e9)) + ")";
    }
    case Kind::Module:
      return format("%.0f a module byte", r.instructions);
    case Kind::DuplexHost:
    case Kind::DuplexModule:
      return format("%.0f a byte, both ways", r.instructions);
    case Kind::Host:
    case Kind::Blocks:
      break;
  }
  return format("%.0f a host byte", r.instructions);
}

// The baud rate is left out on purpose of the comparison: rows that differ only in baud are points
// of one scenario.
bool same_scenario(const ShippedResult& a, const ShippedResult& b) { return a.kind == b.kind && a.size == b.size; }

// Kinds sort in the order of their enumerators, so reordering the enum reorders the table.
bool scenario_before(const ShippedResult& a, const ShippedResult& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.size < b.size;
}

}  // namespace

// The size is unused for latency, whose command is fixed. Blocks leaves the switch and gets the
// final return, which gives every path a value.
std::string shipped_scenario(Kind kind, uint32_t size) {
  std::string n = std::to_string(size);
  switch (kind) {
    case Kind::Latency:
      return "Command latency: AT CR LF, LF received → first byte of its write frame";
    case Kind::Host:
      return "Host → module, " + n + "-byte lines";
    case Kind::Module:
      return "Module → host, " + n + "-byte chunks";
    case Kind::DuplexHost:
      return "Full duplex: host → module, " + n + "-byte lines";
    case Kind::DuplexModule:
      return "Full duplex: module → host, " + n + "-byte chunks";
    case Kind::Blocks:
      break;
  }
  return "Counted blocks: AT+CIPSEND=" + n + " and its block, back to back";
}

// The first line starts with '#', which the reader skips, so the header is the first line it
// examines.
std::string shipped_tsv(const std::vector<ShippedResult>& results) {
  std::string out = "# vantrel-perf: the shipped image on the register-level board\n" + std::string(kTsvHeader) + "\n";
  for (const ShippedResult& r : results) {
    out += std::string(kind_name(r.kind)) + "\t" + std::to_string(r.size) + "\t" + std::to_string(r.baud) + "\t" +
           std::to_string(r.offered) + "\t" + std::to_string(r.delivered) + "\t" + std::to_string(r.unreported) + "\t" +
           (r.in_order ? "1" : "0") + "\t" + std::to_string(r.trace_dropped) + "\t" + nine(r.rate) + "\t" +
           nine(r.limit) + "\t" + nine(r.instructions) + "\t" + nine(r.busy) + "\t" + std::to_string(r.cpi_tenths) +
           "\t" + std::to_string(r.core_hz) + "\n";
  }
  return out;
}

// Appends to results without clearing it. The first bad line ends the reading with an error that
// names the file and line, and rows read before it stay in results, so a caller should not use
// them after a failure.
bool read_shipped_tsv(const std::string& name, const std::string& text, std::vector<ShippedResult>& results,
                      std::string& error) {
  std::istringstream file(text);
  bool header = false;
  std::size_t rows = 0;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    // Counted before blank and comment lines are skipped, so the number in an error is the real
    // line of the file.
    ++number;
    // Returns false so that a failing check can set the error and leave in one statement.
    auto fail = [&](const std::string& why) {
      error = tools::printable(name) + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    if (line.empty() || line[0] == '#') continue;
    if (!header) {
      if (line != kTsvHeader) return fail("not the header of vantrel-perf's shipped.tsv");
      header = true;
      continue;
    }
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 14) return fail(std::to_string(f.size()) + " fields, not 14");
    ShippedResult r;
    const KindName* kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindName& k) { return f[0] == k.name; });
    if (kind == std::end(kKinds)) return fail("no scenario is called '" + tools::printable(f[0]) + "'");
    r.kind = kind->kind;
    uint64_t size = 0, baud = 0, in_order = 0, cpi = 0, hz = 0;
    // The bounds make the casts to 32 bits below lossless. Baud, CPI and clock must not be 0, and
    // in_order may only be 0 or 1.
    if (!parse_unsigned(f[1], UINT32_MAX, size) || !parse_unsigned(f[2], UINT32_MAX, baud) || baud == 0 ||
        !parse_unsigned(f[3], UINT64_MAX, r.offered) || !parse_unsigned(f[4], UINT64_MAX, r.delivered) ||
        !parse_signed(f[5], r.unreported) || !parse_unsigned(f[6], 1, in_order) ||
        !parse_unsigned(f[7], UINT64_MAX, r.trace_dropped) || !parse_double(f[8], r.rate) ||
        !parse_double(f[9], r.limit) || !parse_double(f[10], r.instructions) || !parse_double(f[11], r.busy) ||
        !parse_unsigned(f[12], UINT32_MAX, cpi) || cpi == 0 || !parse_unsigned(f[13], UINT32_MAX, hz) || hz == 0)
      return fail("a field is not a number of its kind");
    // shipped_table() and shipped_svg() divide a stream's rate by its limit. Latency has no such
    // ratio, so its limit may be 0.
    if (r.kind != Kind::Latency && !(r.limit > 0)) return fail("a stream without its line's limit");
    r.size = static_cast<uint32_t>(size);
    r.baud = static_cast<uint32_t>(baud);
    r.in_order = in_order == 1;
    r.cpi_tenths = static_cast<uint32_t>(cpi);
    r.core_hz = static_cast<uint32_t>(hz);
    results.push_back(r);
    ++rows;
  }
  if (rows == 0) {
    // Tells a file that has the header but no data from one in which no header was found.
    error = tools::printable(name) + (header ? " has no figures" : " is not vantrel-perf's shipped.tsv (no header)");
    return false;
  }
  return true;
}

// Demands a full grid: every scenario present must have exactly one row at each baud found
// anywhere in the set. With host lines at 9600 and 115200 but module chunks only at 9600, the
// module scenario is reported missing at 115200. The first problem found sets the error. An empty
// set fails too.
bool check_shipped_set(const std::vector<ShippedResult>& results, std::string& error) {
  std::vector<uint32_t> bauds;
  for (const ShippedResult& r : results) {
    if (std::find(bauds.begin(), bauds.end(), r.baud) == bauds.end()) bauds.push_back(r.baud);
  }
  for (std::size_t a = 0; a < results.size(); ++a) {
    // Starting at a + 1 compares each pair once and never a row with itself.
    for (std::size_t b = a + 1; b < results.size(); ++b) {
      if (same_scenario(results[a], results[b]) && results[a].baud == results[b].baud) {
        error = shipped_scenario(results[a].kind, results[a].size) + " at " + std::to_string(results[a].baud) +
                " baud is given twice";
        return false;
      }
    }
    for (uint32_t baud : bauds) {
      bool found = std::any_of(results.begin(), results.end(), [&](const ShippedResult& r) {
        return same_scenario(r, results[a]) && r.baud == baud;
      });
      if (!found) {
        error = shipped_scenario(results[a].kind, results[a].size) + " is missing at " + std::to_string(baud) +
                " baud";
        return false;
      }
    }
  }
  if (results.empty()) error = "no figures";
  return !results.empty();
}

// Takes the results by value because it sorts them. Sorting puts the rows of a scenario next to
// each other, by rising baud, which the blank scenario cells below depend on.
std::string shipped_table(std::vector<ShippedResult> results) {
  std::stable_sort(results.begin(), results.end(), [](const ShippedResult& a, const ShippedResult& b) {
    if (!same_scenario(a, b)) return scenario_before(a, b);
    return a.baud < b.baud;
  });
  std::vector<std::vector<std::string>> cells;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const ShippedResult& r = results[k];
    bool stream = r.kind != Kind::Latency;
    // For counted blocks rate and limit are in blocks a second, for the other streams in bytes a
    // second. Their quotient has no unit, so the ratio column can treat both alike.
    std::string rate = !stream ? "—"
                       : r.kind == Kind::Blocks
                           ? format("%.2f blocks/s", r.rate) + " of " + format("%.2f", r.limit)
                           : format("%.0f B/s", r.rate);
    std::string lost = std::to_string(r.unreported) + (r.in_order ? "" : " (out of order)");
    // The scenario is named in its first row only. The test for k > 0 comes first because the
    // first row has no predecessor.
    cells.push_back({k > 0 && same_scenario(results[k - 1], r) ? "" : shipped_scenario(r.kind, r.size),
                     std::to_string(r.baud), std::to_string(r.delivered) + " of " + std::to_string(r.offered), rate,
                     stream ? format("%.3f", r.rate / r.limit) : "—", lost, std::to_string(r.trace_dropped),
                     instructions_cell(r), r.busy < 0 ? "—" : share(r.busy), board_name(r)});
  }
  return aligned({"Scenario", "Baud", "Delivered B", "Delivered rate", "Rate / line rate", "Lost unreported",
                  "Trace dropped B", "Instructions", "CPU busy", "Board"},
                 cells);
}

namespace {

// A round step for about `parts` parts of `span`: 1, 2 or 5 times a power of ten.
double step_for(double span, int parts) {
  // The span must be above zero for the logarithm. For 12.096 in 5 parts, rough is 2.4192 and
  // power is 1; 1 and 2 are too small, so the step is 5.
  double rough = span / parts;
  double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) return m * power;
  }
  // The loop should end at 10 times the power at the latest; this covers a rounding error in the
  // logarithm.
  return 10 * power;
}

std::string tick_label(double value, double step) {
  // As many decimals as the step needs: none for 5, two for 0.05. The 1e-9 keeps a step of 0.1 at
  // one decimal when its logarithm comes out slightly beyond -1.
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The points are borrowed from the caller's result vector and are valid only while that vector
// stays unchanged.
struct PlotSeries {
  std::string name;
  std::vector<const ShippedResult*> points;  // by baud
};

}  // namespace

// Draws three columns, each with a rate panel above a share panel. A first pass over the streams
// finds the common scales, so the columns can be compared directly. Then the lambdas append to one
// stream in painting order: grid first, curves and markers over it.
std::string shipped_svg(const std::vector<ShippedResult>& results) {
  constexpr int kWidth = 250, kRateHeight = 210, kShareHeight = 150;
  constexpr int kLeft = 80, kGap = 90, kTop = 70, kRowGap = 80;
  const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c"};
  const int share_top = kTop + kRateHeight + kRowGap;
  // 80 + 750 + 180 + 30 makes 1040 wide; the share panels start at 360 and the whole is 570 high.
  const int total_width = kLeft + 3 * kWidth + 2 * kGap + 30;
  const int total_height = share_top + kShareHeight + 60;

  uint32_t max_baud = 0;
  double max_limit = 0, min_share = 1;
  std::vector<uint32_t> bauds;
  const ShippedResult* any = nullptr;
  for (const ShippedResult& r : results) {
    // Latency has no rate to plot, and the rate of counted blocks is in blocks, not bytes, so it
    // would not fit the axis.
    if (r.kind == Kind::Latency || r.kind == Kind::Blocks) continue;
    // The last stream row supplies the CPI and clock in the title, which stand for the whole plot.
    any = &r;
    max_baud = std::max(max_baud, r.baud);
    max_limit = std::max(max_limit, r.limit);
    min_share = std::min(min_share, r.rate / r.limit);
    if (std::find(bauds.begin(), bauds.end(), r.baud) == bauds.end()) bauds.push_back(r.baud);
  }
  std::sort(bauds.begin(), bauds.end());

  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << total_width << "\" height=\"" << total_height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::string board = "the register-level board";
  if (any != nullptr) {
    board += " (CPI " + format("%.1f", any->cpi_tenths / 10.0) + ", " + format("%.0f MHz", any->core_hz / 1e6) + ")";
  }
  svg << "<text x=\"" << total_width / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">"
      << "The shipped image on " << board << ": delivered rate against the host link's rate</text>\n";
  // Without a stream the scales below would take the logarithm of zero, so the picture ends after
  // its title.
  if (any == nullptr) {
    svg << "</svg>\n";
    return svg.str();
  }

  const double x_max = max_baud * 1.08;
  // At 115200 baud the limit is 11.52 kB/s; with 5 % headroom that is 12.096, the step is 5 and
  // the axis ends at 15.
  const double kb_step = step_for(max_limit / 1000 * 1.05, 5);
  const double kb_max = std::ceil(max_limit / 1000 * 1.05 / kb_step) * kb_step;
  // Shares from a round value below the lowest to just above line rate,
  // with room for the line rate's label.
  const double share_low = std::min(0.95, std::floor((min_share - 0.005) * 20) / 20);
  // With a lowest share of 0.5 the axis runs from 0.45 to 1.066 in steps of 0.2. With 0.97 it runs
  // from 0.95 to 1.015 in steps of 0.02.
  const double share_high = 1 + std::max(0.015, (1 - share_low) * 0.12);
  const double share_step = step_for(share_high - share_low, 5);

  // The extra attributes follow a closing quote directly, so they must bring their own leading
  // space. The body goes out unescaped and must not contain markup characters.
  auto text = [&](double x, double y, const std::string& anchor, const std::string& body, const std::string& extra = "") {
    svg << "<text x=\"" << x << "\" y=\"" << y << "\" text-anchor=\"" << anchor << "\"" << extra << ">" << body
        << "</text>\n";
  };
  auto line = [&](double x1, double y1, double x2, double y2, const std::string& style) {
    svg << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2 << "\" " << style << "/>\n";
  };
  // Open shapes, so that points on top of each other all show.
  auto marker = [&](int shape, double x, double y, const char* colour) {
    // The style begins with a space and closes the element, so each shape below writes only its
    // geometry.
    std::string style = std::string(" fill=\"white\" fill-opacity=\"0\" stroke=\"") + colour + "\" stroke-width=\"1.5\"/>\n";
    if (shape == 0) {
      svg << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"5\"" << style;
    } else if (shape == 1) {
      svg << "<rect x=\"" << x - 3.5 << "\" y=\"" << y - 3.5 << "\" width=\"7\" height=\"7\"" << style;
    } else {
      svg << "<polygon points=\"" << x << "," << y - 8 << " " << x - 7 << "," << y + 4.5 << " " << x + 7 << ","
          << y + 4.5 << "\"" << style;
    }
  };

  // One column: the rate panel above, the share panel below.
  auto column = [&](int left, const std::string& title, const std::vector<PlotSeries>& series,
                    const std::string& subtitle) {
    auto x = [&](double baud) { return left + baud / x_max * kWidth; };
    // SVG's y grows downwards, hence the 1 - and, for shares, the distance from the top value.
    // Rate 0 lies at y 280 and the axis end at 70; the share panel spans 360 to 510.
    auto y_rate = [&](double bytes) { return kTop + (1 - bytes / 1000 / kb_max) * kRateHeight; };
    auto y_share = [&](double value) {
      return share_top + (share_high - value) / (share_high - share_low) * kShareHeight;
    };
    text(left + kWidth / 2.0, kTop - 22, "middle", title, " font-size=\"13\" font-weight=\"bold\"");
    text(left + kWidth / 2.0, kTop - 7, "middle", subtitle, " font-size=\"11\"");

    // Grid and axes.
    for (double v = 0; v <= kb_max + kb_step / 2; v += kb_step) {
      // The loop's bound has half a step to spare, so that rounding in the repeated addition
      // cannot lose the top line.
      line(x(0), y_rate(v * 1000), x(x_max), y_rate(v * 1000), "stroke=\"#e4e4e4\"");
      text(x(0) - 6, y_rate(v * 1000) + 4, "end", tick_label(v, kb_step));
    }
    // Starts at the first multiple of the step inside the axis: from 0.45 in steps of 0.2 that is
    // 0.6. The small tolerances keep a tick that falls exactly on either end.
    for (double v = std::ceil(share_low / share_step - 1e-9) * share_step; v <= share_high + 1e-9; v += share_step) {
      line(x(0), y_share(v), x(x_max), y_share(v), "stroke=\"#e4e4e4\"");
      text(x(0) - 6, y_share(v) + 4, "end", tick_label(v, share_step));
    }
    for (uint32_t baud : bauds) {
      // Each pair holds the top and bottom of one panel, so every baud gets a grid line and a
      // label in both.
      for (auto [top, bottom] : {std::pair{y_rate(kb_max * 1000), y_rate(0)}, std::pair{y_share(share_high), y_share(share_low)}}) {
        line(x(baud), top, x(baud), bottom, "stroke=\"#e4e4e4\"");
        text(x(baud), bottom + 16, "middle", std::to_string(baud), " font-size=\"11\"");
      }
    }
    svg << "<rect x=\"" << x(0) << "\" y=\"" << kTop << "\" width=\"" << kWidth << "\" height=\"" << kRateHeight
        << "\" fill=\"none\" stroke=\"black\"/>\n"
        << "<rect x=\"" << x(0) << "\" y=\"" << share_top << "\" width=\"" << kWidth << "\" height=\"" << kShareHeight
        << "\" fill=\"none\" stroke=\"black\"/>\n";
    text(x(x_max / 2), y_rate(0) + 34, "middle", "host link, baud");
    text(x(x_max / 2), y_share(share_low) + 34, "middle", "host link, baud");
    svg << "<text transform=\"translate(" << x(0) - 46 << " " << kTop + kRateHeight / 2.0
        << ") rotate(-90)\" text-anchor=\"middle\">delivered, kB/s</text>\n"
        << "<text transform=\"translate(" << x(0) - 46 << " " << share_top + kShareHeight / 2.0
        << ") rotate(-90)\" text-anchor=\"middle\">delivered / line rate</text>\n";

    // The line rate, 8N1: a tenth of the baud rate in bytes a second.
    line(x(0), y_rate(0), x(x_max), y_rate(x_max / 10), "stroke=\"#555\" stroke-dasharray=\"6 4\"");
    line(x(0), y_share(1), x(x_max), y_share(1), "stroke=\"#555\" stroke-dasharray=\"6 4\"");
    text(x(x_max) - 4, y_share(1) - 5, "end", "line rate", " fill=\"#555\" font-size=\"11\"");
    // Drawn only on a fine scale. On an axis from 0.95 the 0.99 line is about 23 units below the
    // line rate, but on one from 0.45 only about 2, where the two would run together.
    if (share_low >= 0.9) {
      line(x(0), y_share(0.99), x(x_max), y_share(0.99), "stroke=\"#999\" stroke-dasharray=\"2 3\"");
      text(x(x_max) - 4, y_share(0.99) + 13, "end", "0.99", " fill=\"#777\" font-size=\"11\"");
    }

    // In the share panel, series side by side around each baud, so that
    // equal ones still show; the rate panel's stay on their line.
    for (std::size_t s = 0; s < series.size(); ++s) {
      // Colour and shape follow the position within a column, so the same colour in two columns
      // does not mean the same series. From the fourth series on, colours repeat and the shape
      // stays a triangle.
      const char* colour = colours[s % 3];
      for (bool rate : {true, false}) {
        // Centres the group on the baud with 8 units between neighbours: two series sit at -4 and
        // +4, three at -8, 0 and 8.
        double dx = rate ? 0 : (static_cast<double>(s) - (static_cast<double>(series.size()) - 1) / 2) * 8;
        svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"";
        for (const ShippedResult* p : series[s].points) {
          svg << x(p->baud) + dx << "," << (rate ? y_rate(p->rate) : y_share(p->rate / p->limit)) << " ";
        }
        svg << "\"/>\n";
        for (const ShippedResult* p : series[s].points) {
          marker(static_cast<int>(s), x(p->baud) + dx, rate ? y_rate(p->rate) : y_share(p->rate / p->limit), colour);
        }
      }
      // The legend in the rate panel's empty upper left.
      double legend_y = kTop + 18 + static_cast<double>(s) * 17;
      line(x(0) + 10, legend_y - 4, x(0) + 30, legend_y - 4, std::string("stroke=\"") + colour + "\" stroke-width=\"1.5\"");
      marker(static_cast<int>(s), x(0) + 20, legend_y - 4, colour);
      text(x(0) + 36, legend_y, "start", series[s].name);
    }
    // One legend row below the last series, for the dashed line.
    double note_y = kTop + 18 + static_cast<double>(series.size()) * 17;
    line(x(0) + 10, note_y - 4, x(0) + 30, note_y - 4, "stroke=\"#555\" stroke-dasharray=\"6 4\"");
    text(x(0) + 36, note_y, "start", "line rate (baud / 10)");
  };

  // Groups the results into one series for each kind and size, in the order of the given kinds and
  // by rising size. With with_kind the legend names the direction instead of the size.
  auto collect = [&](std::initializer_list<Kind> kinds, bool with_kind) {
    std::vector<PlotSeries> series;
    for (Kind kind : kinds) {
      std::vector<uint32_t> sizes;
      for (const ShippedResult& r : results) {
        if (r.kind == kind && std::find(sizes.begin(), sizes.end(), r.size) == sizes.end()) sizes.push_back(r.size);
      }
      std::sort(sizes.begin(), sizes.end());
      for (uint32_t size : sizes) {
        PlotSeries one;
        std::string unit = kind == Kind::Host || kind == Kind::DuplexHost ? "-byte lines" : "-byte chunks";
        one.name = with_kind ? std::string(kind == Kind::DuplexHost ? "host → module" : "module → host")
                             : std::to_string(size) + unit;
        for (const ShippedResult& r : results) {
          if (r.kind == kind && r.size == size) one.points.push_back(&r);
        }
        // The polyline joins the points in list order, so they must be sorted by baud or the curve
        // would double back.
        std::sort(one.points.begin(), one.points.end(),
                  [](const ShippedResult* a, const ShippedResult* b) { return a->baud < b->baud; });
        series.push_back(one);
      }
    }
    return series;
  };
  column(kLeft, "Host → module", collect({Kind::Host}, false), "lines in transparent mode");
  column(kLeft + kWidth + kGap, "Module → host", collect({Kind::Module}, false), "chunks, one read each");
  // The duplex legend has no sizes, so the subtitle gives them. The last row of each kind decides,
  // and "?" remains if there is none.
  std::string line_size = "?", chunk_size = "?";
  for (const ShippedResult& r : results) {
    if (r.kind == Kind::DuplexHost) line_size = std::to_string(r.size);
    if (r.kind == Kind::DuplexModule) chunk_size = std::to_string(r.size);
  }
  // The columns start at 80, 420 and 760. A kind without results still gets its axes, with no
  // curves in them.
  column(kLeft + 2 * (kWidth + kGap), "Full duplex", collect({Kind::DuplexHost, Kind::DuplexModule}, true),
         line_size + "-byte lines and " + chunk_size + "-byte chunks at once");
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace perf
