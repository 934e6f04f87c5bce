// The firmware as the simulated board runs it: the bridge built as a shared
// object, loaded once, so its own symbols (main, fputc) stay apart from the
// program that hosts the board. A power-on restores its RAM as the device's
// start-up code does: initialised data from the image, the rest zeroed.
#ifndef VANTREL_SIM_FIRMWARE_IMAGE_H
#define VANTREL_SIM_FIRMWARE_IMAGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/interrupts.h"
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
  // Puts the image's RAM back as it was when loaded, before any of its code ran.
  void restart();
  // Its RAM as it stands, and back: a snapshot of a running image.
  void save_ram(std::vector<std::vector<uint8_t>>& saved) const;
  void restore_ram(const std::vector<std::vector<uint8_t>>& saved);
  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // The address of one of the image's variables, global or file-scope
  // static, as a debugger would find it; nullptr when it has no such symbol.
  void* variable(const char* name) const;

  // Entry points, as the device's vector table and the HAL would name them.
  int (*main)() = nullptr;
  void (*HAL_MspInit)() = nullptr;
  void (*HAL_SPI_MspInit)(SPI_HandleTypeDef*) = nullptr;
  void (*HAL_UART_MspInit)(UART_HandleTypeDef*) = nullptr;
  void (*HAL_GPIO_EXTI_Callback)(uint16_t) = nullptr;
  void (*HAL_UART_TxCpltCallback)(UART_HandleTypeDef*) = nullptr;
  // The handler of each interrupt line, as the table names it.
  void handler(Irq irq) const { handlers_[static_cast<std::size_t>(irq)](); }

 private:
  struct Region {
    uint8_t* start;
    std::vector<uint8_t> initial;
  };
  void snapshot_ram();

  void (*handlers_[kIrqCount])() = {};
  void* handle_ = nullptr;
  std::string path_;
  std::vector<Region> ram_;  // the image's writable memory and its contents at load
  std::map<std::string, uintptr_t> locals_;  // its file-scope statics
};

}  // namespace sim

#endif  // VANTREL_SIM_FIRMWARE_IMAGE_H
