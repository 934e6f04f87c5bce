// A firmware image that breaks the seam's context rule on purpose: its EXTI
// callback waits with HAL_Delay, which only the main loop may call.
#include "stm32f4xx_hal.h"

extern "C" {
void HAL_MspInit(void) {}
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }
void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }
void SysTick_Handler(void) { HAL_IncTick(); }
void RCC_IRQHandler(void) {}
void EXTI9_5_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_8); }
void SPI1_IRQHandler(void) {}
void USART2_IRQHandler(void) {}
void DMA2_Stream6_IRQHandler(void) {}
void USART6_IRQHandler(void) {}
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) { (void)huart; }
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  (void)GPIO_Pin;
  HAL_Delay(1);
}
}

int main() {
  HAL_Init();
  GPIO_InitTypeDef pin = {GPIO_PIN_8, GPIO_MODE_IT_RISING, GPIO_NOPULL, 0, 0};
  HAL_GPIO_Init(GPIOA, &pin);
  HAL_NVIC_EnableIRQ(EXTI9_5_IRQn);
  for (;;) (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_8);
}
