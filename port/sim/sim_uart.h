// One USART of the simulated board: a receiver with a one-byte data register
// and the status flags the interrupt handler reads, and a transmitter that
// keeps every byte it sent.
#ifndef VANTREL_SIM_UART_H
#define VANTREL_SIM_UART_H

#include <cstdint>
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

  void record_transmit(uint8_t byte) { transmitted_.push_back(byte); }
  const std::vector<uint8_t>& transmitted() const { return transmitted_; }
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
};

}  // namespace sim

#endif  // VANTREL_SIM_UART_H
