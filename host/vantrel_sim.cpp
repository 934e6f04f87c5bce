// vantrel-sim: runs the bridge firmware on the simulated board.
//
//   vantrel-sim --script FILE [--console-out F] [--host-out F] [--spi-log F]
//
// F may be - for standard output. Exit status: 0 at the script's end, 2 for
// bad usage or a malformed script (nothing is run), 3 when the board cannot run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "script.h"
#include "sim/board.h"

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: vantrel-sim --script FILE [--console-out F] [--host-out F] [--spi-log F] [--firmware IMAGE]\n"
    "  F may be - for standard output\n";

struct Options {
  std::string script;
  std::string console_out;
  std::string host_out;
  std::string spi_log;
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* target = arg == "--script"        ? &options.script
                          : arg == "--console-out" ? &options.console_out
                          : arg == "--host-out"    ? &options.host_out
                          : arg == "--spi-log"     ? &options.spi_log
                          : arg == "--firmware"    ? &options.firmware
                                                   : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (target == nullptr) return usage_error("unknown option " + arg);
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    *target = argv[++i];
  }
  if (options.script.empty()) return usage_error("no --script given");

  std::ifstream file(options.script, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vantrel-sim: cannot read the script %s: %s\n", options.script.c_str(), std::strerror(errno));
    return kUsageError;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  sim::Script script;
  std::string error;
  if (!sim::parse_script(text, options.script, script, error)) {
    std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    return kUsageError;
  }

  Output console, host, spi;
  for (auto [output, path] : {std::pair{&console, &options.console_out}, {&host, &options.host_out},
                              {&spi, &options.spi_log}}) {
    if (!output->open(*path)) {
      std::fprintf(stderr, "vantrel-sim: cannot write %s: %s\n", path->c_str(), std::strerror(errno));
      return kUsageError;
    }
  }

  sim::Board& board = sim::board();
  board.reset(options.firmware);
  sim::schedule(script, board);
  board.run_until(script.end);

  console.write(board.console_out().data(), board.console_out().size());
  host.write(board.host_out().data(), board.host_out().size());
  std::string log = board.spi_log_text();
  spi.write(log.data(), log.size());
  return 0;
}
