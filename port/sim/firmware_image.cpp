#include "sim/firmware_image.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
[[noreturn]] void fail(const std::string& path, const char* why) {
  (void)std::fprintf(stderr, "vantrel-sim: cannot load the firmware image %s: %s\n", path.c_str(), why);
  std::exit(3);
}

template <typename Function>
void resolve(void* handle, const std::string& path, const char* name, Function*& entry) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) fail(path, (std::string("it has no ") + name).c_str());
  entry = reinterpret_cast<Function*>(symbol);
}
}  // namespace

void FirmwareImage::load(const std::string& path) {
  unload();  // a handle still open would keep the old image and its RAM
  // RTLD_LOCAL keeps the image's main and fputc out of the host program's way.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) fail(path, dlerror());
  resolve(handle_, path, "main", main);
  resolve(handle_, path, "HAL_MspInit", HAL_MspInit);
  resolve(handle_, path, "HAL_SPI_MspInit", HAL_SPI_MspInit);
  resolve(handle_, path, "HAL_UART_MspInit", HAL_UART_MspInit);
  resolve(handle_, path, "SysTick_Handler", SysTick_Handler);
  resolve(handle_, path, "RCC_IRQHandler", RCC_IRQHandler);
  resolve(handle_, path, "EXTI9_5_IRQHandler", EXTI9_5_IRQHandler);
  resolve(handle_, path, "SPI1_IRQHandler", SPI1_IRQHandler);
  resolve(handle_, path, "USART2_IRQHandler", USART2_IRQHandler);
  resolve(handle_, path, "USART6_IRQHandler", USART6_IRQHandler);
  resolve(handle_, path, "HAL_GPIO_EXTI_Callback", HAL_GPIO_EXTI_Callback);
  path_ = path;
}

void FirmwareImage::unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  // A power-on must find zeroed RAM: the old image has to be gone.
  void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (still != nullptr) fail(path_, "the previous image could not be unloaded");
}

}  // namespace sim
