#include "at_module.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tools {

// ---- TcpLink ------------------------------------------------------------------

bool TcpLink::connect(const std::string& host, int port, std::string& error) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    error = gai_strerror(status);
    return false;
  }
  error = "no address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0 || errno == EINPROGRESS) {
      fd_ = fd;
      state_ = State::Connecting;
      break;
    }
    error = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  return state_ == State::Connecting;
}

void TcpLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::Closed;
  unsent_.clear();
}

void TcpLink::send(const std::vector<uint8_t>& bytes) {
  if (state_ == State::Closed) return;
  unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
}

TcpLink::Event TcpLink::poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) {
  if (state_ == State::Closed) return Event::None;
  if (state_ == State::Connecting) {
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, 0) <= 0) return Event::None;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    if (failure != 0) {
      error = std::strerror(failure);
      close();
      return Event::Failed;
    }
    state_ = State::Open;
    return Event::Connected;
  }
  while (!unsent_.empty()) {
    ssize_t sent = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      close();
      return Event::Closed;
    }
    unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
  }
  if (room == 0) return Event::None;
  std::size_t had = received.size();
  received.resize(had + room);
  ssize_t got = ::recv(fd_, received.data() + had, room, MSG_DONTWAIT);
  received.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0) return Event::None;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Event::None;
  error = got == 0 ? "closed by the server" : std::strerror(errno);
  close();
  return Event::Closed;
}

// ---- SinkLink -----------------------------------------------------------------

bool SinkLink::connect(const std::string& host, int port, std::string& error) {
  (void)host;
  (void)port;
  (void)error;
  state_ = State::Connecting;  // connected at the next look, as a quick server would be
  return true;
}

Link::Event SinkLink::poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) {
  (void)received;
  (void)room;
  (void)error;
  if (state_ != State::Connecting) return Event::None;
  state_ = State::Open;
  return Event::Connected;
}

// ---- AtModule -----------------------------------------------------------------

namespace {

const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";
const char kNoLink[] = "link is not valid\r\n\r\nERROR\r\n";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A whole number in [low, high], digits only.
bool parse_number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stol(text);
  return value >= low && value <= high;
}

// Comma-separated arguments; quotes are removed, commas inside them kept.
std::vector<std::string> split_arguments(const std::string& text) {
  std::vector<std::string> arguments(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) arguments.emplace_back();
    else arguments.back() += c;
  }
  return arguments;
}

}  // namespace

AtModule::AtModule(std::function<void(Nanos, std::function<void()>)> schedule, std::unique_ptr<Link> link)
    : schedule_(std::move(schedule)), link_(std::move(link)) {}

AtModule& AtModule::attach(Board& board, std::unique_ptr<Link> link) {
  std::unique_ptr<AtModule> owned(new AtModule(
      [&board](Nanos at, std::function<void()> action) { board.at(at, std::move(action)); }, std::move(link)));
  AtModule& module = *owned;
  board.set_module(std::move(owned));
  std::weak_ptr<bool> alive = module.alive_;
  module.schedule_(module.clock() + kBootNs, [alive, &module] {
    if (!alive.expired()) module.power_on();
  });
  return module;
}

void AtModule::power_on() {
  mode_ = Mode::Command;
  echo_ = true;
  transparent_mode_ = false;
  line_.clear();
  say("\r\nready\r\n");
}

void AtModule::say(const std::string& text) { say(std::vector<uint8_t>(text.begin(), text.end())); }

void AtModule::say(std::vector<uint8_t> bytes) {
  outbox_.push_back(std::move(bytes));
  release();
  if (!outbox_.empty()) wake();
}

// One message a read: the bridge sees each answer as a chunk of its own, the
// next as soon as it has read the last.
void AtModule::release() {
  if (pending() != 0 || outbox_.empty()) return;
  queue_output(outbox_.front());
  outbox_.pop_front();
}

void AtModule::on_output_taken() {
  if (pending() != 0 || outbox_.empty()) return;
  std::weak_ptr<bool> alive = alive_;
  schedule_(clock(), [alive, this] {
    if (!alive.expired()) release();
  });
}

void AtModule::wake() {
  if (service_due_) return;
  service_due_ = true;
  std::weak_ptr<bool> alive = alive_;
  schedule_(clock() + kServiceNs, [alive, this] {
    if (!alive.expired()) service();
  });
}

void AtModule::service() {
  service_due_ = false;
  if (link_->state() != Link::State::Closed) {
    std::vector<uint8_t> received;
    std::string error;
    // A host that reads slowly holds the data back in the connection.
    std::size_t room = outbox_.size() < 4 ? kMaxReceive : 0;
    Link::Event event = link_->poll(received, room, error);
    if (!received.empty()) {
      counters_.from_network += received.size();
      if (mode_ == Mode::Transparent) {
        say(received);
      } else {
        std::string head = "\r\n+IPD," + std::to_string(received.size()) + ":";
        received.insert(received.begin(), head.begin(), head.end());
        say(std::move(received));
      }
    }
    switch (event) {
      case Link::Event::Connected:
        tell("module: connected to " + peer_);
        say("CONNECT\r\n\r\nOK\r\n");
        break;
      case Link::Event::Failed:
        tell("module: cannot connect to " + peer_ + ": " + error);
        say("ERROR\r\nCLOSED\r\n");
        break;
      case Link::Event::Closed:
        tell("module: connection to " + peer_ + " lost: " + error);
        say("CLOSED\r\n");
        if (mode_ == Mode::Transparent) mode_ = Mode::Command;
        break;
      case Link::Event::None:
        break;
    }
    if (link_->state() == Link::State::Connecting && clock() >= connect_deadline_) {
      link_->close();
      tell("module: cannot connect to " + peer_ + ": no answer");
      say("ERROR\r\nCLOSED\r\n");
    }
  }
  release();
  if (!outbox_.empty() || link_->state() != Link::State::Closed) wake();
}

void AtModule::on_frame(const Frame& frame) {
  if (!frame.well_formed) return;  // garbled on the bus: a real module drops it too
  const std::vector<uint8_t>& payload = frame.payload;
  switch (mode_) {
    case Mode::Booting:
      return;
    case Mode::Transparent:
      if (payload.size() == 3 && std::equal(payload.begin(), payload.end(), "+++")) {
        mode_ = Mode::Command;
      } else if (link_->state() == Link::State::Open) {
        counters_.to_network += payload.size();
        link_->send(payload);
        wake();
      } else {
        counters_.discarded += payload.size();
      }
      return;
    case Mode::Counted:
      counted(payload);
      return;
    case Mode::Command:
      break;
  }
  if (line_.empty() && payload.size() == 3 && std::equal(payload.begin(), payload.end(), "+++")) return;
  line_.append(payload.begin(), payload.end());
  std::size_t end;
  while (mode_ == Mode::Command && (end = line_.find('\n')) != std::string::npos) {
    std::string line = line_.substr(0, end + 1);
    line_.erase(0, end + 1);
    if (echo_) say(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    command(line);
  }
  if (line_.size() > kMaxLine) {
    line_.clear();
    say(kError);
  }
}

void AtModule::command(const std::string& line) {
  if (line == "AT") return say(kOk);
  if (line == "ATE0" || line == "ATE1") {
    echo_ = line == "ATE1";
    return say(kOk);
  }
  if (line == "AT+GMR") return say("AT version:1.0 (vantrel-sim)\r\nmodule model: simulated\r\n\r\nOK\r\n");
  if (line == "AT+RST") {
    say(kOk);
    if (link_->state() != Link::State::Closed) tell("module: restarting, connection to " + peer_ + " closed");
    link_->close();
    mode_ = Mode::Booting;
    std::weak_ptr<bool> alive = alive_;
    schedule_(clock() + kBootNs, [alive, this] {
      if (!alive.expired()) power_on();
    });
    return;
  }
  if (line == "AT+CWMODE?") return say("+CWMODE:" + std::to_string(wifi_mode_) + "\r\n\r\nOK\r\n");
  if (starts_with(line, "AT+CWMODE=")) {
    long mode;
    if (!parse_number(line.substr(10), 1, 3, mode)) return say(kError);
    wifi_mode_ = static_cast<int>(mode);
    return say(kOk);
  }
  if (line == "AT+CWJAP?") {
    return say(network_.empty() ? std::string("No AP\r\n\r\nOK\r\n") : "+CWJAP:\"" + network_ + "\"\r\n\r\nOK\r\n");
  }
  if (starts_with(line, "AT+CWJAP=")) {
    std::vector<std::string> arguments = split_arguments(line.substr(9));
    if (arguments.size() < 2 || arguments[0].empty() || wifi_mode_ == 2) return say(kError);
    network_ = arguments[0];
    return say("WIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n");
  }
  if (starts_with(line, "AT+CIPSTART=")) return connect(line.substr(12));
  if (line == "AT+CIPCLOSE") {
    if (link_->state() == Link::State::Closed) return say(kError);
    link_->close();
    tell("module: connection to " + peer_ + " closed");
    return say("CLOSED\r\n\r\nOK\r\n");
  }
  if (line == "AT+CIPMODE?") return say(std::string("+CIPMODE:") + (transparent_mode_ ? "1" : "0") + "\r\n\r\nOK\r\n");
  if (line == "AT+CIPMODE=0" || line == "AT+CIPMODE=1") {
    transparent_mode_ = line.back() == '1';
    return say(kOk);
  }
  if (line == "AT+CIPSEND") {
    if (!transparent_mode_) return say(kError);
    if (link_->state() != Link::State::Open) return say(kNoLink);
    mode_ = Mode::Transparent;
    return say("\r\nOK\r\n\r\n>");
  }
  if (starts_with(line, "AT+CIPSEND=")) return start_send(line.substr(11), false);
  if (starts_with(line, "AT+CIPSENDBUF=")) return start_send(line.substr(14), false);
  if (starts_with(line, "AT+CIPSENDEX=")) return start_send(line.substr(13), true);
  say(kError);
}

void AtModule::start_send(const std::string& argument, bool until_escape) {
  long count;
  if (transparent_mode_ || !parse_number(argument, 1, kMaxSend, count)) return say(kError);
  if (link_->state() != Link::State::Open) return say(kNoLink);
  mode_ = Mode::Counted;
  send_left_ = static_cast<std::size_t>(count);
  send_until_escape_ = until_escape;
  send_data_.clear();
  say("\r\nOK\r\n> ");
}

void AtModule::counted(const std::vector<uint8_t>& payload) {
  std::size_t take = std::min(send_left_, payload.size());
  send_data_.insert(send_data_.end(), payload.begin(), payload.begin() + take);
  send_left_ -= take;
  if (send_until_escape_) {
    // The two characters \0 end the data before its announced length.
    for (std::size_t i = 0; i + 1 < send_data_.size(); ++i) {
      if (send_data_[i] == '\\' && send_data_[i + 1] == '0') {
        send_data_.resize(i);
        send_left_ = 0;
        break;
      }
    }
  }
  if (send_left_ > 0) return;
  mode_ = Mode::Command;
  say("\r\nRecv " + std::to_string(send_data_.size()) + " bytes\r\n");
  if (link_->state() != Link::State::Open) return say("\r\nSEND FAIL\r\n");
  counters_.to_network += send_data_.size();
  link_->send(send_data_);
  say("\r\nSEND OK\r\n");
}

void AtModule::connect(const std::string& arguments) {
  std::vector<std::string> fields = split_arguments(arguments);
  long port;
  if (fields.size() < 3 || fields[0] != "TCP" || fields[1].empty() || !parse_number(fields[2], 1, 65535, port)) {
    return say(kError);
  }
  if (link_->state() != Link::State::Closed) return say("ALREADY CONNECTED\r\n\r\nERROR\r\n");
  peer_ = fields[1] + ":" + fields[2];
  std::string error;
  if (!link_->connect(fields[1], static_cast<int>(port), error)) {
    tell("module: cannot connect to " + peer_ + ": " + error);
    return say("ERROR\r\nCLOSED\r\n");
  }
  connect_deadline_ = clock() + kConnectTimeoutNs;
  wake();
}

}  // namespace tools
