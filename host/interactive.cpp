#include "interactive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteChunk = 512;  // no more than a pipe takes without blocking
constexpr auto kServicePeriod = std::chrono::microseconds(250);
constexpr Nanos kMaxWaitNs = 20 * kMilli;
constexpr Nanos kCatchUpNs = 100 * kMilli;  // trailing more: the process was stopped
constexpr auto kFinalFlush = std::chrono::milliseconds(500);

int signal_pipe_write = -1;

void on_signal(int number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  if (signal_pipe_write >= 0 && write(signal_pipe_write, &byte, 1) < 0) {
    // the pipe is full: a signal is waiting to be seen anyway
  }
  errno = saved;
}

bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool hung_up(int fd) {
  pollfd state{fd, POLLIN, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

// Bytes to read, whether or not the other side is still open.
bool has_bytes(int fd) {
  pollfd state{fd, POLLIN, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & POLLIN) != 0;
}

bool writable_now(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// ---- TerminalPort -------------------------------------------------------------

TerminalPort::~TerminalPort() {
  if (master_ >= 0) close(master_);
}

bool TerminalPort::open_pty(std::string& error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("cannot make a pseudo-terminal for the ") + name_ + ": " + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Raw, no echo, whatever terminal comes: configured once through the
  // other side, which then stays closed until a terminal opens it.
  int other = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (other < 0 || tcgetattr(other, &settings) != 0) {
    error = std::string("cannot set up the pseudo-terminal ") + name + ": " + std::strerror(errno);
    if (other >= 0) close(other);
    close(master);
    return false;
  }
  cfmakeraw(&settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  tcsetattr(other, TCSANOW, &settings);
  close(other);
  master_ = in_fd_ = out_fd_ = master;
  path_ = name;
  attached_ = false;
  return true;
}

void TerminalPort::open_stdio() {
  in_fd_ = STDIN_FILENO;
  out_fd_ = STDOUT_FILENO;
  path_ = "standard input and output";
  attached_ = true;
}

std::string TerminalPort::check_attached(Clock::time_point now) {
  if (!is_pty()) return {};
  bool attached = !hung_up(master_);
  // A program may write and close between two looks: its bytes still count.
  if (!attached && !input_left_) input_left_ = has_bytes(master_);
  if (attached == attached_) return {};
  attached_ = attached;
  if (attached) {
    writable_from_ = now + kSettle;
    flush_stale_output();
    return "a terminal opened the " + name_ + " " + path_;
  }
  input_left_ = true;  // until a read finds nothing more
  drop_held();
  return "the terminal left the " + name_ + " " + path_ + "; its output is dropped until a terminal opens it";
}

void TerminalPort::flush_stale_output() {
  // Output written just as the last terminal left waits in the line for the
  // next one; a closed serial line would have lost it.
  int other = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) return;  // held exclusively: nothing could have been left for this terminal either
  (void)tcflush(other, TCIFLUSH);
  close(other);
}

void TerminalPort::drop_held() {
  undelivered_ += held_.size();
  held_.clear();
}

int TerminalPort::input_fd() const {
  if (input_ended_) return -1;
  if (is_pty()) return attached_ || input_left_ ? master_ : -1;
  return in_fd_;
}

TerminalPort::Read TerminalPort::read(std::vector<uint8_t>& bytes, std::size_t limit, std::string& error) {
  int fd = input_fd();
  if (fd < 0 || limit == 0) return Read::Nothing;
  // Standard input is not ours to make non-blocking: read only what is there.
  if (!is_pty() && !readable_now(fd)) return Read::Nothing;
  uint8_t buffer[4096];
  ssize_t got = ::read(fd, buffer, std::min(limit, sizeof buffer));
  if (got > 0) {
    bytes.assign(buffer, buffer + got);
    bytes_in_ += static_cast<uint64_t>(got);
    return Read::Bytes;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Nothing;
  if (is_pty()) {
    // Nothing left of what the last terminal wrote; the next look tells
    // whether one is there.
    input_left_ = false;
    return Read::Nothing;
  }
  input_ended_ = true;
  if (got == 0) return Read::End;
  error = std::string("cannot read the ") + name_ + " from standard input: " + std::strerror(errno);
  return Read::Failed;
}

void TerminalPort::hold(const uint8_t* data, std::size_t size) {
  if (is_pty() && !attached_) {
    undelivered_ += size;
    return;
  }
  held_.insert(held_.end(), data, data + size);
  if (held_.size() > kHeldLimit) {
    // Nobody reads: the newest output is the one worth keeping.
    std::size_t excess = held_.size() - kHeldLimit;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(excess));
    undelivered_ += excess;
  }
}

int TerminalPort::output_fd() const {
  if (held_.empty() || output_failed_) return -1;
  if (!attached_ || Clock::now() < writable_from_) return -1;
  return out_fd_;
}

bool TerminalPort::write_held(Clock::time_point now, std::string& error) {
  if (output_failed_) return false;
  if (!attached_ || now < writable_from_) return true;
  // The terminal has left: its output goes nowhere, as on a closed line.
  if (is_pty() && hung_up(master_)) {
    drop_held();
    return true;
  }
  uint8_t buffer[kWriteChunk];
  while (!held_.empty()) {
    if (!is_pty() && !writable_now(out_fd_)) return true;
    std::size_t size = std::min(held_.size(), sizeof buffer);
    std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size), buffer);
    ssize_t written = ::write(out_fd_, buffer, size);
    if (written > 0) {
      held_.erase(held_.begin(), held_.begin() + written);
      bytes_out_ += static_cast<uint64_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (is_pty()) return true;  // the terminal just left: the next look drops the output
    output_failed_ = true;
    error = std::string("the ") + name_ + "'s standard output is gone: " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- RealTimeSession ----------------------------------------------------------

RealTimeSession::RealTimeSession(bool host_on_stdio) : host_on_stdio_(host_on_stdio), watch_stdin_(!host_on_stdio) {}

RealTimeSession::~RealTimeSession() {
  signal_pipe_write = -1;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
  for (int fd : signal_pipe_) {
    if (fd >= 0) close(fd);
  }
}

bool RealTimeSession::open(std::string& error) {
  if (pipe2(signal_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  signal_pipe_write = signal_pipe_[1];
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A closed reader shows up as EPIPE; reading the terminal from the
  // background fails instead of stopping the process.
  for (int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);

  // Standard input can end the run when someone can end it: a terminal
  // (Ctrl-D) or a pipe, not /dev/null or a file.
  struct stat status;
  if (watch_stdin_) {
    watch_stdin_ = fstat(STDIN_FILENO, &status) == 0 &&
                   (isatty(STDIN_FILENO) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
  }
  if (host_on_stdio_) host_.open_stdio();
  else if (!host_.open_pty(error)) return false;
  return console_.open_pty(error);
}

Nanos RealTimeSession::wall_ns() const {
  auto elapsed = Clock::now() - origin_;
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return nanoseconds < 0 ? 0 : static_cast<Nanos>(nanoseconds);
}

void RealTimeSession::note(const std::string& text) {
  if (!text.empty()) std::fprintf(stderr, "vantrel-sim: %s\n", text.c_str());
}

void RealTimeSession::finish(End end, const std::string& reason) {
  if (ending_) return;
  ending_ = true;
  end_ = end;
  end_reason_ = reason;
  if (end == End::PortFailed) {
    note(reason);
    end_reason_ = "a port failed";
  }
}

void RealTimeSession::run(Board& board) {
  board_ = &board;
  while (!ending_ && !host_.active() && !power_on_at_once) {
    service(0);
    if (!ending_ && !host_.active()) wait(kMaxWaitNs);
  }
  if (ending_) return;
  powered_on_ = true;
  for (;;) {
    origin_ = Clock::now();
    board.set_pacer(this);
    board.run_until(kNever);
    board.set_pacer(nullptr);
    if (ending_ || !reset_due_) break;
    reset_due_ = false;
    note("the board powers on again");
    power_cycle();
  }

  // What the bridge sent last still goes out to terminals that are there.
  auto deadline = Clock::now() + kFinalFlush;
  std::string error;
  while (Clock::now() < deadline && (host_.output_fd() >= 0 || console_.output_fd() >= 0)) {
    if (!host_.write_held(Clock::now(), error) || !console_.write_held(Clock::now(), error)) break;
    if (host_.output_fd() >= 0 || console_.output_fd() >= 0) wait(kMilli);
  }
}

Nanos RealTimeSession::pace(Nanos now, Nanos target) {
  if (ending_) return now;
  bool waited = false;
  for (;;) {
    Nanos wall = wall_ns();
    if (wall > now + kCatchUpNs) {
      // Stopped and resumed: go on from here rather than race to catch up.
      origin_ += std::chrono::nanoseconds(wall - now);
      wall = now;
    }
    Clock::time_point clock = Clock::now();
    if (waited || clock >= next_service_) {
      service(now);
      next_service_ = clock + kServicePeriod;
    }
    if (ending_ || reset_due_) {
      board_->stop();
      return now;
    }
    if (target <= wall + kLeadNs) return target;
    wait(std::min(target - kLeadNs - wall, kMaxWaitNs));
    waited = true;
  }
}

void RealTimeSession::service(Nanos now) {
  unsigned char signal_number = 0;
  while (::read(signal_pipe_[0], &signal_number, 1) == 1) {
    finish(End::Signal, signal_number == SIGINT ? "interrupted" : signal_number == SIGTERM ? "terminated" : "hang-up");
  }
  Clock::time_point clock = Clock::now();
  bool host_was_attached = host_.attached();
  note(host_.check_attached(clock));
  note(console_.check_attached(clock));
  // The new terminal's first bytes wait in the line for the fresh board.
  if (power_cycle && powered_on_ && !host_was_attached && host_.attached()) reset_due_ = true;
  if (housekeeping && clock >= next_housekeeping_) {
    next_housekeeping_ = clock + kHousekeepingPeriod;
    housekeeping();
  }

  if (watch_stdin_ && readable_now(STDIN_FILENO)) {
    char discard[256];
    ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
    if (got == 0) finish(End::InputEnded, "end of standard input");
    else if (got < 0 && errno != EINTR && errno != EAGAIN) watch_stdin_ = false;  // e.g. run in the background
  }
  if (!powered_on_ || reset_due_) return;

  feed(host_, board_->host_port(), now, true);
  feed(console_, board_->console_port(), now, false);
  std::string error;
  if (!host_.write_held(clock, error) || !console_.write_held(clock, error)) finish(End::PortFailed, error);

  uint64_t mark = board_->host_port().transmit_count() + board_->console_port().transmit_count() +
                  board_->spi_transaction_count();
  if (mark != activity_mark_) {
    activity_mark_ = mark;
    last_activity_ = now;
  }
  if (input_ended_) {
    bool arrived = board_->host_port().rx_line_free <= now;
    // The quiet spell counts from boot at the earliest: until the banner the
    // board is busy with its start-up wait, not idle.
    Nanos since = std::max({last_activity_, input_ended_at_, timing::kBootDone});
    bool quiet = now >= since && now - since >= kQuietNs;
    if ((arrived && quiet) || now - input_ended_at_ >= kDrainLimitNs) finish(End::InputEnded, "end of standard input");
  }
}

void RealTimeSession::feed(TerminalPort& port, SimUart& uart, Nanos now, bool to_host) {
  if (port.input_fd() < 0) return;
  Nanos at = std::max(now, wall_ns());
  // Host input read before the bridge is up (a pipe is read at once) waits
  // for it, as a person waits for ready: the shipped image, like the chip,
  // loses what reaches its port before the port is set up.
  if (to_host) at = std::max(at, timing::kBootDone);
  Nanos backlog = uart.rx_line_free > at ? uart.rx_line_free - at : 0;
  if (backlog >= kBacklogNs) return;
  std::vector<uint8_t> bytes;
  std::string error;
  switch (port.read(bytes, (kBacklogNs - backlog) / uart.line_char_ns() + 1, error)) {
    case TerminalPort::Read::Bytes:
      // The board serialises them on the line, one per character time.
      if (to_host) board_->host_send(at, bytes);
      else board_->console_send(at, bytes);
      break;
    case TerminalPort::Read::End:
      input_ended_ = true;
      input_ended_at_ = now;
      break;
    case TerminalPort::Read::Failed:
      finish(End::PortFailed, error);
      break;
    case TerminalPort::Read::Nothing:
      break;
  }
}

void RealTimeSession::wait(Nanos timeout) {
  pollfd fds[6];
  nfds_t count = 0;
  auto watch = [&](int fd, short events) {
    if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
  };
  watch(signal_pipe_[0], POLLIN);
  if (watch_stdin_) watch(STDIN_FILENO, POLLIN);
  if (powered_on_) {
    Nanos at = std::max(board_->now(), wall_ns());
    if (board_->host_port().rx_line_free < at + kBacklogNs) watch(host_.input_fd(), POLLIN);
    if (board_->console_port().rx_line_free < at + kBacklogNs) watch(console_.input_fd(), POLLIN);
    watch(host_.output_fd(), POLLOUT);
    watch(console_.output_fd(), POLLOUT);
  }
  timespec limit{static_cast<time_t>(timeout / kSecond), static_cast<long>(timeout % kSecond)};
  ppoll(fds, count, &limit, nullptr);
}

}  // namespace tools
