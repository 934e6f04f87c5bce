/*
 * Plays an AT-command network module for a simulated board, with real sockets or a sink behind its
 * links. Frames enter at on_frame, and mode_ decides whether their bytes are command text, data of
 * a counted send or transparent data; command() and its helpers carry out whole lines. Replies
 * queue in outbox_ and leave one message at a time, the next once the last has been read. Links
 * make progress only when service() polls them, and wake() keeps that going while a link is in use
 * or output waits. Callbacks given to the scheduler hold a weak reference to alive_ and do nothing
 * once the module is gone.
 */
#include "at_module.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tools {

// ---- Sockets -----------------------------------------------------------------

bool SocketLink::connect(const std::string& host, int port, int local_port, std::string& error) {
  // Drops any earlier socket and sets state_ to Closed, so the test at the end speaks for this
  // attempt alone.
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type_;
  // The port is passed as digits, so no service name is looked up. The host lookup runs
  // synchronously; only the connect after it is non-blocking.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    error = gai_strerror(status);
    return false;
  }
  // Stands if the list yields nothing. Each address that fails overwrites it, so the caller sees
  // the last failure; the text means something only when false is returned.
  error = "no address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    if (local_port != 0) {
      sockaddr_storage local{};
      // The remote address supplies the family and the structure's length; its address and port
      // are then overwritten.
      std::memcpy(&local, address->ai_addr, address->ai_addrlen);
      // Any local address, the given port: the family's port field sits alike.
      if (address->ai_family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&local);
        six->sin6_addr = in6addr_any;
        six->sin6_port = htons(static_cast<uint16_t>(local_port));
      } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&local);
        four->sin_addr.s_addr = htonl(INADDR_ANY);
        four->sin_port = htons(static_cast<uint16_t>(local_port));
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), address->ai_addrlen) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        continue;
      }
    }
    // A non-blocking connect normally answers EINPROGRESS. Immediate success is also recorded as
    // Connecting, so that poll() reports Connected in both cases. The loop ends at the first
    // address whose connect gets under way.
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

// May be called repeatedly: fd_ is -1 whenever no socket is held, so a descriptor is closed once.
void SocketLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::Closed;
}

// Asks the system for the port actually bound, which matters when connect was given 0 and the
// system chose one. Gives 0 without a socket or when the query fails.
int SocketLink::local_port() const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// Unsent bytes go with the connection; left in place they would be sent to the next peer this
// object connects to.
void TcpLink::close() {
  SocketLink::close();
  unsent_.clear();
}

// Only queues; poll() does the sending. Bytes given while still connecting wait until the link is
// open, and a closed link drops them.
void TcpLink::send(const std::vector<uint8_t>& bytes) {
  if (state_ == State::Closed) return;
  unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
}

// One step without blocking. A call that finds the connect finished returns at once, so sending
// and receiving start with the next call. New bytes are appended to received, after what it
// already holds.
TcpLink::Event TcpLink::poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) {
  if (state_ == State::Closed) return Event::None;
  if (state_ == State::Connecting) {
    pollfd ready{fd_, POLLOUT, 0};
    // Writable means the connect has ended, well or badly; SO_ERROR then tells which. A zero
    // timeout makes this a mere look.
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
    // MSG_NOSIGNAL turns a write to a broken connection into an error here instead of a SIGPIPE
    // that would end the process. A send may be partial: of 1000 bytes with 600 taken, the last
    // 400 stay for the next round.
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
  // Must come before recv: a read of length 0 returns 0, which the code below would take for the
  // server closing. Unread data stays in the socket, so TCP itself slows the sender.
  if (room == 0) return Event::None;
  std::size_t had = received.size();
  // Grow, read in place, then trim. With 10 bytes held, room for 100 and 30 read, the size goes
  // 10, 110, 40; on an error it returns to 10.
  received.resize(had + room);
  ssize_t got = ::recv(fd_, received.data() + had, room, MSG_DONTWAIT);
  received.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0) return Event::None;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Event::None;
  // Zero bytes from a stream socket with room to read means the peer has ended its side; a
  // negative result left here is a real error.
  error = got == 0 ? "closed by the server" : std::strerror(errno);
  close();
  return Event::Closed;
}

// As for TCP, queued datagrams must not reach a later peer.
void UdpLink::close() {
  SocketLink::close();
  unsent_.clear();
}

// Reports neither Failed nor Closed, and leaves error untouched: a UDP connect only fixes the
// peer, so there is no handshake whose outcome could be awaited.
Link::Event UdpLink::poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) {
  (void)error;
  if (state_ == State::Closed) return Event::None;
  if (state_ == State::Connecting) {
    state_ = State::Open;  // nothing to wait for
    return Event::Connected;
  }
  // Each queue entry goes out as one datagram, so entries are neither merged nor split. A full
  // socket buffer keeps the entry for the next poll.
  while (!unsent_.empty()) {
    ssize_t sent = ::send(fd_, unsent_.front().data(), unsent_.front().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent < 0 && errno == EINTR) continue;
    unsent_.pop_front();  // sent, or refused by the peer's side: a datagram is gone either way
  }
  // For UDP, room is only a yes or no: the read below may append more than room bytes, but takes
  // at most one datagram a call.
  if (room == 0) return Event::None;
  // A datagram whole, whatever its size: cutting it would lose its end.
  std::size_t had = received.size();
  received.resize(had + kMaxDatagram);
  ssize_t got = ::recv(fd_, received.data() + had, kMaxDatagram, MSG_DONTWAIT);
  received.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return Event::None;  // an ICMP refusal (ECONNREFUSED) closes no UDP link
}

// Each call of the maker gives a fresh, unconnected link owned by the caller; any protocol other
// than Udp gets TCP.
LinkMaker network_links() {
  return [](Link::Protocol protocol) -> std::unique_ptr<Link> {
    if (protocol == Link::Protocol::Udp) return std::make_unique<UdpLink>();
    return std::make_unique<TcpLink>();
  };
}

// ---- SinkLink -----------------------------------------------------------------

bool SinkLink::connect(const std::string& host, int port, int local_port, std::string& error) {
  (void)host;
  (void)port;
  (void)local_port;
  (void)error;
  state_ = State::Connecting;  // connected at the next look, as a quick server would be
  return true;
}

// Gives Connected once after each connect, then None, and never adds to received.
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
const char kStationMac[] = "02:00:00:00:00:01";  // locally administered addresses
const char kApMac[] = "02:00:00:00:00:02";
const char kStationIp[] = "192.168.10.57";
const char kApIp[] = "192.168.4.1";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A whole number in [low, high], digits only.
bool parse_number(const std::string& text, long low, long high, long& value) {
  // Nine digits at most keep stol from overflowing even a 32-bit long. Signs, spaces and empty
  // text are refused. A number out of range is still stored in value, so callers must heed the
  // result.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stol(text);
  return value >= low && value <= high;
}

// Comma-separated arguments; quotes are removed, commas inside them kept.
std::vector<std::string> split_arguments(const std::string& text) {
  // Starting with one empty argument means the result is never empty: "" gives one field and a,,b
  // gives three, the middle one empty. An unclosed quote keeps all later commas in its argument.
  std::vector<std::string> arguments(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) arguments.emplace_back();
    else arguments.back() += c;
  }
  return arguments;
}

// The three characters count only as a whole unit; with a line end or other bytes around them they
// are ordinary input. The size is checked first because equal reads as many bytes from the literal
// as the payload has.
bool is_escape(const std::vector<uint8_t>& payload) {
  return payload.size() == 3 && std::equal(payload.begin(), payload.end(), "+++");
}

}  // namespace

// Name, password, signal strength, MAC and channel, in the order the scan reply uses them. An
// empty password marks an open network. The name with a comma can be joined only if the command
// quotes it.
const std::array<AtModule::AccessPoint, 3> AtModule::kAccessPoints = {{
    {"vantrel-lab", "bridge-test", -42, "02:00:00:10:00:01", 1},
    {"vantrel-guest", "", -67, "02:00:00:10:00:02", 6},
    {"lab, 2nd floor", "secret", -75, "02:00:00:10:00:03", 11},
}};

AtModule::AtModule(std::function<void(Nanos, std::function<void()>)> schedule, LinkMaker links)
    : schedule_(std::move(schedule)), make_link_(std::move(links)) {}

AtModule& AtModule::attach(Board& board, LinkMaker links) {
  std::unique_ptr<AtModule> owned(new AtModule(
      [&board](Nanos at, std::function<void()> action) { board.at(at, std::move(action)); }, std::move(links)));
  // The reference is taken before ownership moves to the board, since owned is null afterwards.
  // The scheduler lambda refers to the board, which must therefore outlive its use.
  AtModule& module = *owned;
  board.set_module(std::move(owned));
  // A boot still scheduled when the module is destroyed finds this expired and leaves the dangling
  // reference alone.
  std::weak_ptr<bool> alive = module.alive_;
  module.schedule_(module.clock() + kBootNs, [alive, &module] {
    if (!alive.expired()) module.power_on();
  });
  return module;
}

// Ends both the first boot and a restart. Echo, link and transmission settings return to their
// defaults, while the Wi-Fi mode and the joined network are kept.
void AtModule::power_on() {
  mode_ = Mode::Command;
  echo_ = true;
  transparent_mode_ = false;
  mux_ = false;
  line_.clear();
  say("\r\nready\r\n");
  // A module that had joined an access point joins it again on its own.
  if (!network_.empty()) say("WIFI CONNECTED\r\nWIFI GOT IP\r\n");
}

// The OK is queued first, and the links close without a CLOSED message to the bridge. In Booting
// mode frames are dropped and commands() takes no further line; power_on clears what was left
// over.
void AtModule::restart() {
  say(kOk);
  for (int id = 0; id < kLinks; ++id) {
    if (links_[id].closed()) continue;
    tell("module: restarting, connection to " + peer(id) + " closed");
    links_[id].link->close();
  }
  mode_ = Mode::Booting;
  std::weak_ptr<bool> alive = alive_;
  schedule_(clock() + kBootNs, [alive, this] {
    if (!alive.expired()) power_on();
  });
}

// Label for the log; the link id is added only when several links may exist.
std::string AtModule::peer(int id) const {
  std::string name = links_[id].host + ":" + std::to_string(links_[id].port);
  return mux_ ? name + " (link " + std::to_string(id) + ")" : name;
}

void AtModule::say(const std::string& text) { say(std::vector<uint8_t>(text.begin(), text.end())); }

// Each call makes one message. It is queued for reading at once if nothing is pending; otherwise
// wake() sees to a later try.
void AtModule::say(std::vector<uint8_t> bytes) {
  outbox_.push_back(std::move(bytes));
  release();
  if (!outbox_.empty()) wake();
}

// One message a read: the bridge sees each answer as a chunk of its own, the
// next as soon as it has read the last.
void AtModule::release() {
  // Earlier output that has not been read yet must not be joined by a second message.
  if (pending() != 0 || outbox_.empty()) return;
  queue_output(outbox_.front());
  outbox_.pop_front();
}

// The next message is released by a scheduled action at the current time, not from inside this
// call, which keeps it apart from the output just taken.
void AtModule::on_output_taken() {
  if (pending() != 0 || outbox_.empty()) return;
  std::weak_ptr<bool> alive = alive_;
  schedule_(clock(), [alive, this] {
    if (!alive.expired()) release();
  });
}

// At most one service is due at a time, so many calls within one interval cost a single pass.
void AtModule::wake() {
  if (service_due_) return;
  service_due_ = true;
  std::weak_ptr<bool> alive = alive_;
  schedule_(clock() + kServiceNs, [alive, this] {
    if (!alive.expired()) service();
  });
}

void AtModule::service() {
  // Cleared before the links are served, because say() below may call wake() and must be able to
  // schedule the next pass.
  service_due_ = false;
  bool busy = false;
  for (int id = 0; id < kLinks; ++id) {
    if (links_[id].closed()) continue;
    service_link(id);
    // Looked at again, since the service may just have closed the link. With no link left and the
    // outbox empty, polling stops until something calls wake().
    busy = busy || !links_[id].closed();
  }
  release();
  if (!outbox_.empty() || busy) wake();
}

void AtModule::service_link(int id) {
  Connection& connection = links_[id];
  std::vector<uint8_t> received;
  std::string error;
  // A host that reads slowly holds the data back in the connection.
  std::size_t room = outbox_.size() < 4 ? kMaxReceive : 0;
  // Data is passed on before the event is handled, so bytes returned together with Closed still
  // precede the CLOSED message.
  Link::Event event = connection.link->poll(received, room, error);
  if (!received.empty()) {
    counters_.from_network += received.size();
    if (mode_ == Mode::Transparent) {
      say(received);
    } else {
      // The length is taken before the header is inserted and so counts network bytes only: for
      // hello the header ends in 5:.
      std::string head = "\r\n+IPD," + prefix(id) + std::to_string(received.size()) + ":";
      received.insert(received.begin(), head.begin(), head.end());
      say(std::move(received));
    }
  }
  switch (event) {
    case Link::Event::Connected:
      tell("module: connected to " + peer(id));
      say(prefix(id) + "CONNECT\r\n\r\nOK\r\n");
      break;
    case Link::Event::Failed:
      tell("module: cannot connect to " + peer(id) + ": " + error);
      say("ERROR\r\n" + prefix(id) + "CLOSED\r\n");
      break;
    case Link::Event::Closed:
      tell("module: connection to " + peer(id) + " lost: " + error);
      closed_since_join_ = true;
      // Transparent transmission outlasts its link: data is dropped until
      // the escape, so nothing sent as data is ever taken for a command, and
      // the bridge, which cannot tell this CLOSED from server data, agrees.
      say(prefix(id) + "CLOSED\r\n");
      break;
    case Link::Event::None:
      break;
  }
  // Checked after the poll, so a connect that completes right at the deadline still succeeds. A
  // link that has just failed is no longer Connecting and is not reported twice.
  if (connection.link->state() == Link::State::Connecting && clock() >= connection.deadline) {
    connection.link->close();
    tell("module: cannot connect to " + peer(id) + ": no answer");
    say("ERROR\r\n" + prefix(id) + "CLOSED\r\n");
  }
}

void AtModule::on_frame(const Frame& frame) {
  if (!frame.well_formed) return;  // garbled on the bus: a real module drops it too
  const std::vector<uint8_t>& payload = frame.payload;
  switch (mode_) {
    case Mode::Booting:
      return;
    case Mode::Transparent:
      transparent(payload);
      return;
    case Mode::Counted: {
      std::size_t used = counted(payload);
      // What follows the counted bytes in the same unit is command text.
      if (used < payload.size()) commands(std::vector<uint8_t>(payload.begin() + used, payload.end()));
      return;
    }
    case Mode::Command:
      break;
  }
  // An escape outside transparent mode gets no answer. In the middle of an unfinished line the
  // same bytes are text and join that line.
  if (line_.empty() && is_escape(payload)) return;
  commands(payload);
}

// Only a unit that is exactly the escape leaves this mode; the same characters within longer data
// are sent on. Link 0 is the only one possible, as transparent mode excludes several links.
void AtModule::transparent(const std::vector<uint8_t>& bytes) {
  if (is_escape(bytes)) {
    mode_ = Mode::Command;  // silently, as the escape's sender expects
  } else if (links_[0].open()) {
    counters_.to_network += bytes.size();
    links_[0].link->send(bytes);
    wake();
  } else {
    counters_.discarded += bytes.size();
  }
}

// Collects text until a newline, so one command may span several frames and one frame may hold
// several commands. The mode is tested before each line because a command can turn the bytes after
// it into data.
void AtModule::commands(const std::vector<uint8_t>& bytes) {
  line_.append(bytes.begin(), bytes.end());
  std::size_t end;
  while (mode_ == Mode::Command && (end = line_.find('\n')) != std::string::npos) {
    std::string line = line_.substr(0, end + 1);
    line_.erase(0, end + 1);
    // Echoed with its line end and before the reply. ATE0 itself is still echoed, since echo_
    // changes only when the command runs.
    if (echo_) say(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) command(line);  // an empty line asks nothing
  }
  if (mode_ == Mode::Transparent && !line_.empty()) {
    // Typed along with the AT+CIPSEND that started transmission: data.
    std::vector<uint8_t> rest(line_.begin(), line_.end());
    line_.clear();
    return transparent(rest);
  }
  // Example: AT+CIPSEND=3 and its line end followed by abcAT and another line end. The send takes
  // abc, and the remaining AT line comes back through commands().
  if (mode_ == Mode::Counted && !line_.empty()) {
    // A command that started a counted send: its data may have come along.
    std::vector<uint8_t> rest(line_.begin(), line_.end());
    line_.clear();
    std::size_t used = counted(rest);
    if (used < rest.size()) commands(std::vector<uint8_t>(rest.begin() + used, rest.end()));
    return;
  }
  // In command mode only an unfinished line is left here. Without this limit, input that never
  // brings a newline would grow without end.
  if (line_.size() > kMaxLine) {
    line_.clear();
    say(kError);
  }
}

// Expects the line without its line end and compares it exactly, case included. The AT+CW test
// hands the whole Wi-Fi family over, unknown commands among them.
void AtModule::command(const std::string& line) {
  if (line == "AT") return say(kOk);
  if (line == "ATE0" || line == "ATE1") {
    echo_ = line == "ATE1";
    return say(kOk);
  }
  if (line == "AT+GMR") return say("AT version:1.0 (vantrel-sim)\r\nmodule model: simulated\r\n\r\nOK\r\n");
  if (line == "AT+RST") return restart();
  if (starts_with(line, "AT+CW")) return wifi_command(line);
  if (line == "AT+CIFSR") return addresses();
  if (line == "AT+CIPSTATUS") return status();
  if (line == "AT+CIPMUX?") return say(std::string("+CIPMUX:") + (mux_ ? "1" : "0") + "\r\n\r\nOK\r\n");
  if (line == "AT+CIPMUX=0" || line == "AT+CIPMUX=1") {
    bool mux = line.back() == '1';
    // Links still connecting count too, not just open ones. Asking for the setting already in
    // force is accepted even while links exist.
    bool any_open = std::any_of(links_.begin(), links_.end(), [](const Connection& c) { return !c.closed(); });
    // Links keep their ids only within one setting; transparent mode has one link.
    if (mux != mux_ && (any_open || (mux && transparent_mode_))) return say(kError);
    mux_ = mux;
    return say(kOk);
  }
  if (starts_with(line, "AT+CIPSTART=")) return connect(line.substr(12));
  if (line == "AT+CIPCLOSE") return close_link("");
  if (starts_with(line, "AT+CIPCLOSE=")) return close_link(line.substr(12));
  if (line == "AT+CIPMODE?") return say(std::string("+CIPMODE:") + (transparent_mode_ ? "1" : "0") + "\r\n\r\nOK\r\n");
  if (line == "AT+CIPMODE=0" || line == "AT+CIPMODE=1") {
    // Together with the refusal in AT+CIPMUX=1, this keeps transparent mode and several links from
    // ever being set at once.
    if (line.back() == '1' && mux_) return say(kError);
    transparent_mode_ = line.back() == '1';
    return say(kOk);
  }
  if (line == "AT+CIPSEND") {
    if (!transparent_mode_) return say(kError);
    if (!links_[0].open()) return say(kNoLink);
    // Set while commands() is still looping, so whatever follows in the same unit becomes data.
    mode_ = Mode::Transparent;
    return say("\r\nOK\r\n\r\n>");
  }
  if (starts_with(line, "AT+CIPSEND=")) return start_send(line.substr(11), false);
  if (starts_with(line, "AT+CIPSENDBUF=")) return start_send(line.substr(14), false);
  if (starts_with(line, "AT+CIPSENDEX=")) return start_send(line.substr(13), true);
  say(kError);
}

void AtModule::wifi_command(const std::string& line) {
  if (line == "AT+CWMODE?") return say("+CWMODE:" + std::to_string(wifi_mode_) + "\r\n\r\nOK\r\n");
  if (starts_with(line, "AT+CWMODE=")) {
    long mode;
    if (!parse_number(line.substr(10), 1, 3, mode)) return say(kError);
    wifi_mode_ = static_cast<int>(mode);
    return say(kOk);
  }
  if (line == "AT+CWLAP") {
    if (wifi_mode_ == 2) return say(kError);  // an access point only scans for nobody
    std::string list;
    for (const AccessPoint& point : kAccessPoints) {
      list += "+CWLAP:(" + std::string(point.password[0] ? "3" : "0") + ",\"" + point.ssid + "\"," +
              std::to_string(point.rssi) + ",\"" + point.mac + "\"," + std::to_string(point.channel) + ")\r\n";
    }
    return say(list + kOk);
  }
  // A join stores a name from this table, so a joined network is found here; null means there is
  // none.
  const AccessPoint* joined = nullptr;
  for (const AccessPoint& point : kAccessPoints) {
    if (network_ == point.ssid) joined = &point;
  }
  if (line == "AT+CWJAP?") {
    if (joined == nullptr) return say("No AP\r\n\r\nOK\r\n");
    return say("+CWJAP:\"" + network_ + "\",\"" + joined->mac + "\"," + std::to_string(joined->channel) + "," +
               std::to_string(joined->rssi) + "\r\n\r\nOK\r\n");
  }
  if (starts_with(line, "AT+CWJAP=")) {
    std::vector<std::string> arguments = split_arguments(line.substr(9));
    // Both arguments are required, so an open network needs an explicit empty password.
    if (arguments.size() != 2 || arguments[0].empty() || wifi_mode_ == 2) return say(kError);
    const AccessPoint* found = nullptr;
    for (const AccessPoint& point : kAccessPoints) {
      if (arguments[0] == point.ssid) found = &point;
    }
    // The reasons a join fails: 2 the password is wrong, 3 no such network.
    if (found == nullptr) return say("+CWJAP:3\r\n\r\nFAIL\r\n");
    if (arguments[1] != found->password) return say("+CWJAP:2\r\n\r\nFAIL\r\n");
    // Reached only once name and password match: a failed join leaves the present network as it
    // was. Switching networks announces the disconnect first.
    std::string left = network_.empty() ? "" : "WIFI DISCONNECT\r\n";
    network_ = found->ssid;
    closed_since_join_ = false;
    return say(left + "WIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n");
  }
  if (line == "AT+CWQAP") {
    bool was_joined = !network_.empty();
    network_.clear();
    return say(std::string(kOk) + (was_joined ? "WIFI DISCONNECT\r\n" : ""));
  }
  say(kError);
}

// Mode 1 lists the station only, mode 2 the access point only, mode 3 both. A station that has not
// joined shows 0.0.0.0.
void AtModule::addresses() {
  std::string text;
  if (wifi_mode_ != 1) text += "+CIFSR:APIP,\"" + std::string(kApIp) + "\"\r\n+CIFSR:APMAC,\"" + kApMac + "\"\r\n";
  if (wifi_mode_ != 2) {
    text += "+CIFSR:STAIP,\"" + std::string(network_.empty() ? "0.0.0.0" : kStationIp) + "\"\r\n+CIFSR:STAMAC,\"" +
            kStationMac + "\"\r\n";
  }
  say(text + kOk);
}

// STATUS: 2 joined, no link yet; 3 a link is open; 4 the links closed since;
// 5 not joined. The links open follow, "id,type,address,port,local port,0".
void AtModule::status() {
  std::string lines;
  bool any_open = false;
  for (int id = 0; id < kLinks; ++id) {
    const Connection& connection = links_[id];
    // A link still connecting is not listed and does not make the status 3.
    if (!connection.open()) continue;
    any_open = true;
    lines += "+CIPSTATUS:" + std::to_string(id) + ",\"" + (connection.udp ? "UDP" : "TCP") + "\",\"" +
             connection.host + "\"," + std::to_string(connection.port) + "," +
             std::to_string(connection.link->local_port()) + ",0\r\n";
  }
  // The order matters: an open link outranks everything, then a missing network, then the closed
  // flag. Joined with its only link closed gives 4; joining again clears the flag and gives 2.
  char code = any_open ? '3' : network_.empty() ? '5' : closed_since_join_ ? '4' : '2';
  say(std::string("STATUS:") + code + "\r\n" + lines + kOk);
}

// With several links the argument is id and length, as in 0,5; with one link just the length.
// Nothing of the send state changes until all checks have passed, so a refused command leaves the
// module in command mode.
void AtModule::start_send(const std::string& argument, bool until_escape) {
  std::vector<std::string> fields = split_arguments(argument);
  long id = 0;
  long count;
  if (fields.size() != (mux_ ? 2u : 1u) || (mux_ && !parse_number(fields[0], 0, kLinks - 1, id)) ||
      !parse_number(fields.back(), 1, kMaxSend, count) || transparent_mode_) {
    return say(kError);
  }
  if (!links_[id].open()) return say(kNoLink);
  mode_ = Mode::Counted;
  send_link_ = static_cast<int>(id);
  send_left_ = static_cast<std::size_t>(count);
  send_until_escape_ = until_escape;
  send_data_.clear();
  say("\r\nOK\r\n> ");
}

// Takes the bytes that belong to the announced data, over as many units as needed, and returns how
// many of this payload were used; the caller treats the rest as command text.
std::size_t AtModule::counted(const std::vector<uint8_t>& payload) {
  std::size_t had = send_data_.size();
  std::size_t used = std::min(send_left_, payload.size());
  send_data_.insert(send_data_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(used));
  send_left_ -= used;
  if (send_until_escape_) {
    // The two characters \0 end the data before its announced length.
    for (std::size_t i = had > 0 ? had - 1 : 0; i + 1 < send_data_.size(); ++i) {
      if (send_data_[i] == '\\' && send_data_[i + 1] == '0') {
        used = i + 2 - had;
        send_data_.resize(i);
        send_left_ = 0;
        break;
      }
    }
  }
  if (send_left_ > 0) return used;
  mode_ = Mode::Command;
  say("\r\nRecv " + std::to_string(send_data_.size()) + " bytes\r\n");
  Connection& connection = links_[send_link_];
  // The link may have closed while data was still arriving. The bytes are used up all the same, so
  // they are not read as commands.
  if (!connection.open()) {
    say("\r\nSEND FAIL\r\n");
    return used;
  }
  counters_.to_network += send_data_.size();
  connection.link->send(send_data_);
  wake();
  // Said once the link has been given the data, not when the peer has received it.
  say("\r\nSEND OK\r\n");
  return used;
}

// [id,]"TCP"|"UDP","address",port[,keep-alive | ,local port[,0]]
void AtModule::connect(const std::string& arguments) {
  std::vector<std::string> fields = split_arguments(arguments);
  long id = 0;
  if (mux_) {
    if (fields.size() < 2 || !parse_number(fields[0], 0, kLinks - 1, id)) return say(kError);
    // With the id removed, the remaining fields have the same positions in both settings.
    fields.erase(fields.begin());
  }
  long port;
  long local_port = 0;
  long extra;
  bool udp = fields.size() >= 1 && fields[0] == "UDP";
  bool tcp = fields.size() >= 1 && fields[0] == "TCP";
  // The size is tested first, so the fields read after it exist, and port is set whenever valid
  // holds. For TCP the optional fourth field is checked for its range and then left unused; for
  // UDP it becomes the local port, where 0 lets the system choose.
  bool valid = (tcp || udp) && fields.size() >= 3 && !fields[1].empty() && parse_number(fields[2], 1, 65535, port);
  if (valid && tcp) valid = fields.size() == 3 || (fields.size() == 4 && parse_number(fields[3], 0, 7200, extra));
  if (valid && udp) {
    valid = fields.size() <= 5 && (fields.size() < 4 || parse_number(fields[3], 0, 65535, local_port)) &&
            (fields.size() < 5 || fields[4] == "0");
  }
  if (!valid) return say(kError);
  Connection& connection = links_[id];
  if (!connection.closed()) return say("ALREADY CONNECTED\r\n\r\nERROR\r\n");
  connection.link = make_link_(udp ? Link::Protocol::Udp : Link::Protocol::Tcp);
  connection.udp = udp;
  connection.host = fields[1];
  connection.port = static_cast<int>(port);
  std::string error;
  // Failures known at once, such as a host that cannot be resolved, are answered here. Otherwise
  // the command has no reply yet: service_link gives it when the link connects, fails or passes
  // the deadline.
  if (!connection.link->connect(fields[1], static_cast<int>(port), static_cast<int>(local_port), error)) {
    tell("module: cannot connect to " + peer(static_cast<int>(id)) + ": " + error);
    return say("ERROR\r\n" + prefix(static_cast<int>(id)) + "CLOSED\r\n");
  }
  connection.deadline = clock() + kConnectTimeoutNs;
  wake();
}

// Single link: no argument. AT+CIPMUX=1: the id, or 5 for every link.
void AtModule::close_link(const std::string& argument) {
  long id = 0;
  // The range includes kLinks on purpose, one past the last id, as the value for every link. In
  // single-link mode id stays 0, so only link 0 is considered.
  if (mux_ ? !parse_number(argument, 0, kLinks, id) : !argument.empty()) return say(kError);
  std::string closed;
  for (int one = 0; one < kLinks; ++one) {
    if ((id != kLinks && one != id) || links_[one].closed()) continue;
    links_[one].link->close();
    tell("module: connection to " + peer(one) + " closed");
    closed += prefix(one) + "CLOSED\r\n";
  }
  // Nothing was open or connecting under that id, which is an error. Otherwise all CLOSED lines
  // and the OK go out as one message.
  if (closed.empty()) return say(kError);
  closed_since_join_ = true;
  say(closed + kOk);
}

}  // namespace tools
