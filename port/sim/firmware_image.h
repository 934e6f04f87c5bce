// The firmware as the simulated board runs it: the bridge built as a shared
// object and loaded afresh at every power-on, so its RAM starts zeroed as
// after a reset, and its own symbols (main, fputc) stay apart from the
// program that hosts the board.
#ifndef VANTREL_SIM_FIRMWARE_IMAGE_H
#define VANTREL_SIM_FIRMWARE_IMAGE_H

#include <cstdint>
#include <string>

#include "stm32f4xx_hal.h"

namespace sim {

class FirmwareImage {
 public:
  FirmwareImage() = default;
  FirmwareImage(const FirmwareImage&) = delete;
  FirmwareImage& operator=(const FirmwareImage&) = delete;
  ~FirmwareImage() { unload(); }

  void load(const std::string& path);  // unloads any image first; exits with a message when it cannot
  void unload();
  bool loaded() const { return handle_ != nullptr; }

  // Entry points, as the device's vector table and the HAL would name them.
  int (*main)() = nullptr;
  void (*HAL_MspInit)() = nullptr;
  void (*HAL_SPI_MspInit)(SPI_HandleTypeDef*) = nullptr;
  void (*HAL_UART_MspInit)(UART_HandleTypeDef*) = nullptr;
  void (*SysTick_Handler)() = nullptr;
  void (*RCC_IRQHandler)() = nullptr;
  void (*EXTI9_5_IRQHandler)() = nullptr;
  void (*SPI1_IRQHandler)() = nullptr;
  void (*USART2_IRQHandler)() = nullptr;
  void (*USART6_IRQHandler)() = nullptr;
  void (*HAL_GPIO_EXTI_Callback)(uint16_t) = nullptr;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace sim

#endif  // VANTREL_SIM_FIRMWARE_IMAGE_H
