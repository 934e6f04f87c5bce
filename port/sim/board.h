// The simulated Vantrel board: a behavioural model of the STM32F411 parts the
// bridge uses (tick, interrupt controller, GPIO with EXTI, USART2, USART6
// and its transmit stream, SPI1) and of the module on the SPI bus, in simulated time.
//
// Time advances only inside port operations: a character on a 115200 line
// costs 86.8 us, an SPI byte 333 ns, HAL_Delay its milliseconds, a busy-wait
// the time its loop takes on the device. Interrupts
// are delivered between port operations and while one of them waits, through
// the handlers the firmware image names, in the order of their exception
// numbers. When the loop polls with nothing pending, time jumps to the next
// event. The same schedule always gives the same bytes.
//
// This header is the control API for tests and tools. The port operations the
// firmware calls live in hal.cpp and reach the board through board_port.h.
#ifndef VANTREL_SIM_BOARD_H
#define VANTREL_SIM_BOARD_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/event_queue.h"
#include "sim/firmware_fiber.h"
#include "sim/sim_dma.h"
#include "sim/firmware_image.h"
#include "sim/interrupts.h"
#include "sim/sim_module.h"
#include "sim/sim_uart.h"

namespace sim {

namespace regboard {
class Machine;
class Peripherals;
}  // namespace regboard

constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;
constexpr Nanos kSpiByteNs = 333;    // 8 bits at 24 Mbit/s
constexpr Nanos kSpiCallNs = 1000;   // entry and exit of one exchange
constexpr Nanos kPortCallNs = 100;   // any other port operation
// port::busy_wait's loop as compiled for the device (ldr, cbnz, ldr, subs,
// str, b): 10 cycles with fetches that never wait, up to 13 when each taken
// branch refetches through the flash's wait states.
constexpr uint64_t kBusyWaitCyclesPerPass = 12;
constexpr Nanos kModulePulseNs = 1 * kMicro;  // PA8 low pulse when output is queued

// Wires a logic analyser would probe.
enum class Wire { SpiSck, SpiMosi, SpiMiso, ChipSelect, ModuleIrq, HostRx, HostTx, ConsoleRx, ConsoleTx };

// Receives every change on the wires, in time order per wire.
class WireObserver {
 public:
  virtual ~WireObserver() = default;
  // level: 0 low, 1 high, -1 undriven.
  virtual void pin(Wire wire, Nanos at, int level) = 0;
  // A UART frame (start bit, 8 data bits LSB first, stop bit) that starts at `start`.
  virtual void uart_frame(Wire wire, Nanos start, uint8_t byte) = 0;
  // One SPI byte, mode 0, MSB first, clocked from `start`.
  virtual void spi_byte(Nanos start, uint8_t mosi, uint8_t miso) = 0;
};

// Lets the outside world take part in a run: called before simulated time
// moves from `now` towards `target`. It may wait (for real-time pacing) and
// schedule input at times from `now` on; it returns how far time may go.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual Nanos pace(Nanos now, Nanos target) = 0;
};

struct SpiTransaction {
  Nanos start = 0;  // chip select went low
  std::vector<uint8_t> mosi;
  std::vector<uint8_t> miso;
};

// Where the output goes as it happens, for runs that last: each byte once it
// has left a TX line, each SPI transaction once chip select rises again.
struct OutputSinks {
  std::function<void(uint8_t)> host_tx;
  std::function<void(uint8_t)> console_tx;
  std::function<void(const SpiTransaction&)> spi;
};

class Board {
 public:
  static Board& instance() {
    static Board the_board;
    return the_board;
  }

  // Power-on: the firmware's RAM as after its start-up code, every part in its
  // reset state, time 0. An ARM ELF (the shipped image) runs on the
  // register-level board (regboard/machine.h), anything else is the bridge
  // built for this PC.
  void reset(const std::string& image_path = default_image_path());
  static std::string default_image_path();
  static std::string shipped_image_path();  // the device build's Vantrel.elf
  bool register_level() const { return machine_ != nullptr; }
  regboard::Machine* machine() { return machine_.get(); }  // nullptr on the PC build

  // ---- Scheduling input (before or during a run) ----
  void host_send(Nanos at, const std::vector<uint8_t>& bytes) { schedule_rx(host_, at, bytes); }
  void console_send(Nanos at, const std::vector<uint8_t>& bytes) { schedule_rx(console_, at, bytes); }
  // The module queues output and pulses PA8 low for 1 us.
  void module_output(Nanos when, const std::vector<uint8_t>& bytes);
  // The availability register reads 0 for the next `reads` reads.
  void module_full(Nanos when, unsigned reads);
  // Register `reg` reads `value` for the next `reads` reads.
  void module_reports(Nanos when, uint8_t reg, uint16_t value, unsigned reads);
  // The module drives PA8 to `high`, with or without output to announce.
  void module_irq(Nanos when, bool high);
  void at(Nanos when, std::function<void()> action);

  // Runs the firmware until `end`, from reset or from where the last run
  // stopped, then stops it inside its port operation.
  void run_until(Nanos end);

  // The whole board at one moment between runs: the firmware's RAM, its
  // stack and registers, every part's state, the events to come. Restoring
  // one is a power-on that lands there, in microseconds instead of the
  // simulated time it took to get there. The module must be a plain
  // SimModule; the observer, pacer and output sinks are not kept.
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  void restore(const Snapshot& saved);
  // When the tick started counting: the tick reads k from k ms after this on.
  Nanos tick_origin() const { return tick_origin_; }
  // Ends the run at the next port operation (for a pacer that sees its user leave).
  void stop() { stop_at_ = now_; }

  // ---- What came out ----
  Nanos now() const { return now_; }
  const std::vector<uint8_t>& host_out() const { return host_.transmitted(); }
  const std::vector<uint8_t>& console_out() const { return console_.transmitted(); }
  const std::vector<SpiTransaction>& spi_log() const { return spi_log_; }
  std::string spi_log_text() const;  // one line per chip-select low period
  static std::string spi_transaction_text(const SpiTransaction& transaction);
  // Until the next reset, output goes to `sinks` and none is kept, so memory
  // stays flat however long the run: host_out(), console_out() and the
  // module's frames() stay empty, spi_log() holds at most the transaction
  // still open. The counts below go on either way.
  void stream_output(OutputSinks sinks);
  uint64_t spi_transaction_count() const { return spi_transaction_count_; }
  SimModule& module() { return *module_; }
  SimUart& host_port() { return host_; }
  // The host line's rate, kept across resets (default 115200): the PC side
  // sends and reads at it; the image must program USART2 to match.
  void set_host_baud(uint32_t baud) { host_baud_ = baud; host_.line_baud = baud; }
  uint32_t host_baud() const { return host_baud_; }
  SimUart& console_port() { return console_; }
  // Bytes of the console stream's transfer not yet moved (its NDTR).
  uint16_t console_dma_remaining() const { return console_dma_.remaining(); }
  void set_module(std::unique_ptr<SimModule> module);
  void set_observer(WireObserver* observer) { observer_ = observer; }
  void set_pacer(Pacer* pacer) { pacer_ = pacer; }

  FirmwareImage& image() { return image_; }

 private:
  friend class BoardPort;  // the port operations' side, in board_port.h
  friend class regboard::Machine;      // the register-level board runs on the same
  friend class regboard::Peripherals;  // time, lines, pins and module
  Board();
  ~Board();
  // What BoardPort gives the port operations.
  void port_call(Nanos cost);
  // Time passes, events and interrupts happen; to_next_event: a wait for the next event.
  void advance_to(Nanos until, bool to_next_event = false);
  void wait_for_event();
  void idle_poll();
  void busy_wait(Nanos duration);
  void start_tick();
  void main_loop_only(const char* operation) const;
  void gpio_configure(int port, uint16_t pins, uint32_t mode);
  void gpio_write(int port, uint16_t pins, bool high);
  bool gpio_read(int port, uint16_t pin) const;
  void spi_exchange(const uint8_t* tx, uint8_t* rx, uint16_t size);
  uint8_t spi_transfer_byte(uint8_t mosi);  // one byte to the module, logged and observed
  void uart_transmit(SimUart& uart, const uint8_t* data, uint16_t size);
  void uart_write_data(SimUart& uart, uint8_t byte);
  void serve_console_dma();  // sim_dma.cpp

  void schedule_rx(SimUart& uart, Nanos when, const std::vector<uint8_t>& bytes);
  void receive_next(SimUart& uart);
  void run_events_until(Nanos until);
  void run_next_event();  // the earliest, which is due
  Timer rx_timer(const SimUart& uart) const;
  void service_interrupts();
  // False when no line can be pending, whether enabled or not, and the
  // console's stream has no byte to move.
  bool interrupt_maybe_pending() const {
    if (systick_pending_ || exti8_pending_ || host_.interrupt_pending() || console_.interrupt_pending() ||
        console_dma_.interrupt_pending() || (console_dma_.running() && console_.txe()))
      return true;
    return std::any_of(std::begin(nvic_pending_), std::end(nvic_pending_), [](bool pending) { return pending; });
  }
  void tick_event();
  bool irq_pending(Irq irq) const;
  void set_module_irq(bool high);
  void start_character(SimUart& uart);
  void set_chip_select(bool high);
  bool chip_select_high() const;
  void emit_pin(Wire wire, int level);

  FirmwareImage image_;
  FirmwareFiber fiber_;
  Nanos now_ = 0;
  Nanos stop_at_ = 0;
  EventQueue events_;

  uint32_t tick_ = 0;
  bool tick_running_ = false;
  Nanos tick_origin_ = kNever;
  bool systick_pending_ = false;
  bool nvic_enabled_[static_cast<int>(Irq::Count)] = {};
  bool nvic_pending_[static_cast<int>(Irq::Count)] = {};  // set by software
  bool in_interrupt_ = false;
  const char* handler_ = nullptr;  // the handler running, while in_interrupt_
  uint64_t activity_ = 0;       // port calls and interrupts so far
  uint64_t activity_at_poll_ = ~uint64_t{0};
  // For an idle loop: whether it looked at the console's port since it last
  // woke, and whether an event since changed anything but that port.
  bool console_read_ = false;
  bool changed_beyond_console_ = false;

  // PB6 chip select and PA8 module interrupt line.
  bool cs_output_ = false;
  bool cs_odr_ = false;
  bool cs_level_ = true;        // undriven reads high: the module pulls it up
  bool irq_level_ = true;
  bool exti8_armed_ = false;
  bool exti8_pending_ = false;

  SimUart host_{Wire::HostRx, Wire::HostTx};
  uint32_t host_baud_ = 115200;
  SimUart console_{Wire::ConsoleRx, Wire::ConsoleTx};
  SimDmaStream console_dma_;  // DMA2 stream 6 on USART6's transmit request
  std::unique_ptr<SimModule> module_;
  std::vector<SpiTransaction> spi_log_;
  std::function<void(const SpiTransaction&)> spi_sink_;
  uint64_t spi_transaction_count_ = 0;
  bool keep_output_ = true;
  WireObserver* observer_ = nullptr;
  Pacer* pacer_ = nullptr;
  std::unique_ptr<regboard::Machine> machine_;
};

inline Board& board() { return Board::instance(); }

}  // namespace sim

#endif  // VANTREL_SIM_BOARD_H
