// One USART of the simulated board: a receiver with a one-byte data register
// and the status flags the interrupt handler reads, and a transmitter with a
// data register in front of its shift register, as the device has them. The
// board clocks the shift register out, one character time a byte; every byte
// that has left the line is kept, or handed to a sink for runs that last.
#ifndef VANTREL_SIM_UART_H
#define VANTREL_SIM_UART_H

#include <cstdint>
#include <deque>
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
    if (receiver) {
      receiver(byte);
      return;
    }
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
  bool overrun() const { return overrun_; }
  bool interrupt_pending() const {
    return (rx_interrupts_ && (rxne_ || overrun_)) || (txe_interrupt_ && txe()) || (tc_interrupt_ && tc_);
  }
  void enable_rx_interrupts() { rx_interrupts_ = true; }

  // Transmitter. TXE: the data register is empty. TC: nothing is being sent.
  bool txe() const { return !tx_data_full_; }
  bool tc() const { return tc_; }
  void set_tx_interrupt(bool txe_source, bool on) { (txe_source ? txe_interrupt_ : tc_interrupt_) = on; }
  // A data register write; returns true when the shift register was idle and
  // takes the byte now, so its character starts.
  bool write_data(uint8_t byte) {
    tc_ = false;
    if (!shifting_) {
      shifting_ = true;
      shift_ = byte;
      return true;
    }
    if (tx_data_full_) ++tx_overwrites_;  // the waiting byte is lost, as on the device
    tx_data_ = byte;
    tx_data_full_ = true;
    return false;
  }
  // The shift register's character has left the line; returns true when the
  // waiting byte moved in behind it, so the next character starts.
  bool shift_done() {
    record_transmit(shift_);
    if (!tx_data_full_) {
      shifting_ = false;
      tc_ = true;
      return false;
    }
    shift_ = tx_data_;
    tx_data_full_ = false;
    return true;
  }
  uint8_t shifting_byte() const { return shift_; }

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
  // A receiver of its own (the register-level board's USART) takes the
  // arriving bytes and keeps these counts.
  std::function<void(uint8_t)> receiver;
  void count_overrun() { ++overruns_; }
  void count_tx_overwrite() { ++tx_overwrites_; }
  unsigned tx_overwrites() const { return tx_overwrites_; }

  // When the RX line is next free: a string that starts earlier follows it.
  Nanos rx_line_free = 0;
  // Bytes on the RX line, each with the time its stop bit ends.
  struct Arriving {
    Nanos at;
    uint8_t byte;
  };
  std::deque<Arriving> rx_arriving;
  // The far end's rate: what it sends at and expects. The bridge's own
  // transmitter runs at what its divisor gives.
  uint32_t line_baud = 115200;
  Nanos line_char_ns() const { return uart_char_ns(line_baud); }
  Nanos tx_char_ns = kUartCharNs;
  // When set, the transmitter takes this long a character whatever rate it
  // is set to: a test's line that is never the bottleneck.
  Nanos tx_char_forced = 0;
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
  uint8_t tx_data_ = 0;
  uint8_t shift_ = 0;
  bool tx_data_full_ = false;
  bool shifting_ = false;
  bool tc_ = true;  // the reset state: nothing sent yet
  bool txe_interrupt_ = false;
  bool tc_interrupt_ = false;
  unsigned tx_overwrites_ = 0;
  std::vector<uint8_t> transmitted_;
  std::function<void(uint8_t)> transmit_sink_;
  uint64_t transmit_count_ = 0;
};

}  // namespace sim

#endif  // VANTREL_SIM_UART_H
