// Interactive runs: the simulated board in real time, its host port and
// debug console on pseudo-terminals (or the host port on standard input and
// output), so that any serial terminal program can drive the bridge.
#ifndef VANTREL_HOST_INTERACTIVE_H
#define VANTREL_HOST_INTERACTIVE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bridge_timing.h"
#include "board_names.h"
#include "sim/board.h"

namespace tools {

// The far end of one of the board's serial ports: a pseudo-terminal that a
// terminal program opens, or this program's standard input and output. Like
// a serial line: what a program wrote before it closed the pseudo-terminal
// is still read, and output while no program has it open is dropped.
// Output for a terminal that is there but reads slowly waits here, up to a
// limit.
class TerminalPort {
 public:
  static constexpr std::size_t kHeldLimit = 1 << 20;
  // A terminal program configures the line after opening it (and may flush
  // its input then): give it that long before writing.
  static constexpr std::chrono::milliseconds kSettle{100};

  enum class Read { Nothing, Bytes, End, Failed };

  explicit TerminalPort(std::string name) : name_(std::move(name)) {}
  TerminalPort(const TerminalPort&) = delete;
  TerminalPort& operator=(const TerminalPort&) = delete;
  ~TerminalPort();

  // A new pseudo-terminal in raw mode without echo; false with `error` set.
  bool open_pty(std::string& error);
  // Standard input and output instead.
  void open_stdio();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool is_pty() const { return master_ >= 0; }
  bool attached() const { return attached_; }
  // A terminal has it open, or one that left wrote bytes not read yet.
  bool active() const { return attached_ || input_left_; }

  // Looks whether a terminal has the pseudo-terminal open; returns a note
  // for the user when that changed.
  std::string check_attached(std::chrono::steady_clock::time_point now);

  // Input: the descriptor to wait on, or -1 while nothing can be read.
  int input_fd() const;
  Read read(std::vector<uint8_t>& bytes, std::size_t limit, std::string& error);

  // Output: queued while a terminal is there, then written as far as it
  // takes it; dropped while none is.
  void hold(const uint8_t* data, std::size_t size);
  bool has_held() const { return !held_.empty(); }
  std::size_t held() const { return held_.size(); }
  int output_fd() const;  // -1 while nothing can be written
  // False with `error` set when the output is gone for good.
  bool write_held(std::chrono::steady_clock::time_point now, std::string& error);

  uint64_t bytes_in() const { return bytes_in_; }
  uint64_t bytes_out() const { return bytes_out_; }
  uint64_t undelivered() const { return undelivered_; }  // dropped: no terminal, or one that did not read

 private:
  void drop_held();
  void flush_stale_output();

  std::string name_;
  std::string path_;
  int master_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool attached_ = false;
  bool input_ended_ = false;
  bool input_left_ = false;  // a terminal left, its last bytes still to read
  bool output_failed_ = false;
  std::chrono::steady_clock::time_point writable_from_{};
  std::deque<uint8_t> held_;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
  uint64_t undelivered_ = 0;
};

// Paces the board to the wall clock and moves bytes between the terminals
// and the board's ports (the board's output comes through hold(), from the
// board's output sinks). Ends the run on SIGINT, SIGTERM or SIGHUP, at the
// end of standard input, when a port fails, or when an output file does.
class RealTimeSession : public Pacer {
 public:
  // How far simulated time may run ahead of the wall clock.
  static constexpr Nanos kLeadNs = 1 * kMilli;
  // Bytes scheduled on a receive line but not yet arrived, at most: more
  // waits in the terminal, so nothing is fed faster than the line takes it.
  static constexpr Nanos kBacklogNs = 50 * kMilli;
  // After standard input ends: how long both ports must stay quiet, and
  // how long the run may go on at most.
  static constexpr Nanos kQuietNs = timing::kInputEndQuiet;
  static constexpr Nanos kDrainLimitNs = 10 * kSecond;

  enum class End { Signal, InputEnded, PortFailed, OutputFailed };
  // How often housekeeping runs (flushing the logs, looking for failures).
  static constexpr std::chrono::milliseconds kHousekeepingPeriod{100};

  explicit RealTimeSession(bool host_on_stdio);
  ~RealTimeSession() override;

  // Opens the ports; false with `error` set.
  bool open(std::string& error);
  TerminalPort& host() { return host_; }
  TerminalPort& console() { return console_; }

  // Waits for a terminal on the host port (the board powers on when one
  // opens it), then runs the board until the session ends.
  void run(Board& board);
  End end() const { return end_; }
  const std::string& end_reason() const { return end_reason_; }
  bool powered_on() const { return powered_on_; }
  bool ending() const { return ending_; }
  // Power the board on at once rather than when a terminal opens the host
  // port (a debugger holds the core until it lets it go).
  bool power_on_at_once = false;
  // Ends the run at the next chance: an output file failed.
  void output_failed() { finish(End::OutputFailed, "an output failed"); }
  std::function<void()> housekeeping;
  // When set, a terminal that opens the host port after the board has
  // powered on gets a board just out of reset: the session stops the run
  // and calls this to power the board on again.
  std::function<void()> power_cycle;

  Nanos pace(Nanos now, Nanos target) override;

 private:
  Nanos wall_ns() const;
  void service(Nanos now);
  void feed(TerminalPort& port, SimUart& uart, Nanos now, bool to_host);
  void wait(Nanos timeout);
  void finish(End end, const std::string& reason);
  void note(const std::string& text);

  bool host_on_stdio_;
  TerminalPort host_{"host port"};
  TerminalPort console_{"console"};
  Board* board_ = nullptr;
  bool watch_stdin_;  // in pty mode standard input only tells when to end
  int signal_pipe_[2] = {-1, -1};

  std::chrono::steady_clock::time_point origin_{};
  std::chrono::steady_clock::time_point next_service_{};
  bool powered_on_ = false;
  bool reset_due_ = false;
  bool ending_ = false;
  End end_ = End::Signal;
  std::string end_reason_;
  std::chrono::steady_clock::time_point next_housekeeping_{};

  bool input_ended_ = false;
  Nanos input_ended_at_ = 0;
  Nanos last_activity_ = 0;
  uint64_t activity_mark_ = 0;
};

}  // namespace tools

#endif  // VANTREL_HOST_INTERACTIVE_H
