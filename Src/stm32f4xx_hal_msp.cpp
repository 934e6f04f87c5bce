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

// USART6_TX: DMA2 stream 6, channel 5, bytes from memory to the data
// register. A controller that does not keep the set-up leaves the port
// unlinked, and the console's transmit interrupt feeds it instead.
static void console_tx_stream_init(UART_HandleTypeDef* huart) {
  __HAL_RCC_DMA2_CLK_ENABLE();
  hdma_usart6_tx.Instance = DMA2_Stream6;
  hdma_usart6_tx.Init.Channel = DMA_CHANNEL_5;
  hdma_usart6_tx.Init.Direction = DMA_MEMORY_TO_PERIPH;
  hdma_usart6_tx.Init.PeriphInc = DMA_PINC_DISABLE;
  hdma_usart6_tx.Init.MemInc = DMA_MINC_ENABLE;
  hdma_usart6_tx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
  hdma_usart6_tx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
  hdma_usart6_tx.Init.Mode = DMA_NORMAL;
  hdma_usart6_tx.Init.Priority = DMA_PRIORITY_LOW;
  if (HAL_DMA_Init(&hdma_usart6_tx) != HAL_OK) return;
  __HAL_LINKDMA(huart, hdmatx, hdma_usart6_tx);
  HAL_NVIC_SetPriority(DMA2_Stream6_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(DMA2_Stream6_IRQn);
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
    console_tx_stream_init(huart);
  }
}
