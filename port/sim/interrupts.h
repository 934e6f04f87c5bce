// The interrupt lines of the simulated board, in one table: the board's list
// of lines, the IRQn each one has, the order they are served in (exception
// number, lowest first, as lines of one priority are on the device), what
// makes each pending, and the handler it calls in the firmware image.
#ifndef VANTREL_SIM_INTERRUPTS_H
#define VANTREL_SIM_INTERRUPTS_H

#include <cstddef>
#include <iterator>

#include "stm32f4xx_hal.h"

namespace sim {

enum class Irq { SysTick, Rcc, Exti9_5, Spi1, Usart2, Dma2Stream6, Usart6, Count };

// What raises a line besides a pend by software.
enum class IrqSource {
  Tick,    // the 1 ms system tick
  None,    // a line whose sources the bridge never switches on
  Exti8,   // the pending bit of EXTI line 8 (PA8)
  Usart2,  // the host port's receive, error and transmit flags
  Dma2Stream6,  // the console's transmit stream at the end of a transfer
  Usart6,  // the console's
};

struct InterruptLine {
  Irq irq;
  IRQn_Type irqn;
  IrqSource source;
  const char* handler;  // the vector table's name for it
};

inline constexpr InterruptLine kInterruptLines[] = {
    {Irq::SysTick, SysTick_IRQn, IrqSource::Tick, "SysTick_Handler"},
    {Irq::Rcc, RCC_IRQn, IrqSource::None, "RCC_IRQHandler"},
    {Irq::Exti9_5, EXTI9_5_IRQn, IrqSource::Exti8, "EXTI9_5_IRQHandler"},
    {Irq::Spi1, SPI1_IRQn, IrqSource::None, "SPI1_IRQHandler"},  // every transfer blocks
    {Irq::Usart2, USART2_IRQn, IrqSource::Usart2, "USART2_IRQHandler"},
    {Irq::Dma2Stream6, DMA2_Stream6_IRQn, IrqSource::Dma2Stream6, "DMA2_Stream6_IRQHandler"},
    {Irq::Usart6, USART6_IRQn, IrqSource::Usart6, "USART6_IRQHandler"},
};
inline constexpr std::size_t kIrqCount = static_cast<std::size_t>(Irq::Count);

constexpr bool listed_in_exception_order() {
  for (std::size_t i = 0; i < kIrqCount; ++i) {
    if (kInterruptLines[i].irq != static_cast<Irq>(i)) return false;
    if (i > 0 && kInterruptLines[i - 1].irqn >= kInterruptLines[i].irqn) return false;
  }
  return true;
}
static_assert(std::size(kInterruptLines) == kIrqCount, "one entry a line");
static_assert(listed_in_exception_order(), "entries in Irq order, by rising exception number");

inline const InterruptLine& line_of(Irq irq) { return kInterruptLines[static_cast<std::size_t>(irq)]; }

// The line an IRQn stands for; the run ends with a message naming the number
// when the board has no such line.
Irq irq_of(IRQn_Type irqn);

}  // namespace sim

#endif  // VANTREL_SIM_INTERRUPTS_H
