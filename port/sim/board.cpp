/*
 * Runs firmware against a simulated clock: the firmware's port calls land here, and each moves
 * time on through advance_to. That runs the events that fall due, lets interrupt handlers in after
 * each one, and suspends the firmware's fiber once now_ reaches the stop_at_ set by run_until.
 * UART characters, ticks, module output and pin pulses are entries in one event queue, so they
 * share a single order in time. When reset is given an ARM ELF image, run_until hands the run to a
 * register-level machine instead, while this class still models the module and its wires.
 */
#include "sim/board.h"

#include "sim/board_port.h"

#include "regboard/machine.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
constexpr int kPortA = 0;
constexpr int kPortB = 1;
// Bounds the handlers taken in one service_interrupts call, since simulated time stands still
// there and a request left set would loop forever.
constexpr int kInterruptStormLimit = 100000;

[[noreturn]] void fatal(const char* what) {
  (void)std::fprintf(stderr, "vantrel-sim: %s\n", what);
  exit_program(3);
}
}  // namespace

Board::Board() : module_(std::make_unique<SimModule>()) {}

Board::~Board() = default;

// readlink adds no terminator, so the path is built from the returned length. For /opt/sim/run the
// result is /opt/sim/vantrel-firmware.so. On failure the bare name is used.
std::string Board::default_image_path() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "vantrel-firmware.so";
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "vantrel-firmware.so";
}

std::string Board::shipped_image_path() {
  std::string self = default_image_path();
  return self.substr(0, self.rfind('/') + 1) + "../device/Vantrel.elf";
}

// Puts the board in its power-on state. The fiber goes first, because the suspended firmware still
// has frames in the image that is about to be restarted or unloaded.
void Board::reset(const std::string& image_path) {
  fiber_.abandon();
  bool arm_image = regboard::is_arm_elf(image_path);
  if (arm_image) {
    // The PC build stays loaded, unused.
  } else if (image_.loaded() && image_.path() == image_path) {
    image_.restart();
  } else {
    image_.load(image_path);  // unloads the other image first
  }
  now_ = 0;
  stop_at_ = 0;
  events_.clear();
  tick_ = 0;
  tick_running_ = false;
  tick_origin_ = kNever;
  systick_pending_ = false;
  for (bool& enabled : nvic_enabled_) enabled = false;
  for (bool& pending : nvic_pending_) pending = false;
  in_interrupt_ = false;
  activity_ = 0;
  // activity_ restarts at 0, so this value cannot match it and the first idle_poll counts as a
  // busy one.
  activity_at_poll_ = ~uint64_t{0};
  console_read_ = changed_beyond_console_ = false;
  cs_output_ = false;
  cs_odr_ = false;
  cs_level_ = true;
  irq_level_ = true;
  exti8_armed_ = false;
  exti8_pending_ = false;
  host_ = SimUart(Wire::HostRx, Wire::HostTx);
  // The host's baud rate is a setting of the board that outlives a reset, so it is put back on the
  // freshly built port.
  host_.line_baud = host_baud_;
  console_ = SimUart(Wire::ConsoleRx, Wire::ConsoleTx);
  console_dma_ = SimDmaStream();
  spi_log_.clear();
  spi_sink_ = nullptr;
  spi_transaction_count_ = 0;
  keep_output_ = true;
  observer_ = nullptr;
  pacer_ = nullptr;
  // Must follow the resets of keep_output_ and cs_level_, which set_module passes on to the new
  // module.
  set_module(std::make_unique<SimModule>());
  // run_until chooses the machine whenever machine_ is set, so a PC image has to drop one left by
  // an earlier ARM run.
  if (!arm_image) {
    machine_.reset();
  } else if (machine_ != nullptr && machine_->path() == image_path) {
    machine_->power_on();
  } else {
    machine_ = std::make_unique<regboard::Machine>(*this);
    machine_->load(image_path);
  }
}

// The module's signal pulls the interrupt line low at once and schedules the rise kModulePulseNs
// later; the rise is what latches the interrupt. A second signal during the pulse adds no edge:
// the first rise ends it and the later one finds the line already high.
void Board::set_module(std::unique_ptr<SimModule> module) {
  module_ = std::move(module);
  module_->signal = [this] {
    set_module_irq(false);
    at(now_ + kModulePulseNs, [this] { set_module_irq(true); });
  };
  module_->clock = [this] { return now_; };
  module_->keep_frames(keep_output_);
  module_->select(!cs_level_);
}

void Board::stream_output(OutputSinks sinks) {
  keep_output_ = false;
  host_.stream_transmit(std::move(sinks.host_tx));
  console_.stream_transmit(std::move(sinks.console_tx));
  spi_sink_ = std::move(sinks.spi);
  module_->keep_frames(false);
  // What is already complete goes out now; an open transaction stays.
  std::size_t complete = spi_log_.size() - (cs_level_ || spi_log_.empty() ? 0 : 1);
  // With three transactions logged and chip select low, two are handed over here; set_chip_select
  // delivers the third when the line rises.
  for (std::size_t i = 0; i < complete; ++i) {
    if (spi_sink_) spi_sink_(spi_log_[i]);
  }
  spi_log_.erase(spi_log_.begin(), spi_log_.begin() + static_cast<std::ptrdiff_t>(complete));
}

// ---- Scheduling -------------------------------------------------------------

void Board::at(Nanos when, std::function<void()> action) {
  // A time already past becomes now, so an event cannot be queued behind the clock.
  events_.push(when < now_ ? now_ : when, std::move(action));
}

// The bytes on their way wait on the line, and one event at a time brings
// the next: a long string costs the event queue one entry, not one a byte.
void Board::schedule_rx(SimUart& uart, Nanos when, const std::vector<uint8_t>& bytes) {
  // Characters follow each other on the line: a batch asked for while an earlier one is still
  // arriving starts when that one ends.
  Nanos start = std::max(when, uart.rx_line_free);
  bool idle = uart.rx_arriving.empty();
  for (uint8_t byte : bytes) {
    // The observer gets the time the character starts; the queue below gets the time it ends,
    // which is when the port receives it.
    if (observer_ != nullptr) observer_->uart_frame(uart.rx_wire(), start, byte);
    start += uart.line_char_ns();
    uart.rx_arriving.push_back({start, byte});
  }
  uart.rx_line_free = start;
  // If bytes were already waiting, the timer is set for the first of them and receive_next carries
  // it on from there.
  if (idle && !uart.rx_arriving.empty()) events_.set(rx_timer(uart), std::max(now_, uart.rx_arriving.front().at));
}

void Board::receive_next(SimUart& uart) {
  uart.receive(uart.rx_arriving.front().byte);
  uart.rx_arriving.pop_front();
  if (!uart.rx_arriving.empty()) events_.set(rx_timer(uart), std::max(now_, uart.rx_arriving.front().at));
}

// module_ is looked up when the event fires, so the bytes go to whichever module is installed by
// then.
void Board::module_output(Nanos when, const std::vector<uint8_t>& bytes) {
  at(when, [this, bytes] { module_->queue_output(bytes); });
}

void Board::module_full(Nanos when, unsigned reads) {
  at(when, [this, reads] { module_->set_full_reads(reads); });
}

void Board::module_reports(Nanos when, uint8_t reg, uint16_t value, unsigned reads) {
  at(when, [this, reg, value, reads] { module_->report(reg, value, reads); });
}

void Board::module_irq(Nanos when, bool high) {
  at(when, [this, high] { set_module_irq(high); });
}

// ---- Running ----------------------------------------------------------------

void Board::run_until(Nanos end) {
  if (machine_ != nullptr) {
    stop_at_ = end;
    machine_->run();
    return;
  }
  if (!image_.loaded()) reset();
  stop_at_ = end;
  // The first run starts main on its own fiber; later runs resume it inside advance_to, where it
  // was suspended.
  if (!fiber_.running()) {
    fiber_.start([] {
      board().image_.main();
      fatal("the firmware's main returned");
    });
  }
  fiber_.resume();
}

// Takes time to the earlier of until and stop_at_, running due events on the way. With until 500,
// stop_at_ 300 and a pacer answering 200, events up to 200 run, now_ becomes 200, and the loop
// asks the pacer again until 300 is reached.
void Board::run_events_until(Nanos until) {
  for (;;) {
    Nanos target = std::min(until, stop_at_);  // a pacer may have ended the run
    // A pacer may hold time back to schedule outside input first.
    Nanos limit = pacer_ != nullptr ? std::min(target, pacer_->pace(now_, target)) : target;
    if (!events_.empty() && events_.next_at() <= limit) {
      now_ = std::max(now_, events_.next_at());
      run_next_event();
      // Served after each event, so a handler runs at the time of the event that raised it and
      // before the next one.
      service_interrupts();
      continue;
    }
    now_ = std::max(now_, limit);
    if (now_ >= target) return;
  }
}

Timer Board::rx_timer(const SimUart& uart) const { return &uart == &host_ ? Timer::HostRx : Timer::ConsoleRx; }

void Board::run_next_event() {
  EventQueue::Action action;
  int timer = events_.pop(action);
  // Lets idle_poll tell a console character going out from events the main loop could notice.
  if (timer != static_cast<int>(Timer::ConsoleTx)) changed_beyond_console_ = true;
  switch (timer) {
    case EventQueue::kNoTimer:
      action();
      return;
    case static_cast<int>(Timer::Tick):
      tick_event();
      return;
    case static_cast<int>(Timer::HostRx):
      receive_next(host_);
      return;
    case static_cast<int>(Timer::ConsoleRx):
      receive_next(console_);
      return;
    case static_cast<int>(Timer::HostTx):
      if (host_.shift_done()) start_character(host_);
      return;
    case static_cast<int>(Timer::ConsoleTx):
      if (console_.shift_done()) start_character(console_);
      return;
    default:
      fatal("an event of no kind came due");
  }
}

// The one place where the firmware's fiber gives control back to run_until. Inside a handler it
// returns at once: time stands still there and handlers do not nest.
void Board::advance_to(Nanos until, bool to_next_event) {
  if (in_interrupt_) return;
  service_interrupts();
  run_events_until(until);
  while (now_ >= stop_at_) {
    fiber_.suspend();
    // The next run goes on with the rest of the wait; one for the next event
    // ends at an event scheduled meanwhile, as it would have if it had been there.
    if (to_next_event && !events_.empty()) until = std::min(until, std::max(now_, events_.next_at()));
    run_events_until(until);
  }
}

void Board::port_call(Nanos cost) {
  ++activity_;
  if (in_interrupt_) return;  // handlers are short: their port calls take no modelled time
  // The comparisons are strict: an event due exactly at the end of the call takes the slow path,
  // where it is run.
  Nanos until = now_ + cost;
  // Most calls find nothing due before they end: time only moves on.
  if (pacer_ == nullptr && until < stop_at_ && until < events_.next_at() && !interrupt_maybe_pending()) {
    now_ = until;
    return;
  }
  advance_to(until);
}

void Board::wait_for_event() {
  Nanos next = events_.empty() ? kNever : events_.next_at();
  // An empty queue with no pacer means nothing can wake the firmware: wait out a bounded run, but
  // end the program if the run has no end.
  if (next == kNever && pacer_ == nullptr) {
    if (stop_at_ == kNever) fatal("the firmware waits for an event that can never come");
    next = stop_at_;
  }
  advance_to(std::max(next, now_), true);
}

void Board::idle_poll() {
  // Nothing happened since the last poll: the loop can only poll again, so
  // skip to the next event, as if it had spun until then.
  bool idle = activity_ == activity_at_poll_;
  if (idle) {
    // A character the console's stream sends changes only that port: a loop
    // that did not look at it would make the same pass again, so the wait
    // goes on to an event that can change what the loop sees.
    bool console_read = console_read_;
    do {
      changed_beyond_console_ = false;
      wait_for_event();
    } while (!console_read && !changed_beyond_console_ && activity_ == activity_at_poll_ && console_dma_.running());
    console_read_ = false;
    // What happened meanwhile is news to the loop: its next poll must not
    // count as idle, however many polls one pass makes.
    activity_at_poll_ = ~uint64_t{0};
    return;
  }
  port_call(kPortCallNs);
  // Stored after port_call, which itself raises activity_. If it goes from 7 to 8 here, the next
  // poll finds 8 and counts as idle, unless another port call or a handler raised it in between.
  activity_at_poll_ = activity_;
}

void Board::start_tick() {
  if (tick_running_) return;
  tick_running_ = true;
  // Keeps the time of the first start; repeated calls return above and leave the tick's phase
  // alone.
  tick_origin_ = now_;
  events_.set(Timer::Tick, now_ + kMilli);
}

void Board::tick_event() {
  systick_pending_ = true;
  events_.set(Timer::Tick, now_ + kMilli);
}

// ---- Interrupts -------------------------------------------------------------

inline bool Board::irq_pending(Irq irq) const {
  const InterruptLine& line = line_of(irq);
  if (line.source == IrqSource::Tick) return systick_pending_;  // a core exception: never masked
  // A disabled line hides its request without losing it: nvic_pending_ stays set and shows up once
  // the line is enabled.
  if (!nvic_enabled_[static_cast<int>(irq)]) return false;
  if (nvic_pending_[static_cast<int>(irq)]) return true;
  // These requests are read from their sources, so entering the handler does not clear them; the
  // handler has to, or the line is taken again.
  switch (line.source) {
    case IrqSource::Exti8:
      return exti8_pending_;
    case IrqSource::Usart2:
      return host_.interrupt_pending();
    case IrqSource::Usart6:
      return console_.interrupt_pending();
    case IrqSource::Dma2Stream6:
      return console_dma_.interrupt_pending();
    default:
      return false;
  }
}

// Takes pending handlers one after another, searching from the top of the table each time, so a
// request raised by one handler competes in priority order with those still waiting.
void Board::service_interrupts() {
  if (in_interrupt_) return;
  serve_console_dma();
  // Most calls find nothing pending: answered without walking the lines.
  if (!interrupt_maybe_pending()) return;
  for (int taken = 0;; ++taken) {
    // Lines of one priority: the lowest exception number goes first.
    const InterruptLine* next = std::begin(kInterruptLines);
    while (next != std::end(kInterruptLines) && !irq_pending(next->irq)) ++next;
    if (next == std::end(kInterruptLines)) return;
    if (taken == kInterruptStormLimit) fatal("an interrupt stays pending: its handler does not clear it");
    // A handler may have changed what the main loop looks at, so its next poll must not count as
    // idle.
    ++activity_;
    in_interrupt_ = true;
    handler_ = next->handler;
    nvic_pending_[static_cast<int>(next->irq)] = false;  // entering the handler clears the pending state
    if (next->source == IrqSource::Tick) systick_pending_ = false;
    image_.handler(next->irq);
    in_interrupt_ = false;
    handler_ = nullptr;
    serve_console_dma();  // a transfer the handler started
  }
}

void Board::main_loop_only(const char* operation) const {
  if (!in_interrupt_) return;
  (void)std::fprintf(stderr, "vantrel-sim: the firmware called %s from %s; it may only run in the main loop\n",
                     operation, handler_ != nullptr ? handler_ : "an interrupt handler");
  exit_program(kContextError);
}

// Maps the firmware's interrupt number to the board's line; a number missing from the table ends
// the program.
Irq irq_of(IRQn_Type irqn) {
  const InterruptLine* line = std::find_if(std::begin(kInterruptLines), std::end(kInterruptLines),
                                           [irqn](const InterruptLine& entry) { return entry.irqn == irqn; });
  if (line != std::end(kInterruptLines)) return line->irq;
  (void)std::fprintf(stderr, "vantrel-sim: the firmware named interrupt %d, which the board does not have\n",
                     static_cast<int>(irqn));
  exit_program(3);
}

// ---- GPIO ---------------------------------------------------------------------

void Board::emit_pin(Wire wire, int level) {
  if (observer_ != nullptr) observer_->pin(wire, now_, level);
}

// Until the pin is configured as an output the line rests high, whatever was written to cs_odr_.
bool Board::chip_select_high() const { return cs_output_ ? cs_odr_ : true; }

// A falling edge opens a log entry and a rising edge completes it. When output is streamed, the
// finished entry goes to the sink and the log is emptied.
void Board::set_chip_select(bool high) {
  if (high == cs_level_) return;
  cs_level_ = high;
  if (!high) {
    spi_log_.push_back(SpiTransaction{now_, {}, {}});
    // Room for a register read or a short frame: most transactions.
    spi_log_.back().mosi.reserve(16);
    spi_log_.back().miso.reserve(16);
    ++spi_transaction_count_;
  } else if (!keep_output_ && !spi_log_.empty()) {
    if (spi_sink_) spi_sink_(spi_log_.back());
    spi_log_.clear();
  }
  module_->select(!high);
}

void Board::gpio_configure(int port, uint16_t pins, uint32_t mode) {
  if (port == kPortB && (pins & GPIO_PIN_6) != 0) {
    cs_output_ = mode == GPIO_MODE_OUTPUT_PP;
    set_chip_select(chip_select_high());
    // Reported even if the level stays the same, because the change may be between driven and not
    // driven, which is shown as -1.
    emit_pin(Wire::ChipSelect, cs_output_ ? static_cast<int>(cs_level_) : -1);
  }
  if (port == kPortA && (pins & GPIO_PIN_8) != 0) exti8_armed_ = mode == GPIO_MODE_IT_RISING;
}

void Board::gpio_write(int port, uint16_t pins, bool high) {
  if (port != kPortB || (pins & GPIO_PIN_6) == 0) return;
  // Remembered even while the pin is not an output: a low written early leaves the line high, then
  // selects the module as soon as gpio_configure makes the pin an output.
  cs_odr_ = high;
  bool before = cs_level_;
  set_chip_select(chip_select_high());
  if (cs_level_ != before) emit_pin(Wire::ChipSelect, static_cast<int>(cs_level_));
}

bool Board::gpio_read(int port, uint16_t pin) const {
  if (port == kPortA && pin == GPIO_PIN_8) return irq_level_;
  if (port == kPortB && pin == GPIO_PIN_6) return cs_level_;
  return false;
}

void Board::set_module_irq(bool high) {
  if (high == irq_level_) return;
  irq_level_ = high;
  emit_pin(Wire::ModuleIrq, static_cast<int>(high));
  // The edge is latched apart from the level, so the request outlasts the pulse. A rise while the
  // pin is not armed is not remembered.
  if (high && exti8_armed_) exti8_pending_ = true;
  if (machine_ != nullptr) machine_->module_irq_changed();
}

// ---- SPI and UART -------------------------------------------------------------

void Board::spi_exchange(const uint8_t* tx, uint8_t* rx, uint16_t size) {
  port_call(kSpiCallNs);
  for (uint16_t i = 0; i < size; ++i) {
    // The byte is exchanged at the start of its time slot, and the wait after it lets events and
    // interrupts in between bytes.
    rx[i] = spi_transfer_byte(tx[i]);
    advance_to(now_ + kSpiByteNs);
  }
}

// The module sees each byte whatever the select level; the log takes it while chip select is low.
uint8_t Board::spi_transfer_byte(uint8_t mosi) {
  uint8_t miso = module_->exchange(mosi);
  if (observer_ != nullptr) observer_->spi_byte(now_, mosi, miso);
  if (!cs_level_ && !spi_log_.empty()) {
    spi_log_.back().mosi.push_back(mosi);
    spi_log_.back().miso.push_back(miso);
  }
  return miso;
}

// Reports the character as it starts and sets the port's timer for its end, where run_next_event
// calls shift_done and starts the next one if there is one.
void Board::start_character(SimUart& uart) {
  if (observer_ != nullptr) observer_->uart_frame(uart.tx_wire(), now_, uart.shifting_byte());
  events_.set(&uart == &host_ ? Timer::HostTx : Timer::ConsoleTx, now_ + uart.tx_char_ns);
}

void Board::uart_write_data(SimUart& uart, uint8_t byte) {
  if (uart.write_data(byte)) start_character(uart);
}

// Blocks until the last character has left the line, not just the data register, so the port is
// quiet on return.
void Board::uart_transmit(SimUart& uart, const uint8_t* data, uint16_t size) {
  port_call(kPortCallNs);
  for (uint16_t i = 0; i < size; ++i) {
    while (!uart.txe()) wait_for_event();
    uart_write_data(uart, data[i]);
  }
  while (!uart.tc()) wait_for_event();
}

void Board::busy_wait(Nanos duration) {
  ++activity_;
  if (in_interrupt_) return;
  advance_to(now_ + duration);
}

std::string Board::spi_transaction_text(const SpiTransaction& transaction) {
  std::string text = std::to_string(transaction.start / kMicro) + " ";
  // Room for a space, two hex digits and the terminator.
  char hex[4];
  auto bytes = [&](const std::vector<uint8_t>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      (void)std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", list[i]);
      text += hex;
    }
  };
  bytes(transaction.mosi);
  text += " | ";
  bytes(transaction.miso);
  text += "\n";
  return text;
}

// Includes a transaction that is still open, with the bytes it has so far; those already streamed
// to a sink are gone from the log.
std::string Board::spi_log_text() const {
  std::string text;
  for (const SpiTransaction& transaction : spi_log_) text += spi_transaction_text(transaction);
  return text;
}

}  // namespace sim
