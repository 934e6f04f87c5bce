// Device system init, run by Reset_Handler before RAM is initialised, and the
// clock values the hardware layer derives the bus clocks from.
#include "device/registers.h"
#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t kFlashMemoryBase = 0x08000000;
constexpr uint32_t kVectTabOffset = 0x00;  // vector table at the start of flash

}  // namespace

uint32_t SystemCoreClock = HSI_VALUE;  // the core starts on the 16 MHz HSI
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Touches only core and clock registers: no variable is valid yet.
extern "C" void SystemInit(void) {
  using namespace port::device;
  scb().CPACR |= kCpacrCp10Cp11Full;
  // FPU access in force before any later instruction could need it.
  __asm__ volatile("dsb\n\tisb" ::: "memory");

  rcc().CR |= kRccCrHsiOn;
  rcc().CFGR = 0;  // HSI drives the core, every prescaler at 1
  rcc().CR &= ~(kRccCrHseOn | kRccCrCssOn | kRccCrPllOn);
  rcc().PLLCFGR = kRccPllcfgrReset;
  rcc().CR &= ~kRccCrHseByp;
  rcc().CIR = 0;  // no clock interrupt source

  scb().VTOR = kFlashMemoryBase + kVectTabOffset;
}
