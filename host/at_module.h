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

#include "board_names.h"
#include "sim/board.h"

namespace tools {

// The module's one connection, as AT+CIPSTART opens it.
class Link {
 public:
  enum class State { Closed, Connecting, Open };
  enum class Event { None, Connected, Failed, Closed };

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link() = default;

  // Starts connecting; false with `error` set when that fails at once.
  virtual bool connect(const std::string& host, int port, std::string& error) = 0;
  virtual void close() = 0;
  virtual State state() const = 0;
  // Moves the connection on: completes a connect, sends what waits, reads
  // at most `room` bytes into `received`. Reports a change of state.
  virtual Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) = 0;
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
};

// One TCP connection, non-blocking throughout.
class TcpLink : public Link {
 public:
  ~TcpLink() override { close(); }
  bool connect(const std::string& host, int port, std::string& error) override;
  void close() override;
  State state() const override { return state_; }
  Event poll(std::vector<uint8_t>& received, std::size_t room, std::string& error) override;
  void send(const std::vector<uint8_t>& bytes) override;
  std::size_t unsent() const { return unsent_.size(); }

 private:
  int fd_ = -1;
  State state_ = State::Closed;
  std::vector<uint8_t> unsent_;
};

// A connection that takes whatever is sent and sends nothing back: the
// module as a measurement sees it, with no network and the same answers.
class SinkLink : public Link {
 public:
  bool connect(const std::string& host, int port, std::string& error) override;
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
  static constexpr std::size_t kMaxReceive = 1024;     // per +IPD message
  static constexpr std::size_t kMaxSend = 65535;       // largest counted send
  static constexpr std::size_t kMaxLine = 2048;        // a command line without its LF

  // Makes a fresh AtModule the board's module, powered on now, with a TCP
  // connection for AT+CIPSTART unless `link` gives another.
  static AtModule& attach(Board& board, std::unique_ptr<Link> link = std::make_unique<TcpLink>());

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

  AtModule(std::function<void(Nanos, std::function<void()>)> schedule, std::unique_ptr<Link> link);
  void power_on();
  void command(const std::string& line);
  void counted(const std::vector<uint8_t>& payload);
  void start_send(const std::string& argument, bool until_escape);
  void connect(const std::string& arguments);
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
  std::string network_;  // the access point joined
  bool transparent_mode_ = false;  // AT+CIPMODE=1
  std::string line_;     // a command line that came in more than one unit
  std::size_t send_left_ = 0;
  bool send_until_escape_ = false;  // AT+CIPSENDEX: a \0 ends the data early
  std::vector<uint8_t> send_data_;

  std::unique_ptr<Link> link_;
  std::string peer_;
  Nanos connect_deadline_ = 0;
  Counters counters_;
};

}  // namespace tools

#endif  // VANTREL_HOST_AT_MODULE_H
