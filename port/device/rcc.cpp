// Oscillators, PLL and bus clocks. Every wait for the hardware is bounded by
// the tick, so a PLL that never locks ends in an error, not a hang.
#include "device/backend.h"

namespace port::device {
namespace {

constexpr uint32_t kHsiTimeoutMs = 2;
constexpr uint32_t kPllTimeoutMs = 2;
constexpr uint32_t kClockSwitchTimeoutMs = 5000;

// Oscillator types this board can configure: no crystal is fitted, so the
// HSE and the low-speed oscillators are not handled here.
constexpr uint32_t kSupportedOscillators = RCC_OSCILLATORTYPE_HSI;

uint32_t system_clock_source() { return (rcc().CFGR & kRccCfgrSwsMask) >> kRccCfgrSwsShift; }

bool wait_cr_flag(uint32_t flag, bool set, uint32_t limit_ms) {
  return wait_flag(rcc().CR, flag, set, HAL_GetTick(), limit_ms);
}

bool pll_source_is_hsi() { return (rcc().PLLCFGR & kRccPllcfgrSrcHse) == 0; }

bool pll_params_valid(const RCC_PLLInitTypeDef& pll) {
  bool p_ok = pll.PLLP == RCC_PLLP_DIV2 || pll.PLLP == RCC_PLLP_DIV4 || pll.PLLP == RCC_PLLP_DIV6 ||
              pll.PLLP == RCC_PLLP_DIV8;
  bool source_ok = pll.PLLSource == RCC_PLLSOURCE_HSI || pll.PLLSource == RCC_PLLSOURCE_HSE;
  return p_ok && source_ok && pll.PLLM >= 2 && pll.PLLM <= 63 && pll.PLLN >= 50 && pll.PLLN <= 432 &&
         pll.PLLQ >= 2 && pll.PLLQ <= 15;
}

uint32_t pll_fields(const RCC_PLLInitTypeDef& pll) {
  return pll.PLLSource | pll.PLLM | (pll.PLLN << kRccPllcfgrNShift) | (((pll.PLLP >> 1) - 1) << kRccPllcfgrPShift) |
         (pll.PLLQ << kRccPllcfgrQShift);
}

constexpr uint32_t kPllFieldsMask =
    kRccPllcfgrMMask | kRccPllcfgrNMask | kRccPllcfgrPMask | kRccPllcfgrSrcHse | kRccPllcfgrQMask;

HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef& osc) {
  uint32_t source = system_clock_source();
  bool hsi_in_use = source == RCC_SYSCLKSOURCE_HSI || (source == RCC_SYSCLKSOURCE_PLLCLK && pll_source_is_hsi());
  if (hsi_in_use) {
    // The clock the core runs on cannot be switched off.
    if ((rcc().CR & kRccCrHsiRdy) != 0 && osc.HSIState != RCC_HSI_ON) return HAL_ERROR;
  } else if (osc.HSIState == RCC_HSI_ON) {
    rcc().CR |= kRccCrHsiOn;
    if (!wait_cr_flag(kRccCrHsiRdy, true, kHsiTimeoutMs)) return HAL_TIMEOUT;
  } else {
    rcc().CR &= ~kRccCrHsiOn;
    return wait_cr_flag(kRccCrHsiRdy, false, kHsiTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
  }
  uint32_t trim = (osc.HSICalibrationValue << kRccCrHsiTrimShift) & kRccCrHsiTrimMask;
  rcc().CR = (rcc().CR & ~kRccCrHsiTrimMask) | trim;
  return HAL_OK;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) return HAL_ERROR;
  if (system_clock_source() == RCC_SYSCLKSOURCE_PLLCLK) {
    // The core runs on the PLL: it may only be confirmed, not changed.
    if (pll.PLLState == RCC_PLL_OFF) return HAL_ERROR;
    if (!pll_params_valid(pll) || (rcc().PLLCFGR & kPllFieldsMask) != pll_fields(pll)) return HAL_ERROR;
    return HAL_OK;
  }
  if (pll.PLLState == RCC_PLL_ON && !pll_params_valid(pll)) return HAL_ERROR;
  rcc().CR &= ~kRccCrPllOn;
  if (!wait_cr_flag(kRccCrPllRdy, false, kPllTimeoutMs)) return HAL_TIMEOUT;
  if (pll.PLLState == RCC_PLL_OFF) return HAL_OK;
  rcc().PLLCFGR = (rcc().PLLCFGR & ~kPllFieldsMask) | pll_fields(pll);
  rcc().CR |= kRccCrPllOn;
  return wait_cr_flag(kRccCrPllRdy, true, kPllTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

uint32_t sysclk_hz() {
  switch (system_clock_source()) {
    case RCC_SYSCLKSOURCE_HSE:
      return HSE_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
      uint32_t cfg = rcc().PLLCFGR;
      uint32_t m = cfg & kRccPllcfgrMMask;
      uint32_t n = (cfg & kRccPllcfgrNMask) >> kRccPllcfgrNShift;
      uint32_t p = (((cfg & kRccPllcfgrPMask) >> kRccPllcfgrPShift) + 1) * 2;
      uint32_t input = (cfg & kRccPllcfgrSrcHse) != 0 ? HSE_VALUE : HSI_VALUE;
      if (m == 0) return HSI_VALUE;
      // The PLL input is a whole number of MHz on this board, so nothing is lost.
      return input / m * n / p;
    }
    default:
      return HSI_VALUE;
  }
}

bool ready_flag_set(uint32_t source) {
  uint32_t flag = source == RCC_SYSCLKSOURCE_PLLCLK ? kRccCrPllRdy
                  : source == RCC_SYSCLKSOURCE_HSE  ? kRccCrHseRdy
                                                    : kRccCrHsiRdy;
  return (rcc().CR & flag) != 0;
}

bool set_flash_latency(uint32_t latency) {
  flash().ACR = (flash().ACR & ~kFlashAcrLatencyMask) | latency;
  return (flash().ACR & kFlashAcrLatencyMask) == latency;
}

void set_cfgr(uint32_t mask, uint32_t value) { rcc().CFGR = (rcc().CFGR & ~mask) | (value & mask); }

}  // namespace

uint32_t pclk1_hz() {
  return SystemCoreClock >> APBPrescTable[(rcc().CFGR & kRccCfgrPpre1Mask) >> kRccCfgrPpre1Shift];
}

uint32_t pclk2_hz() {
  return SystemCoreClock >> APBPrescTable[(rcc().CFGR & kRccCfgrPpre2Mask) >> kRccCfgrPpre2Shift];
}

}  // namespace port::device

using namespace port::device;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
  const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
  if ((osc.OscillatorType & ~kSupportedOscillators) != 0) return HAL_ERROR;
  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0) {
    HAL_StatusTypeDef status = config_hsi(osc);
    if (status != HAL_OK) return status;
  }
  return config_pll(osc.PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > kFlashAcrLatencyMask) return HAL_ERROR;
  const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
  bool switch_sysclk = (clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0;
  // Checked before anything changes, so that a PLL that did not lock leaves
  // the clock tree exactly as it was and the UARTs keep a usable divisor.
  if (switch_sysclk && (clk.SYSCLKSource > RCC_SYSCLKSOURCE_PLLCLK || !ready_flag_set(clk.SYSCLKSource))) {
    return HAL_ERROR;
  }

  // More wait states before a faster clock, fewer only after a slower one.
  uint32_t latency_now = flash().ACR & kFlashAcrLatencyMask;
  if (FLatency > latency_now && !set_flash_latency(FLatency)) return HAL_ERROR;

  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0) {
    // The APB buses at their slowest while HCLK changes, so none overshoots.
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0) set_cfgr(kRccCfgrPpre1Mask, kRccCfgrPpreDiv16 << kRccCfgrPpre1Shift);
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0) set_cfgr(kRccCfgrPpre2Mask, kRccCfgrPpreDiv16 << kRccCfgrPpre2Shift);
    set_cfgr(kRccCfgrHpreMask, clk.AHBCLKDivider);
  }

  HAL_StatusTypeDef result = HAL_OK;
  if (switch_sysclk) {
    set_cfgr(kRccCfgrSwMask, clk.SYSCLKSource);
    uint32_t start = HAL_GetTick();
    while (system_clock_source() != clk.SYSCLKSource) {
      if (expired(start, kClockSwitchTimeoutMs)) {
        result = HAL_TIMEOUT;
        break;
      }
    }
  }

  // Fewer wait states only once the slower clock is really in use.
  if (result == HAL_OK && FLatency < latency_now && !set_flash_latency(FLatency)) result = HAL_ERROR;

  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0) set_cfgr(kRccCfgrPpre1Mask, clk.APB1CLKDivider);
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0) set_cfgr(kRccCfgrPpre2Mask, clk.APB2CLKDivider << 3);

  // From the clock the core reports in use, so it stays true after a failed switch.
  SystemCoreClock = sysclk_hz() >> AHBPrescTable[(rcc().CFGR & kRccCfgrHpreMask) >> kRccCfgrHpreShift];
  HAL_StatusTypeDef tick = retime_tick();
  return result != HAL_OK ? result : tick;
}
