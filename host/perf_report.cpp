/*
 * Turns the outcomes of the scenarios into text; it runs no simulation itself. One builder per
 * scenario fills table rows, each setting a measured figure beside its limit, and `markdown` and
 * `summary` lay the same rows out with all columns or just the first five. The rate sweep bypasses
 * the rows: `sweep_table` and `throughput_svg` read the outcomes of each series directly. Limits
 * and shares come from `char_ns()` and `line_rate()`, which read the board's current host baud, so
 * the text must be built while the baud of the runs is still set. The footprint figures come from
 * a text file that `read_footprint` parses for `footprint_rows`.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "perf.h"
#include "tool_input.h"

namespace perf {

namespace {

// The pattern must hold exactly one floating-point conversion. Text beyond 63 characters is cut
// off by `snprintf`.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Three significant digits, never an exponent.
std::string figure(double value) {
  // 123.4 gives "123", 12.34 gives "12.3", 1.234 gives "1.23" and 0.1234 gives "0.123".
  if (value >= 100) return format("%.0f", value);
  if (value >= 10) return format("%.1f", value);
  if (value >= 1) return format("%.2f", value);
  return format("%.3f", value);
}

std::string duration(Nanos time) {
  double ns = static_cast<double>(time);
  if (time < sim::kMilli) return figure(ns / 1e3) + " µs";
  if (time < sim::kSecond) return figure(ns / 1e6) + " ms";
  return format("%.2f", ns / 1e9) + " s";
}

// Takes a fraction, not a percentage: 0.5 gives "50.0 %".
std::string share(double value) { return format("%.1f %%", 100 * value); }

// A limit of zero gives "-" instead of a division by zero; the delay limit of a one-byte line is
// such a case.
std::string ratio(double measured, double limit) { return limit > 0 ? figure(measured / limit) : "-"; }

// The counts and the line loads every scenario row has.
Row counted(const Outcome& outcome) {
  // Scenario, figure, measured, limit and ratio stay empty here; the caller fills in those that
  // apply.
  Row row;
  row.offered = std::to_string(outcome.offered);
  row.delivered = std::to_string(outcome.delivered);
  row.reported = std::to_string(outcome.reported);
  // Signed, since it is a difference: 1000 offered, 990 delivered and 8 reported leave 2, and more
  // bytes delivered or reported than offered would show as a negative number.
  row.unreported = std::to_string(outcome.unreported());
  if (!outcome.in_order) row.unreported += " (bytes out of order)";
  row.trace_dropped = std::to_string(outcome.trace_dropped);
  row.time = duration(outcome.taken());
  // Console bytes for each delivered byte: 300 against 100 gives "3.00". With nothing delivered
  // there is no quotient to print.
  row.console_per_byte = outcome.delivered ? figure(static_cast<double>(outcome.console_bytes) /
                                                    static_cast<double>(outcome.delivered))
                                           : "-";
  // Both loads are shares of `taken()`, the same span the time column shows.
  row.console_busy = share(outcome.busy(outcome.console_sending));
  row.host_tx_busy = share(outcome.busy(outcome.host_tx_sending));
  return row;
}

// A scenario's rate against the line's, with its counts.
Row rate_row(const Outcome& outcome, const std::string& figure) {
  // The parameter hides the function `figure` in this body, so numbers are formatted through
  // `format` and `ratio` only.
  Row rate = counted(outcome);
  rate.figure = figure;
  rate.measured = format("%.0f B/s", outcome.delivered_rate());
  rate.limit = format("%.0f B/s", line_rate());
  // At the default line rate of about 11 520 B/s, 5760 B/s delivered gives "0.500".
  rate.ratio = ratio(outcome.delivered_rate(), line_rate());
  return rate;
}

// Padding must follow characters, not bytes, or rows with "µ" or "→" would come out too short. "µ"
// is the bytes C2 B5: C2 masks to C0 and counts, B5 masks to 80 and does not.
std::size_t width(const std::string& text) {
  // UTF-8: count the first byte of each character only.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<Row> latency_rows(const Latency& latency) {
  // When the run found no write frame, both times are 0 and the note about the byte order in the
  // unreported column is what tells the reader.
  Row command = counted(latency.command);
  command.scenario = "1 Latency";
  command.figure = "AT: LF in → its frame";
  command.measured = duration(latency.command.taken());
  // The limit is the command's own time on the host line, 4 bytes or about 347 µs at 115200. The
  // measured time starts only after the LF, so a ratio below 1 means the bridge reacted faster
  // than the command took to arrive.
  Nanos wire = latency.command.offered * char_ns();
  command.limit = duration(wire) + " (" + std::to_string(latency.command.offered) + " B)";
  command.ratio = ratio(static_cast<double>(latency.command.taken()), static_cast<double>(wire));

  // The empty scenario cell marks a continuation of the row above, yet the answer has byte counts
  // of its own and keeps them.
  Row answer = counted(latency.answer);
  answer.figure = "answer: PA8 → host TX";
  answer.measured = duration(latency.answer.taken());
  // Reassigned before the answer's limit and ratio use it, as the answer's length differs from the
  // command's.
  wire = latency.answer.offered * char_ns();
  answer.limit = duration(wire) + " (" + std::to_string(latency.answer.offered) + " B)";
  answer.ratio = ratio(static_cast<double>(latency.answer.taken()), static_cast<double>(wire));
  return {command, answer};
}

std::vector<Row> host_stream_rows(const Outcome& outcome, std::size_t line) {
  Row rate = rate_row(outcome, "delivered rate");
  rate.scenario = "2 Transparent, " + std::to_string(line) + "-B lines";

  // Built without `counted`, so the counts of the row above are not shown twice.
  Row delay;
  delay.figure = "worst delay: byte → frame";
  delay.measured = duration(outcome.worst_delay);
  // In a 16-byte line the first byte waits for 15 more characters, about 1.30 ms at 115200. `line`
  // must be at least 1, because the subtraction is unsigned and would wrap.
  Nanos rest = (line - 1) * char_ns();  // a line's first byte waits for its LF
  delay.limit = duration(rest) + " (its line)";
  delay.ratio = ratio(static_cast<double>(outcome.worst_delay), static_cast<double>(rest));
  return {rate, delay};
}

std::vector<Row> counted_rows(const Outcome& outcome, std::size_t block) {
  // Must match what `counted_blocks` sends for one block. For 1024 the command is 17 bytes, its
  // digits and CR LF included, which makes 1041 bytes in all.
  std::size_t sent = std::string("AT+CIPSEND=" + std::to_string(block) + "\r\n").size() + block;
  double wire = static_cast<double>(sent * char_ns()) / 1e9;
  // The time runs to the last SEND OK, so it includes the waits for the module's answers, while
  // the limit holds only the host's own bytes. With no finished block both this and the rate stay
  // 0, which avoids two divisions by zero.
  double per_block = outcome.blocks ? static_cast<double>(outcome.taken()) / 1e9 / static_cast<double>(outcome.blocks) : 0;
  double per_second = per_block > 0 ? 1 / per_block : 0;

  Row rate = counted(outcome);
  rate.scenario = "3 Counted, " + std::to_string(block) + "-B blocks";
  rate.figure = "blocks a second (" + std::to_string(outcome.blocks) + ")";
  rate.measured = format("%.2f /s", per_second);
  rate.limit = format("%.2f /s", 1 / wire);
  // This ratio and the one for the time per block are reciprocals: 0.800 here goes with 1.25
  // there.
  rate.ratio = ratio(per_second, 1 / wire);

  Row time;
  time.figure = "time per block";
  // Back to whole nanoseconds, the unit `duration` takes; the fraction is cut off.
  time.measured = duration(static_cast<Nanos>(per_block * 1e9));
  time.limit = duration(sent * char_ns()) + " (" + std::to_string(sent) + " B)";
  time.ratio = ratio(per_block, wire);
  return {rate, time};
}

std::vector<Row> module_stream_rows(const Outcome& outcome) {
  Row rate = rate_row(outcome, "host-port rate");
  // The chunk size is not passed in, so the label is taken from the series name: "64-byte chunks"
  // becomes "64-B chunks". A name without "-byte" is used unchanged.
  std::string chunks = outcome.series;  // "64-byte chunks"
  std::size_t unit = chunks.find("-byte");
  if (unit != std::string::npos) chunks.replace(unit, 5, "-B");
  rate.scenario = "4 Module to host, " + chunks;
  return {rate};
}

std::vector<Row> duplex_rows(const Duplex& duplex, std::size_t line, std::size_t chunk) {
  std::vector<Row> rows = {rate_row(duplex.host, "host → module rate"),
                           rate_row(duplex.module, "module → host rate")};
  // Only the first row names the scenario; each direction keeps its own rate and counts.
  rows.front().scenario = "5 Duplex, " + std::to_string(line) + "-B lines, " + std::to_string(chunk) + "-B chunks";
  return rows;
}

std::vector<Row> long_block_rows(const LongBlock& block, std::size_t size) {
  Row rate = rate_row(block.outcome, "delivered rate");
  rate.scenario = "6 AT+CIPSEND=" + std::to_string(size) + ", then AT";
  Row next;
  next.figure = "the AT after the block";
  // A verdict in words: the check passed when this cell reads the same as the limit.
  next.measured = block.next_alone ? "its own frame" : "not its own frame";
  next.limit = "its own frame";
  return {rate, next};
}

std::vector<Row> no_room_rows(const NoRoom& no_room) {
  Row reads;
  reads.scenario = "7 Module without room";
  reads.figure = "reads before the give-up";
  reads.measured = std::to_string(no_room.reads) + (no_room.gave_up ? ", time-out" : ", no give-up");
  // Text for the reader; nothing here compares it with the measured value. `no_room` builds its
  // expected trace from the same 101 reads, so a change to the poll's retries has to reach both
  // places.
  reads.limit = "101, time-out";
  Row span;
  span.figure = "first → last read";
  span.measured = duration(no_room.span);
  // The measured span prints in milliseconds while it is under a second, so "500 ms" lies within
  // this range.
  span.limit = "0.40 to 0.65 s";
  Row trace;
  trace.figure = "trace of the poll";
  trace.measured = no_room.trace_intact ? "every read" : "differs";
  trace.limit = "every read";
  return {reads, span, trace};
}

std::vector<Row> footprint_rows(const Footprint* footprint) {
  Row flash;
  flash.scenario = "8 Footprint, Vantrel.elf";
  // One row still stands in the table, so the reader sees that the footprint was left out rather
  // than forgotten.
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

bool read_footprint(const std::string& path, Footprint& footprint, std::string& error) {
  std::string text;
  if (!tools::read_regular_file(path, text, error)) {
    // `error` already holds the reader's message and gets its prefix here.
    error = "cannot read " + error;
    return false;
  }
  std::istringstream file(text);
  // One bit for each required line: flash 1, RAM 2, worst case 4. Their order in the file does not
  // matter, and a repeated line overwrites the earlier figures.
  int found = 0;
  for (std::string line; std::getline(file, line);) {
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    if (std::sscanf(line.c_str(), "flash: %llu bytes of %llu", &a, &b) == 2) {
      footprint.flash = a;
      footprint.flash_size = b;
      found |= 1;
    } else if (std::sscanf(line.c_str(), "RAM: %llu bytes of %llu (%*[^)]): data %llu, bss %llu, stack %llu", &a, &b,
                           &c, &d, &e) == 5) {
      // The bracketed text is skipped by `%*[^)]`, which `sscanf` does not count, so a full match
      // returns 5.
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
      // 10 is the length of "main loop:". The chain is optional: it sets no bit in `found`, and a
      // line with nothing after the colon gives an empty chain.
      std::size_t start = line.find_first_not_of(' ', 10);
      footprint.stack_chain = start == std::string::npos ? "" : tools::printable(line.substr(start));
    }
  }
  // 7 is all three bits. On failure the fields of the lines that did match have already been
  // written to `footprint`.
  if (found != 7) {
    error = tools::printable(path) + " lacks the flash, RAM or worst-case stack line of the image checks";
    return false;
  }
  return true;
}

namespace {

// Columns aligned for reading as text too.
std::string aligned(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& cells) {
  // One width for each heading, so no line of cells may be longer than `heads`; a further cell
  // would index past the end.
  std::vector<std::size_t> widths;
  for (const std::string& head : heads) widths.push_back(width(head));
  // All cells are measured before the first line is written, because the last one may be the
  // widest.
  for (const auto& line : cells) {
    for (std::size_t k = 0; k < line.size(); ++k) widths[k] = std::max(widths[k], width(line[k]));
  }
  std::string out;
  auto emit = [&](const std::vector<std::string>& line) {
    out += "|";
    // The padding cannot go below zero, as each width is the maximum over its column.
    for (std::size_t k = 0; k < line.size(); ++k) out += " " + line[k] + std::string(widths[k] - width(line[k]), ' ') + " |";
    out += "\n";
  };
  emit(heads);
  out += "|";
  // Two more dashes than the width cover the space on either side of a cell: a width of 5 gives 7
  // dashes.
  for (std::size_t w : widths) out += std::string(w + 2, '-') + "|";
  out += "\n";
  for (const auto& line : cells) emit(line);
  return out;
}

}  // namespace

std::string markdown(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows) {
    // The order here must match the headings below, 14 of each; nothing else ties a value to its
    // column.
    cells.push_back({row.scenario, row.figure, row.measured, row.limit, row.ratio, row.offered, row.delivered,
                     row.reported, row.unreported, row.trace_dropped, row.time, row.console_per_byte, row.console_busy,
                     row.host_tx_busy});
  }
  return aligned({"Scenario", "Figure", "Measured", "Limit", "Ratio", "Offered B", "Delivered B", "Dropped, reported",
                  "Dropped, unreported", "Trace dropped B", "Time", "Console B per B", "Console busy", "Host TX busy"},
                 cells);
}

std::string summary(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells;
  // The counts are dropped here, and with them the note about bytes out of order, which sits in
  // the unreported column.
  for (const Row& row : rows) cells.push_back({row.scenario, row.figure, row.measured, row.limit, row.ratio});
  return aligned({"Scenario", "Figure", "Measured", "Limit", "Ratio"}, cells);
}

std::string sweep_table(const std::vector<Series>& series) {
  // The heading is fixed text, so a new column needs a heading, a separator cell and a value in
  // the loop.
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

std::string throughput_svg(const std::vector<Series>& host_to_module, const std::vector<Series>& module_to_host) {
  constexpr int kSide = 300;  // plot area, square
  constexpr int kLeft = 70;
  constexpr int kTop = 50;
  constexpr int kGap = 130;
  const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
  std::ostringstream svg;
  // 70 + 2 × 300 + 130 + 40 gives a width of 840; the height is 50 + 300 + 70 = 420.
  int total_width = kLeft + 2 * kSide + kGap + 40;
  int total_height = kTop + kSide + 70;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << total_width << "\" height=\"" << total_height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  auto panel = [&](int left, const char* title, const std::vector<Series>& series) {
    // Shares from 0 to 1 map onto the plot area. SVG's y grows downwards, hence the 1 - v: a share
    // of 1 lies at y = 50, 0.5 at 200 and 0 at 350. Nothing is clipped, so a share above 1 is
    // drawn outside the frame.
    auto x = [&](double v) { return left + v * kSide; };
    auto y = [&](double v) { return kTop + (1 - v) * kSide; };
    svg << "<text x=\"" << left + kSide / 2 << "\" y=\"" << kTop - 20 << "\" text-anchor=\"middle\" font-size=\"14\">"
        << title << "</text>\n";
    // Five grid lines each way, at 0, 0.25, 0.5, 0.75 and 1.
    for (int tick = 0; tick <= 4; ++tick) {
      double v = tick / 4.0;
      svg << "<line x1=\"" << x(v) << "\" y1=\"" << y(0) << "\" x2=\"" << x(v) << "\" y2=\"" << y(1)
          << "\" stroke=\"#ddd\"/>\n"
          << "<line x1=\"" << x(0) << "\" y1=\"" << y(v) << "\" x2=\"" << x(1) << "\" y2=\"" << y(v)
          << "\" stroke=\"#ddd\"/>\n"
          << "<text x=\"" << x(v) << "\" y=\"" << y(0) + 16 << "\" text-anchor=\"middle\">" << v << "</text>\n"
          << "<text x=\"" << x(0) - 6 << "\" y=\"" << y(v) + 4 << "\" text-anchor=\"end\">" << v << "</text>\n";
    }
    // SVG paints in document order, so the frame and the diagonal cover the grid and the data
    // drawn later covers them. A point below the diagonal was delivered at a lower rate than
    // offered.
    svg << "<rect x=\"" << x(0) << "\" y=\"" << y(1) << "\" width=\"" << kSide << "\" height=\"" << kSide
        << "\" fill=\"none\" stroke=\"black\"/>\n"
        << "<line x1=\"" << x(0) << "\" y1=\"" << y(0) << "\" x2=\"" << x(1) << "\" y2=\"" << y(1)
        << "\" stroke=\"#888\" stroke-dasharray=\"4 4\"/>\n"
        << "<text x=\"" << x(0.5) << "\" y=\"" << y(0) + 36 << "\" text-anchor=\"middle\">offered, share of line rate</text>\n"
        << "<text transform=\"translate(" << x(0) - 40 << " " << y(0.5)
        << ") rotate(-90)\" text-anchor=\"middle\">delivered, share of line rate</text>\n";
    for (std::size_t s = 0; s < series.size(); ++s) {
      // The 5 is the number of entries in `colours`; a sixth series starts again with the first
      // colour.
      const char* colour = colours[s % 5];
      svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
      // The line joins the points in the order given, so they should be sorted by offered share.
      for (const Outcome& point : series[s].points) {
        svg << x(point.offered_share) << "," << y(point.delivered_rate() / line_rate()) << " ";
      }
      svg << "\"/>\n";
      // A second pass, because the polyline element has to be closed before the circles can
      // follow; it also puts them on top of the line.
      for (const Outcome& point : series[s].points) {
        svg << "<circle cx=\"" << x(point.offered_share) << "\" cy=\"" << y(point.delivered_rate() / line_rate())
            << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
      }
      // Legend lines go down from y = 66 in steps of 16, in the upper left corner, where delivered
      // would exceed offered.
      int legend_y = kTop + 16 + static_cast<int>(s) * 16;
      svg << "<line x1=\"" << x(0) + 10 << "\" y1=\"" << legend_y - 4 << "\" x2=\"" << x(0) + 30 << "\" y2=\""
          << legend_y - 4 << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n"
          << "<text x=\"" << x(0) + 36 << "\" y=\"" << legend_y << "\">" << series[s].name << "</text>\n";
    }
    // One step below the last series: with three of them, 50 + 16 + 48 = 114.
    int note_y = kTop + 16 + static_cast<int>(series.size()) * 16;
    svg << "<line x1=\"" << x(0) + 10 << "\" y1=\"" << note_y - 4 << "\" x2=\"" << x(0) + 30 << "\" y2=\""
        << note_y - 4 << "\" stroke=\"#888\" stroke-dasharray=\"4 4\"/>\n"
        << "<text x=\"" << x(0) + 36 << "\" y=\"" << note_y << "\">delivered = offered</text>\n";
  };
  panel(kLeft, "Host to module, transparent lines", host_to_module);
  // The second panel starts at 500; the gap leaves room for its axis labels, which are drawn to
  // the left of its frame.
  panel(kLeft + kSide + kGap, "Module to host, chunks", module_to_host);
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace perf
