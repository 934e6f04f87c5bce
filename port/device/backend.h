// What the parts of the device backend share among themselves.
#ifndef VANTREL_PORT_DEVICE_BACKEND_H
#define VANTREL_PORT_DEVICE_BACKEND_H

#include <cstdint>

#include "device/registers.h"
#include "stm32f4xx_hal.h"

namespace port::device {

// The seam's handles carry opaque register-block pointers; these give the overlay.
inline GpioRegs& gpio(GPIO_TypeDef* port) { return *reinterpret_cast<GpioRegs*>(port); }
inline SpiRegs& spi(SPI_TypeDef* instance) { return *reinterpret_cast<SpiRegs*>(instance); }
inline UsartRegs& usart(USART_TypeDef* instance) { return *reinterpret_cast<UsartRegs*>(instance); }
inline DmaStreamRegs& stream(DMA_Stream_TypeDef* instance) { return *reinterpret_cast<DmaStreamRegs*>(instance); }

// Polls for a stream's EN to read 0 once cleared: it stops within one transfer.
constexpr uint32_t kStreamStopPolls = 20000;

// True once more than limit_ms whole ticks have passed since start, so a wait
// lasts at least its figure; HAL_MAX_DELAY never runs out.
bool expired(uint32_t start, uint32_t limit_ms);
// Waits until the flag bit of a status register reads `set`; false once the
// time-out has run out since start.
bool wait_flag(const reg32& reg, uint32_t flag, bool set, uint32_t start, uint32_t limit_ms);

// Starts the 1 ms tick from SystemCoreClock at the given pre-emption priority.
HAL_StatusTypeDef init_tick(uint32_t priority);
// The same after a clock change, at the priority the tick already has.
HAL_StatusTypeDef retime_tick();

// The bus clocks in force, from SystemCoreClock and the RCC prescalers.
uint32_t pclk1_hz();
uint32_t pclk2_hz();

}  // namespace port::device

// Error hooks. Nothing here calls them; they exist as empty weak defaults so
// that a program defining them still links the same way. The transmit
// stream's completion calls HAL_UART_TxCpltCallback, weak and empty too.
extern "C" {
void HAL_SPI_ErrorCallback(SPI_HandleTypeDef* hspi);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}

#endif  // VANTREL_PORT_DEVICE_BACKEND_H
