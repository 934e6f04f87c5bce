// Configuration of the hardware layer for the Vantrel bridge.
#ifndef VANTREL_STM32F4XX_HAL_CONF_H
#define VANTREL_STM32F4XX_HAL_CONF_H

// Modules the board uses.
#define HAL_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_SPI_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED

#define HSE_VALUE 25000000u  // never used: the external oscillator stays off
#define HSI_VALUE 16000000u
#define TICK_INT_PRIORITY 0u
#define PREFETCH_ENABLE 1u
#define INSTRUCTION_CACHE_ENABLE 1u
#define DATA_CACHE_ENABLE 1u
#define USE_RTOS 0u
#define USE_SPI_CRC 0u

#define assert_param(expr) ((void)0)

#endif  // VANTREL_STM32F4XX_HAL_CONF_H
