// vantrel-sim: runs the bridge firmware on the simulated board, from a
// script or interactively in real time. The usage text below is the manual.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "at_module.h"
#include "interactive.h"
#include "script.h"
#include "sim/board.h"
#include "vcd_writer.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kPortError = 4;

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
    "  --module at|register the module on SPI1: at speaks AT commands and makes real\n"
    "                       TCP connections (default interactively); register only\n"
    "                       answers at register level (default with --script)\n"
    "  --script FILE        run FILE's timed events (see host/script.h) to its end\n"
    "  --console-out F      every byte the bridge sent on the console, at the end\n"
    "  --host-out F         every byte the bridge sent on the host port, at the end\n"
    "  --spi-log F          one line per chip-select low period, at the end\n"
    "  --vcd FILE           a Value Change Dump of SPI1, PB6, PA8 and both UARTs\n"
    "  --firmware IMAGE     the firmware image (default: vantrel-firmware.so beside\n"
    "                       this program)\n"
    "  F may be - for standard output (not with --host stdio).\n"
    "\n"
    "Exit status: 0 the script's end was reached, or the interactive run was ended\n"
    "by a signal or the end of input; 2 bad usage, an unreadable or malformed\n"
    "script or an output that cannot be written (nothing is run); 3 the firmware\n"
    "image cannot be loaded or run; 4 a port failed: no pseudo-terminal could be\n"
    "made, or standard input or output of --host stdio failed.\n";

struct Options {
  std::string script;
  std::string console_out;
  std::string host_out;
  std::string spi_log;
  std::string vcd;
  std::string module;
  std::string host;
  std::string firmware = sim::Board::default_image_path();
};

int usage_error(const std::string& what) {
  std::fprintf(stderr, "vantrel-sim: %s\n%s", what.c_str(), kUsage);
  return kUsageError;
}

class Output {
 public:
  bool open(const std::string& path) {
    path_ = path;
    if (path.empty() || path == "-") return true;
    file_ = std::fopen(path.c_str(), "wb");
    return file_ != nullptr;
  }
  void write(const void* data, std::size_t size) {
    if (path_.empty()) return;
    std::fwrite(data, 1, size, file_ ? file_ : stdout);
  }
  ~Output() {
    if (file_) std::fclose(file_);
    else std::fflush(stdout);
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The run's logs, opened before anything runs so that a bad path stops it.
struct Logs {
  Output console, host, spi;
  sim::VcdWriter vcd;
  bool vcd_open = false;

  bool open(const Options& options) {
    for (auto [output, path] : {std::pair{&console, &options.console_out}, {&host, &options.host_out},
                                {&spi, &options.spi_log}}) {
      if (!output->open(*path)) {
        std::fprintf(stderr, "vantrel-sim: cannot write %s: %s\n", path->c_str(), std::strerror(errno));
        return false;
      }
    }
    if (!options.vcd.empty()) {
      if (!vcd.open(options.vcd)) {
        std::fprintf(stderr, "vantrel-sim: cannot write %s: %s\n", options.vcd.c_str(), std::strerror(errno));
        return false;
      }
      vcd_open = true;
    }
    return true;
  }

  // Everything before `end` is final: write it all.
  void write(sim::Board& board, sim::Nanos end) {
    console.write(board.console_out().data(), board.console_out().size());
    host.write(board.host_out().data(), board.host_out().size());
    std::string log = board.spi_log_text();
    spi.write(log.data(), log.size());
    if (vcd_open && !vcd.finish(end)) std::fprintf(stderr, "vantrel-sim: writing the trace failed\n");
  }
};

sim::AtModule& attach_at_module(sim::Board& board) {
  sim::AtModule& module = sim::AtModule::attach(board);
  module.note = [](const std::string& text) { std::fprintf(stderr, "vantrel-sim: %s\n", text.c_str()); };
  return module;
}

void set_up_board(sim::Board& board, const Options& options, bool at_module, Logs& logs) {
  board.reset(options.firmware);
  if (at_module) attach_at_module(board);
  // Before anything is scheduled: receive frames are reported when scheduled.
  if (logs.vcd_open) board.set_observer(&logs.vcd);
}

// The whole file, or false with errno set.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  errno = error;
  return !failed;
}

int run_script(const Options& options) {
  std::string text;
  if (!read_file(options.script, text)) {
    std::fprintf(stderr, "vantrel-sim: cannot read the script %s: %s\n", options.script.c_str(), std::strerror(errno));
    return kUsageError;
  }
  sim::Script script;
  std::string error;
  if (!sim::parse_script(text, options.script, script, error)) {
    std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    return kUsageError;
  }
  Logs logs;
  if (!logs.open(options)) return kUsageError;

  sim::Board& board = sim::board();
  set_up_board(board, options, options.module == "at", logs);
  sim::schedule(script, board);
  board.run_until(script.end);
  logs.write(board, script.end);
  return 0;
}

std::string summary(sim::Board& board, sim::RealTimeSession& session) {
  unsigned read_frames = 0;
  for (const sim::SpiTransaction& transaction : board.spi_log()) {
    if (!transaction.mosi.empty() && transaction.mosi[0] == 0x10) ++read_frames;
  }
  unsigned overruns = board.host_port().overruns() + board.console_port().overruns();
  uint64_t undelivered = session.host().undelivered() + session.host().held() + session.console().undelivered() +
                         session.console().held();
  char line[512];
  std::snprintf(line, sizeof line,
                "%s after %.1f s: host port %llu bytes in, %zu out; console %llu in, %zu out; "
                "%zu write frames, %u read frames; dropped: %u UART overruns, %llu bytes no terminal took",
                session.end_reason().c_str(), static_cast<double>(board.now()) / sim::kSecond,
                static_cast<unsigned long long>(session.host().bytes_in()), board.host_out().size(),
                static_cast<unsigned long long>(session.console().bytes_in()), board.console_out().size(),
                board.module().frames().size(), read_frames, overruns, static_cast<unsigned long long>(undelivered));
  return line;
}

int run_interactive(const Options& options) {
  bool stdio = options.host == "stdio";
  Logs logs;
  if (!logs.open(options)) return kUsageError;
  sim::RealTimeSession session(stdio);
  std::string error;
  if (!session.open(error)) {
    std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    return kPortError;
  }
  std::FILE* paths = stdio ? stderr : stdout;
  if (!stdio) std::fprintf(paths, "vantrel-sim: host port %s\n", session.host().path().c_str());
  std::fprintf(paths, "vantrel-sim: console %s\n", session.console().path().c_str());
  if (!stdio) {
    std::fprintf(paths, "vantrel-sim: the board powers on when a terminal opens the host port; Ctrl-C ends\n");
  }
  std::fflush(paths);

  sim::Board& board = sim::board();
  set_up_board(board, options, options.module != "register", logs);
  session.run(board);
  logs.write(board, board.now());

  std::fprintf(stderr, "vantrel-sim: %s\n", summary(board, session).c_str());
  if (session.end() == sim::RealTimeSession::End::PortFailed) return kPortError;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string* target = arg == "--script"        ? &options.script
                          : arg == "--console-out" ? &options.console_out
                          : arg == "--host-out"    ? &options.host_out
                          : arg == "--spi-log"     ? &options.spi_log
                          : arg == "--vcd"         ? &options.vcd
                          : arg == "--module"      ? &options.module
                          : arg == "--host"        ? &options.host
                          : arg == "--firmware"    ? &options.firmware
                                                   : nullptr;
    if (target == nullptr) return usage_error("unknown option " + arg);
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    *target = argv[++i];
  }
  bool scripted = !options.script.empty();
  if (!options.module.empty() && options.module != "at" && options.module != "register")
    return usage_error("--module takes at or register, not " + options.module);
  if (!options.host.empty() && options.host != "pty" && options.host != "stdio")
    return usage_error("--host takes pty or stdio, not " + options.host);
  if (scripted && !options.host.empty()) return usage_error("--host is for interactive runs, not with --script");
  if (options.vcd == "-") return usage_error("--vcd needs a file");
  if (options.host == "stdio" &&
      (options.console_out == "-" || options.host_out == "-" || options.spi_log == "-"))
    return usage_error("with --host stdio, standard output is the host port: give the logs files");
  return scripted ? run_script(options) : run_interactive(options);
}
