// The simulated board as the port operations (hal.cpp) see it: time that
// passes with each operation, the interrupt controller, the pins and the
// peripherals' registers. Tests and tools use the control API in board.h.
//
// Every operation the seam marks main loop only calls main_loop_only first:
// called from a handler, it ends the run with a message naming the
// operation and the handler (exit status kContextError).
#ifndef VANTREL_SIM_BOARD_PORT_H
#define VANTREL_SIM_BOARD_PORT_H

#include <cstdint>

#include "sim/board.h"

namespace sim {

constexpr int kContextError = 5;  // the firmware broke the seam's context rules

class BoardPort {
 public:
  static bool in_interrupt() { return board().in_interrupt_; }
  static void main_loop_only(const char* operation) { board().main_loop_only(operation); }
  static void port_call(Nanos cost) { board().port_call(cost); }  // an operation that takes `cost`
  static void wait_for_event() { board().wait_for_event(); }       // jump to the next event
  static void idle_poll() { board().idle_poll(); }  // the loop polled; jumps when nothing changed
  static void busy_wait(Nanos duration) { board().busy_wait(duration); }
  static void start_tick() { board().start_tick(); }
  static uint32_t& tick() { return board().tick_; }
  static void nvic_enable(Irq irq) { board().nvic_enabled_[static_cast<int>(irq)] = true; }
  static void nvic_set_pending(Irq irq) { board().nvic_pending_[static_cast<int>(irq)] = true; }
  static FirmwareImage& image() { return board().image_; }

  // GPIO: only the pins the board wires up are modelled.
  static void gpio_configure(int port, uint16_t pins, uint32_t mode) { board().gpio_configure(port, pins, mode); }
  static void gpio_write(int port, uint16_t pins, bool high) { board().gpio_write(port, pins, high); }
  static bool gpio_read(int port, uint16_t pin) { return board().gpio_read(port, pin); }
  static bool exti_pending() { return board().exti8_pending_; }
  static void exti_clear() { board().exti8_pending_ = false; }

  static void spi_exchange(const uint8_t* tx, uint8_t* rx, uint16_t size) { board().spi_exchange(tx, rx, size); }
  static SimUart& uart(int index) { return index == 2 ? board().host_ : board().console_; }
  static void uart_transmit(SimUart& uart, const uint8_t* data, uint16_t size) {  // blocking
    board().uart_transmit(uart, data, size);
  }
  static void uart_write_data(SimUart& uart, uint8_t byte) { board().uart_write_data(uart, byte); }
  static SimDmaStream& console_dma() { return board().console_dma_; }
  // The firmware looked at a port's status, data or stream count.
  static void uart_state_read(const SimUart& uart) {
    if (&uart == &board().console_) board().console_read_ = true;
  }
};

}  // namespace sim

#endif  // VANTREL_SIM_BOARD_PORT_H
