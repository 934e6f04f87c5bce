// Core services of the device backend: start-up of the layer, the 1 ms tick,
// delays, the interrupt controller and the peripheral clock gates.
#include "device/backend.h"

namespace port::device {
namespace {

volatile uint32_t tick_ms;  // the emulator boot test reads it by this name
uint32_t tick_priority = TICK_INT_PRIORITY;

constexpr uint32_t kTickHz = 1000;
// AIRCR.PRIGROUP value that gives all four implemented bits to pre-emption.
constexpr uint32_t kPriorityGroup4 = 3;
constexpr uint32_t kLowestPriority = (1u << kNvicPriorityBits) - 1;

// Priority as the interrupt controller holds it, for the grouping in force.
uint8_t encode_priority(uint32_t preempt, uint32_t sub) {
  uint32_t group = (scb().AIRCR & kAircrPrigroupMask) >> kAircrPrigroupShift;
  uint32_t preempt_bits = 7 - group < kNvicPriorityBits ? 7 - group : kNvicPriorityBits;
  uint32_t sub_bits = group + kNvicPriorityBits > 7 ? group + kNvicPriorityBits - 7 : 0;
  uint32_t value = ((preempt & ((1u << preempt_bits) - 1)) << sub_bits) | (sub & ((1u << sub_bits) - 1));
  return static_cast<uint8_t>(value << (8 - kNvicPriorityBits));
}

void set_priority_grouping(uint32_t group) {
  uint32_t aircr = scb().AIRCR & ~(kAircrVectKeyMask | kAircrPrigroupMask);
  scb().AIRCR = aircr | kAircrVectKey | (group << kAircrPrigroupShift);
}

// Exceptions 4 to 15 have their priority byte in the system control block.
void set_exception_priority(int irqn, uint8_t encoded) {
  if (irqn >= 0) {
    nvic().IPR[irqn] = encoded;
  } else {
    int exception = irqn + 16;
    if (exception >= 4) scb().SHPR[exception - 4] = encoded;
  }
}

}  // namespace

bool expired(uint32_t start, uint32_t limit_ms) {
  return limit_ms != HAL_MAX_DELAY && HAL_GetTick() - start > limit_ms;
}

bool wait_flag(const reg32& reg, uint32_t flag, bool set, uint32_t start, uint32_t limit_ms) {
  while (((reg & flag) != 0) != set) {
    if (expired(start, limit_ms)) return false;
  }
  return true;
}

HAL_StatusTypeDef init_tick(uint32_t priority) {
  uint32_t reload = SystemCoreClock / kTickHz;
  if (reload == 0 || reload - 1 > kSysTickLoadMax || priority > kLowestPriority) return HAL_ERROR;
  systick().LOAD = reload - 1;
  set_exception_priority(SysTick_IRQn, encode_priority(priority, 0));
  systick().VAL = 0;
  systick().CTRL = kSysTickCtrlClkSource | kSysTickCtrlTickInt | kSysTickCtrlEnable;
  tick_priority = priority;
  return HAL_OK;
}

HAL_StatusTypeDef retime_tick() { return init_tick(tick_priority); }

}  // namespace port::device

using namespace port::device;

GPIO_TypeDef* const GPIOA = reinterpret_cast<GPIO_TypeDef*>(kGpioABase);
GPIO_TypeDef* const GPIOB = reinterpret_cast<GPIO_TypeDef*>(kGpioBBase);
GPIO_TypeDef* const GPIOC = reinterpret_cast<GPIO_TypeDef*>(kGpioCBase);
GPIO_TypeDef* const GPIOH = reinterpret_cast<GPIO_TypeDef*>(kGpioHBase);
SPI_TypeDef* const SPI1 = reinterpret_cast<SPI_TypeDef*>(kSpi1Base);
USART_TypeDef* const USART2 = reinterpret_cast<USART_TypeDef*>(kUsart2Base);
USART_TypeDef* const USART6 = reinterpret_cast<USART_TypeDef*>(kUsart6Base);

HAL_StatusTypeDef HAL_Init(void) {
  if (INSTRUCTION_CACHE_ENABLE) flash().ACR |= kFlashAcrIcEn;
  if (DATA_CACHE_ENABLE) flash().ACR |= kFlashAcrDcEn;
  if (PREFETCH_ENABLE) flash().ACR |= kFlashAcrPrftEn;
  set_priority_grouping(kPriorityGroup4);
  // A tick that cannot start is reported, and start-up still goes on.
  HAL_StatusTypeDef status = init_tick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

void HAL_IncTick(void) { tick_ms = tick_ms + 1; }

uint32_t HAL_GetTick(void) { return tick_ms; }

void HAL_Delay(uint32_t Delay) {
  uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  // The first tick may come at once, so one more makes the wait at least Delay.
  if (wait < HAL_MAX_DELAY) wait += 1;
  while (HAL_GetTick() - start < wait) {
  }
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  set_exception_priority(IRQn, encode_priority(PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn < 0) return;  // core exceptions are always enabled
  int n = IRQn;
  nvic().ISER[n >> 5] = 1u << (n & 31);
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  if (IRQn < 0) return;  // only device interrupts are pended here
  int n = IRQn;
  nvic().ISPR[n >> 5] = 1u << (n & 31);
}

// The counter lives in memory, as the volatile makes it, so the compiler
// keeps every pass: load, decrement, store, compare, branch.
void port::busy_wait(uint32_t passes) {
  for (volatile uint32_t left = passes; left != 0; left = left - 1) {
  }
}

void port::clock_enable(Clock clock) {
  reg32* reg = &rcc().AHB1ENR;
  uint32_t bit = 0;
  switch (clock) {
    case Clock::GpioA: bit = kRccAhb1EnrGpioAEn; break;
    case Clock::GpioB: bit = kRccAhb1EnrGpioBEn; break;
    case Clock::GpioC: bit = kRccAhb1EnrGpioCEn; break;
    case Clock::GpioH: bit = kRccAhb1EnrGpioHEn; break;
    case Clock::Dma2: bit = kRccAhb1EnrDma2En; break;
    case Clock::Usart2: reg = &rcc().APB1ENR; bit = kRccApb1EnrUsart2En; break;
    case Clock::Pwr: reg = &rcc().APB1ENR; bit = kRccApb1EnrPwrEn; break;
    case Clock::Usart6: reg = &rcc().APB2ENR; bit = kRccApb2EnrUsart6En; break;
    case Clock::Spi1: reg = &rcc().APB2ENR; bit = kRccApb2EnrSpi1En; break;
    case Clock::Syscfg: reg = &rcc().APB2ENR; bit = kRccApb2EnrSyscfgEn; break;
  }
  *reg |= bit;
  // The read-back makes the enable take effect before the peripheral is touched.
  uint32_t readback = *reg & bit;
  (void)readback;
}

void port::pwr_voltage_scaling(uint32_t scale) {
  pwr().CR = (pwr().CR & ~kPwrCrVosMask) | (scale & kPwrCrVosMask);
  uint32_t readback = pwr().CR & kPwrCrVosMask;
  (void)readback;
}
