// A module that speaks AT commands, on top of the register-level module: it
// answers the host units the bridge writes to it, one message per read of
// its output, and holds one real TCP connection for AT+CIPSTART.
//
// Command mode answers AT, ATE0/ATE1, AT+GMR, AT+RST, AT+CWMODE, AT+CWJAP,
// AT+CIPSTART, AT+CIPCLOSE, AT+CIPMODE and AT+CIPSEND(=n, EX=n, BUF=n);
// anything else is ERROR. A counted send takes n bytes after its "> "
// prompt; after AT+CIPMODE=1, AT+CIPSEND passes every unit to the
// connection until a unit that is just "+++". Data from the connection comes
// out as "+IPD,n:" messages, or raw in transparent mode.
//
// The module works in simulated time through the board's events: it looks
// at its connection and its outbox every millisecond while it has something
// to do, so a run without network traffic is deterministic.
#ifndef VANTREL_HOST_AT_MODULE_H
#define VANTREL_HOST_AT_MODULE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

// One TCP connection, non-blocking throughout.
class TcpLink {
 public:
  enum class State { Closed, Connecting, Open };
  enum class Event { None, Connected, Failed, Closed };

  TcpLink() = default;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  ~TcpLink() { close(); }

  // Starts connecting; false with `error` set when that fails at once.
  bool connect(const std::string& host, int port, std::string& error);
  void close();
  State state() const { return state_; }

  // Moves the connection on: completes a connect, sends what waits, reads
  // at most `room` bytes into `received`. Reports a change of state.
  Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error);
  void send(const std::vector<uint8_t>& bytes);
  std::size_t unsent() const { return unsent_.size(); }

 private:
  int fd_ = -1;
  State state_ = State::Closed;
  std::vector<uint8_t> unsent_;
};

class AtModule : public SimModule {
 public:
  static constexpr Nanos kBootNs = 200 * kMilli;       // power-on or AT+RST to "ready"
  static constexpr Nanos kServiceNs = 1 * kMilli;      // how often the module looks around
  static constexpr Nanos kConnectTimeoutNs = 5 * kSecond;
  static constexpr std::size_t kMaxReceive = 1024;     // per +IPD message
  static constexpr std::size_t kMaxSend = 65535;       // largest counted send
  static constexpr std::size_t kMaxLine = 2048;        // a command line without its LF

  // Makes a fresh AtModule the board's module, powered on now.
  static AtModule& attach(Board& board);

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

 private:
  enum class Mode { Booting, Command, Counted, Transparent };

  explicit AtModule(std::function<void(Nanos, std::function<void()>)> schedule);
  void power_on();
  void command(const std::string& line);
  void counted(const std::vector<uint8_t>& payload);
  void start_send(const std::string& argument, bool until_escape);
  void connect(const std::string& arguments);
  void say(const std::string& text);
  void say(std::vector<uint8_t> bytes);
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
  std::string network_;  // the access point joined
  bool transparent_mode_ = false;  // AT+CIPMODE=1
  std::string line_;     // a command line that came in more than one unit
  std::size_t send_left_ = 0;
  bool send_until_escape_ = false;  // AT+CIPSENDEX: a \0 ends the data early
  std::vector<uint8_t> send_data_;

  TcpLink link_;
  std::string peer_;
  Nanos connect_deadline_ = 0;
  Counters counters_;
};

}  // namespace sim

#endif  // VANTREL_HOST_AT_MODULE_H
