// The console's transmit stream on the simulated board: DMA2 stream 6 on
// USART6's transmit request. Each time the USART's data register is empty,
// at the moments its TXE interrupt would be taken, the stream moves the next
// byte from the firmware's memory into it and counts down; after the last
// one it stops and raises its transfer-complete interrupt.
#ifndef VANTREL_SIM_DMA_H
#define VANTREL_SIM_DMA_H

#include <cstdint>

namespace sim {

class SimDmaStream {
 public:
  void start(const uint8_t* memory, uint16_t count) {
    next_ = memory;
    remaining_ = count;
    running_ = count != 0;
    complete_ = false;
  }
  // Disabled by software: it ends where it is, flagged complete as on the device.
  void stop() {
    if (running_) complete_ = true;
    running_ = false;
  }
  bool running() const { return running_; }
  uint16_t remaining() const { return remaining_; }
  // The next byte for the data register, counted as moved.
  uint8_t take() {
    uint8_t byte = *next_++;
    if (--remaining_ == 0) stop();
    return byte;
  }
  bool complete() const { return complete_; }
  void clear_complete() { complete_ = false; }
  bool interrupt_pending() const { return complete_; }  // its one interrupt source is always on

 private:
  const uint8_t* next_ = nullptr;
  uint16_t remaining_ = 0;
  bool running_ = false;
  bool complete_ = false;
};

}  // namespace sim

#endif  // VANTREL_SIM_DMA_H
