// vantrel-sim: runs the bridge firmware on the simulated board, from a
// script or interactively in real time. The usage text below is the manual.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "at_module.h"
#include "gdb_server.h"
#include "interactive.h"
#include "output_file.h"
#include "regboard/machine.h"
#include "script.h"
#include "sim/board.h"
#include "tool_input.h"
#include "vcd_writer.h"

namespace {

// Exit statuses as kUsage documents them, so a changed value needs a changed text. This one also
// covers outputs that cannot be opened, written or closed.
constexpr int kUsageError = 2;
constexpr int kBoardError = 3;
constexpr int kPortError = 4;

// Doubles as the manual: --help prints it on standard output, usage_error on standard error after
// its message.
const char kUsage[] =
    "usage: vantrel-sim [--host pty|stdio] [options]      interactive, in real time\n"
    "       vantrel-sim --script FILE [options]           scripted, as fast as it goes\n"
    "\n"
    "Interactive runs put the host port (USART2) and the debug console (USART6) on\n"
    "pseudo-terminals and print their paths; open them with any serial terminal.\n"
    "The board powers on when a terminal opens the host port. Ctrl-C, SIGTERM,\n"
    "SIGHUP or the end of standard input end the run with a summary on stderr.\n"
    "\n"
    "  --host pty|stdio     where the host port goes (default pty); stdio uses\n"
    "                       standard input and output, for pipes, and prints the\n"
    "                       console's path on stderr; the run then ends once input\n"
    "                       has ended and both ports have been quiet for 1 s\n"
    "                       (counted from the end of the board's start-up at the\n"
    "                       earliest)\n"
    "  --module at|register the module on SPI1: at speaks AT commands and makes real\n"
    "                       TCP and UDP connections (default interactively; its\n"
    "                       commands are in host/at_module.h); register only\n"
    "                       answers at register level (default with --script)\n"
    "  --script FILE        run FILE's timed events (see host/script.h) to its end\n"
    "  --console-out F      every byte the bridge sends on the console, as it goes\n"
    "  --host-out F         every byte the bridge sends on the host port, as it goes\n"
    "  --spi-log F          one line per chip-select low period, as each ends\n"
    "  --vcd FILE           a Value Change Dump of SPI1, PB6, PA8 and both UARTs\n"
    "  --firmware IMAGE     the firmware image (default: vantrel-firmware.so beside\n"
    "                       this program, the PC build; a name without a slash is\n"
    "                       a file in the current directory); an ARM ELF such as\n"
    "                       build/device/Vantrel.elf, the shipped image, runs on\n"
    "                       the register-level board\n"
    "  --host-baud N        the host line's rate (default 115200); the image must be\n"
    "                       built for it (make firmware HOST_BAUD=N), or the PC\n"
    "                       build stops with a message and the register-level\n"
    "                       board hears garbage, as a real line would\n"
    "  --reset-on-open      power the board on afresh each time a terminal opens the\n"
    "                       host port again (interactive, not with --vcd): a new\n"
    "                       session meets a board and module just out of reset\n"
    "  --gdb PORT           serve gdb's remote protocol on 127.0.0.1:PORT (0: a free\n"
    "                       port, printed) for the shipped image (interactive runs\n"
    "                       on the register-level board only): the board powers on\n"
    "                       at once, its core waits at the reset vector for gdb;\n"
    "                       while gdb holds the core, simulated time stands still\n"
    "  --version            the version, then exit\n"
    "  F may be - for standard output (not with --host stdio). Each output needs a\n"
    "  file of its own. Each option may be given once.\n"
    "\n"
    "Like a serial line, a pseudo-terminal passes on everything a program wrote\n"
    "to it before closing it, and output while no program has it open is dropped\n"
    "(the summary counts it as bytes no terminal took).\n"
    "\n"
    "Exit status: 0 the script's end was reached, or the interactive run was ended\n"
    "by a signal or the end of input; 2 bad usage or an unreadable or malformed\n"
    "script (nothing is run), or an output that cannot be written or closed,\n"
    "standard output included (the run ends there); 3 the firmware image cannot\n"
    "be loaded or run; 4 a port failed: no pseudo-terminal could be made, the\n"
    "gdb port cannot be served, or standard input or output of --host stdio\n"
    "failed; 5 the firmware called an operation that may only run in the main\n"
    "loop (HAL_Delay, HAL_UART_Transmit, HAL_SPI_TransmitReceive, the set-up\n"
    "calls) from an interrupt handler.\n";

// Filled by run(). An empty string means not given, and run() refuses empty values so that this
// stays unambiguous. The defaults for module and host are decided where they are used, since they
// differ between scripted and interactive runs.
struct Options {
  std::string script;
  std::string console_out;
  std::string host_out;
  std::string spi_log;
  std::string vcd;
  std::string module;
  std::string host;
  // Still text here and in gdb below; run() checks both before anything converts them.
  std::string host_baud;
  // The only string with a default. run() replaces it by the path check_image gives back, which
  // always contains a slash.
  std::string firmware = sim::Board::default_image_path();
  std::string gdb;
  bool reset_on_open = false;
};

// Every message names what the user gave, so none may carry raw control bytes.
void complain(const std::string& what) { std::fprintf(stderr, "vantrel-sim: %s\n", tools::printable(what).c_str()); }

int usage_error(const std::string& what) {
  complain(what);
  std::fputs(kUsage, stderr);
  return kUsageError;
}

// The run's logs, opened before anything runs so that a bad path stops it,
// and written as the board's output comes, so that nothing of it stays in
// memory. A write that fails ends the run through on_failure.
class Logs {
 public:
  // Called at most once, by check(), when it first sees a failed output. It has to be set before
  // the board produces output, because a failure seen without it is not announced again; finish()
  // still reports that failure.
  std::function<void()> on_failure;
  // Counted by log_spi whether or not --spi-log is given, for the summary of interactive runs.
  uint64_t read_frames = 0;

  // Stops at the first output that cannot be opened, after saying why; the caller then ends the
  // run before the board is set up.
  bool open(const Options& options) {
    for (auto [output, path] : {std::pair{&console_, &options.console_out}, {&host_, &options.host_out},
                                {&spi_, &options.spi_log}}) {
      if (!path->empty() && !output->open(*path)) {
        complain(output->error());
        return false;
      }
    }
    if (!options.vcd.empty()) {
      if (!vcd_.open(options.vcd)) {
        complain("cannot write " + options.vcd + ": " + std::strerror(errno));
        return false;
      }
      // Set only after a successful open; observer() and finish() go by it.
      vcd_open_ = true;
    }
    return true;
  }

  // Null without --vcd, which leaves the board with no observer.
  sim::WireObserver* observer() { return vcd_open_ ? &vcd_ : nullptr; }

  // The board's sinks: each byte and transaction to its log, then to `host`
  // and `console` when given (the terminals of an interactive run).
  sim::OutputSinks sinks(std::function<void(uint8_t)> host, std::function<void(uint8_t)> console) {
    // The sinks keep `this`, so the Logs object must stay in place for as long as the board may
    // call them. It can be asked for several sets: each power cycle of an interactive run takes a
    // new one.
    sim::OutputSinks sinks;
    sinks.host_tx = [this, host = std::move(host)](uint8_t byte) {
      host_.put(byte);
      // Scripted runs pass nullptr, which makes an empty function that tests false here.
      if (host) host(byte);
      check();
    };
    sinks.console_tx = [this, console = std::move(console)](uint8_t byte) {
      console_.put(byte);
      if (console) console(byte);
      check();
    };
    sinks.spi = [this](const sim::SpiTransaction& transaction) { log_spi(transaction); };
    return sinks;
  }

  void flush() {
    // Run as the session's housekeeping, so that logs can be followed while an interactive run
    // goes on. The check afterwards catches a write error that only the flush brought out.
    for (tools::OutputFile* output : {&console_, &host_, &spi_}) output->flush();
    check();
  }

  // Everything before `end` is final: the transaction still open goes in
  // the log too. Every failure is reported; false when there was one.
  bool finish(sim::Board& board, sim::Nanos end) {
    // May still raise read_frames, so the summary has to be made after this call.
    for (const sim::SpiTransaction& transaction : board.spi_log()) log_spi(transaction);
    bool written = true;
    for (tools::OutputFile* output : {&console_, &host_, &spi_}) {
      // Goes on after a failure, so that the other outputs are closed and their own errors
      // reported as well.
      if (output->close()) continue;
      complain(output->error());
      written = false;
    }
    // `end` closes the dump's time line at the end of the run, also when nothing changed in its
    // last stretch.
    if (vcd_open_ && !vcd_.finish(end)) {
      complain(vcd_.error());
      written = false;
    }
    return written;
  }

 private:
  void log_spi(const sim::SpiTransaction& transaction) {
    // Decoded from the MOSI bytes alone, with the second argument left empty. It comes before the
    // test for an open log because the count is wanted without --spi-log too.
    if (sim::protocol::decode(transaction.mosi, {}).kind == sim::protocol::Transaction::Kind::ReadFrame) ++read_frames;
    if (spi_.is_open()) {
      std::string line = sim::Board::spi_transaction_text(transaction);
      spi_.write(line.data(), line.size());
    }
    check();
  }

  void check() {
    // A failed output stays failed, and check() runs on every byte. Without this latch on_failure
    // would be called again and again while the run winds down.
    if (failure_seen_) return;
    if (!console_.failed() && !host_.failed() && !spi_.failed() && !vcd_.failed()) return;
    // Set before the call, so that a check() reached from within on_failure returns at once.
    failure_seen_ = true;
    if (on_failure) on_failure();
  }

  tools::OutputFile console_, host_, spi_;
  tools::VcdWriter vcd_;
  bool vcd_open_ = false;
  bool failure_seen_ = false;
};

// Attaches to the board as it is now. set_up_board calls it after each reset, so every power cycle
// attaches a module afresh.
tools::AtModule& attach_at_module(sim::Board& board) {
  tools::AtModule& module = tools::AtModule::attach(board);
  // Passing notes through complain escapes control bytes the host may have put into a peer's name.
  module.note = complain;  // the host's AT commands name the peers
  return module;
}

// Brings the board from reset to ready: image, module, sinks, observer. Both kinds of run use it
// and --reset-on-open repeats it, so whatever a freshly powered board needs belongs here and not
// in the callers.
void set_up_board(sim::Board& board, const Options& options, bool at_module, Logs& logs, sim::OutputSinks sinks) {
  // Reset comes first: the steps after it attach to the board it leaves behind.
  board.reset(options.firmware);
  if (at_module) attach_at_module(board);
  board.stream_output(std::move(sinks));
  // Before anything is scheduled: receive frames are reported when scheduled.
  board.set_observer(logs.observer());
}

// The whole file, or false with errno set.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  bool failed = std::ferror(file) != 0;
  // fclose may overwrite errno, which the caller prints, so it is saved here and put back
  // afterwards.
  int error = errno;
  std::fclose(file);
  errno = error;
  return !failed;
}

// Reads and parses the whole script before opening any log, so a malformed script leaves existing
// output files untouched. Then the board is set up, the events are scheduled, and the run goes to
// the script's end in one call.
int run_script(const Options& options) {
  std::string text;
  if (!read_file(options.script, text)) {
    complain("cannot read the script " + options.script + ": " + std::strerror(errno));
    return kUsageError;
  }
  tools::Script script;
  std::string error;
  if (!tools::parse_script(text, options.script, script, error)) {
    complain(error);
    return kUsageError;
  }
  Logs logs;
  if (!logs.open(options)) return kUsageError;

  sim::Board& board = sim::board();
  // With --module not given the comparison is false, so scripts get the register-level module.
  // run_interactive compares the other way round and gets the AT module.
  set_up_board(board, options, options.module == "at", logs, logs.sinks(nullptr, nullptr));
  // A failed log stops the board, so a long script does not run on with nowhere to write.
  logs.on_failure = [&board] { board.stop(); };
  tools::schedule(script, board);
  board.run_until(script.end);
  return logs.finish(board, script.end) ? 0 : kUsageError;
}

// Builds the closing line of an interactive run. Bytes in come from the session, which reads the
// terminals; bytes out come from the board's ports, so they count what the bridge sent even if no
// terminal took it.
std::string summary(sim::Board& board, tools::RealTimeSession& session, const Logs& logs) {
  unsigned overruns = board.host_port().overruns() + board.console_port().overruns();
  // Bytes the session still holds at the end count as not taken, together with those it gave up on
  // earlier.
  uint64_t undelivered = session.host().undelivered() + session.host().held() + session.console().undelivered() +
                         session.console().held();
  char line[512];
  // snprintf cuts an overlong line to fit. The casts match %llu on platforms where uint64_t is
  // unsigned long.
  std::snprintf(line, sizeof line,
                "%s after %.1f s: host port %llu bytes in, %llu out; console %llu in, %llu out; "
                "%llu write frames, %llu read frames; dropped: %u UART overruns, %llu bytes no terminal took",
                session.end_reason().c_str(), static_cast<double>(board.now()) / sim::kSecond,
                static_cast<unsigned long long>(session.host().bytes_in()),
                static_cast<unsigned long long>(board.host_port().transmit_count()),
                static_cast<unsigned long long>(session.console().bytes_in()),
                static_cast<unsigned long long>(board.console_port().transmit_count()),
                static_cast<unsigned long long>(board.module().frame_count()),
                static_cast<unsigned long long>(logs.read_frames), overruns,
                static_cast<unsigned long long>(undelivered));
  return line;
}

// Opens everything that can fail (logs, ports, gdb's socket) and announces the paths before the
// board is set up. The session then drives the board until it ends; the logs are closed and the
// summary is printed after that.
int run_interactive(const Options& options) {
  bool stdio = options.host == "stdio";
  Logs logs;
  if (!logs.open(options)) return kUsageError;
  tools::RealTimeSession session(stdio);
  std::string error;
  if (!session.open(error)) {
    complain(error);
    return kPortError;
  }
  tools::GdbServer gdb;
  // Listens before the paths are printed, because with --gdb 0 the port is known only then. run()
  // has already checked that the text is a number up to 65535, so stoul cannot throw and the cast
  // loses nothing.
  if (!options.gdb.empty() && !gdb.listen(static_cast<uint16_t>(std::stoul(options.gdb)), error)) {
    complain(error);
    return kPortError;
  }
  // With --host stdio standard output carries the host port's bytes, and a message there would
  // corrupt the stream.
  std::FILE* paths = stdio ? stderr : stdout;
  if (!stdio) std::fprintf(paths, "vantrel-sim: host port %s\n", session.host().path().c_str());
  std::fprintf(paths, "vantrel-sim: console %s\n", session.console().path().c_str());
  if (!options.gdb.empty()) {
    std::fprintf(paths, "vantrel-sim: gdb server on 127.0.0.1:%u; the core waits for gdb-multiarch %s -ex 'target remote :%u'\n",
                 gdb.port(), options.firmware.c_str(), gdb.port());
  } else if (!stdio) {
    std::fprintf(paths, "vantrel-sim: the board powers on when a terminal opens the host port; Ctrl-C ends\n");
  }
  // When standard output is a pipe the paths would wait in its buffer while the reader waits for
  // them. A failure on standard error is let pass, since there is nowhere left to report it.
  if (std::fflush(paths) != 0 && paths == stdout) {
    std::fprintf(stderr, "vantrel-sim: cannot write standard output: %s\n", std::strerror(errno));
    return kUsageError;
  }

  sim::Board& board = sim::board();
  // Each byte is handed to the session as the bridge sends it; the session passes it on to the
  // terminal.
  auto to_host = [&session](uint8_t byte) { session.host().hold(&byte, 1); };
  auto to_console = [&session](uint8_t byte) { session.console().hold(&byte, 1); };
  // Anything but "register" means the AT module, so it is the default when --module is not given.
  bool at_module = options.module != "register";
  set_up_board(board, options, at_module, logs, logs.sinks(to_host, to_console));
  if (options.reset_on_open) {
    // Captures by reference, which holds because session.run returns before these locals go. It
    // asks for new sinks each time, since set_up_board moves them into the board.
    session.power_cycle = [&] { set_up_board(board, options, at_module, logs, logs.sinks(to_host, to_console)); };
  }
  if (!options.gdb.empty()) {
    // Comes after set_up_board, which loads the image. run() has made sure that the image is an
    // ARM one, the kind that runs on the register-level board.
    board.machine()->set_debugger(&gdb);
    // gdb must find a core to attach to, so the board does not wait for a terminal to open the
    // host port.
    session.power_on_at_once = true;
    gdb.note = [](const std::string& text) { complain(text); };
    // Keeps the session served while gdb holds the core. Giving pace the same time twice lets no
    // simulated time pass, and the false result once the session is ending keeps a halted core
    // from blocking Ctrl-C.
    gdb.while_halted = [&session, &board] {
      session.pace(board.now(), board.now());
      return !session.ending();
    };
  }
  // The session is told rather than the board, so that it winds down its ports and ends with a
  // reason for the summary.
  logs.on_failure = [&session] { session.output_failed(); };
  session.housekeeping = [&logs] { logs.flush(); };
  session.run(board);
  // Before the summary, because finish() may add a last read frame to the count.
  bool written = logs.finish(board, board.now());

  std::fprintf(stderr, "vantrel-sim: %s\n", summary(board, session, logs).c_str());
  // A failed log takes precedence over a failed port when both happened.
  if (!written) return kUsageError;
  if (session.end() == tools::RealTimeSession::End::PortFailed) return kPortError;
  return 0;
}

// Two options that name one file would clobber each other (or the script,
// or the image): refused before anything is written.
std::string clashing_files(const Options& options) {
  // Outputs first, then the two inputs: the loop bound below relies on this order, and a new
  // output has to go among the first ones with kOutputs raised.
  const std::pair<const char*, const std::string*> named[] = {
      {"--console-out", &options.console_out}, {"--host-out", &options.host_out}, {"--spi-log", &options.spi_log},
      {"--vcd", &options.vcd},                 {"--script", &options.script},     {"--firmware", &options.firmware}};
  constexpr std::size_t kOutputs = 4;  // the first four are written
  for (std::size_t i = 0; i < kOutputs; ++i) {
    // Starts after i, so each pair is compared once: 5 + 4 + 3 + 2 = 14 of the 15 pairs. The one
    // left out is --script with --firmware, which are both only read.
    for (std::size_t j = i + 1; j < std::size(named); ++j) {
      const std::string& first = *named[i].second;
      const std::string& second = *named[j].second;
      // An option not given has an empty path and clashes with nothing.
      if (first.empty() || second.empty() || !tools::same_file(first, second)) continue;
      return std::string(named[i].first) + " and " + named[j].first + " name the same file, " +
             tools::output_name(first) + ": give each output a file of its own";
    }
  }
  return {};
}

// Parses the options one by one, then checks how they go together, then the files they name, and
// only then starts a run. A refused command line therefore writes no log and leaves the board
// unstarted.
int run(int argc, char** argv) {
  Options options;
  bool scripted = false;
  std::vector<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes effect as soon as it is reached, so options after it are not checked.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("vantrel-sim %s\n", tools::version());
      return 0;
    }
    // A second value would silently win over the first (an unknown option
    // ends the parse on first sight, a value is skipped below).
    if (std::find(seen.begin(), seen.end(), arg) != seen.end()) return usage_error(arg + " is given twice");
    seen.push_back(arg);
    if (arg == "--reset-on-open") {
      options.reset_on_open = true;
      continue;
    }
    std::string* target = arg == "--script"        ? &options.script
                          : arg == "--console-out" ? &options.console_out
                          : arg == "--host-out"    ? &options.host_out
                          : arg == "--spi-log"     ? &options.spi_log
                          : arg == "--vcd"         ? &options.vcd
                          : arg == "--module"      ? &options.module
                          : arg == "--host"        ? &options.host
                          : arg == "--firmware"    ? &options.firmware
                          : arg == "--host-baud"   ? &options.host_baud
                          : arg == "--gdb"         ? &options.gdb
                                                   : nullptr;
    if (target == nullptr) return usage_error("unknown option " + arg);
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    *target = argv[++i];
    // An empty value would look the same as an option not given and be ignored without a word.
    if (target->empty()) return usage_error(arg + " needs a value, not an empty one");
    // Remembers that --script was seen; the checks below and the choice of run depend on it.
    scripted = scripted || target == &options.script;
  }
  if (!options.module.empty() && options.module != "at" && options.module != "register")
    return usage_error("--module takes at or register, not " + options.module);
  if (!options.host.empty() && options.host != "pty" && options.host != "stdio")
    return usage_error("--host takes pty or stdio, not " + options.host);
  if (scripted && !options.host.empty()) return usage_error("--host is for interactive runs, not with --script");
  if (options.vcd == "-") return usage_error("--vcd needs a file");
  // A dash stands for standard output, where a log would mix with the host port's bytes.
  if (options.host == "stdio" &&
      (options.console_out == "-" || options.host_out == "-" || options.spi_log == "-"))
    return usage_error("with --host stdio, standard output is the host port: give the logs files");
  if (options.reset_on_open && (scripted || options.host == "stdio"))
    return usage_error("--reset-on-open is for a host port on a pseudo-terminal, not with --script or --host stdio");
  if (options.reset_on_open && !options.vcd.empty())
    return usage_error("--reset-on-open and --vcd do not go together: each reset starts the board's time again");
  if (!options.host_baud.empty()) {
    const std::string& text = options.host_baud;
    // Eight digits at most keep stoul within range. Text that is no plain number, or starts with
    // 0, becomes 0 and is refused by the range test: 115200 passes, 0115200 and 115k2 do not.
    bool digits = text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
    unsigned long baud = digits ? std::stoul(text) : 0;
    if (baud < 300 || baud > 6000000) return usage_error("--host-baud takes a rate from 300 to 6000000, not " + text);
    // Set on the board before either run resets it and loads the image.
    sim::board().set_host_baud(static_cast<uint32_t>(baud));
  }
  if (!options.gdb.empty()) {
    // Five digits cannot overflow stoul, so 99999 converts and then fails the test against 65535.
    // Unlike the baud rate, 0 is allowed and asks for a free port.
    bool number = options.gdb.size() <= 5 && options.gdb.find_first_not_of("0123456789") == std::string::npos;
    if (!number || std::stoul(options.gdb) > 65535) return usage_error("--gdb takes a TCP port, 0 to 65535, not " + options.gdb);
    if (scripted) return usage_error("--gdb is for interactive runs, not with --script");
  }
  // Compares the names as the user gave them, so the message can quote them; nothing has been
  // opened for writing yet.
  std::string clash = clashing_files(options);
  if (!clash.empty()) return usage_error(clash);
  // Checked before the loader maps it: a cut-off image would fault there.
  std::string loadable;
  std::string error;
  if (!tools::check_image(options.firmware, loadable, error)) {
    complain("cannot load the firmware image " + error);
    return kBoardError;
  }
  // Equal only if nothing had to be escaped. run_interactive prints this path as it is in its gdb
  // line, so a name with control characters has to stop here.
  if (tools::printable(loadable) != loadable) {
    return usage_error("--firmware: give the image a name without control characters");
  }
  // From here on both runs use the checked path, so the loader does not search its library
  // directories for a bare name.
  options.firmware = loadable;
  // The server needs the register-level board's core, and the PC build does not run on that board.
  if (!options.gdb.empty() && !sim::regboard::is_arm_elf(options.firmware)) {
    return usage_error("--gdb needs the shipped image on the register-level board (--firmware build/device/Vantrel.elf), "
                       "not the PC build " + options.firmware);
  }
  return scripted ? run_script(options) : run_interactive(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Both kinds of run return here instead of exiting, so their logs and session are destroyed
  // before standard output is closed.
  int status = run(argc, argv);
  // The usage text, a log or the paths may still sit in the buffer.
  std::string error;
  // A failed close turns only a status of 0 into 2. A run that already failed keeps its own
  // status, which says more about the cause.
  if (!tools::close_stdout(error) && status == 0) {
    complain(error);
    return kUsageError;
  }
  return status;
}
