// Board hooks that the hardware layer calls while it sets up a peripheral:
// clocks, pins and interrupt lines.
#include <cstring>

#include "main.h"

void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  // No clock interrupt source is ever switched on; the line stays quiet.
  HAL_NVIC_SetPriority(RCC_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(RCC_IRQn);
}

// Pins of one peripheral, push-pull alternate function, and its interrupt.
static void peripheral_pins_init(GPIO_TypeDef* port, uint32_t pins, uint32_t alternate, IRQn_Type irq) {
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);
  GPIO_InitStruct.Pin = pins;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = alternate;
  HAL_GPIO_Init(port, &GPIO_InitStruct);
  HAL_NVIC_SetPriority(irq, 0, 0);
  HAL_NVIC_EnableIRQ(irq);
}

void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  if (hspi->Instance != SPI1) return;
  __HAL_RCC_SPI1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  peripheral_pins_init(GPIOA, GPIO_PIN_5 | GPIO_PIN_6 | GPIO_PIN_7, GPIO_AF5_SPI1, SPI1_IRQn);  // SCK, MISO, MOSI
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  if (huart->Instance == USART2) {
    __HAL_RCC_USART2_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    peripheral_pins_init(GPIOA, GPIO_PIN_2 | GPIO_PIN_3, GPIO_AF7_USART2, USART2_IRQn);  // PA2 TX, PA3 RX
  } else if (huart->Instance == USART6) {
    __HAL_RCC_USART6_CLK_ENABLE();
    __HAL_RCC_GPIOC_CLK_ENABLE();
    peripheral_pins_init(GPIOC, GPIO_PIN_6 | GPIO_PIN_7, GPIO_AF8_USART6, USART6_IRQn);  // PC6 TX, PC7 RX
  }
}
