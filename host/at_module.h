// A module that speaks AT commands, on top of the register-level module: it
// answers the host units the bridge writes to it, one message per read of
// its output, and holds up to five real TCP or UDP connections.
//
// Command mode answers AT, ATE0/ATE1, AT+GMR, AT+RST, AT+CWMODE, AT+CWLAP,
// AT+CWJAP, AT+CWQAP, AT+CIFSR, AT+CIPMUX, AT+CIPSTART, AT+CIPSTATUS,
// AT+CIPCLOSE, AT+CIPMODE and AT+CIPSEND(=n, EX=n, BUF=n; =id,n with
// AT+CIPMUX=1); anything else is ERROR. A counted send takes n bytes after
// its "> " prompt. AT+CIPMODE=1 is a setting: a bare AT+CIPSEND then starts
// transparent transmission, which passes every unit to the connection until
// a unit that is just "+++" (the setting stays), or until the connection
// closes ("CLOSED", back in command mode). Data from a connection comes out
// as "+IPD,n:" ("+IPD,id,n:" with AT+CIPMUX=1) messages, or raw while
// transmitting transparently.
//
// The module works in simulated time through the board's events: it looks
// at its connections and its outbox every millisecond while it has something
// to do, so a run without network traffic is deterministic.
#ifndef VANTREL_HOST_AT_MODULE_H
#define VANTREL_HOST_AT_MODULE_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_names.h"
#include "sim/board.h"

namespace tools {

// One of the module's connections, as AT+CIPSTART opens it.
class Link {
 public:
  enum class Protocol { Tcp, Udp };
  enum class State { Closed, Connecting, Open };
  enum class Event { None, Connected, Failed, Closed };

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link() = default;

  // Starts connecting (from `local_port` when not 0); false with `error`
  // set when that fails at once.
  virtual bool connect(const std::string& host, int port, int local_port, std::string& error) = 0;
  virtual void close() = 0;
  virtual State state() const = 0;
  // Moves the connection on: completes a connect, sends what waits, reads
  // at most `room` bytes into `received` (UDP: one datagram whole, unless
  // `room` is 0). Reports a change of state.
  virtual Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) = 0;
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
  virtual int local_port() const { return 0; }
};

// What AT+CIPSTART connects through.
using LinkMaker = std::function<std::unique_ptr<Link>(Link::Protocol)>;
// Real sockets: TcpLink and UdpLink.
LinkMaker network_links();

// A socket that connects non-blocking; a TCP stream or UDP datagrams.
class SocketLink : public Link {
 public:
  ~SocketLink() override { close(); }
  bool connect(const std::string& host, int port, int local_port, std::string& error) override;
  void close() override;
  State state() const override { return state_; }
  int local_port() const override;

 protected:
  explicit SocketLink(int type) : type_(type) {}
  int fd_ = -1;
  State state_ = State::Closed;

 private:
  int type_;
};

// One TCP connection, non-blocking throughout.
class TcpLink : public SocketLink {
 public:
  TcpLink() : SocketLink(SOCK_STREAM) {}
  void close() override;
  Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) override;
  void send(const std::vector<uint8_t>& bytes) override;
  std::size_t unsent() const { return unsent_.size(); }

 private:
  std::vector<uint8_t> unsent_;
};

// UDP to a fixed peer: each send one datagram, each datagram received one
// +IPD message. Nothing closes it but AT+CIPCLOSE or a restart.
class UdpLink : public SocketLink {
 public:
  UdpLink() : SocketLink(SOCK_DGRAM) {}
  void close() override;
  Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) override;
  void send(const std::vector<uint8_t>& bytes) override { unsent_.push_back(bytes); }

 private:
  static constexpr std::size_t kMaxDatagram = 65536;
  std::deque<std::vector<uint8_t>> unsent_;
};

// A connection that takes whatever is sent and sends nothing back: the
// module as a measurement sees it, with no network and the same answers.
class SinkLink : public Link {
 public:
  bool connect(const std::string& host, int port, int local_port, std::string& error) override;
  void close() override { state_ = State::Closed; }
  State state() const override { return state_; }
  Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) override;
  void send(const std::vector<uint8_t>& bytes) override { taken_ += bytes.size(); }
  uint64_t taken() const { return taken_; }

 private:
  State state_ = State::Closed;
  uint64_t taken_ = 0;
};

class AtModule : public SimModule {
 public:
  static constexpr Nanos kBootNs = 200 * kMilli;       // power-on or AT+RST to "ready"
  static constexpr Nanos kServiceNs = 1 * kMilli;      // how often the module looks around
  static constexpr Nanos kConnectTimeoutNs = 5 * kSecond;
  static constexpr std::size_t kMaxReceive = 1024;     // per +IPD message of a TCP link
  static constexpr std::size_t kMaxSend = 65535;       // largest counted send
  static constexpr std::size_t kMaxLine = 2048;        // a command line without its LF
  static constexpr int kLinks = 5;                     // link ids 0 to 4 with AT+CIPMUX=1

  // The simulated access points AT+CWLAP lists and AT+CWJAP joins; an empty
  // password is an open network.
  struct AccessPoint {
    const char* ssid;
    const char* password;
    int rssi;
    const char* mac;
    int channel;
  };
  static const std::array<AccessPoint, 3> kAccessPoints;

  // Makes a fresh AtModule the board's module, powered on now, with real
  // sockets for AT+CIPSTART unless `links` makes others.
  static AtModule& attach(Board& board, LinkMaker links = network_links());

  // Output of the module's own, one message a read like every answer.
  void emit(std::vector<uint8_t> bytes) { say(std::move(bytes)); }

  // Notes for the person at the terminal (connections made, lost, refused).
  std::function<void(const std::string&)> note;

  // What the module did, for the summary of a run.
  struct Counters {
    uint64_t to_network = 0;
    uint64_t from_network = 0;
    uint64_t discarded = 0;  // transparent data with no connection to take it
  };
  const Counters& counters() const { return counters_; }

 protected:
  void on_frame(const Frame& frame) override;
  void on_output_taken() override;

 private:
  enum class Mode { Booting, Command, Counted, Transparent };

  struct Connection {
    std::unique_ptr<Link> link;
    bool udp = false;
    std::string host;
    int port = 0;
    Nanos deadline = 0;
    bool open() const { return link && link->state() == Link::State::Open; }
    bool closed() const { return !link || link->state() == Link::State::Closed; }
  };

  AtModule(std::function<void(Nanos, std::function<void()>)> schedule, LinkMaker links);
  void power_on();
  void restart();
  void commands(const std::vector<uint8_t>& bytes);
  void transparent(const std::vector<uint8_t>& bytes);
  void command(const std::string& line);
  void wifi_command(const std::string& line);
  std::size_t counted(const std::vector<uint8_t>& payload);
  void start_send(const std::string& argument, bool until_escape);
  void connect(const std::string& arguments);
  void close_link(const std::string& argument);
  void status();
  void addresses();
  void service_link(int id);
  // "id," before a link's messages with AT+CIPMUX=1, nothing without.
  std::string prefix(int id) const { return mux_ ? std::to_string(id) + "," : std::string(); }
  std::string peer(int id) const;
  void say(const std::string& text);
  void say(std::vector<uint8_t> bytes);
  void release();
  void wake();
  void service();
  void tell(const std::string& text) {
    if (note) note(text);
  }

  std::function<void(Nanos, std::function<void()>)> schedule_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // events outlive no module
  bool service_due_ = false;
  std::deque<std::vector<uint8_t>> outbox_;

  Mode mode_ = Mode::Booting;
  bool echo_ = true;
  int wifi_mode_ = 1;
  std::string network_;            // the access point joined, kept over a restart
  bool closed_since_join_ = false;  // AT+CIPSTATUS's 4
  bool transparent_mode_ = false;  // AT+CIPMODE=1
  bool mux_ = false;               // AT+CIPMUX=1
  std::string line_;     // a command line that came in more than one unit
  int send_link_ = 0;
  std::size_t send_left_ = 0;
  bool send_until_escape_ = false;  // AT+CIPSENDEX: a \0 ends the data early
  std::vector<uint8_t> send_data_;

  LinkMaker make_link_;
  std::array<Connection, kLinks> links_;
  Counters counters_;
};

}  // namespace tools

#endif  // VANTREL_HOST_AT_MODULE_H
