// Snapshots of the simulated board (board.h): every member that a run
// changes, kept by value. A member added to Board belongs here too.
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "sim/board.h"

namespace sim {

// Freezes a board that stands between two runs and puts it back later, as often as wanted. Taking
// a snapshot first turns down states it cannot hold, then copies the firmware's RAM, its suspended
// stack and context, and the board's own fields into one object. Restoring copies them all back
// into the single board without changing the saved object, and the next run goes on from inside
// the port operation where the firmware had stopped.
struct Board::Snapshot {
  std::string image_path;
  std::vector<std::vector<uint8_t>> ram;
  FirmwareFiber::Saved fiber;
  Nanos now = 0;
  Nanos stop_at = 0;
  EventQueue events;
  uint32_t tick = 0;
  bool tick_running = false;
  Nanos tick_origin = kNever;
  bool systick_pending = false;
  bool nvic_enabled[static_cast<int>(Irq::Count)] = {};
  bool nvic_pending[static_cast<int>(Irq::Count)] = {};
  uint64_t activity = 0;
  uint64_t activity_at_poll = 0;
  bool console_read = false;
  bool cs_output = false;
  bool cs_odr = false;
  bool cs_level = true;
  bool irq_level = true;
  bool exti8_armed = false;
  bool exti8_pending = false;
  SimUart host{Wire::HostRx, Wire::HostTx};
  SimUart console{Wire::ConsoleRx, Wire::ConsoleTx};
  SimDmaStream console_dma;
  SimModule module;
  std::vector<SpiTransaction> spi_log;
  uint64_t spi_transaction_count = 0;
};

namespace {
[[noreturn]] void refuse(const char* why) {
  (void)std::fprintf(stderr, "vantrel-sim: cannot snapshot the board: %s\n", why);
  std::exit(3);
}
}  // namespace

std::shared_ptr<const Board::Snapshot> Board::snapshot() const {
  // Fiber save() accepts only a suspended run, with a stack and context to go back to.
  if (!fiber_.running()) refuse("the firmware is not stopped inside a run");
  if (in_interrupt_) refuse("an interrupt handler runs");
  if (!keep_output_) refuse("its output streams to sinks");
  const SimModule& installed = *module_;
  // The copy below is by value into a SimModule, so a derived module would lose its own fields and
  // overrides.
  if (typeid(installed) != typeid(SimModule)) refuse("the module is not a plain SimModule");
  auto s = std::make_shared<Snapshot>();
  s->image_path = image_.path();
  image_.save_ram(s->ram);
  fiber_.save(s->fiber);
  s->now = now_;
  s->stop_at = stop_at_;
  s->events = events_;
  s->tick = tick_;
  s->tick_running = tick_running_;
  s->tick_origin = tick_origin_;
  s->systick_pending = systick_pending_;
  std::copy(std::begin(nvic_enabled_), std::end(nvic_enabled_), s->nvic_enabled);
  std::copy(std::begin(nvic_pending_), std::end(nvic_pending_), s->nvic_pending);
  s->activity = activity_;
  s->activity_at_poll = activity_at_poll_;
  s->console_read = console_read_;
  s->cs_output = cs_output_;
  s->cs_odr = cs_odr_;
  s->cs_level = cs_level_;
  s->irq_level = irq_level_;
  s->exti8_armed = exti8_armed_;
  s->exti8_pending = exti8_pending_;
  s->host = host_;
  s->console = console_;
  s->console_dma = console_dma_;
  s->module = *module_;
  s->spi_log = spi_log_;
  s->spi_transaction_count = spi_transaction_count_;
  return s;
}

void Board::restore(const Snapshot& saved) {
  const Snapshot& s = saved;
  if (!image_.loaded() || image_.path() != s.image_path) image_.load(s.image_path);
  // The image must be loaded before its RAM can be filled. The stack bytes then return to the
  // addresses they came from, so pointers into the stack still hold.
  image_.restore_ram(s.ram);
  fiber_.restore(s.fiber);
  now_ = s.now;
  stop_at_ = s.stop_at;
  // Event times are absolute, so they fit only the clock saved with them: at now 4,200,000 ns, a
  // tick due at 5,000,000 still comes 800,000 ns later.
  events_ = s.events;
  tick_ = s.tick;
  tick_running_ = s.tick_running;
  tick_origin_ = s.tick_origin;
  systick_pending_ = s.systick_pending;
  std::copy(std::begin(s.nvic_enabled), std::end(s.nvic_enabled), nvic_enabled_);
  std::copy(std::begin(s.nvic_pending), std::end(s.nvic_pending), nvic_pending_);
  // No handler can be active here, since snapshot() refuses to run during one.
  in_interrupt_ = false;
  handler_ = nullptr;
  activity_ = s.activity;
  activity_at_poll_ = s.activity_at_poll;
  console_read_ = s.console_read;
  cs_output_ = s.cs_output;
  cs_odr_ = s.cs_odr;
  cs_level_ = s.cs_level;
  irq_level_ = s.irq_level;
  exti8_armed_ = s.exti8_armed;
  exti8_pending_ = s.exti8_pending;
  host_ = s.host;
  console_ = s.console;
  console_dma_ = s.console_dma;
  spi_log_ = s.spi_log;
  spi_sink_ = nullptr;
  spi_transaction_count_ = s.spi_transaction_count;
  keep_output_ = true;
  // Neither pointer is owned or saved, so a caller that wants an observer or pacer sets it again
  // after restoring.
  observer_ = nullptr;
  pacer_ = nullptr;
  // The board gets its own copy, so later runs leave the saved module as it was.
  set_module(std::make_unique<SimModule>(s.module));
}

}  // namespace sim
