// vantrel-perf: runs the benchmark scenarios on the simulated board and
// prints one table; with --out also writes it as results.md and the
// throughput plot as throughput.svg.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "output_file.h"
#include "perf.h"
#include "tool_input.h"

namespace {

// --help sends this to standard output, a usage error to standard error.
const char kUsage[] =
    "usage: vantrel-perf [--short] [--host-baud N] [--footprint FILE] [--out DIR] [--version]\n"
    "       vantrel-perf --shipped ELF [--short] [--host-baud N] [--profile] [--out DIR]\n"
    "\n"
    "Measures the bridge on the simulated board, in simulated time, against the\n"
    "host line's 11520 bytes a second: command latency, a transparent stream\n"
    "host to module, counted blocks, a stream module to host, both streams at\n"
    "once, a long counted block, a module without room, and the image's\n"
    "footprint.\n"
    "\n"
    "  --short           streams of 1 s at full line rate only (a smoke test)\n"
    "  --host-baud N     the host line at N baud (default 115200), the image built\n"
    "                    for it (HOST_BAUD=N); the limits are then that line's\n"
    "  --footprint FILE  the image checks' memory and stack output for the image\n"
    "  --out DIR         also write DIR/results.md and DIR/throughput.svg\n"
    "  --shipped ELF     the shipped image on the register-level board instead:\n"
    "                    command latency in instructions, instructions a host and\n"
    "                    a module byte, the core's busy share at full duplex\n"
    "                    (streams of 10 s, 1 s with --short); DIR/shipped.md\n"
    "  --profile         with --shipped: also the instructions per function of\n"
    "                    the image in each scenario\n"
    "\n"
    "Exit status: 0 every byte accounted for; 1 a byte lost without the bridge\n"
    "saying so, or delivered out of order; 2 bad usage, an unreadable file, or an\n"
    "output that cannot be written or closed, standard output included (DIR and\n"
    "its files are made before anything runs).\n";

// Goes into results.md only. An 8N1 byte takes ten bits on the wire (start, eight data, stop), so
// 115200 / 10 gives the 11520 bytes a second, and 1 / 11520 s the 86.8 µs.
const char kNotes[] =
    "Each scenario runs from power-on on the simulated board, in simulated time. The limit is the host line,\n"
    "115200 8N1: 11520 bytes a second, 86.8 µs a byte. Ratio is measured / limit. Dropped, unreported is\n"
    "offered - delivered - reported (the bridge's `Host RX overflow` lines) and must be 0; Trace dropped B is\n"
    "console text the bridge dropped and announced (`Console overflow` lines). Time runs from the\n"
    "first byte offered to the last delivered, or to the end of the offering period if that is later; for\n"
    "latency rows it is the latency. Console B per B is what the bridge sent on its console in that time per\n"
    "byte delivered; Console busy and Host TX busy are the shares of that time those lines were sending. The\n"
    "module answers at once, one message a read, so the figures are the bridge's own.\n"
    "\n"
    "- 1: an `AT` CR LF line from its LF to the first byte of its write frame; the module's answer from its PA8\n"
    "  edge to its first byte on the host port. The limit of each is its bytes' wire time.\n"
    "- 2: lines of the given size (CR LF included) after `AT+CIPMODE=1`, back to back in the table, spaced\n"
    "  out for lower offered rates in the plot; the worst delay runs from a byte's stop bit to the write\n"
    "  frame carrying it. Its limit is what a line-by-line bridge cannot avoid: the first byte waits for the\n"
    "  rest of its line.\n"
    "- 3: the host sends `AT+CIPSEND=n` CR LF and n bytes at once, then waits for `SEND OK`; the limit is the\n"
    "  wire time of the command and its block.\n"
    "- 4: the module offers chunks of the given size, at line rate in the table; each chunk is one read.\n"
    "- 5: 2 and 4 at full line rate at the same time.\n"
    "- 6: the command, its block and `AT` CR LF back to back at line rate; the block goes in 511-byte pieces,\n"
    "  all in frames, and the `AT` in a frame of its own.\n"
    "- 7: the availability register reads 0 for good; the host sends `AT` CR LF. The bridge reads 101 times,\n"
    "  then prints its time-out line; every read is traced as the poll traces it.\n"
    "- 8: the image checks' figures (`make test-device`).\n";

// Filled by run() from the command line. An empty string means the option was not given, which is
// unambiguous because run() refuses empty values.
struct Options {
  // --short: the streams run at one offered share for 1 s instead of at seven shares for 10 s
  // each.
  bool quick = false;
  bool profile = false;
  std::string footprint;
  std::string out;
  std::string shipped;
  // Stays text until run() has checked that it is a number in range.
  std::string host_baud;
};

// Messages quote the user's paths: no raw control bytes.
int fail(const std::string& error) {
  std::fprintf(stderr, "vantrel-perf: %s\n", tools::printable(error).c_str());
  return 2;
}

// The message comes first and the whole usage text after it, both on standard error.
int usage_error(const std::string& error) {
  fail(error);
  std::fputs(kUsage, stderr);
  return 2;
}

// Opens shipped.md first, then measures, then prints the table and last writes it to the file. A
// return of 1 therefore still leaves the table in both places; 2 means an output could not be made
// or written.
int run_shipped(const Options& options) {
  tools::OutputFile results;
  if (!options.out.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.out, error);
    if (error) return fail("cannot make the directory " + options.out + ": " + error.message());
    if (!results.open((std::filesystem::path(options.out) / "shipped.md").string())) return fail(results.error());
  }
  perf::use_image(options.shipped);
  // Filled by shipped_report through a reference. It is looked at only after the outputs are done,
  // so lost bytes do not cost the user the table.
  int failures = 0;
  std::string table = perf::shipped_report(options.quick ? 1.0 : 10.0, failures, options.profile);
  std::fputs(table.c_str(), stdout);
  // fputs may only have filled the buffer, so an error such as a full disk can first show here,
  // while errno still tells the reason.
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (!options.out.empty()) {
    std::string text = "# The shipped image on the register-level board, host line at " +
                       std::to_string(perf::host_baud()) + " baud\n\n" + table;
    results.write(text.data(), text.size());
    // The result of write is not looked at; the one of close decides whether the file counts as
    // written.
    if (!results.close()) return fail(results.error());
  }
  if (failures != 0) std::fprintf(stderr, "vantrel-perf: %d streams lost bytes unreported\n", failures);
  return failures == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  Options options;
  std::vector<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Arguments act in order: --help or --version ends the run with 0 as soon as it is reached,
    // and what follows is not looked at. An unknown option before it has already ended the parse
    // with 2.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("vantrel-perf %s\n", tools::version());
      return 0;
    }
    if (std::find(seen.begin(), seen.end(), arg) != seen.end()) return usage_error(arg + " is given twice");
    // Only options enter this list. Values are stepped over below, so a directory may have the
    // same name as an option.
    seen.push_back(arg);
    if (arg == "--short" || arg == "--profile") {
      (arg == "--short" ? options.quick : options.profile) = true;
      continue;
    }
    std::string* target = arg == "--footprint" ? &options.footprint
                          : arg == "--out"     ? &options.out
                          : arg == "--shipped" ? &options.shipped
                          : arg == "--host-baud" ? &options.host_baud
                                               : nullptr;
    if (target == nullptr) return usage_error(arg + " is no option");
    // The next argument is taken as the value whatever it looks like: --out --short names a
    // directory called --short and does not shorten the run.
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    *target = argv[++i];
    if (target->empty()) return fail(arg + " needs a value, not an empty one");
  }

  if (!options.host_baud.empty()) {
    const std::string& text = options.host_baud;
    // Eight digits at most keep stoul from overflowing or throwing. Anything that is no plain
    // number, such as 9k6 or 0300 with its leading zero, becomes 0 and fails the range test below.
    bool digits = text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
    unsigned long baud = digits ? std::stoul(text) : 0;
    if (baud < 300 || baud > 6000000) return usage_error("--host-baud takes a rate from 300 to 6000000, not " + text);
    // Set before both kinds of run branch off, so that the shipped image and the PC build's
    // scenarios are measured on the same line rate.
    perf::set_host_baud(static_cast<uint32_t>(baud));
  }
  if (!options.shipped.empty()) return run_shipped(options);
  if (options.profile) return usage_error("--profile goes with --shipped");
  perf::Footprint footprint;
  if (!options.footprint.empty()) {
    // Read ahead of the scenarios, so that a bad footprint file fails at once and before any
    // output is made.
    std::string error;
    if (!perf::read_footprint(options.footprint, footprint, error)) return fail(error);
  }

  // The outputs before anything runs: minutes of scenarios must not end in an unwritable file.
  tools::OutputFile results, plot;
  if (!options.out.empty()) {
    std::filesystem::path dir(options.out);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail("cannot make the directory " + options.out + ": " + error.message());
    if (!results.open((dir / "results.md").string())) return fail(results.error());
    if (!plot.open((dir / "throughput.svg").string())) return fail(plot.error());
  }

  // Shares of line rate offered: the knees of both streams lie below a half.
  const std::vector<double> shares =
      options.quick ? std::vector<double>{1.0} : std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0};
  // Simulated seconds for each stream at each share. A full sweep of one size is seven runs of 10
  // s, so 70 s of board time.
  const double seconds = options.quick ? 1.0 : 10.0;
  const std::vector<std::size_t> lines = {16, 64, 256, 511};
  const std::vector<std::size_t> chunks = {64, 512, 1047};
  constexpr std::size_t kBlock = 2048;

  // Collects the table's rows in the order the scenarios run; the numbered notes in kNotes follow
  // that order too.
  std::vector<perf::Row> rows;
  // Every outcome that is checked for lost or reordered bytes at the end. A full run gathers 2 +
  // 28 + 1 + 21 + 8 + 1 = 61 of them, a short one 2 + 4 + 1 + 3 + 8 + 1 = 19. A new scenario that
  // moves bytes has to be added here, or its losses do not reach the exit status.
  std::vector<perf::Outcome> all;
  auto add = [&](std::vector<perf::Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };

  perf::Latency latency = perf::command_latency();
  all.push_back(latency.command);
  all.push_back(latency.answer);
  add(perf::latency_rows(latency));

  std::vector<perf::Series> host_series;
  for (std::size_t line : lines) {
    perf::Series series{std::to_string(line) + "-byte lines", {}};
    // One run for each share, in rising order, which makes the last point the one at full line
    // rate.
    for (double share : shares) series.points.push_back(perf::host_stream(line, share, seconds));
    all.insert(all.end(), series.points.begin(), series.points.end());
    // The table takes only the full-rate point, so 1.0 must stay last in shares. The lower rates
    // appear in the sweep table and the plot, but all of them are checked.
    add(perf::host_stream_rows(series.points.back(), line));
    host_series.push_back(series);
  }

  // At 115200 baud a block of 2048 bytes alone takes about 0.18 s on the wire, so even the short
  // run has time for several.
  perf::Outcome blocks = perf::counted_blocks(kBlock, seconds);
  all.push_back(blocks);
  add(perf::counted_rows(blocks, kBlock));

  std::vector<perf::Series> module_series;
  for (std::size_t chunk : chunks) {
    perf::Series series{std::to_string(chunk) + "-byte chunks", {}};
    for (double share : shares) series.points.push_back(perf::module_stream(chunk, share, seconds));
    all.insert(all.end(), series.points.begin(), series.points.end());
    // The full-rate point again, as for the host streams above.
    add(perf::module_stream_rows(series.points.back()));
    module_series.push_back(series);
  }

  // Pairs of host line size and module chunk size. The pairs go from small against small to large
  // against large, and the last sets short lines against a very large chunk.
  const std::vector<std::pair<std::size_t, std::size_t>> duplexes = {{16, 64}, {64, 64}, {511, 1047}, {64, 16000}};
  for (auto [line, chunk] : duplexes) {
    perf::Duplex both = perf::duplex(line, chunk, seconds);
    // Each direction is judged on its own, so a loss in one cannot be hidden by the other.
    all.push_back(both.host);
    all.push_back(both.module);
    add(perf::duplex_rows(both, line, chunk));
  }

  // About 1.74 s on the wire at 11520 bytes a second, whatever --short says, since long_block
  // takes no duration.
  constexpr std::size_t kLongBlock = 20000;
  perf::LongBlock long_block = perf::long_block(kLongBlock);
  all.push_back(long_block.outcome);
  add(perf::long_block_rows(long_block, kLongBlock));

  // Gives rows but nothing for the final check: its outcome is not in `all` and does not affect
  // the exit status.
  perf::NoRoom no_room = perf::no_room();
  add(perf::no_room_rows(no_room));

  // A null pointer tells footprint_rows that no --footprint file was given, so that the untouched
  // struct is not taken for measured figures.
  add(perf::footprint_rows(options.footprint.empty() ? nullptr : &footprint));

  // The figures on standard output; every column in results.md.
  std::string table = perf::markdown(rows);
  std::string figures = perf::summary(rows);
  std::fputs(figures.c_str(), stdout);
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));

  if (!options.out.empty()) {
    // The sweep table takes both directions as one list, host streams first, while the plot gets
    // them as two separate groups.
    std::vector<perf::Series> sweeps = host_series;
    sweeps.insert(sweeps.end(), module_series.begin(), module_series.end());
    std::string text = "# Vantrel on the simulated board\n\n" + std::string(kNotes) + "\n" + table +
                          "\n## Delivered against offered rate\n\n![throughput](throughput.svg)\n\n" +
                          perf::sweep_table(sweeps);
    // Without --footprint the struct holds no measurements, so the paragraph is left out.
    if (!options.footprint.empty()) {
      text += "\nStatic RAM: data " + std::to_string(footprint.data) + " B, bss " + std::to_string(footprint.bss) +
              " B, stack " + std::to_string(footprint.stack_block) + " B, no heap. Worst-case stack: the main loop, " +
              "one handler and the fault path.\n";
    }
    if (!footprint.stack_chain.empty()) text += "\nDeepest main-loop stack chain: " + footprint.stack_chain + "\n";
    std::string svg = perf::throughput_svg(host_series, module_series);
    // Both texts are complete before the first write. As in run_shipped, the results of close
    // decide whether the files count as written.
    results.write(text.data(), text.size());
    plot.write(svg.data(), svg.size());
    if (!results.close()) return fail(results.error());
    if (!plot.close()) return fail(plot.error());
  }

  // Checked last, so the figures and files are there to look at even when the run ends with 1.
  int failures = 0;
  for (const perf::Outcome& outcome : all) {
    // An outcome fails on any difference from 0, or when its bytes arrived out of order even
    // though none is missing. It counts once if both are true.
    if (outcome.unreported() == 0 && outcome.in_order) continue;
    ++failures;
    std::fprintf(stderr, "vantrel-perf: %s at %.0f %% of line rate: %lld bytes lost unreported%s\n",
                 outcome.series.c_str(), 100 * outcome.offered_share, static_cast<long long>(outcome.unreported()),
                 outcome.in_order ? "" : ", delivered bytes not the offered ones in order");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // Standard output is closed explicitly because --help and --version print without checking. A
  // failure turns a status of 0 or 1 into 2; after a 2 the earlier message stands and no second
  // one is added.
  std::string error;
  if (!tools::close_stdout(error) && status != 2) return fail(error);
  return status;
}
