// GPIO pins and their routing to the EXTI lines.
#include "device/backend.h"

namespace port::device {
namespace {

constexpr uint32_t kPinCount = 16;

// The seam's pin and mode values are the register fields they stand for.
static_assert(GPIO_PIN_2 == 1u << 2 && GPIO_PIN_3 == 1u << 3 && GPIO_PIN_5 == 1u << 5 && GPIO_PIN_6 == 1u << 6 &&
              GPIO_PIN_7 == 1u << 7 && GPIO_PIN_8 == 1u << 8);
static_assert(GPIO_MODE_INPUT == kModerInput && GPIO_MODE_OUTPUT_PP == kModerOutput &&
              GPIO_MODE_AF_PP == kModerAlternate);
static_assert(GPIO_MODE_IT_RISING == (kModeExti | kModeExtiRising | kModeExtiInterrupt | kModerInput));
static_assert(GPIO_NOPULL == kPupdrNone && GPIO_SPEED_FREQ_HIGH == kOspeedrHigh &&
              GPIO_SPEED_FREQ_VERY_HIGH == kOspeedrVeryHigh);

void put_field(reg32& reg, uint32_t shift, uint32_t width_mask, uint32_t value) {
  reg = (reg & ~(width_mask << shift)) | ((value & width_mask) << shift);
}

void put_bit(reg32& reg, uint32_t bit, bool on) { reg = on ? (reg | bit) : (reg & ~bit); }

// EXTICR codes a port by its index on the bus: A 0, B 1, ... H 7.
uint32_t port_index(GPIO_TypeDef* port) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(port) - kGpioABase) / kGpioPortStride);
}

void route_exti(GPIO_TypeDef* port, uint32_t pin, uint32_t mode) {
  clock_enable(Clock::Syscfg);
  put_field(syscfg().EXTICR[pin >> 2], (pin & 3) * 4, 0xFu, port_index(port));
  uint32_t line = 1u << pin;
  put_bit(exti().IMR, line, (mode & kModeExtiInterrupt) != 0);
  put_bit(exti().EMR, line, (mode & kModeExtiEvent) != 0);
  put_bit(exti().RTSR, line, (mode & kModeExtiRising) != 0);
  put_bit(exti().FTSR, line, (mode & kModeExtiFalling) != 0);
}

}  // namespace
}  // namespace port::device

using namespace port::device;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) return;
  GpioRegs& r = gpio(GPIOx);
  const uint32_t mode = GPIO_Init->Mode;
  const uint32_t moder = mode & kModeModerMask;
  for (uint32_t pin = 0; pin < kPinCount; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0) continue;
    // Speed, type, pull and function first, so the pin never drives in between.
    if (moder == kModerOutput || moder == kModerAlternate) {
      put_field(r.OSPEEDR, pin * 2, 0x3u, GPIO_Init->Speed);
      put_bit(r.OTYPER, 1u << pin, (mode & kModeOpenDrain) != 0);
    }
    if (moder != kModerAnalog) put_field(r.PUPDR, pin * 2, 0x3u, GPIO_Init->Pull);
    if (moder == kModerAlternate) put_field(r.AFR[pin >> 3], (pin & 7) * 4, 0xFu, GPIO_Init->Alternate);
    put_field(r.MODER, pin * 2, 0x3u, moder);
    if ((mode & kModeExti) != 0) route_exti(GPIOx, pin, mode);
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // One store to BSRR: no read-modify-write that an interrupt could split.
  gpio(GPIOx).BSRR = PinState != GPIO_PIN_RESET ? GPIO_Pin : static_cast<uint32_t>(GPIO_Pin) << kGpioBsrrResetShift;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (gpio(GPIOx).IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if ((exti().PR & GPIO_Pin) == 0) return;
  exti().PR = GPIO_Pin;  // pending bits clear on a written 1
  HAL_GPIO_EXTI_Callback(GPIO_Pin);
}
