// The STM32F411's registers as the register-level board models them: reset
// values, what each bit does to the outside world, and the interrupt
// requests they raise. Addresses and bits are the device's own
// (port/device/registers.h); a register block whose bus clock is gated off
// reads 0 and ignores writes, as on the chip, and an address inside a mapped
// page that no block decodes is a bus fault.
#ifndef VANTREL_REGBOARD_PERIPHERALS_H
#define VANTREL_REGBOARD_PERIPHERALS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_time.h"

namespace sim {
class Board;
class SimUart;
}  // namespace sim

namespace sim::regboard {

class Machine;

constexpr uint32_t kHsiHz = 16000000;
constexpr Nanos kPllLockNs = Nanos{100} * 1000;  // the PLL's lock time
// A receiver samples each bit in its middle; beyond this the far side reads
// other bits than were sent.
constexpr uint32_t kBaudTolerancePermille = 30;

// The clock tree as RCC sets it up.
struct Clocks {
  uint32_t sysclk = kHsiHz;
  uint32_t hclk = kHsiHz;
  uint32_t pclk1 = kHsiHz;
  uint32_t pclk2 = kHsiHz;
  uint32_t hclk_hz() const { return hclk; }
};

// Exception numbers the core knows.
constexpr int kHardFault = 3;
constexpr int kMemManage = 4;
constexpr int kBusFault = 5;
constexpr int kUsageFault = 6;
constexpr int kSvCall = 11;
constexpr int kPendSv = 14;
constexpr int kSysTick = 15;
constexpr int kIrqBase = 16;
constexpr int kIrqLines = 86;
constexpr int kExceptionCount = kIrqBase + kIrqLines;
constexpr int kThreadPriority = 256;  // below every configurable one

class Peripherals {
 public:
  explicit Peripherals(Machine& machine);
  void reset();

  // The pages the emulator maps to read() and write().
  static const std::vector<std::pair<uint32_t, uint32_t>>& pages();
  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, unsigned size, uint32_t value);

  // ---- Interrupt controller ------------------------------------------------
  // The exception that would be taken now with the core at `priority`
  // (0 for none); its group priority in `group`.
  int pending_exception(int current_priority) const;
  int group_priority(int exception) const;
  int execution_priority() const;  // of the active exceptions, kThreadPriority in thread mode
  void acknowledge(int exception);  // the core enters it
  void complete(int exception);     // the core returns from it
  void set_pending(int exception) { pending_[exception] = true; }
  bool fault_enabled(int exception) const;
  void record_fault(int exception, uint32_t address);  // fault status registers
  uint32_t vtor() const { return vtor_; }
  bool stack_align() const { return (ccr_ & (1u << 9)) != 0; }
  bool any_active() const;
  int active_count() const;
  // Requests raised by the peripherals become pending; true when one would
  // be taken now.
  bool interrupt_ready();

  // A pin that the outside world drives moved.
  void pin_inputs_changed();

 private:
  struct Usart {
    uint32_t base;
    int irq;
    bool apb2;
    int gpio_port;  // TX and RX pins
    int tx_pin, rx_pin, alternate;
    SimUart* line;
    uint32_t cr1 = 0, cr2 = 0, cr3 = 0, brr = 0, gtpr = 0;
    bool rxne = false, ore = false, fe = false, idle = false, sr_read = false;
    uint8_t rdr = 0;
    bool tdr_full = false, shifting = false, tc = true;
    uint8_t tdr = 0, shift = 0;
    uint64_t generation = 0;
  };
  struct Spi {
    uint32_t cr1 = 0, cr2 = 0, crcpr = 7, i2scfgr = 0, i2spr = 2;
    bool rxne = false, ovr = false, modf = false, busy = false, txbuf_full = false, ovr_read = false;
    uint16_t rx = 0, txbuf = 0, shift = 0;
    bool last_mosi_bit = true;
  };
  struct Gpio {
    uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0, odr = 0, lckr = 0, afr[2] = {0, 0};
  };
  // A DMA2 stream. Only stream 6 on channel 5 has a request (USART6's TXE
  // with CR3.DMAT); the others keep their registers and never move a byte.
  struct DmaStream {
    uint32_t cr = 0, ndtr = 0, par = 0, m0ar = 0, m1ar = 0, fcr = 0x21;
    uint32_t next = 0;    // memory address of the next byte
    uint32_t length = 0;  // NDTR when the stream was enabled
    uint32_t ndtr_seen = 0;  // NDTR as the code last read it
  };

  Board& board() const;
  bool clock_on(uint32_t base) const;
  uint32_t read_register(uint32_t address);
  void write_register(uint32_t address, uint32_t value);
  uint32_t core_read(uint32_t offset);
  void core_write(uint32_t offset, uint32_t value, uint32_t bytes_mask, uint32_t raw);
  uint32_t systick_read(uint32_t offset);
  uint32_t scb_read(uint32_t offset) const;
  uint32_t icsr() const;
  void scb_write(uint32_t offset, uint32_t value, uint32_t bytes_mask, uint32_t raw);

  // RCC and the clock tree.
  void rcc_write(uint32_t offset, uint32_t value);
  void rcc_write_cr(uint32_t value);
  void update_clocks();
  uint32_t pll_hz() const;
  bool pll_config_locks() const;

  // GPIO.
  int mode(int port, int pin) const { return static_cast<int>((gpio_[port].moder >> (pin * 2)) & 3); }
  bool alternate(int port, int pin, uint32_t function) const;
  bool pin_level(int port, int pin) const;
  uint32_t idr(int port) const;
  void outputs_changed();

  // EXTI.
  void exti_inputs_changed();
  bool exti_line_input(int line) const;

  // USART.
  Usart* usart_at(uint32_t base);
  uint32_t usart_read(Usart& u, uint32_t offset);
  void usart_write(Usart& u, uint32_t offset, uint32_t value);
  void usart_data_write(Usart& u, uint8_t byte);
  static uint64_t usart_bit_ps(const Usart& u, uint32_t pclk);
  Nanos usart_char_ns(const Usart& u) const;
  bool usart_baud_matches(const Usart& u) const;
  void usart_start_char(Usart& u);
  void usart_char_done(Usart& u, uint64_t generation);
  void usart_receive(Usart& u, uint8_t byte);
  bool usart_request(const Usart& u) const;

  // DMA2.
  uint32_t dma_read(uint32_t offset);
  void dma_write(uint32_t offset, uint32_t value);
  uint32_t& dma_flags(int stream) { return dma_isr_[stream / 4]; }
  uint32_t dma_stream_flags(int stream) const;
  void dma_set_flags(int stream, uint32_t flags);
  void dma_stream_end(int stream);
  void dma_serve();
  bool dma_request(int stream) const;

  // SPI.
  uint32_t spi_read(uint32_t offset);
  void spi_write(uint32_t offset, uint32_t value);
  void spi_check_mode_fault();
  void spi_start(uint16_t value);
  void spi_done();
  uint8_t spi_wire_byte(uint8_t mosi_byte);
  bool spi_request() const;

  // SysTick.
  void systick_restart_from(uint32_t value);
  void systick_schedule();
  void systick_wrap(uint64_t generation);
  uint32_t systick_value() const;
  Nanos systick_clocks_ns(uint64_t clocks) const;

  Machine& machine_;

  // RCC, flash interface, power.
  uint32_t rcc_[64] = {};
  bool pll_ready_ = false;
  uint64_t pll_generation_ = 0;
  uint32_t flash_acr_ = 0;
  uint32_t flash_regs_[6] = {};
  uint32_t pwr_cr_ = 0, pwr_csr_ = 0;
  std::string clock_fault_;

  Gpio gpio_[8];
  uint32_t syscfg_[9] = {};
  uint32_t exti_imr_ = 0, exti_emr_ = 0, exti_rtsr_ = 0, exti_ftsr_ = 0, exti_pr_ = 0;
  uint32_t exti_levels_ = 0;

  Usart usart_[2];
  Spi spi_;
  DmaStream dma_[8];
  uint32_t dma_isr_[2] = {};  // LISR, HISR

  // Core: NVIC, SysTick, SCB.
  bool pending_[kExceptionCount] = {};
  bool active_[kExceptionCount] = {};
  bool enabled_[kIrqLines] = {};
  uint8_t priority_[kExceptionCount] = {};
  uint32_t aircr_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
  uint32_t vtor_ = 0, fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0, actlr_ = 0;
  uint32_t systick_ctrl_ = 0, systick_load_ = 0;
  bool systick_countflag_ = false;
  uint32_t systick_value_at_start_ = 0;  // VAL when counting started
  Nanos systick_start_ns_ = 0;
  uint32_t systick_start_hz_ = 0;
  uint64_t systick_periods_ = 0;        // wraps since start
  Nanos systick_next_ = 0;
  uint64_t systick_generation_ = 0;
};

}  // namespace sim::regboard

#endif  // VANTREL_REGBOARD_PERIPHERALS_H
