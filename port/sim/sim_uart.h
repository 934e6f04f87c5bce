// One USART of the simulated board: a receiver with a one-byte data register
// and the status flags the interrupt handler reads, and a transmitter that
// keeps every byte it sent, or hands each to a sink for runs that last.
#ifndef VANTREL_SIM_UART_H
#define VANTREL_SIM_UART_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/sim_time.h"

namespace sim {

enum class Wire;

class SimUart {
 public:
  SimUart(Wire rx_wire, Wire tx_wire) : rx_wire_(rx_wire), tx_wire_(tx_wire) {}

  // A byte finished arriving on RX. With the data register still full it is
  // lost and the overrun flag rises, as on the device.
  void receive(uint8_t byte) {
    if (rxne_) {
      overrun_ = true;
      ++overruns_;
      return;
    }
    data_ = byte;
    rxne_ = true;
  }

  bool read_status_rxne() {
    status_read_ = true;
    return rxne_;
  }
  // A data read after a status read also clears the error flags.
  uint8_t read_data() {
    if (status_read_) overrun_ = false;
    status_read_ = false;
    rxne_ = false;
    return data_;
  }
  bool interrupt_pending() const { return rx_interrupts_ && (rxne_ || overrun_); }
  void enable_rx_interrupts() { rx_interrupts_ = true; }

  void record_transmit(uint8_t byte) {
    ++transmit_count_;
    if (transmit_sink_) transmit_sink_(byte);
    else transmitted_.push_back(byte);
  }
  // From now on each byte goes to `sink` and none is kept.
  void stream_transmit(std::function<void(uint8_t)> sink) { transmit_sink_ = std::move(sink); }
  const std::vector<uint8_t>& transmitted() const { return transmitted_; }
  uint64_t transmit_count() const { return transmit_count_; }  // kept or not
  unsigned overruns() const { return overruns_; }

  // When the RX line is next free: a string that starts earlier follows it.
  Nanos rx_line_free = 0;
  Wire rx_wire() const { return rx_wire_; }
  Wire tx_wire() const { return tx_wire_; }

 private:
  Wire rx_wire_;
  Wire tx_wire_;
  uint8_t data_ = 0;
  bool rxne_ = false;
  bool overrun_ = false;
  bool status_read_ = false;
  bool rx_interrupts_ = false;
  unsigned overruns_ = 0;
  std::vector<uint8_t> transmitted_;
  std::function<void(uint8_t)> transmit_sink_;
  uint64_t transmit_count_ = 0;
};

}  // namespace sim

#endif  // VANTREL_SIM_UART_H
