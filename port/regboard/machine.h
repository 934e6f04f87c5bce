// The register-level board: the shipped image (an ARM ELF) executed as a
// Cortex-M4 on a CPU emulator, with the STM32F411's registers modelled from
// the device's facts. It drives the same serial lines, module and event
// queue as the simulated board, so the control API in sim/board.h serves
// both: a power-on with an ARM ELF picks this one.
//
// Time comes from the code: every instruction costs kCpiTenths / 10 cycles
// of the core clock (flash wait states and bus stalls folded into that one
// figure; nothing is cycle-exact). Exceptions cost their entry and return.
// A loop that comes back to a backward-branch target with registers and
// RAM unchanged, nothing having happened in between, is skipped by whole
// passes up to the next event, so skipping never changes a byte or a time.
#ifndef VANTREL_REGBOARD_MACHINE_H
#define VANTREL_REGBOARD_MACHINE_H

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "regboard/peripherals.h"
#include "sim/sim_time.h"

struct uc_struct;

namespace sim {
class Board;
}

namespace sim::regboard {

class Machine;

// A debugger on the core (the gdb stub in host/gdb_server.h). The machine
// asks it between slices; while halted() runs, the core holds and
// simulated time stands still.
class Debugger {
 public:
  enum class Stop { Breakpoint, Request };
  virtual ~Debugger() = default;
  // While the core runs, between slices: true to stop it there.
  virtual bool halt_wanted() = 0;
  // The core stopped; returns when it may go on (or the run ends).
  virtual void halted(Machine& machine, Stop why) = 0;
};

constexpr uint64_t kCpiTenths = 12;            // cycles an instruction, in tenths: 1.2
constexpr uint64_t kExceptionEntryCycles = 12;  // stacking and vector fetch, no wait states
constexpr uint64_t kExceptionReturnCycles = 10;
constexpr uint64_t kTailChainCycles = 6;

// True when `path` names a 32-bit little-endian ARM executable.
bool is_arm_elf(const std::string& path);

class Machine {
 public:
  explicit Machine(Board& board);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Power-on: the image in flash, RAM as the chip leaves it, every register
  // at its reset value, the core at the reset vector.
  void load(const std::string& elf_path);
  void power_on();
  const std::string& path() const { return path_; }

  // Executes until the board's stop time.
  void run();

  // Idle loops skipped by whole passes (on) or executed (off): the same bytes
  // and times either way.
  void set_idle_skipping(bool on) { idle_skipping_ = on; }
  uint64_t instructions() const { return instructions_; }
  uint64_t skipped_instructions() const { return skipped_instructions_; }
  uint64_t busy_instructions() const { return instructions_ - idle_instructions_; }  // with idle skipping on
  uint32_t core_hz() const { return clocks_.hclk_hz(); }

  // Busy instructions per function of the image (its ELF symbols), for
  // finding where the time goes: idle passes, skipped or executed, are not
  // in it. Off by default: it costs a look-up a block.
  struct FunctionCount {
    std::string name;
    uint64_t instructions = 0;
  };
  void set_profiling(bool on) { profiling_ = on; }
  std::vector<FunctionCount> profile() const;  // the functions that ran, in symbol order

  // Called by the board as the module moves PA8.
  void module_irq_changed() { peripherals_->pin_inputs_changed(); }

  // ---- For a debugger --------------------------------------------------------
  // Breakpoints stop the core before the instruction at their address (the
  // emulator's, no flash is written); idle loops run pass by pass while any
  // is set, so none is skipped over.
  void set_debugger(Debugger* debugger);
  void set_breakpoint(uint32_t address, bool on);
  // While the debugger holds the core. Registers by number: 0-12 r0-r12,
  // 13 sp, 14 lr, 15 pc, 16 xpsr. Memory: flash (at its address and at 0)
  // and RAM; reads stop at the first byte outside them (returning how many
  // were read), writes go to RAM only.
  static constexpr int kDebugRegisters = 17;
  uint32_t debug_register(int number);
  void set_debug_register(int number, uint32_t value);
  std::size_t debug_read(uint32_t address, uint8_t* data, std::size_t size) const;
  // The address of one of the image's variables (an ELF data object); 0 when it has none.
  uint32_t variable(const std::string& name) const;
  bool debug_write(uint32_t address, const uint8_t* data, std::size_t size);
  // One instruction, with interrupts held off as a debugger's step does;
  // time and the lines move on by its cycles.
  void step();

  // ---- For the register models -------------------------------------------
  Nanos now() const;
  void request_stop() { stop_wanted_ = true; }  // at the next block, never inside an access
  void bus_fault(uint32_t address);              // imprecise: taken at the next block
  void clock_changed();                           // the core clock moved: time base rebased
  void activity();  // a change the code may see: no idle skip across it
  void system_reset() { reset_wanted_ = true; }
  void fatal_halt(const std::string& why);  // the core can no longer run: it stops, time goes on
  Board& board() { return board_; }
  Clocks& clocks() { return clocks_; }

 private:
  static constexpr std::size_t kIdleRegisters = 19;  // core registers an idle pass leaves as they were
  static void on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void on_interrupt(uc_struct* uc, uint32_t number, void* self);
  static uint64_t on_read(uc_struct* uc, uint64_t offset, unsigned size, void* page);
  static void on_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* page);

  void block(uint64_t address, uint32_t size);
  void read_core_registers(std::array<uint32_t, kIdleRegisters>& values);
  int raised_exception() const { return cpu_exception_; }
  uint32_t instructions_in(uint64_t address, uint32_t size);
  void idle_check(uint64_t address);
  bool skip_idle_passes(uint64_t period_tenths, uint64_t period_instructions);
  Nanos time_at(uint64_t cycle_tenths) const;
  Nanos run_limit() const;

  void deliver_due_events();
  void execute_slice(uint32_t count = 0);  // 0: until something stops it
  bool hold_for_debugger();
  void apply_breakpoints(uint32_t except);
  void pass_time_halted();
  void take_exceptions();
  void enter_exception(int exception, uint32_t return_address);
  void return_from_exception(uint32_t exc_return);
  void fault(int exception, uint32_t pc);
  uint32_t read_word(uint32_t address);
  bool write_stack_word(uint32_t address, uint32_t value);
  void charge_cycles(uint64_t cycles);

  Board& board_;
  uc_struct* uc_ = nullptr;
  std::string path_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> flash_image_;  // what the ELF puts in flash
  std::vector<uint8_t> ram_;
  uint32_t entry_sp_ = 0;
  uint32_t entry_pc_ = 0;

  Clocks clocks_;
  std::unique_ptr<Peripherals> peripherals_;

  // Time: tenths of core cycles since power-on, on a base rebased whenever
  // the core clock changes.
  uint64_t cycle_tenths_ = 0;
  uint64_t base_tenths_ = 0;
  Nanos base_ns_ = 0;
  uint32_t base_hz_ = 0;
  uint64_t instructions_ = 0;
  uint64_t skipped_instructions_ = 0;
  uint64_t idle_instructions_ = 0;  // in passes of loops found idle, skipped or not

  Nanos limit_ = kNever;  // how far the pacer lets this slice go
  bool stop_wanted_ = false;
  bool stopping_ = false;  // the emulator was told to stop after this block
  std::vector<int> active_stack_;  // exceptions entered and not yet returned from, innermost last
  bool reset_wanted_ = false;
  bool halted_ = false;
  int cpu_exception_ = -1;  // what the emulator raised, if it stopped for one
  bool bus_fault_pending_ = false;
  uint32_t bus_fault_address_ = 0;

  // Idle skipping.
  bool idle_skipping_ = true;
  bool profiling_ = false;
  uint64_t activity_ = 0;
  uint64_t last_block_ = 0;
  // A loop head (a backward branch's target) seen again with the same
  // registers, no event in between and no store that changed RAM outside
  // the dead stack below its stack pointer has run one pass that changed
  // nothing: every pass until the next event is the same. Several are
  // watched at once, since a loop's body calls code at lower addresses too.
  struct IdleCandidate {
    uint32_t pc = 0;
    bool valid = false;
    bool dirty = false;  // a store changed live RAM since it was seen
    uint32_t sp = 0;
    uint64_t activity = 0;
    uint64_t tenths = 0;
    uint64_t instructions = 0;
    uint64_t seen = 0;  // when it was last looked at, for replacing the oldest
    std::array<uint32_t, kIdleRegisters> registers{};
  };
  static constexpr std::size_t kIdleCandidates = 8;
  std::array<IdleCandidate, kIdleCandidates> idle_{};
  uint64_t idle_looks_ = 0;
  uint64_t idle_counted_to_ = 0;  // instructions up to here are classed, idle or not
  bool idle_confirmed_ = false;   // a pass was found idle at activity confirmed_activity_
  uint64_t confirmed_activity_ = 0;
  uint32_t stack_low_ = 0;        // the stack's lowest address
  std::array<uint32_t, kIdleRegisters> register_scratch_{};
  static void on_ram_write(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  void ram_written(uint64_t address, int size, int64_t value);
  void count_idle(uint64_t from_instructions);

  std::unordered_map<uint64_t, uint32_t> block_instructions_;

  // Profiling: the image's functions by start address, and what each ran.
  struct FunctionRange {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string name;
  };
  void read_functions(const std::vector<uint8_t>& file);
  std::size_t function_at(uint64_t address);
  std::vector<FunctionRange> functions_;  // sorted, the last one "(elsewhere)"
  std::unordered_map<std::string, uint32_t> variables_;
  std::vector<uint64_t> function_counts_;
  struct Unclassified {
    std::size_t function;
    uint64_t start, end;  // instruction counts
  };
  static constexpr std::size_t kUnclassifiedMax = 1 << 16;
  std::vector<Unclassified> unclassified_;
  void profile_block(std::size_t function, uint32_t count);
  void profile_idle(uint64_t from);
  std::unordered_map<uint64_t, std::size_t> block_function_;
  Debugger* debugger_ = nullptr;
  std::set<uint32_t> breakpoints_;
  uint32_t step_left_ = 0;  // instructions a single step may still count
  bool stepping_ = false;
};

}  // namespace sim::regboard

#endif  // VANTREL_REGBOARD_MACHINE_H
