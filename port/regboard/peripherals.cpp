/*
 * Models the registers and interrupt controller of a Cortex-M4 microcontroller with its GPIO,
 * EXTI, clock, USART, DMA and SPI blocks, so that firmware loads and stores drive a simulated
 * board. A load or store enters through read or write, which route it either to the core's system
 * control space or, after a decode and a clock-enable check, to one peripheral block. Work that
 * takes time, such as a character, an SPI frame, a PLL lock or a SysTick wrap, is scheduled on the
 * board's clock and finishes in a callback; most of these callbacks carry a generation number, so
 * that one made stale by a restart does nothing. Peripherals hold their interrupt causes as flags,
 * and interrupt_ready turns these into pending exceptions and compares them with the running
 * priority. Clock changes flow through update_clocks, which also halts the machine when the
 * configuration exceeds the device's limits.
 */
#include "regboard/peripherals.h"

#include <algorithm>
#include <cstdio>

#include "device/registers.h"
#include "regboard/machine.h"
#include "sim/board.h"

namespace sim::regboard {

using namespace port::device;

namespace {

// Each peripheral owns one block of this size, so clearing the low ten bits of an address gives
// the base that clock_on, decoded and the register switches compare with: 0x40013804 gives
// 0x40013800.
constexpr uint32_t kBlockSize = 0x400;
constexpr uint32_t kScsBase = 0xE000E000;
constexpr uint32_t kGpioPorts = 8;          // A to H on the bus; F and G are not fitted on this device
constexpr uint32_t kGpioFitted = 0x9F;      // A, B, C, D, E, H
constexpr uintptr_t kGpioEnd = kGpioABase + uintptr_t{kGpioPorts} * kBlockSize;
bool in_gpio(uint32_t base) { return base >= kGpioABase && base < kGpioEnd; }
constexpr uint32_t kRccCrWritable = 0x050D00F9u;  // HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON, PLLI2SON
constexpr uint32_t kRccCrReset = 0x00000083u;
constexpr uint32_t kRccCsrReset = 0x0E000000u;  // pin, power-on and brown-out reset flags
constexpr uint32_t kPwrCrReset = 0x00008000u;   // VOS: scale 2
constexpr uint32_t kPwrCsrVosRdy = 1u << 14;
constexpr uint32_t kFlashOptcrReset = 0x0FFFAAEDu;
constexpr uint32_t kCpuid = 0x410FC241u;        // Cortex-M4 r0p1
constexpr uint32_t kCcrReset = 0x00000200u;     // STKALIGN
constexpr uint32_t kFpccrReset = 0xC0000000u;   // ASPEN, LSPEN
constexpr uint32_t kSysTickCountFlag = 1u << 16;
constexpr uint32_t kSysTickCalib = 0x40002EE0u;  // no reference clock; 12000 clocks a ms at HCLK/8

// These are interrupt line numbers, not exception numbers. The pending_, active_ and priority_
// arrays are indexed by exception, so kIrqBase is added there, while enabled_ is indexed by the
// line number itself. EXTI0 to EXTI4 take consecutive lines from this one, which the loop in
// interrupt_ready relies on.
constexpr int kIrqExti0 = 6;
constexpr int kIrqExti9_5 = 23;
constexpr int kIrqSpi1 = 35;
constexpr int kIrqUsart2 = 38;
constexpr int kIrqExti15_10 = 40;
constexpr int kIrqDma2Stream6 = 69;
constexpr int kIrqUsart6 = 71;
constexpr int kDmaChannelUsart6Tx = 5;
// What the model moves: bytes from memory to a fixed peripheral address,
// one a request; circular, double-buffer, FIFO and wider transfers are not.
constexpr uint32_t kDmaCrUnmodelled = kDmaCrCirc | kDmaCrPinc | kDmaCrPsizeMask | kDmaCrMsizeMask | kDmaCrDbm;

constexpr int kPortA = 0, kPortB = 1, kPortC = 2;
constexpr uint32_t kAf5Spi1 = 5, kAf7Usart2 = 7, kAf8Usart6 = 8;

// SPI and USART status bits the models compose.
constexpr uint32_t kUsartSrIdle = 1u << 4;
constexpr uint32_t kUsartCr1IdleIe = 1u << 4;
constexpr uint32_t kSpiSrModf = 1u << 5;
constexpr uint32_t kSpiCr2RxneIe = 1u << 6, kSpiCr2TxeIe = 1u << 7, kSpiCr2ErrIe = 1u << 5;

// Bit i moves to bit 7 - i, so 0x16 becomes 0x68. It turns an LSB-first character into the
// MSB-first order the module uses, and back.
uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// What a receiver with bit time `rx_ps` reads from a character sent with bit
// time `tx_ps`: it finds the start edge and samples each bit in its middle.
struct Resampled {
  // The eight sampled data bits, bit 0 first on the line.
  uint8_t data;
  // False when the middle of the receiver's stop bit falls on a low level, which usart_receive
  // reports as a framing error.
  bool stop_ok;
};
// Data bit j is sampled 1.5 + j receiver bit times after the start edge, and the stop bit at 9.5.
// With equal rates the byte comes through unchanged. If the receiver's bit is twice as long, a
// 0x00 is sampled at 3, 5 and 7 sender bits (data bits 2, 4, 6, all 0) and from 9 on in the idle
// line, so it reads as 0xF8 with a good stop bit.
Resampled resample(uint8_t byte, uint64_t tx_ps, uint64_t rx_ps) {
  if (tx_ps == 0 || rx_ps == 0) return {0, false};  // a line that is not clocked carries nothing
  auto level = [&](uint64_t t) {
    // The start bit is low. Returning here also keeps the unsigned subtraction below from wrapping
    // at t / tx_ps equal to 0.
    if (t < tx_ps) return 0;
    uint64_t bit = t / tx_ps - 1;
    // After the eight data bits come the stop bit and the idle line, both high.
    return bit < 8 ? (byte >> bit) & 1 : 1;
  };
  uint8_t data = 0;
  for (int j = 0; j < 8; ++j) data = static_cast<uint8_t>(data | (level(rx_ps * (3 + 2 * j) / 2) << j));
  return {data, level(rx_ps * 19 / 2) == 1};
}

// The subtraction is ordered by size because the values are unsigned, and the comparison is
// multiplied out so that no fraction is lost to integer division. The limit is relative to the far
// end's bit time, not to the USART's own.
bool within_tolerance(uint64_t bit_ps, uint64_t line_bit_ps) {
  uint64_t diff = bit_ps > line_bit_ps ? bit_ps - line_bit_ps : line_bit_ps - bit_ps;
  return diff * 1000 <= line_bit_ps * kBaudTolerancePermille;
}

// The bit time of the far end of a USART's line.
uint64_t line_bit_ps(const SimUart& line) { return uint64_t{1000000000000} / line.line_baud; }

// Turns the AHB prescaler field into a right shift. Values below 8 do not divide; 8 gives a shift
// of 1 (divide by 2) and 11 gives 4 (divide by 16). The table then jumps to 6, because the field
// has no divide by 32: 12 means divide by 64.
uint32_t hpre_shift(uint32_t hpre) {
  static constexpr uint8_t shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  return (hpre & 8) != 0 ? shifts[hpre & 7] : 0;
}
// The APB prescaler field divides only when its top bit is set: 4 gives a shift of 1 (divide by
// 2), 7 gives 4 (divide by 16).
uint32_t ppre_shift(uint32_t ppre) { return (ppre & 4) != 0 ? (ppre & 3) + 1 : 0; }

}  // namespace

// The fixed wiring of both USARTs must be in place before reset runs, because reset copies it out
// of each entry and installs a receiver through its line pointer. Those receivers and the
// scheduled callbacks capture this object's address, so it has to stay where it was built. Entry 1
// has to be USART6, as the DMA code takes usart_[1] for its console.
Peripherals::Peripherals(Machine& machine) : machine_(machine) {
  usart_[0] = Usart{kUsart2Base, kIrqUsart2, false, kPortA, 2, 3, kAf7Usart2, &machine.board().host_port()};
  usart_[1] = Usart{kUsart6Base, kIrqUsart6, true, kPortC, 6, 7, kAf8Usart6, &machine.board().console_port()};
  reset();
}

Board& Peripherals::board() const { return machine_.board(); }

// These ranges are coarser than the register blocks: one 0x1000 page holds four blocks. An address
// inside a page can therefore still belong to no modelled block, and read and write then raise a
// bus fault after decoded has refused it.
const std::vector<std::pair<uint32_t, uint32_t>>& Peripherals::pages() {
  static const std::vector<std::pair<uint32_t, uint32_t>> list = {
      {0x40004000, 0x1000},  // USART2
      {0x40007000, 0x1000},  // PWR
      {0x40011000, 0x1000},  // USART6
      {0x40013000, 0x1000},  // SPI1, SYSCFG, EXTI
      {0x40020000, 0x2000},  // GPIO
      {0x40023000, 0x1000},  // RCC, flash interface
      {0x40026000, 0x1000},  // DMA1 (not decoded), DMA2
      {kScsBase, 0x1000},    // SysTick, NVIC, SCB
  };
  return list;
}

// Puts the registers at their reset values. The generation counters are raised instead of being
// cleared, since a callback scheduled before the reset would otherwise match a counter that had
// started again from the same number.
void Peripherals::reset() {
  std::fill(std::begin(rcc_), std::end(rcc_), 0u);
  rcc_[0] = kRccCrReset;
  rcc_[1] = kRccPllcfgrReset;
  // The register arrays are indexed by byte offset divided by 4, so the clock control and status
  // register at 0x74 is word 29.
  rcc_[0x74 / 4] = kRccCsrReset;
  pll_ready_ = false;
  ++pll_generation_;
  flash_acr_ = 0;
  std::fill(std::begin(flash_regs_), std::end(flash_regs_), 0u);
  // Word 5 is the option control register at offset 0x14. Word 0 of this array stays unused by
  // loads and stores, because the access control register at offset 0 lives in flash_acr_.
  flash_regs_[5] = kFlashOptcrReset;
  pwr_cr_ = kPwrCrReset;
  pwr_csr_ = kPwrCsrVosRdy;
  clock_fault_.clear();
  std::fill(std::begin(gpio_), std::end(gpio_), Gpio{});
  gpio_[kPortA].moder = 0xA8000000u;  // PA13, PA14, PA15: debug port
  gpio_[kPortA].ospeedr = 0x0C000000u;
  gpio_[kPortA].pupdr = 0x64000000u;
  gpio_[kPortB].moder = 0x00000280u;  // PB3, PB4: debug port
  gpio_[kPortB].ospeedr = 0x000000C0u;
  gpio_[kPortB].pupdr = 0x00000100u;
  std::fill(std::begin(syscfg_), std::end(syscfg_), 0u);
  exti_imr_ = exti_emr_ = exti_rtsr_ = exti_ftsr_ = exti_pr_ = 0;
  for (Usart& u : usart_) {
    // Only the wiring survives; the registers and flags take their defaults. The new generation
    // makes usart_char_done ignore a character that was on the line when the reset came.
    Usart fresh{u.base, u.irq, u.apb2, u.gpio_port, u.tx_pin, u.rx_pin, u.alternate, u.line};
    fresh.generation = u.generation + 1;
    u = fresh;
    // The callback holds a reference to the array element, which stays valid because reset assigns
    // into the element in place.
    u.line->receiver = [this, &u](uint8_t byte) { usart_receive(u, byte); };
  }
  spi_ = Spi{};
  std::fill(std::begin(dma_), std::end(dma_), DmaStream{});
  dma_isr_[0] = dma_isr_[1] = 0;
  std::fill(std::begin(pending_), std::end(pending_), false);
  std::fill(std::begin(active_), std::end(active_), false);
  std::fill(std::begin(enabled_), std::end(enabled_), false);
  std::fill(std::begin(priority_), std::end(priority_), 0);
  aircr_ = scr_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
  ccr_ = kCcrReset;
  vtor_ = 0;
  fpccr_ = kFpccrReset;
  fpcar_ = fpdscr_ = actlr_ = 0;
  systick_ctrl_ = systick_load_ = 0;
  systick_countflag_ = false;
  systick_value_at_start_ = 0;
  ++systick_generation_;
  machine_.clocks() = Clocks{};
  // The EXTI input levels are sampled last, once the GPIO and SYSCFG registers hold their reset
  // values. Later changes are compared with this snapshot, so a line that is already high at reset
  // does not count as a rising edge.
  exti_levels_ = 0;
  for (int line = 0; line < 16; ++line) exti_levels_ |= exti_line_input(line) ? 1u << line : 0;
}

// ---- Decoding ------------------------------------------------------------------

bool Peripherals::clock_on(uint32_t base) const {
  uint32_t ahb1 = rcc_[0x30 / 4];
  uint32_t apb1 = rcc_[0x40 / 4];
  uint32_t apb2 = rcc_[0x44 / 4];
  if (in_gpio(base)) {
    return (ahb1 & (1u << ((base - kGpioABase) / kBlockSize))) != 0;
  }
  switch (base) {
    case kUsart2Base: return (apb1 & kRccApb1EnrUsart2En) != 0;
    case kPwrBase: return (apb1 & kRccApb1EnrPwrEn) != 0;
    case kUsart6Base: return (apb2 & kRccApb2EnrUsart6En) != 0;
    case kSpi1Base: return (apb2 & kRccApb2EnrSpi1En) != 0;
    case kSyscfgBase: return (apb2 & kRccApb2EnrSyscfgEn) != 0;
    case kDma2Base: return (ahb1 & kRccAhb1EnrDma2En) != 0;
    default: return true;  // RCC, flash interface, EXTI: always clocked
  }
}

namespace {
// Tells which blocks answer at all. Its refusal leads to a bus fault, unlike a stopped clock, so
// ports that are not fitted fault even when their enable bit is set.
bool decoded(uint32_t base) {
  if (in_gpio(base)) {
    return (kGpioFitted & (1u << ((base - kGpioABase) / kBlockSize))) != 0;
  }
  switch (base) {
    case kUsart2Base: case kPwrBase: case kUsart6Base: case kSpi1Base: case kSyscfgBase: case kExtiBase:
    case kRccBase: case kFlashInterfaceBase: case kDma2Base:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Whatever the size, the whole aligned word is read and the wanted bytes are cut out of it, so a
// narrow load has the same side effects as a full one. A halfword load at offset 2 shifts the word
// down by 16 and keeps the low 16 bits.
uint32_t Peripherals::read(uint32_t address, unsigned size) {
  uint32_t word = address & ~3u;
  uint32_t shift = (address & 3) * 8;
  uint32_t value;
  if (word >= kScsBase) {
    value = core_read(word - kScsBase);
  } else {
    uint32_t base = word & ~(kBlockSize - 1);
    if (!decoded(base)) {
      machine_.bus_fault(address);
      return 0;
    }
    value = clock_on(base) ? read_register(word) : 0;
  }
  value >>= shift;
  // The full-word case is split off because a shift of 1u by 32 is undefined.
  return size >= 4 ? value : value & ((1u << (size * 8)) - 1);
}

void Peripherals::write(uint32_t address, unsigned size, uint32_t value) {
  uint32_t word = address & ~3u;
  uint32_t shift = (address & 3) * 8;
  // Marks the bits the store really covers: a byte store at offset 1 gives 0x0000FF00.
  uint32_t mask = size >= 4 ? ~0u : ((1u << (size * 8)) - 1) << shift;
  uint32_t placed = (value << shift) & mask;
  machine_.activity();
  if (word >= kScsBase) {
    uint32_t merged = (core_read(word - kScsBase) & ~mask) | placed;
    // The core registers get both views of the store. The merged word suits plain fields, while
    // write-one registers need the placed bits alone: a byte store to a clear-enable register, if
    // merged with what it reads, would also disable the lines enabled in the other three bytes.
    core_write(word - kScsBase, merged, mask, placed);
    return;
  }
  uint32_t base = word & ~(kBlockSize - 1);
  if (!decoded(base)) {
    machine_.bus_fault(address);
    return;
  }
  // A store to a block whose clock is off is lost without a fault.
  if (!clock_on(base)) return;
  // A narrow store reaches the whole register with the other bytes as read.
  uint32_t merged = size >= 4 ? value : (read_register(word) & ~mask) | placed;
  write_register(word, merged);
}

// Expects a word-aligned address in a decoded block whose clock is on; read and write check this
// first. It is not a pure lookup, since USART, SPI and DMA reads can clear flags and report
// activity to the machine.
uint32_t Peripherals::read_register(uint32_t address) {
  uint32_t base = address & ~(kBlockSize - 1);
  uint32_t offset = address - base;
  if (Usart* u = usart_at(base)) return usart_read(*u, offset);
  if (in_gpio(base)) {
    const Gpio& g = gpio_[(base - kGpioABase) / kBlockSize];
    switch (offset) {
      case 0x00: return g.moder;
      case 0x04: return g.otyper;
      case 0x08: return g.ospeedr;
      case 0x0C: return g.pupdr;
      // The input register is worked out from the pin configuration at each read, so it cannot go
      // stale when the module moves its interrupt line.
      case 0x10: return idr(static_cast<int>((base - kGpioABase) / kBlockSize));
      case 0x14: return g.odr;
      case 0x18: return 0;  // BSRR reads 0
      case 0x1C: return g.lckr;
      case 0x20: return g.afr[0];
      case 0x24: return g.afr[1];
      default: return 0;
    }
  }
  switch (base) {
    case kRccBase: return offset < sizeof rcc_ ? rcc_[offset / 4] : 0;
    case kFlashInterfaceBase:
      if (offset == 0) return flash_acr_;
      return offset < sizeof flash_regs_ ? flash_regs_[offset / 4] : 0;
    case kPwrBase: return offset == 0 ? pwr_cr_ : offset == 4 ? pwr_csr_ : 0;
    case kSyscfgBase: return offset / 4 < 9 ? syscfg_[offset / 4] : 0;
    case kExtiBase:
      switch (offset) {
        case 0x00: return exti_imr_;
        case 0x04: return exti_emr_;
        case 0x08: return exti_rtsr_;
        case 0x0C: return exti_ftsr_;
        case 0x10: return 0;
        case 0x14: return exti_pr_;
        default: return 0;
      }
    case kSpi1Base: return spi_read(offset);
    case kDma2Base: return dma_read(offset);
    default: return 0;
  }
}

void Peripherals::write_register(uint32_t address, uint32_t value) {
  uint32_t base = address & ~(kBlockSize - 1);
  uint32_t offset = address - base;
  if (Usart* u = usart_at(base)) {
    usart_write(*u, offset, value);
    return;
  }
  if (in_gpio(base)) {
    Gpio& g = gpio_[(base - kGpioABase) / kBlockSize];
    switch (offset) {
      case 0x00: g.moder = value; break;
      case 0x04: g.otyper = value & 0xFFFF; break;
      case 0x08: g.ospeedr = value; break;
      case 0x0C: g.pupdr = value; break;
      case 0x14: g.odr = value & 0xFFFF; break;
      case 0x18: g.odr = (g.odr | (value & 0xFFFF)) & ~(value >> 16); break;  // set wins over reset
      case 0x1C: g.lckr = value; break;
      case 0x20: g.afr[0] = value; break;
      case 0x24: g.afr[1] = value; break;
      default: break;
    }
    // A change of mode, output type, pull or output data can alter a pin level, so every GPIO
    // store re-evaluates chip select and the EXTI inputs.
    outputs_changed();
    return;
  }
  switch (base) {
    case kRccBase: rcc_write(offset, value); return;
    case kFlashInterfaceBase:
      if (offset == 0) {
        flash_acr_ = value & 0x1F0F;
        flash_acr_ &= ~0x1800u;  // the cache resets are write-only pulses
        // The wait states are one side of the limits checked in update_clocks. Firmware therefore
        // has to raise them before it speeds up the core and lower them after it slows down, or
        // the machine halts in between.
        update_clocks();
      } else if (offset < sizeof flash_regs_) {
        flash_regs_[offset / 4] = value;
      }
      return;
    case kPwrBase:
      if (offset == 0) {
        pwr_cr_ = value;
        // The regulator scale in this register bounds the core clock, so the limits are checked
        // again.
        update_clocks();
      }
      return;
    case kSyscfgBase:
      if (offset / 4 < 9) syscfg_[offset / 4] = value;
      // Routing a line to another port can change its input level, and such a change counts as an
      // edge here.
      exti_inputs_changed();
      return;
    case kExtiBase:
      switch (offset) {
        case 0x00: exti_imr_ = value & 0x7FFFFF; break;
        case 0x04: exti_emr_ = value & 0x7FFFFF; break;
        case 0x08: exti_rtsr_ = value & 0x7FFFFF; break;
        case 0x0C: exti_ftsr_ = value & 0x7FFFFF; break;
        // The trigger latches only on lines that are unmasked at that moment; unmasking a line
        // later does not bring it back.
        case 0x10: exti_pr_ |= value & exti_imr_; break;  // a software trigger
        case 0x14: exti_pr_ &= ~value; break;            // a written 1 clears
        default: break;
      }
      return;
    case kSpi1Base: spi_write(offset, value); return;
    case kDma2Base: dma_write(offset, value); return;
    default: return;
  }
}

// ---- RCC, flash latency, voltage scaling ------------------------------------

uint32_t Peripherals::pll_hz() const {
  uint32_t cfg = rcc_[1];
  uint32_t m = cfg & kRccPllcfgrMMask;
  uint32_t n = (cfg & kRccPllcfgrNMask) >> kRccPllcfgrNShift;
  uint32_t p = (((cfg & kRccPllcfgrPMask) >> kRccPllcfgrPShift) + 1) * 2;
  uint32_t input = (cfg & kRccPllcfgrSrcHse) != 0 ? 0 : kHsiHz;  // no crystal is fitted
  if (m == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(input) * n / m / p);
}

// Checks the multiplier range, the reference after M and the VCO after N. At a 16 MHz input, M 16
// and N 192 give 1 MHz and 192 MHz, which locks; M 2 gives an 8 MHz reference, which does not. The
// test of M comes first and so keeps the division below from dividing by 0.
bool Peripherals::pll_config_locks() const {
  uint32_t cfg = rcc_[1];
  uint32_t m = cfg & kRccPllcfgrMMask;
  uint32_t n = (cfg & kRccPllcfgrNMask) >> kRccPllcfgrNShift;
  uint32_t input = (cfg & kRccPllcfgrSrcHse) != 0 ? 0 : kHsiHz;
  if (m < 2 || n < 50 || n > 432 || input == 0) return false;
  uint64_t reference = input / m;
  uint64_t vco = reference * n;
  return reference >= 950000 && reference <= 2100000 && vco >= 100000000 && vco <= 432000000;
}

// Stores the writable bits and works out the ready flags itself. HSI is ready as soon as it is on,
// while the PLL becomes ready after kPllLockNs. A configuration that cannot lock leaves PLLON set
// with PLLRDY clear for good, so firmware polling for it keeps waiting.
void Peripherals::rcc_write_cr(uint32_t value) {
  uint32_t& cr = rcc_[0];
  uint32_t sws = (rcc_[2] & kRccCfgrSwsMask) >> kRccCfgrSwsShift;
  uint32_t next = (cr & ~kRccCrWritable) | (value & kRccCrWritable);
  if (sws == 0) next |= kRccCrHsiOn;  // the clock in use cannot be switched off
  if (sws == 2) next |= kRccCrPllOn;
  next = (next & ~kRccCrHsiRdy) | ((next & kRccCrHsiOn) != 0 ? kRccCrHsiRdy : 0);
  bool pll_on = (next & kRccCrPllOn) != 0;
  bool was_on = (cr & kRccCrPllOn) != 0;
  cr = next;
  if (pll_on && !was_on) {
    uint64_t generation = ++pll_generation_;
    if (pll_config_locks()) {
      board().at(board().now() + kPllLockNs, [this, generation] {
        // Turning the PLL off, or off and on again, raises the generation, so an earlier lock
        // event cannot mark the new start ready too soon.
        if (generation != pll_generation_) return;
        // This flag has to be set before the rcc_write call below, which tests it to decide
        // whether the switch may go through.
        pll_ready_ = true;
        rcc_[0] |= kRccCrPllRdy;
        rcc_write(0x08, rcc_[2]);  // a switch to the PLL waiting for it completes
      });
    }
  } else if (!pll_on && was_on) {
    ++pll_generation_;
    pll_ready_ = false;
    cr &= ~kRccCrPllRdy;
  }
}

// Handles the registers whose writes have effects; the rest are simply stored.
void Peripherals::rcc_write(uint32_t offset, uint32_t value) {
  const uint32_t& cr = rcc_[0];
  if (offset == 0x00) {
    rcc_write_cr(value);
    return;
  }
  if (offset == 0x04 && (cr & kRccCrPllOn) != 0) return;  // PLL set-up only while it is off
  if (offset == 0x08) {
    uint32_t sw = value & kRccCfgrSwMask;
    uint32_t sws = (rcc_[2] & kRccCfgrSwsMask) >> kRccCfgrSwsShift;
    // The switch status follows the request only when the chosen source is ready. A request for
    // the PLL made before it locks is kept in the register and carried out by the lock callback.
    // HSE is not fitted, so a request for it leaves the current source running.
    bool ready = sw == 0 ? (cr & kRccCrHsiRdy) != 0 : sw == 2 ? pll_ready_ : false;
    if (ready) sws = sw;
    rcc_[2] = (value & ~kRccCfgrSwsMask) | (sws << kRccCfgrSwsShift);
    update_clocks();
    return;
  }
  if (offset == 0x74) {  // CSR: RMVF clears the reset flags
    rcc_[offset / 4] = (value & (1u << 24)) != 0 ? (value & 0x1) : (rcc_[offset / 4] & 0xFE000000u) | (value & 0x1);
    return;
  }
  if (offset < sizeof rcc_) rcc_[offset / 4] = value;
}

// Derives all bus clocks from the RCC registers, publishes them, then checks them. For example 96
// MHz with no AHB division and an APB1 field of 4 gives 48 MHz on APB1. Call it after any change
// to the clock switch, the flash wait states or the regulator scale.
void Peripherals::update_clocks() {
  Clocks clocks;
  uint32_t cfgr = rcc_[2];
  uint32_t sws = (cfgr & kRccCfgrSwsMask) >> kRccCfgrSwsShift;
  // The switch status reaches 2 only after a lock, and the PLL set-up cannot be written while the
  // PLL is on, so pll_hz does not return 0 here.
  clocks.sysclk = sws == 2 ? pll_hz() : kHsiHz;
  clocks.hclk = clocks.sysclk >> hpre_shift((cfgr & kRccCfgrHpreMask) >> kRccCfgrHpreShift);
  clocks.pclk1 = clocks.hclk >> ppre_shift((cfgr & kRccCfgrPpre1Mask) >> kRccCfgrPpre1Shift);
  clocks.pclk2 = clocks.hclk >> ppre_shift((cfgr & kRccCfgrPpre2Mask) >> kRccCfgrPpre2Shift);
  Clocks& now = machine_.clocks();
  bool core_moved = clocks.hclk != now.hclk;
  // The count has to be taken before systick_restart_from, which replaces the start time and rate
  // it is worked out from.
  uint32_t held = systick_value();  // counting goes on from here at the new rate
  now = clocks;
  if (core_moved) {
    machine_.clock_changed();
    // Restarting also drops the wrap that was scheduled at the old rate. When the core clock has
    // not moved, the running schedule is left alone.
    if ((systick_ctrl_ & kSysTickCtrlEnable) != 0) systick_restart_from(held);
  }
  // The limits of the device at 3.3 V: flash wait states per 30 MHz and the
  // regulator's scale; beyond them the core fetches garbage.
  uint32_t latency = flash_acr_ & kFlashAcrLatencyMask;
  uint32_t vos = (pwr_cr_ & kPwrCrVosMask) >> 14;
  uint32_t vos_max = vos == 3 ? 100000000 : vos == 2 ? 84000000 : 64000000;
  char why[160] = "";
  // Three wait states allow 30 * 4 = 120 MHz and so pass a 96 MHz core; two allow 90 MHz and halt
  // it. That same 96 MHz also needs a scale field of 3, as a field of 2 stops at 84 MHz. The first
  // limit broken is the one reported.
  if (clocks.hclk > 30000000u * (latency + 1) || clocks.hclk > 100000000u) {
    (void)std::snprintf(why, sizeof why, "the core clock is %u Hz with %u flash wait states: it cannot fetch its code",
                        clocks.hclk, latency);
  } else if (clocks.hclk > vos_max) {
    (void)std::snprintf(why, sizeof why, "the core clock is %u Hz on regulator scale %u (at most %u Hz)", clocks.hclk,
                        4 - vos, vos_max);
  } else if (clocks.pclk1 > 50000000u) {
    (void)std::snprintf(why, sizeof why, "APB1 runs at %u Hz, above its 50 MHz", clocks.pclk1);
  }
  if (why[0] != '\0') machine_.fatal_halt(why);
}

// ---- GPIO and EXTI ---------------------------------------------------------------

bool Peripherals::alternate(int port, int pin, uint32_t function) const {
  if (!clock_on(static_cast<uint32_t>(kGpioABase + uintptr_t{kBlockSize} * static_cast<uint32_t>(port)))) return false;
  return mode(port, pin) == static_cast<int>(kModerAlternate) &&
         ((gpio_[port].afr[pin >> 3] >> ((pin & 7) * 4)) & 0xF) == function;
}

// The order of the tests is the order of strength: analog reads low, then an active output
// decides, then whatever the board drives or pulls, and last the pin's own pull-up. A pin with
// nothing on it and no pull-up reads low.
bool Peripherals::pin_level(int port, int pin) const {
  const Gpio& g = gpio_[port];
  int m = mode(port, pin);
  if (m == static_cast<int>(kModerAnalog)) return false;
  bool open_drain = (g.otyper >> pin & 1) != 0;
  bool odr = (g.odr >> pin & 1) != 0;
  // An open-drain output with a 1 in its data bit lets go of the line, so it falls through to the
  // levels set from outside.
  if (m == static_cast<int>(kModerOutput) && (!open_drain || !odr)) return odr;
  if (port == kPortA && pin == 8) return board().irq_level_;  // the module drives its interrupt line
  if (port == kPortB && pin == 6) return true;                // the module pulls chip select up
  if ((port == kPortA && (pin == 2 || pin == 3)) || (port == kPortC && (pin == 6 || pin == 7))) return true;  // idle lines
  uint32_t pull = (g.pupdr >> (pin * 2)) & 3;
  return pull == 1;
}

uint32_t Peripherals::idr(int port) const {
  uint32_t value = 0;
  for (int pin = 0; pin < 16; ++pin) value |= pin_level(port, pin) ? 1u << pin : 0;
  return value;
}

// Brings the board's view of chip select up to date and reports at most one pin event per call: a
// change between driven and released first, otherwise a change of level. A released line is
// reported as -1, even though the pull-up makes its level high.
void Peripherals::outputs_changed() {
  // PB6 is chip select: driven when an output, else the module's pull-up.
  bool driven = clock_on(kGpioBBase) && mode(kPortB, 6) == static_cast<int>(kModerOutput);
  bool level = pin_level(kPortB, 6);
  Board& b = board();
  // The old state is saved before the board's fields are overwritten, since the choice of event
  // compares old with new.
  bool was_driven = b.cs_output_;
  b.cs_output_ = driven;
  bool before = b.cs_level_;
  b.set_chip_select(level);
  if (driven != was_driven) b.emit_pin(Wire::ChipSelect, driven ? static_cast<int>(level) : -1);
  else if (level != before) b.emit_pin(Wire::ChipSelect, static_cast<int>(level));
  exti_inputs_changed();
}

bool Peripherals::exti_line_input(int line) const {
  uint32_t port = (syscfg_[2 + line / 4] >> ((line % 4) * 4)) & 0xF;
  if (port >= kGpioPorts || (kGpioFitted & (1u << port)) == 0) return false;
  return pin_level(static_cast<int>(port), line);
}

// Finds edges by comparing the pin levels now with those at the last call, so it has to run after
// each change that can move a pin; two changes between calls that cancel out are not seen. The
// snapshot is updated for masked lines too, and unmasking a line therefore does not report an old
// edge.
void Peripherals::exti_inputs_changed() {
  uint32_t levels = 0;
  for (int line = 0; line < 16; ++line) levels |= exti_line_input(line) ? 1u << line : 0;
  uint32_t rising = levels & ~exti_levels_;
  uint32_t falling = exti_levels_ & ~levels;
  exti_levels_ = levels;
  exti_pr_ |= ((rising & exti_rtsr_) | (falling & exti_ftsr_)) & exti_imr_;
}

void Peripherals::pin_inputs_changed() {
  machine_.activity();
  exti_inputs_changed();
}

// ---- USART -----------------------------------------------------------------------

Peripherals::Usart* Peripherals::usart_at(uint32_t base) {
  Usart* found = std::find_if(std::begin(usart_), std::end(usart_), [base](const Usart& u) { return u.base == base; });
  return found != std::end(usart_) ? found : nullptr;
}

// With 16-times oversampling the BRR value is itself the clock divisor; with 8-times the low three
// bits are eighths. At 48 MHz, 417 (or 0x341 in the 8-times mode, 8 * 52 + 1) gives 8687500 ps,
// close to 115200 baud. A result of 0 means the line is not clocked.
uint64_t Peripherals::usart_bit_ps(const Usart& u, uint32_t pclk) {
  if (pclk == 0) return 0;
  uint64_t divisor = (u.cr1 & kUsartCr1Over8) != 0 ? 8 * (u.brr >> 4) + (u.brr & 7) : u.brr & 0xFFFF;
  return divisor * uint64_t{1000000000000} / pclk;
}

// Counts in half bits, because a stop field of 1 or 3 means 0.5 or 1.5 stop bits. Eight data bits
// and one stop bit make 2 + 16 + 2 = 20 halves; at 8687500 ps a bit that is 86875 ns. The divisor
// 2000 covers both the halves and the step from ps to ns.
Nanos Peripherals::usart_char_ns(const Usart& u) const {
  uint64_t bit_ps = usart_bit_ps(u, u.apb2 ? machine_.clocks().pclk2 : machine_.clocks().pclk1);
  static constexpr uint64_t stop_halves[4] = {2, 1, 4, 3};
  uint64_t halves = 2 + 2 * ((u.cr1 & kUsartCr1M) != 0 ? 9 : 8) + stop_halves[(u.cr2 >> 12) & 3];
  return bit_ps * halves / 2000;
}

bool Peripherals::usart_baud_matches(const Usart& u) const {
  return within_tolerance(usart_bit_ps(u, u.apb2 ? machine_.clocks().pclk2 : machine_.clocks().pclk1),
                          line_bit_ps(*u.line));
}

uint32_t Peripherals::usart_read(Usart& u, uint32_t offset) {
  switch (offset) {
    case 0x00: {
      // Only the first status read since the last data access reports activity, so a loop that
      // polls the status does not count as progress on each pass.
      if (!u.sr_read) machine_.activity();
      u.sr_read = true;
      return (u.fe ? kUsartSrFe : 0) | (u.ore ? kUsartSrOre : 0) | (u.idle ? kUsartSrIdle : 0) |
             (u.rxne ? kUsartSrRxne : 0) | (u.tc ? kUsartSrTc : 0) | (u.tdr_full ? 0 : kUsartSrTxe);
    }
    case 0x04:
      machine_.activity();
      // The errors clear only if the status was read since the last data access, so a data read on
      // its own leaves them set. The received byte is released either way.
      if (u.sr_read) u.fe = u.ore = u.idle = false;  // status then data clears the errors
      u.sr_read = false;
      u.rxne = false;
      return u.rdr;
    case 0x08: return u.brr;
    case 0x0C: return u.cr1;
    case 0x10: return u.cr2;
    case 0x14: return u.cr3;
    case 0x18: return u.gtpr;
    default: return 0;
  }
}

// A data register write, by the code or by a DMA stream.
void Peripherals::usart_data_write(Usart& u, uint8_t byte) {
  bool enabled = (u.cr1 & (kUsartCr1Ue | kUsartCr1Te)) == (kUsartCr1Ue | kUsartCr1Te);
  u.tc = false;
  u.sr_read = false;
  if (enabled && !u.shifting) {
    u.shift = byte;
    usart_start_char(u);
  } else {
    if (u.tdr_full) u.line->count_tx_overwrite();  // the waiting byte is lost, as on the device
    u.tdr = byte;
    u.tdr_full = true;
  }
}

void Peripherals::usart_write(Usart& u, uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x00:
      if ((value & kUsartSrTc) == 0) u.tc = false;  // TC and RXNE clear on a written 0
      if ((value & kUsartSrRxne) == 0) u.rxne = false;
      break;
    case 0x04: usart_data_write(u, static_cast<uint8_t>(value)); break;
    case 0x08: u.brr = value & 0xFFFF; break;
    case 0x0C: {
      u.cr1 = value & 0xBFFF;
      bool now_enabled = (u.cr1 & (kUsartCr1Ue | kUsartCr1Te)) == (kUsartCr1Ue | kUsartCr1Te);
      if ((u.cr1 & kUsartCr1Ue) == 0) {
        // Raising the generation makes the completion already scheduled for this character do
        // nothing, so the character is not recorded and TC is not set by it.
        ++u.generation;  // a disabled USART stops mid-character
        u.shifting = false;
      }
      // A byte written while the transmitter was off is sent as soon as UE and TE are both on.
      if (now_enabled && !u.shifting && u.tdr_full) {
        u.shift = u.tdr;
        u.tdr_full = false;
        usart_start_char(u);
      }
      break;
    }
    case 0x10: u.cr2 = value & 0x7F7F; break;
    case 0x14: u.cr3 = value & 0x0FFF; break;
    case 0x18: u.gtpr = value & 0xFFFF; break;
    default: break;
  }
  dma_serve();  // the data register may have emptied, or its requests come on
}

// Expects the character in u.shift. The observer sees it here, at its start, while the far end
// receives it in usart_char_done after the full character time.
void Peripherals::usart_start_char(Usart& u) {
  u.shifting = true;
  Nanos duration = usart_char_ns(u);
  // The shifting flag stays set, so later bytes pile up in tdr and TC does not come until UE is
  // cleared.
  if (duration == 0) return;  // no divisor: the transmitter never clocks
  Board& b = board();
  bool connected = alternate(u.gpio_port, u.tx_pin, static_cast<uint32_t>(u.alternate));
  if (connected && b.observer_ != nullptr) b.observer_->uart_frame(u.line->tx_wire(), b.now(), u.shift);
  uint64_t generation = u.generation;
  b.at(b.now() + duration, [this, &u, generation] { usart_char_done(u, generation); });
}

// The far end gets the byte only if the TX pin is routed to the USART at this moment. When the
// rates differ beyond the tolerance it gets what resample makes of it.
void Peripherals::usart_char_done(Usart& u, uint64_t generation) {
  if (generation != u.generation) return;
  // The far side reads the character at its own rate.
  if (alternate(u.gpio_port, u.tx_pin, static_cast<uint32_t>(u.alternate))) {
    uint8_t seen = u.shift;
    uint64_t bit_ps = usart_bit_ps(u, u.apb2 ? machine_.clocks().pclk2 : machine_.clocks().pclk1);
    if (!within_tolerance(bit_ps, line_bit_ps(*u.line))) seen = resample(u.shift, bit_ps, line_bit_ps(*u.line)).data;
    u.line->record_transmit(seen);
  }
  // A waiting byte follows at once, and TC stays clear between the two; it is set only when both
  // registers are empty. Moving the byte frees the data register, so the DMA stream is served
  // again.
  if (u.tdr_full) {
    u.shift = u.tdr;
    u.tdr_full = false;
    usart_start_char(u);
    dma_serve();
  } else {
    u.shifting = false;
    u.tc = true;
  }
}

// Installed by reset as the line's receiver. A byte that arrives while the receiver is off,
// unclocked or not routed to its pin is lost without a flag.
void Peripherals::usart_receive(Usart& u, uint8_t byte) {
  machine_.activity();
  bool on = clock_on(u.base) && (u.cr1 & (kUsartCr1Ue | kUsartCr1Re)) == (kUsartCr1Ue | kUsartCr1Re);
  if (!on || !alternate(u.gpio_port, u.rx_pin, static_cast<uint32_t>(u.alternate))) return;  // nothing hears it
  uint8_t data = byte;
  bool stop_ok = true;
  if (!usart_baud_matches(u)) {
    Resampled r = resample(byte, line_bit_ps(*u.line), usart_bit_ps(u, u.apb2 ? machine_.clocks().pclk2 : machine_.clocks().pclk1));
    data = r.data;
    stop_ok = r.stop_ok;
  }
  // On an overrun the unread byte is kept and the new one dropped, together with any framing error
  // it had.
  if (u.rxne) {
    u.ore = true;
    u.line->count_overrun();
    return;
  }
  u.rdr = data;
  u.rxne = true;
  if (!stop_ok) u.fe = true;
}

// The request is a level worked out from the flags, so it stays asserted until firmware clears the
// cause. An overrun shares the enable bit of received data, and the transmit-empty request is
// asserted for as long as the data register is empty.
bool Peripherals::usart_request(const Usart& u) const {
  if (!clock_on(u.base)) return false;
  uint32_t cr1 = u.cr1;
  return ((cr1 & kUsartCr1RxneIe) != 0 && (u.rxne || u.ore)) || ((cr1 & kUsartCr1TxeIe) != 0 && !u.tdr_full) ||
         ((cr1 & kUsartCr1TcIe) != 0 && u.tc) || ((cr1 & kUsartCr1IdleIe) != 0 && u.idle);
}

// ---- DMA2 ------------------------------------------------------------------------

uint32_t Peripherals::dma_stream_flags(int stream) const {
  // Each status word covers four streams: stream 6 is in word 1. The flags come back shifted down,
  // so they can be compared with the same constants for any stream.
  return (dma_isr_[stream / 4] >> dma_flag_shift(static_cast<uint32_t>(stream))) & kDmaFlagsAll;
}

void Peripherals::dma_set_flags(int stream, uint32_t flags) {
  dma_flags(stream) |= flags << dma_flag_shift(static_cast<uint32_t>(stream));
}

uint32_t Peripherals::dma_read(uint32_t offset) {
  if (offset < 0x10) {
    if (offset >= 0x08) return 0;  // the clear registers read 0
    machine_.activity();
    return dma_isr_[offset / 4];
  }
  // The stream registers follow the four status and clear words, one group per stream. With groups
  // of 0x18 bytes stream 6 starts at 0x10 + 6 * 0x18 = 0xA0.
  uint32_t index = (offset - 0x10) / sizeof(DmaStreamRegs);
  if (index >= 8) return 0;
  DmaStream& s = dma_[index];
  switch ((offset - 0x10) % sizeof(DmaStreamRegs)) {
    case 0x00: return s.cr;
    case 0x04:
      // It moves only at events; a count the code has not seen yet is news to it.
      if (s.ndtr != s.ndtr_seen) machine_.activity();
      s.ndtr_seen = s.ndtr;
      return s.ndtr;
    case 0x08: return s.par;
    case 0x0C: return s.m0ar;
    case 0x10: return s.m1ar;
    case 0x14: return (s.fcr & 0x87) | (4u << 3);  // FS: the FIFO is empty (direct mode)
    default: return 0;
  }
}

void Peripherals::dma_write(uint32_t offset, uint32_t value) {
  if (offset < 0x10) {
    if (offset == 0x08 || offset == 0x0C) dma_isr_[(offset - 0x08) / 4] &= ~value;  // a written 1 clears
    return;
  }
  uint32_t index = (offset - 0x10) / sizeof(DmaStreamRegs);
  if (index >= 8) return;
  DmaStream& s = dma_[index];
  bool enabled = (s.cr & kDmaCrEn) != 0;
  uint32_t reg = (offset - 0x10) % sizeof(DmaStreamRegs);
  if (reg == 0x00) {
    if (enabled) {
      // While it runs only EN can be written: a stream stopped by software
      // ends as a completed one does, its count where it stopped.
      if ((value & kDmaCrEn) == 0) dma_stream_end(static_cast<int>(index));
      return;
    }
    s.cr = value & 0x0FEFFFFFu;
    if ((s.cr & kDmaCrEn) == 0) return;
    // The controller starts a stream only with its flags clear and a count.
    if (dma_stream_flags(static_cast<int>(index)) != 0 || s.ndtr == 0) {
      s.cr &= ~kDmaCrEn;
      return;
    }
    if (index == kConsoleTxStream && ((s.cr & kDmaCrUnmodelled) != 0 || (s.fcr & kDmaFcrDmdis) != 0)) {
      machine_.fatal_halt("DMA2 stream 6 is set up for a transfer the board does not model (only bytes from memory, "
                          "one a request, to a fixed address)");
      s.cr &= ~kDmaCrEn;
      return;
    }
    // The stream works on its own copy of the address, so M0AR still reads as programmed. The
    // starting count is kept to find the halfway point.
    s.next = s.m0ar;
    s.length = s.ndtr;
    dma_serve();
    return;
  }
  if (enabled) return;  // the rest is fixed while the stream runs
  switch (reg) {
    case 0x04: s.ndtr = value & 0xFFFF; break;
    case 0x08: s.par = value; break;
    case 0x0C: s.m0ar = value; break;
    case 0x10: s.m1ar = value; break;
    case 0x14: s.fcr = value & 0x87; break;
    default: break;
  }
}

// Used when the count runs out and when software stops the stream, so firmware has to read the
// count to tell the two apart.
void Peripherals::dma_stream_end(int stream) {
  dma_[stream].cr &= ~kDmaCrEn;
  dma_set_flags(stream, kDmaFlagTc);
}

// USART6's transmit request on stream 6, channel 5: TXE with CR3.DMAT.
bool Peripherals::dma_request(int stream) const {
  const DmaStream& s = dma_[stream];
  const Usart& u = usart_[1];
  return stream == static_cast<int>(kConsoleTxStream) && clock_on(kDma2Base) && (s.cr & kDmaCrEn) != 0 &&
         ((s.cr & kDmaCrChselMask) >> kDmaCrChselShift) == kDmaChannelUsart6Tx &&
         ((s.cr & kDmaCrDirMask) >> kDmaCrDirShift) == 1 && clock_on(u.base) && (u.cr3 & kUsartCr3DmaT) != 0 &&
         !u.tdr_full;
}

// Each request moves one byte from memory to the peripheral address, as the
// data register empties; the last one ends the stream. Memory outside flash
// and RAM, or a peripheral address other than USART6's data register (the
// only one modelled), is a transfer error, which ends it too.
void Peripherals::dma_serve() {
  const int stream = static_cast<int>(kConsoleTxStream);
  DmaStream& s = dma_[stream];
  Usart& console = usart_[1];
  // With an idle, enabled transmitter the loop moves two bytes at the start: the first goes to the
  // shift register, the second fills the data register and ends the request. From then on
  // usart_char_done fetches one byte for each character sent.
  while (dma_request(stream)) {
    uint8_t byte = 0;
    if (machine_.debug_read(s.next, &byte, 1) != 1 || s.par != console.base + 0x04) {
      s.cr &= ~kDmaCrEn;
      dma_set_flags(stream, kDmaFlagTe);
      break;
    }
    if ((s.cr & kDmaCrMinc) != 0) ++s.next;
    --s.ndtr;
    // The half is rounded down: a transfer of 5 raises the flag when 2 are left, after three
    // bytes. A transfer of 1 raises it together with the complete flag, as 1 / 2 is 0.
    if (s.ndtr == s.length / 2) dma_set_flags(stream, kDmaFlagHt);
    // The stream completes when its last byte is handed over, before that byte has been sent. The
    // USART's own TC flag tells when the line is quiet.
    if (s.ndtr == 0) dma_stream_end(stream);
    usart_data_write(console, byte);
  }
}

// ---- SPI -------------------------------------------------------------------------

uint32_t Peripherals::spi_read(uint32_t offset) {
  switch (offset) {
    case 0x00: return spi_.cr1;
    case 0x04: return spi_.cr2;
    case 0x08: {
      uint32_t sr = (spi_.rxne ? kSpiSrRxne : 0) | (spi_.txbuf_full ? 0 : kSpiSrTxe) | (spi_.modf ? kSpiSrModf : 0) |
                    (spi_.ovr ? kSpiSrOvr : 0) | (spi_.busy ? kSpiSrBsy : 0);
      // The status value was put together before this point, so the read that clears the overrun
      // still shows it once.
      if (spi_.ovr_read) {  // data then status clears an overrun
        spi_.ovr = false;
        spi_.ovr_read = false;
        machine_.activity();
      }
      return sr;
    }
    case 0x0C:
      machine_.activity();
      spi_.rxne = false;
      // Remembers that an overrun stood when the data was read. Only then does the next status
      // read clear it, so an overrun that comes after this read is not lost.
      spi_.ovr_read = spi_.ovr;
      return spi_.rx;
    case 0x10: return spi_.crcpr;
    case 0x1C: return spi_.i2scfgr;
    case 0x20: return spi_.i2spr;
    default: return 0;
  }
}

// Has to run after each change to CR1 or CR2, since either can take NSS low. With software NSS,
// setting SPE and MSTR while SSI is 0 sets MODF and clears both bits, so the SPI does not run
// until CR1 is written again.
void Peripherals::spi_check_mode_fault() {
  // A master whose NSS input is low (software NSS with SSI clear, or the
  // pin with its output off) loses master mode, as on the device.
  bool master = (spi_.cr1 & kSpiCr1Mstr) != 0;
  bool nss_low = (spi_.cr1 & kSpiCr1Ssm) != 0 ? (spi_.cr1 & kSpiCr1Ssi) == 0 : (spi_.cr2 & kSpiCr2Ssoe) == 0;
  if (master && (spi_.cr1 & kSpiCr1Spe) != 0 && nss_low) {
    spi_.modf = true;
    spi_.cr1 &= ~(kSpiCr1Mstr | kSpiCr1Spe);
  }
}

void Peripherals::spi_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x00: {
      // Cleared before the check below, which sets it again if the new value still has the fault.
      spi_.modf = false;  // status read then CR1 write clears it
      spi_.cr1 = value & 0xFFFF;
      spi_check_mode_fault();
      bool running = (spi_.cr1 & (kSpiCr1Spe | kSpiCr1Mstr)) == (kSpiCr1Spe | kSpiCr1Mstr);
      // Data written before the SPI was enabled waits in the buffer and starts here.
      if (running && !spi_.busy && spi_.txbuf_full) {
        spi_.txbuf_full = false;
        spi_start(spi_.txbuf);
      }
      break;
    }
    case 0x04: spi_.cr2 = value & 0xF7; spi_check_mode_fault(); break;
    case 0x0C: {
      auto data = static_cast<uint16_t>((spi_.cr1 & kSpiCr1Dff) != 0 ? value : value & 0xFF);
      bool running = (spi_.cr1 & (kSpiCr1Spe | kSpiCr1Mstr)) == (kSpiCr1Spe | kSpiCr1Mstr);
      if (running && !spi_.busy) {
        spi_start(data);
      } else {
        spi_.txbuf = data;  // waits for the shift register, or lost when one waits already
        spi_.txbuf_full = true;
      }
      break;
    }
    case 0x10: spi_.crcpr = value & 0xFFFF; break;
    case 0x1C: spi_.i2scfgr = value & 0x0FBF; break;
    case 0x20: spi_.i2spr = value & 0x03FF; break;
    default: break;
  }
}

// Only the time of the frame is set here; the data is exchanged in spi_done at its end. The BR
// field divides the clock by 2 << br: a field of 3 divides by 16, so eight bits at 96 MHz take 8 *
// 16 / 96 MHz = 1333 ns. A stopped clock gives 0, which avoids a division by zero.
void Peripherals::spi_start(uint16_t value) {
  spi_.shift = value;
  spi_.busy = true;
  uint32_t br = (spi_.cr1 & kSpiCr1BrMask) >> kSpiCr1BrShift;
  uint32_t pclk = machine_.clocks().pclk2;
  uint64_t bits = (spi_.cr1 & kSpiCr1Dff) != 0 ? 16 : 8;
  Nanos duration = pclk == 0 ? 0 : bits * (uint64_t{2} << br) * uint64_t{1000000000} / pclk;
  board().at(board().now() + duration, [this] { spi_done(); });
}

// One byte on the wires, as the module (mode 0, MSB first) and the master see it.
uint8_t Peripherals::spi_wire_byte(uint8_t mosi_byte) {
  bool lsb_first = (spi_.cr1 & kSpiCr1LsbFirst) != 0;
  bool other_mode = (spi_.cr1 & (kSpiCr1Cpol | kSpiCr1Cpha)) != 0;
  uint8_t mosi = alternate(kPortA, 7, kAf5Spi1) ? (lsb_first ? reverse_bits(mosi_byte) : mosi_byte) : 0x00;
  if (other_mode) {  // the module samples on the edge where the master changes data: one bit late
    // The bit pushed out at the end of one byte leads the next. Starting from a last bit of 0,
    // sending 0x81 then 0x00 is seen by the module as 0x40 then 0x80.
    auto seen = static_cast<uint8_t>((spi_.last_mosi_bit ? 0x80 : 0) | (mosi >> 1));
    spi_.last_mosi_bit = (mosi & 1) != 0;
    mosi = seen;
  }
  uint8_t miso = 0xFF;  // nothing drives MISO while the module is not clocked
  if (alternate(kPortA, 5, kAf5Spi1)) miso = board().spi_transfer_byte(mosi);
  uint8_t in = alternate(kPortA, 6, kAf5Spi1) ? miso : 0x00;
  if (other_mode) in = static_cast<uint8_t>((in << 1) | 1);
  return lsb_first ? reverse_bits(in) : in;
}

void Peripherals::spi_done() {
  uint16_t in;
  if ((spi_.cr1 & kSpiCr1Dff) != 0) {
    uint8_t high = spi_wire_byte(static_cast<uint8_t>(spi_.shift >> 8));
    in = static_cast<uint16_t>((high << 8) | spi_wire_byte(static_cast<uint8_t>(spi_.shift)));
  } else {
    in = spi_wire_byte(static_cast<uint8_t>(spi_.shift));
  }
  // The unread word stays in the receive register; only the flag tells that a later one was
  // dropped.
  if (spi_.rxne) {
    spi_.ovr = true;  // the new data is lost
  } else {
    spi_.rx = in;
    spi_.rxne = true;
  }
  bool running = (spi_.cr1 & (kSpiCr1Spe | kSpiCr1Mstr)) == (kSpiCr1Spe | kSpiCr1Mstr);
  // The buffered word starts at once, so BSY stays set across back-to-back frames and drops only
  // after the last.
  if (running && spi_.txbuf_full) {
    spi_.txbuf_full = false;
    spi_start(spi_.txbuf);
  } else {
    spi_.busy = false;
  }
}

bool Peripherals::spi_request() const {
  if (!clock_on(kSpi1Base)) return false;
  return ((spi_.cr2 & kSpiCr2RxneIe) != 0 && spi_.rxne) || ((spi_.cr2 & kSpiCr2TxeIe) != 0 && !spi_.txbuf_full) ||
         ((spi_.cr2 & kSpiCr2ErrIe) != 0 && (spi_.ovr || spi_.modf));
}

// ---- SysTick ---------------------------------------------------------------------

Nanos Peripherals::systick_clocks_ns(uint64_t clocks) const {
  uint64_t hz = systick_start_hz_;
  if (hz == 0) return kNever;
  return static_cast<Nanos>(static_cast<unsigned __int128>(clocks) * 1000000000u / hz);
}

// No tick is simulated: the count is worked out from the time left until the scheduled wrap. The
// division rounds up, so the value stays at least 1 until the wrap itself, where it is 0.
uint32_t Peripherals::systick_value() const {
  if ((systick_ctrl_ & kSysTickCtrlEnable) == 0 || systick_start_hz_ == 0) return systick_value_at_start_;
  Nanos now = board().now();
  if (now >= systick_next_) return 0;
  auto left = static_cast<uint64_t>((static_cast<unsigned __int128>(systick_next_ - now) * systick_start_hz_ +
                                         999999999u) / 1000000000u);
  // A full period is LOAD + 1 clocks, so just after a wrap the time left is one more than the
  // highest count. With a LOAD of 95999 the 96000 clocks left read as 95999.
  return static_cast<uint32_t>(std::min<uint64_t>(left, systick_load_));
}

// Restarts the count from the given value at the present time and rate. The new generation cancels
// the wrap already scheduled, which would otherwise fire as well as the new one.
void Peripherals::systick_restart_from(uint32_t value) {
  ++systick_generation_;
  systick_value_at_start_ = value;
  systick_start_ns_ = board().now();
  uint32_t hclk = machine_.clocks().hclk;
  systick_start_hz_ = (systick_ctrl_ & kSysTickCtrlClkSource) != 0 ? hclk : hclk / 8;
  systick_periods_ = 0;
  systick_schedule();
}

void Peripherals::systick_schedule() {
  // Down from the value at the start, then LOAD + 1 clocks a wrap; a
  // counter at 0 reloads on the next clock.
  if (systick_load_ == 0 && (systick_value_at_start_ == 0 || systick_periods_ > 0)) return;  // a zero reload stops it
  uint64_t period = uint64_t{systick_load_} + 1;
  // Each wrap is measured from the start and not from the one before, so rounding does not build
  // up. At 12 MHz with a LOAD of 99 a period is 8333.3 ns, and the third wrap comes at 300 clocks,
  // 25000 ns, not 24999.
  uint64_t clocks = (systick_value_at_start_ != 0 ? systick_value_at_start_ : period) + systick_periods_ * period;
  systick_next_ = systick_start_ns_ + systick_clocks_ns(clocks);
  uint64_t generation = systick_generation_;
  board().at(systick_next_, [this, generation] { systick_wrap(generation); });
}

// The count flag is set at each wrap whether or not the interrupt is enabled, so firmware can poll
// it.
void Peripherals::systick_wrap(uint64_t generation) {
  if (generation != systick_generation_) return;
  systick_countflag_ = true;
  if ((systick_ctrl_ & kSysTickCtrlTickInt) != 0) pending_[kSysTick] = true;
  ++systick_periods_;
  systick_schedule();
}

// ---- System control space --------------------------------------------------------

uint32_t Peripherals::core_read(uint32_t offset) {
  if (offset >= 0x400 && offset < 0x400 + kIrqLines) {  // IPR, as words of four bytes
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t irq = offset - 0x400 + i;
      if (irq < kIrqLines) value |= uint32_t{priority_[kIrqBase + irq]} << (8 * i);
    }
    return value;
  }
  if (offset >= 0x400 && offset < 0x4F0) return 0;
  auto bits = [](const bool* flags, uint32_t word) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 32; ++i) {
      uint32_t irq = word * 32 + i;
      if (irq < kIrqLines && flags[irq]) value |= 1u << i;
    }
    return value;
  };
  if (offset >= 0x300 && offset < 0x320) return bits(active_ + kIrqBase, (offset - 0x300) / 4);  // IABR
  if (offset >= 0x100 && offset < 0x300) {
    uint32_t word = (offset & 0x7F) / 4;
    uint32_t group = (offset - 0x100) / 0x80;
    if (group <= 1) return bits(enabled_, word);
    if (group <= 3) return bits(pending_ + kIrqBase, word);
    return 0;
  }
  return offset >= 0xD00 ? scb_read(offset) : systick_read(offset);
}

uint32_t Peripherals::icsr() const {
  int current = 0;
  for (int e = 1; e < kExceptionCount; ++e) {
    // Of the nested handlers, the one with the most urgent group priority is the one running now.
    if (active_[e] && (current == 0 || group_priority(e) <= group_priority(current))) current = e;
  }
  // Asking with a limit just past thread level keeps the running handler from hiding what waits,
  // so the field shows the most urgent enabled exception even if it cannot preempt yet.
  int pending = pending_exception(kThreadPriority + 1);
  bool irq_pending = std::any_of(pending_ + kIrqBase, pending_ + kExceptionCount, [](bool p) { return p; });
  return static_cast<uint32_t>(current) | (active_count() <= 1 ? 1u << 11 : 0) | (static_cast<uint32_t>(pending) << 12) |
         (irq_pending ? 1u << 22 : 0) | (pending_[kSysTick] ? 1u << 26 : 0) | (pending_[kPendSv] ? 1u << 28 : 0);
}

uint32_t Peripherals::systick_read(uint32_t offset) {
  switch (offset) {
    case 0x004: return (kIrqLines - 1) / 32;
    case 0x008: return actlr_;
    // Reading the register clears the count flag, so each wrap can be seen by one read only.
    case 0x010: {
      uint32_t value = systick_ctrl_ | (systick_countflag_ ? kSysTickCountFlag : 0);
      if (systick_countflag_) machine_.activity();
      systick_countflag_ = false;
      return value;
    }
    case 0x014: return systick_load_;
    case 0x018: machine_.activity(); return systick_value();
    case 0x01C: return kSysTickCalib;
    default: return 0;  // reserved words of the system control space read as zero
  }
}

uint32_t Peripherals::scb_read(uint32_t offset) const {
  switch (offset) {
    case 0xD00: return kCpuid;
    case 0xD04: return icsr();
    case 0xD08: return vtor_;
    case 0xD0C: return 0xFA050000u | (aircr_ & 0x700);
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    // Byte 0 of the first of these registers belongs to exception 4. The last byte of 0xD20 is
    // then 4 + 8 + 3 = 15, SysTick.
    case 0xD18: case 0xD1C: case 0xD20: {
      uint32_t value = 0;
      for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{priority_[4 + (offset - 0xD18) + i]} << (8 * i);
      return value;
    }
    // Only the three fault enable bits are stored; the active bits are taken from the active_
    // array at each read.
    case 0xD24:
      return (shcsr_ & 0x70000) | (active_[kMemManage] ? 1 : 0) | (active_[kBusFault] ? 2 : 0) |
             (active_[kUsageFault] ? 8 : 0) | (active_[kSvCall] ? 0x80 : 0) | (active_[kPendSv] ? 0x400 : 0) |
             (active_[kSysTick] ? 0x800 : 0);
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD34: return mmfar_;
    case 0xD38: return bfar_;
    case 0xD88: return cpacr_;
    case 0xF34: return fpccr_;
    case 0xF38: return fpcar_;
    case 0xF3C: return fpdscr_;
    default: return 0;  // reserved words of the system control space read as zero
  }
}

// value is the store merged with the other bytes as read, raw holds just the stored bits, and
// bytes_mask marks the bytes covered. Write-one registers must use raw.
void Peripherals::core_write(uint32_t offset, uint32_t value, uint32_t bytes_mask, uint32_t raw) {
  if (offset >= 0x400 && offset < 0x4F0) {
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t irq = offset - 0x400 + i;
      if (irq < kIrqLines && ((bytes_mask >> (8 * i)) & 0xFF) != 0) {
        // Only the upper four bits of a priority exist, so a written 0x5F reads back as 0x50.
        priority_[kIrqBase + irq] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
      }
    }
    return;
  }
  auto each_bit = [&](uint32_t word, auto action) {
    for (uint32_t i = 0; i < 32; ++i) {
      uint32_t irq = word * 32 + i;
      if (irq < kIrqLines && ((raw >> i) & 1) != 0) action(irq);
    }
  };
  if (offset >= 0x100 && offset < 0x300) {
    uint32_t word = (offset & 0x7F) / 4;
    switch ((offset - 0x100) / 0x80) {
      case 0: each_bit(word, [this](uint32_t irq) { enabled_[irq] = true; }); break;
      case 1: each_bit(word, [this](uint32_t irq) { enabled_[irq] = false; }); break;
      case 2: each_bit(word, [this](uint32_t irq) { pending_[kIrqBase + irq] = true; }); break;
      case 3: each_bit(word, [this](uint32_t irq) { pending_[kIrqBase + irq] = false; }); break;
      default: break;
    }
    return;
  }
  if (offset >= 0xD00) {
    scb_write(offset, value, bytes_mask, raw);
    return;
  }
  switch (offset) {
    case 0x008: actlr_ = value & 0x307; break;
    case 0x010: {
      // The count is taken before the control bits change, because systick_value depends on the
      // enable bit. It carries on from the same value when the counter is restarted or stopped.
      uint32_t held = systick_value();
      systick_ctrl_ = value & 0x7;
      if ((systick_ctrl_ & kSysTickCtrlEnable) != 0) {
        systick_restart_from(held);
      } else {
        systick_value_at_start_ = held;
        // Stopping the counter cancels the wrap still scheduled.
        ++systick_generation_;
      }
      break;
    }
    case 0x014: systick_load_ = value & kSysTickLoadMax; break;
    // The written value does not matter: a store clears the count and its flag, and a running
    // counter then takes a full period to the next wrap.
    case 0x018:
      systick_countflag_ = false;
      systick_value_at_start_ = 0;
      if ((systick_ctrl_ & kSysTickCtrlEnable) != 0) systick_restart_from(0);
      break;
    default: break;
  }
}

void Peripherals::scb_write(uint32_t offset, uint32_t value, uint32_t bytes_mask, uint32_t raw) {
  switch (offset) {
    case 0xD04:
      if ((value & (1u << 26)) != 0) pending_[kSysTick] = true;
      if ((value & (1u << 25)) != 0) pending_[kSysTick] = false;
      if ((value & (1u << 28)) != 0) pending_[kPendSv] = true;
      if ((value & (1u << 27)) != 0) pending_[kPendSv] = false;
      break;
    // The vector table starts on a 128-byte boundary; lower address bits are dropped.
    case 0xD08: vtor_ = value & 0xFFFFFF80u; break;
    case 0xD0C:
      // The key is looked for in the stored bits, as the register reads back a different one. A
      // byte store, or one to the lower half alone, therefore has no effect.
      if ((raw >> 16) != 0x05FA) break;  // without the key the write is ignored
      aircr_ = value & 0x700;
      if ((value & (1u << 2)) != 0) machine_.system_reset();
      break;
    case 0xD10: scr_ = value & 0x16; break;
    case 0xD14: ccr_ = (value & 0x31B) | kCcrReset; break;
    case 0xD18: case 0xD1C: case 0xD20:
      for (uint32_t i = 0; i < 4; ++i) {
        if (((bytes_mask >> (8 * i)) & 0xFF) != 0) {
          priority_[4 + (offset - 0xD18) + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
        }
      }
      break;
    case 0xD24: shcsr_ = value & 0x70000; break;
    // Uses the stored bits alone: the merged word would carry the flags set in the other bytes and
    // clear them too.
    case 0xD28: cfsr_ &= ~raw; break;  // a written 1 clears
    case 0xD2C: hfsr_ &= ~raw; break;
    case 0xD34: mmfar_ = value; break;
    case 0xD38: bfar_ = value; break;
    case 0xD88: cpacr_ = value & 0x00F00000u; break;
    // The software trigger takes a line number in its low nine bits; numbers past the last line
    // are ignored.
    case 0xF00: if ((value & 0x1FF) < kIrqLines) pending_[kIrqBase + (value & 0x1FF)] = true; break;
    case 0xF34: fpccr_ = value & 0xC00001FBu; break;
    case 0xF38: fpcar_ = value & ~7u; break;
    case 0xF3C: fpdscr_ = value & 0x07C00000u; break;
    default: break;
  }
}

// ---- Interrupt controller ----------------------------------------------------------

int Peripherals::group_priority(int exception) const {
  if (exception == 1) return -3;
  if (exception == 2) return -2;
  if (exception == kHardFault) return -1;
  uint32_t prigroup = (aircr_ >> 8) & 7;
  uint32_t group_mask = 0xFFu << (prigroup + 1);
  return static_cast<int>(priority_[exception] & group_mask & 0xFF);
}

// The most urgent group priority among the active exceptions, or thread level when none is active.
int Peripherals::execution_priority() const {
  int priority = kThreadPriority;
  for (int e = 1; e < kExceptionCount; ++e) {
    if (active_[e]) priority = std::min(priority, group_priority(e));
  }
  return priority;
}

bool Peripherals::any_active() const { return active_count() > 0; }

int Peripherals::active_count() const {
  return static_cast<int>(std::count(std::begin(active_), std::end(active_), true));
}

// Picks by full priority, where the subpriority counts too, but lets the winner through only if
// its group priority beats the current one. On a tie the lower number wins, since the comparison
// is strict: USART2 goes before USART6. The best full priority also has the best group priority,
// so testing the winner alone is enough. Returns 0 when nothing may run.
int Peripherals::pending_exception(int current_priority) const {
  int best = 0;
  int best_priority = 0;
  for (int e = 2; e < kExceptionCount; ++e) {
    if (!pending_[e]) continue;
    // A disabled line stays pending and is taken once it is enabled.
    if (e >= kIrqBase && !enabled_[e - kIrqBase]) continue;
    int full = e <= kHardFault ? group_priority(e) : priority_[e];
    if (best == 0 || full < best_priority) {
      best = e;
      best_priority = full;
    }
  }
  if (best == 0 || group_priority(best) >= current_priority) return 0;
  return best;
}

bool Peripherals::fault_enabled(int exception) const {
  switch (exception) {
    case kMemManage: return (shcsr_ & (1u << 16)) != 0;
    case kBusFault: return (shcsr_ & (1u << 17)) != 0;
    case kUsageFault: return (shcsr_ & (1u << 18)) != 0;
    default: return true;
  }
}

// Adds to the status bits and does not replace them, so causes pile up until firmware clears them
// with a written 1. The address is used for bus faults only.
void Peripherals::record_fault(int exception, uint32_t address) {
  switch (exception) {
    case kBusFault:
      cfsr_ |= 1u << 10;  // IMPRECISERR
      bfar_ = address;
      break;
    case kUsageFault: cfsr_ |= 1u << 16; break;  // UNDEFINSTR
    case kMemManage: cfsr_ |= 1u << 0; break;   // IACCVIOL
    default: break;
  }
}

// Marks entry into a handler. From here the exception counts in execution_priority until complete
// is called for it, so the two calls must be paired.
void Peripherals::acknowledge(int exception) {
  pending_[exception] = false;
  active_[exception] = true;
  if (exception == kHardFault) hfsr_ |= 1u << 30;  // FORCED: escalated from a configurable fault
}

void Peripherals::complete(int exception) { active_[exception] = false; }

// Refreshes the pending flags from the peripherals' requests and then tells whether one may
// preempt now, so it changes state and must run before the pending exception is picked. A cause
// that the handler does not clear pends its line again after the handler returns.
bool Peripherals::interrupt_ready() {
  // Peripheral requests are levels: an asserted one pends its line, unless
  // the line's handler is running (it pends again once that returns).
  auto request = [this](int irq, bool asserted) {
    if (asserted && !active_[kIrqBase + irq]) pending_[kIrqBase + irq] = true;
  };
  request(kIrqUsart2, usart_request(usart_[0]));
  request(kIrqUsart6, usart_request(usart_[1]));
  {
    const DmaStream& s = dma_[kConsoleTxStream];
    uint32_t flags = dma_stream_flags(static_cast<int>(kConsoleTxStream));
    bool raised = ((flags & kDmaFlagTc) != 0 && (s.cr & kDmaCrTcIe) != 0) ||
                  ((flags & kDmaFlagHt) != 0 && (s.cr & kDmaCrHtIe) != 0) ||
                  ((flags & kDmaFlagTe) != 0 && (s.cr & kDmaCrTeIe) != 0);
    // Clearing the stream's flags or its enable bits removes the request, but a pending flag
    // already set stays until the exception is taken or cleared in the controller.
    request(kIrqDma2Stream6, clock_on(kDma2Base) && raised);
  }
  request(kIrqSpi1, spi_request());
  for (int line = 0; line < 5; ++line) request(kIrqExti0 + line, (exti_pr_ & (1u << line)) != 0);
  request(kIrqExti9_5, (exti_pr_ & 0x3E0) != 0);
  request(kIrqExti15_10, (exti_pr_ & 0xFC00) != 0);
  return pending_exception(execution_priority()) != 0;
}

}  // namespace sim::regboard
