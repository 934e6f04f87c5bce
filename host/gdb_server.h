// vantrel-sim --gdb: gdb's remote serial protocol on a TCP port of this
// machine, for the shipped image on the register-level board. gdb sees a
// Cortex-M (a target description with the m-profile registers), reads and
// writes registers and memory (flash and RAM; writes to RAM only), sets
// breakpoints (kept by the emulator, nothing is written to flash), steps
// one instruction with interrupts held off, continues, and stops the core
// with Ctrl-C. While gdb holds the core, simulated time stands still and
// the terminals are still served. One gdb at a time; after it detaches (D,
// k, or a closed connection) the core runs on and the next gdb to connect
// stops it.
#ifndef VANTREL_HOST_GDB_SERVER_H
#define VANTREL_HOST_GDB_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "regboard/machine.h"

namespace tools {

class GdbServer : public sim::regboard::Debugger {
 public:
  using Machine = sim::regboard::Machine;

  GdbServer() = default;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;
  ~GdbServer() override;

  // Listens on 127.0.0.1:`port` (0: a free port); false with `error` set.
  bool listen(uint16_t port, std::string& error);
  uint16_t port() const { return port_; }

  // Called over and over while the core is held: serves the rest of the
  // board's world (its terminals); false when the run is to end.
  std::function<bool()> while_halted;
  // Notes for the user (a gdb connected, left).
  std::function<void(const std::string&)> note;

  // The first call holds the core at its reset vector until a gdb connects
  // and lets it go.
  bool halt_wanted() override;
  void halted(Machine& machine, Stop why) override;

 private:
  enum class Next { Stay, Resume };

  bool accept_client();
  void drop_client(Machine& machine, const std::string& why);
  bool read_client(int timeout_ms);  // false when the connection ended
  Next serve_input(Machine& machine);
  Next handle(Machine& machine, const std::string& packet);
  void send_packet(const std::string& data);
  void send_raw(const std::string& bytes);
  std::string registers_hex(Machine& machine) const;
  std::string read_memory(Machine& machine, const std::string& args) const;
  std::string write_memory(Machine& machine, const std::string& args);
  std::string breakpoint(Machine& machine, const std::string& packet);
  std::string features(const std::string& args) const;

  int listen_fd_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  bool hold_at_start_ = true;
  bool no_ack_ = false;
  bool report_stop_ = false;  // the stop is gdb's to hear of (not on attaching)
  int last_signal_ = 5;
  std::string input_;
  std::chrono::steady_clock::time_point next_poll_{};
  Machine* breakpoints_of_ = nullptr;  // where gdb's breakpoints are set
  std::set<uint32_t> breakpoints_;
};

}  // namespace tools

#endif  // VANTREL_HOST_GDB_SERVER_H
