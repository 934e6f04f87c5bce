// Exception and interrupt handlers. They only hand bytes and edges to the
// bridge; everything slow happens in the main loop.
#include "stm32f4xx_it.h"

#include "main.h"

namespace {

// A fault stops the board; the loop keeps a side effect so it is not elided.
[[noreturn]] void halt() {
  for (;;) {
    __asm__ volatile("");
  }
}

constexpr uint32_t kReceiveErrors = UART_FLAG_ORE | UART_FLAG_FE | UART_FLAG_NE | UART_FLAG_PE;

// Each received byte goes to its byte function exactly once. A status read
// followed by a data read also clears the error flags, so the clearing read
// is made only when no byte was there to take and an error flag is up: the
// handler also runs for the transmitter, and a bare data read could take a
// byte that has just arrived.
// Most interrupts are the transmitter's: one status read tells.
void usart_receive(UART_HandleTypeDef* huart, void (*byte_function)(uint8_t)) {
  if (!__HAL_UART_GET_FLAG(huart, UART_FLAG_RXNE | kReceiveErrors)) return;
  if (__HAL_UART_GET_FLAG(huart, UART_FLAG_RXNE)) byte_function(port::uart_read_data(huart));
  else __HAL_UART_CLEAR_PEFLAG(huart);
}

}  // namespace

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) {
  port::fault_console_write("Hard Fault\r\n");
  halt();
}

void MemManage_Handler(void) { halt(); }
void BusFault_Handler(void) { halt(); }
void UsageFault_Handler(void) { halt(); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void RCC_IRQHandler(void) {}

void EXTI9_5_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_8); }

void SPI1_IRQHandler(void) { HAL_SPI_IRQHandler(&hspi1); }

void USART2_IRQHandler(void) {
  usart_receive(&huart2, host_rx_put);
  host_tx_drain();
  HAL_UART_IRQHandler(&huart2);
}

void DMA2_Stream6_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart6_tx); }

void USART6_IRQHandler(void) {
  usart_receive(&huart6, console_rx_put);
  console_tx_drain();
  HAL_UART_IRQHandler(&huart6);
}

}  // extern "C"
