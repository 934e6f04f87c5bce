// vantrel-perf: runs the benchmark scenarios on the simulated board and
// prints one table, with --out also written as results.md; with --shipped,
// the shipped image's on the register-level board (shipped.md and the
// figures in shipped.tsv); with --combine, the latter's runs at several host
// rates as one table and plot (shipped.md, shipped.svg).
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

// Turns the command line into one of three runs and its outcome into an exit status. run() parses
// the arguments into an Options and then hands over to run_combine() or run_shipped(), or goes
// through the simulated board's scenarios itself. All three print their figures first, then write
// the files of --out, and look for lost bytes last, so a run that lost some still leaves its
// results behind. The host rate is set before a scenario starts, because the rate, the limits and
// the titles are read back from perf. main() closes standard output at the end, which can still
// change the status.
const char kUsage[] =
    "usage: vantrel-perf [--short] [--host-baud N] [--footprint FILE] [--out DIR] [--version]\n"
    "       vantrel-perf --shipped ELF [--short] [--host-baud N] [--profile] [--out DIR]\n"
    "       vantrel-perf --combine [--out DIR] SHIPPED.TSV...\n"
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
    "  --out DIR         also write DIR/results.md\n"
    "  --shipped ELF     the shipped image on the register-level board instead,\n"
    "                    ELF built for the host rate: command latency, lines host\n"
    "                    to module, chunks module to host, full duplex, counted\n"
    "                    blocks; their rates, instructions a byte and the core's\n"
    "                    busy share (streams of 5 s, 1 s with --short);\n"
    "                    DIR/shipped.md and DIR/shipped.tsv\n"
    "  --profile         with --shipped: also the instructions per function of\n"
    "                    the image in each scenario\n"
    "  --combine         the shipped.tsv of runs at several host rates as one\n"
    "                    table, and with --out DIR as DIR/shipped.md and the plot\n"
    "                    of delivered rate against baud, DIR/shipped.svg\n"
    "\n"
    "Exit status: 0 every byte accounted for; 1 a byte lost without the bridge\n"
    "saying so, or delivered out of order (with --combine: in a run read); 2 bad\n"
    "usage, an unreadable file or one that is not a set of runs, or an\n"
    "output that cannot be written or closed, standard output included (DIR and\n"
    "its files are made before anything runs).\n";

// Goes into results.md only, between the title and the table. The numbered items follow the order
// in which run() adds its rows, so a scenario moved or added there needs its number changed here.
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

// An empty string means that the option was not given. run() refuses empty values, so the two
// cases cannot be confused later.
struct Options {
  bool quick = false;
  bool profile = false;
  std::string footprint;
  std::string out;
  std::string shipped;
  std::string host_baud;
  bool combine = false;
  // Filled while parsing, before it is known whether --combine follows, so the options may come in
  // any order; run() refuses the names afterwards if it did not.
  std::vector<std::string> files;  // with --combine
};

// Messages quote the user's paths: no raw control bytes.
int fail(const std::string& error) {
  std::fprintf(stderr, "vantrel-perf: %s\n", tools::printable(error).c_str());
  // The status for everything that stops a run, as against 1 for lost bytes; returned so that
  // callers can write `return fail(...)`.
  return 2;
}

// For a command line that is wrong in itself; trouble with a file goes through fail() alone,
// without the long usage text after it.
int usage_error(const std::string& error) {
  fail(error);
  std::fputs(kUsage, stderr);
  return 2;
}

// Shared by run_shipped() and run_combine(), so the text must hold for one host rate as well as
// for several and names no baud of its own.
const char kShippedNotes[] =
    "Every figure is the register-level board's, running the shipped image built for the host link's rate:\n"
    "time there is instructions x CPI at the core clock. Each scenario starts from power-on; streams are\n"
    "offered at full line rate (8N1: baud / 10 bytes a second) for 5 s (1 s with --short). Delivered rate\n"
    "runs from the first byte offered to the last delivered, or to the end of the offering if that is later.\n"
    "Lost unreported is offered - delivered - what the bridge reported (`Host RX overflow`) and must be 0;\n"
    "Trace dropped B is console text the bridge dropped and announced (`Console overflow`). Instructions are\n"
    "those outside idle loops over the offering, over the bytes of that way in that time: the host's for\n"
    "host to module and counted blocks, the module's for module to host; both ways at once share the core,\n"
    "so the full duplex rows give all of its instructions over the bytes of both ways. CPU busy is those\n"
    "instructions' time over the offering's. The latency runs from the LF's stop bit to the first byte of\n"
    "its write frame, as instructions at the CPI and clock. Counted blocks: the host sends `AT+CIPSEND=2048`\n"
    "and its block at once, and the next when `SEND OK` is in; blocks a second of what the line allows.\n";

// Names every stream that lost a byte unreported; their count.
int report_losses(const std::vector<perf::ShippedResult>& results) {
  // Counts rows, not bytes: a full duplex run gives one row a direction and can add two.
  int failures = 0;
  for (const perf::ShippedResult& r : results) {
    if (!r.lost()) continue;
    ++failures;
    std::fprintf(stderr, "vantrel-perf: %s at %u baud: %lld bytes lost unreported%s\n",
                 perf::shipped_scenario(r.kind, r.size).c_str(), r.baud, static_cast<long long>(r.unreported),
                 r.in_order ? "" : ", delivered bytes not the offered ones in order");
  }
  return failures;
}

// DIR and its files, before anything runs.
bool open_outputs(const std::string& dir, const std::vector<std::pair<tools::OutputFile*, const char*>>& files,
                  std::string& error) {
  // The error_code overload reports trouble here instead of throwing. A directory that already
  // exists is no error, and missing parents are made too.
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) {
    error = "cannot make the directory " + dir + ": " + made.message();
    return false;
  }
  // The files stay the caller's; only pointers are passed. The first one that cannot be opened
  // ends the loop, with those before it already open.
  for (auto [file, name] : files) {
    if (!file->open((std::filesystem::path(dir) / name).string())) {
      error = file->error();
      return false;
    }
  }
  return true;
}

// Expects files that open_outputs() has opened. Success is judged at close(), not after the write,
// and the first failure leaves the later files without their text.
bool write_all(const std::vector<std::pair<tools::OutputFile*, std::string>>& files, std::string& error) {
  for (const auto& [file, text] : files) {
    file->write(text.data(), text.size());
    if (!file->close()) {
      error = file->error();
      return false;
    }
  }
  return true;
}

int run_shipped(const Options& options) {
  // Both stay unopened without --out; every later use is behind the same test of options.out.
  tools::OutputFile results, data;
  std::string error;
  if (!options.out.empty() && !open_outputs(options.out, {{&results, "shipped.md"}, {&data, "shipped.tsv"}}, error))
    return fail(error);
  // Must come before shipped_run(), which takes no image of its own.
  perf::use_image(options.shipped);
  std::string profiles;
  // The seconds apply to each stream, not to the whole: three line sizes, two chunk sizes, full
  // duplex and counted blocks make seven windows, so 35 s of simulated time, or 7 s with --short,
  // besides the latency.
  std::vector<perf::ShippedResult> figures = perf::shipped_run(options.quick ? 1.0 : 5.0, options.profile, profiles);
  std::string table = perf::shipped_table(figures);
  // Stays empty without --profile, and then the heading is left out too. The scenarios' own
  // headings are one level deeper, so they nest under this one.
  if (!profiles.empty()) profiles = "\n## Where the instructions go\n" + profiles;
  std::fputs((table + profiles).c_str(), stdout);
  // Output is buffered, so a full disk or closed pipe may show only at the flush; checked here,
  // while errno still belongs to it.
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (!options.out.empty()) {
    std::string text = "# The shipped image on the register-level board, host link at " +
                       std::to_string(perf::host_baud()) + " baud\n\n" + kShippedNotes + "\n" + table + profiles;
    // The table and profiles are for reading; the .tsv carries the bare figures, which --combine
    // takes as its input.
    if (!write_all({{&results, text}, {&data, perf::shipped_tsv(figures)}}, error)) return fail(error);
  }
  return report_losses(figures) == 0 ? 0 : 1;
}

// The runs at several rates as one table and one plot.
int run_combine(const Options& options) {
  // One vector for all files: the rows of every run gather here, and the check, the table and the
  // plot work on the whole set.
  std::vector<perf::ShippedResult> figures;
  std::string error;
  for (const std::string& name : options.files) {
    std::string text;
    // The reader's error already has the form "NAME: reason", so the prefix completes it to
    // "cannot read NAME: reason".
    if (!tools::read_regular_file(name, text, error)) return fail("cannot read " + error);
    if (!perf::read_shipped_tsv(name, text, figures, error)) return fail(error);
  }
  // Only possible once every file is in, since it judges the runs together.
  if (!perf::check_shipped_set(figures, error)) return fail(error);
  tools::OutputFile results, plot;
  // Opened after the inputs have been read and checked, so a bad run file ends the program before
  // anything in DIR is touched.
  if (!options.out.empty() && !open_outputs(options.out, {{&results, "shipped.md"}, {&plot, "shipped.svg"}}, error))
    return fail(error);
  std::string table = perf::shipped_table(figures);
  std::fputs(table.c_str(), stdout);
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (!options.out.empty()) {
    // The plot is linked by its bare name, so shipped.md and shipped.svg must stay in the same
    // directory.
    std::string text = std::string("# The shipped image on the register-level board at each host rate\n\n") +
                       kShippedNotes + "\n![Delivered rate against baud](shipped.svg)\n\n" + table;
    if (!write_all({{&results, text}, {&plot, perf::shipped_svg(figures)}}, error)) return fail(error);
  }
  return report_losses(figures) == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  Options options;
  // The options met so far, to refuse repeats; file names are not entered, so one may be given
  // twice as far as parsing goes.
  std::vector<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes effect when it is reached: a wrong argument before it is still an error, one after it
    // is not looked at.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("vantrel-perf %s\n", tools::version());
      return 0;
    }
    // rfind from position 0 tests for a leading "--" only. A word with a single dash counts as a
    // file name and is refused below unless --combine is given; an empty argument falls through
    // and ends as no option.
    if (arg.rfind("--", 0) != 0 && !arg.empty()) {
      options.files.push_back(arg);
      continue;
    }
    if (std::find(seen.begin(), seen.end(), arg) != seen.end()) return usage_error(arg + " is given twice");
    seen.push_back(arg);
    if (arg == "--short" || arg == "--profile" || arg == "--combine") {
      (arg == "--short" ? options.quick : arg == "--profile" ? options.profile : options.combine) = true;
      continue;
    }
    // Picks the field that the next argument goes into. That argument is taken whatever it looks
    // like: `--out --help` names a directory "--help" and prints no help.
    std::string* target = arg == "--footprint" ? &options.footprint
                          : arg == "--out"     ? &options.out
                          : arg == "--shipped" ? &options.shipped
                          : arg == "--host-baud" ? &options.host_baud
                                               : nullptr;
    if (target == nullptr) return usage_error(arg + " is no option");
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    *target = argv[++i];
    // An empty value would pass for an option not given: `--shipped ""` would quietly run the
    // simulated board instead.
    if (target->empty()) return fail(arg + " needs a value, not an empty one");
  }

  if (!options.combine && !options.files.empty()) return usage_error(options.files.front() + " is no option");
  if (options.combine) {
    if (options.files.empty()) return usage_error("--combine needs the shipped.tsv of at least one run");
    if (options.quick || options.profile || !options.shipped.empty() || !options.footprint.empty() ||
        !options.host_baud.empty())
      return usage_error("--combine takes only --out and the runs' files");
    return run_combine(options);
  }
  if (!options.host_baud.empty()) {
    const std::string& text = options.host_baud;
    // The length limit keeps stoul within range, and the digit test keeps it from throwing or
    // stopping early at a letter. "115200x" and "0300" both fail here, become 0 and are refused by
    // the range below; "99999999" passes here and fails there.
    bool digits = text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
    unsigned long baud = digits ? std::stoul(text) : 0;
    if (baud < 300 || baud > 6000000) return usage_error("--host-baud takes a rate from 300 to 6000000, not " + text);
    perf::set_host_baud(static_cast<uint32_t>(baud));
  }
  if (!options.shipped.empty()) return run_shipped(options);
  if (options.profile) return usage_error("--profile goes with --shipped");
  perf::Footprint footprint;
  if (!options.footprint.empty()) {
    std::string error;
    // Read ahead of the scenarios, so that a bad file does not cost a whole run.
    if (!perf::read_footprint(options.footprint, footprint, error)) return fail(error);
  }

  // The outputs before anything runs: minutes of scenarios must not end in an unwritable file.
  tools::OutputFile results;
  if (!options.out.empty()) {
    std::filesystem::path dir(options.out);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail("cannot make the directory " + options.out + ": " + error.message());
    if (!results.open((dir / "results.md").string())) return fail(results.error());
  }

  // Shares of line rate offered: the knees of both streams lie below a half.
  const std::vector<double> shares =
      options.quick ? std::vector<double>{1.0} : std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0};
  // For each stream and share: in full, four line sizes at seven shares are 280 s of simulated
  // time and three chunk sizes 210 s; with --short, one share and 1 s each.
  const double seconds = options.quick ? 1.0 : 10.0;
  const std::vector<std::size_t> lines = {16, 64, 256, 511};
  const std::vector<std::size_t> chunks = {64, 512, 1047};
  constexpr std::size_t kBlock = 2048;

  std::vector<perf::Row> rows;
  // Every outcome that the exit status depends on, including the streams below full rate, which
  // get no row in the table.
  std::vector<perf::Outcome> all;
  // Rows appear in the table in the order of these calls.
  auto add = [&](std::vector<perf::Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };

  perf::Latency latency = perf::command_latency();
  all.push_back(latency.command);
  all.push_back(latency.answer);
  add(perf::latency_rows(latency));

  std::vector<perf::Series> host_series;
  for (std::size_t line : lines) {
    perf::Series series{std::to_string(line) + "-byte lines", {}};
    for (double share : shares) series.points.push_back(perf::host_stream(line, share, seconds));
    all.insert(all.end(), series.points.begin(), series.points.end());
    // The last point is the one at full line rate, because both lists of shares end in 1.0; a
    // share added after it would change what the table shows.
    add(perf::host_stream_rows(series.points.back(), line));
    host_series.push_back(series);
  }

  perf::Outcome blocks = perf::counted_blocks(kBlock, seconds);
  all.push_back(blocks);
  add(perf::counted_rows(blocks, kBlock));

  std::vector<perf::Series> module_series;
  for (std::size_t chunk : chunks) {
    perf::Series series{std::to_string(chunk) + "-byte chunks", {}};
    for (double share : shares) series.points.push_back(perf::module_stream(chunk, share, seconds));
    all.insert(all.end(), series.points.begin(), series.points.end());
    add(perf::module_stream_rows(series.points.back()));
    module_series.push_back(series);
  }

  // Line size to the module first, chunk size to the host second.
  const std::vector<std::pair<std::size_t, std::size_t>> duplexes = {{16, 64}, {64, 64}, {511, 1047}, {64, 16000}};
  for (auto [line, chunk] : duplexes) {
    perf::Duplex both = perf::duplex(line, chunk, seconds);
    all.push_back(both.host);
    all.push_back(both.module);
    add(perf::duplex_rows(both, line, chunk));
  }

  // Long enough to need many pieces: at 511 bytes each, 39 full ones make 19929 bytes and a 40th
  // carries the last 71.
  constexpr std::size_t kLongBlock = 20000;
  perf::LongBlock long_block = perf::long_block(kLongBlock);
  all.push_back(long_block.outcome);
  add(perf::long_block_rows(long_block, kLongBlock));

  perf::NoRoom no_room = perf::no_room();
  // Adds rows but no outcome, so this scenario has no say in the exit status.
  add(perf::no_room_rows(no_room));

  // The null pointer says that no footprint was given; the struct itself was then never filled.
  add(perf::footprint_rows(options.footprint.empty() ? nullptr : &footprint));

  // The figures on standard output; every column in results.md.
  std::string table = perf::markdown(rows);
  std::string figures = perf::summary(rows);
  std::fputs(figures.c_str(), stdout);
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write standard output: ") + std::strerror(errno));

  if (!options.out.empty()) {
    // The host's series come first, then the module's, each with all its shares, where the main
    // table has full rate only.
    std::vector<perf::Series> sweeps = host_series;
    sweeps.insert(sweeps.end(), module_series.begin(), module_series.end());
    std::string text = "# Vantrel on the simulated board\n\n" + std::string(kNotes) + "\n" + table +
                          "\n## Delivered against offered rate\n\n" +
                          perf::sweep_table(sweeps);
    if (!options.footprint.empty()) {
      text += "\nStatic RAM: data " + std::to_string(footprint.data) + " B, bss " + std::to_string(footprint.bss) +
              " B, stack " + std::to_string(footprint.stack_block) + " B, no heap. Worst-case stack: the main loop, " +
              "one handler and the fault path.\n";
    }
    if (!footprint.stack_chain.empty()) text += "\nDeepest main-loop stack chain: " + footprint.stack_chain + "\n";
    results.write(text.data(), text.size());
    if (!results.close()) return fail(results.error());
  }

  int failures = 0;
  for (const perf::Outcome& outcome : all) {
    // Compared with 0 rather than tested for more: a negative count, more bytes delivered and
    // reported than offered, is a failure too, as is a stream that lost nothing but came out of
    // order.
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
  std::string error;
  // The close comes first in the condition, so it happens whatever the status. Its error turns a 0
  // or 1 into 2, for --help and --version as well; after a 2 a message is already out and no
  // second one follows.
  if (!tools::close_stdout(error) && status != 2) return fail(error);
  return status;
}
