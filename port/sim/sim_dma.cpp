// The board's side of the console's transmit stream (sim_dma.h).
#include "sim/board.h"

namespace sim {

// Called wherever pending interrupts are looked at, so a byte moves exactly
// when a TXE interrupt would have been taken.
void Board::serve_console_dma() {
  while (console_dma_.running() && console_.txe()) uart_write_data(console_, console_dma_.take());
}

}  // namespace sim
