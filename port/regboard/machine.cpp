/*
 * Runs a firmware image on the Unicorn CPU emulator as a Cortex-M4 on a simulated board, with time
 * derived from the instructions executed. load() has to come first: it maps memory and peripheral
 * pages and powers the core on. run() then alternates between delivering board events, entering
 * exceptions and letting the emulator execute a slice. During a slice the emulator calls back at
 * block starts, where cycles are charged and the slice is ended once the next event is due.
 * Exception entry and return are carried out here on the emulator's registers and stack. Loops
 * that come round with nothing changed are skipped in whole passes.
 */
#include "regboard/machine.h"

#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/board.h"

namespace sim::regboard {

namespace {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 128 * 1024;
// A PC at or above this is not an address but an EXC_RETURN value, with which a handler asks to
// return.
constexpr uint32_t kExcReturnMin = 0xFFFFFF00u;
constexpr uint32_t kXpsrThumb = 1u << 24;
// Set in a stacked xPSR when entry put a 4-byte pad under the frame; the return reads it to give
// the pad back.
constexpr uint32_t kXpsrStackAligned = 1u << 9;
// Floating-point context active: while it is set, exception entry stacks the long frame with S0 to
// S15 and FPSCR.
constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint32_t kUntilNever = 0xFFFFFFFEu;  // an address execution never reaches
constexpr Nanos kPacedSliceNs = Nanos{1000} * 1000;  // how far a paced run goes between looks at the outside

// The emulator's own exception numbers.
constexpr uint32_t kCpuUndefined = 1;
constexpr uint32_t kCpuSvc = 2;
constexpr uint32_t kCpuPrefetchAbort = 3;
constexpr uint32_t kCpuExceptionExit = 8;

// The state that has to match for two passes of a loop to count as equal. PC is left out because
// idle_check keys its candidates by it. The order matters: SP must stay at index 13, where
// idle_check picks it up.
constexpr int kCoreRegisters[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                  UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                  UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};
constexpr std::size_t kCoreRegisterCount = std::size(kCoreRegisters);
// Indexed by the debugger's register number. 15 must stay PC and 16 xPSR, since the two accessors
// treat those numbers specially.
constexpr int kDebugRegisterIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                     UC_ARM_REG_PC, UC_ARM_REG_XPSR};
static_assert(std::size(kDebugRegisterIds) == Machine::kDebugRegisters);

// Ends the process with status 3, so callers need no path for going on afterwards.
[[noreturn]] void fail(const std::string& what) {
  (void)std::fprintf(stderr, "vantrel-sim: %s\n", what.c_str());
  std::exit(3);
}

uint32_t reg(uc_engine* uc, int id) {
  uint32_t value = 0;
  uc_reg_read(uc, id, &value);
  return value;
}
void set_reg(uc_engine* uc, int id, uint32_t value) { uc_reg_write(uc, id, &value); }

// What a peripheral callback is handed back. The emulator passes only the offset within the
// mapping, so the base is needed to rebuild the bus address.
struct MmioPage {
  Machine* machine;
  uint32_t base;
};

// Filled by a plain memcpy from the file: the fields fall on their natural alignment, which makes
// 52 bytes with no padding.
struct Elf32Header {
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version, entry, phoff, shoff, flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
// A program header: type, offset, vaddr, paddr, filesz, memsz, flags, align.
using Elf32Phdr = std::array<uint32_t, 8>;
constexpr std::size_t kPhType = 0, kPhOffset = 1, kPhVaddr = 2, kPhPaddr = 3, kPhFilesz = 4;
constexpr uint16_t kElfMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
// A section header: name, type, flags, addr, offset, size, link, info, addralign, entsize.
using Elf32Shdr = std::array<uint32_t, 10>;
constexpr std::size_t kShType = 1, kShOffset = 4, kShSize = 5, kShLink = 6;
constexpr uint32_t kShtSymtab = 2;
struct Elf32Sym {
  uint32_t name, value, size;
  uint8_t info, other;
  uint16_t shndx;
};
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttObject = 1;

// The demangler allocates its result with malloc, hence the free. A name that is not a mangled
// one, such as a C function's, comes back unchanged.
std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return result;
}

// A file that cannot be opened gives an empty vector, which load() rejects as shorter than an ELF
// header.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool is_arm_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf32Header header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  // The literal is split because E is a hex digit and would be drawn into the escape before it.
  // The two ident bytes of 1 mean 32-bit and little-endian.
  return std::memcmp(header.ident, "\x7f" "ELF", 4) == 0 && header.ident[4] == 1 && header.ident[5] == 1 &&
         header.machine == kElfMachineArm;
}

Machine::Machine(Board& board) : board_(board) {}

Machine::~Machine() {
  if (uc_ != nullptr) uc_close(uc_);
}

// Can be called again with another image: engine, memory contents, symbols and peripherals are all
// replaced. An attached debugger and its breakpoints are kept.
void Machine::load(const std::string& elf_path) {
  std::vector<uint8_t> file = read_file(elf_path);
  if (file.size() < sizeof(Elf32Header)) fail("cannot read the firmware image " + elf_path);
  Elf32Header header{};
  std::memcpy(&header, file.data(), sizeof header);
  flash_image_.assign(kFlashSize, 0xFF);  // erased flash
  const std::size_t table = header.phoff;
  const std::size_t entry = header.phentsize;
  const unsigned entries = header.phnum;
  uint32_t stack_low = 0;  // a RAM segment with nothing to load: the stack, when it is one of its own
  for (unsigned i = 0; i < entries; ++i) {
    Elf32Phdr ph{};
    std::size_t at = table + i * entry;
    if (at + sizeof ph > file.size()) fail("the firmware image " + elf_path + " is cut short");
    std::memcpy(ph.data(), file.data() + at, sizeof ph);
    uint32_t paddr = ph[kPhPaddr];
    if (ph[kPhType] == kPtLoad && ph[kPhVaddr] >= kRamBase && ph[kPhFilesz] == 0) stack_low = ph[kPhVaddr];
    uint32_t size = ph[kPhFilesz];
    if (ph[kPhType] != kPtLoad || size == 0) continue;
    // The load address counts here, not the run address: initialised data runs in RAM but is
    // stored in flash. A segment may end exactly at the end of flash, so 0x100 bytes at 0x0807FF00
    // are accepted.
    if (paddr < kFlashBase || paddr + size > kFlashBase + kFlashSize || ph[kPhOffset] + size > file.size()) {
      fail("the firmware image " + elf_path + " puts data outside the flash");
    }
    std::memcpy(flash_image_.data() + (paddr - kFlashBase), file.data() + ph[kPhOffset], size);
  }
  path_ = elf_path;
  // The old engine works directly on flash_, ram_ and the page list, so it is closed before any of
  // them is refilled.
  if (uc_ != nullptr) uc_close(uc_);
  uc_ = nullptr;
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
    fail("the CPU emulator does not start");
  }
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  // The emulator runs from this copy; flash_image_ stays as loaded, and power_on() restores the
  // copy from it.
  flash_.assign(flash_image_.begin(), flash_image_.end());
  ram_.assign(kRamSize, 0);
  // Flash at its address and, booting from it, at 0.
  uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data());
  static std::vector<MmioPage> pages;  // outlives every engine that points into it
  pages.clear();
  // The engine keeps the address of each element, so the vector must not reallocate while it is
  // being filled.
  pages.reserve(Peripherals::pages().size());
  for (auto [base, size] : Peripherals::pages()) {
    pages.push_back(MmioPage{this, base});
    uc_mmio_map(uc_, base, size, on_read, &pages.back(), on_write, &pages.back());
  }
  uc_hook block_hook = 0;
  uc_hook interrupt_hook = 0;
  // A range whose begin lies above its end (1, 0) makes the hook apply to all addresses.
  uc_hook_add(uc_, &block_hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
  uc_hook_add(uc_, &interrupt_hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
  uc_hook ram_hook = 0;
  // Limited to RAM so that peripheral stores do not come this way. The end of the range is
  // inclusive, hence the minus one.
  uc_hook_add(uc_, &ram_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_ram_write), this, kRamBase,
              kRamBase + kRamSize - 1);
  stack_low_ = stack_low;
  block_instructions_.clear();
  read_functions(file);
  // A fresh engine knows nothing of exit addresses, so a debugger attached before this load gets
  // its breakpoints back here.
  if (debugger_ != nullptr) {
    uc_ctl_exits_enable(uc_);
    apply_breakpoints(kUntilNever);
  }
  // Must exist before power_on(), which resets them.
  peripherals_ = std::make_unique<Peripherals>(*this);
  power_on();
}

// Brings core, memory, peripherals and counters to their start state, for load() and for a reset
// asked for while running. Board time is not turned back: cycle counting starts from zero against
// the board's present time.
void Machine::power_on() {
  std::copy(flash_image_.begin(), flash_image_.end(), flash_.begin());
  // SRAM holds no defined value at power-on: a fixed pattern, so that code
  // reading what it never wrote shows.
  uint32_t noise = 0x9E3779B9u;
  // Takes the top byte of each value, because the low bits of a generator that wraps at 32 bits
  // repeat after a short period.
  std::generate(ram_.begin(), ram_.end(), [&noise] {
    noise = noise * 1664525u + 1013904223u;
    return static_cast<uint8_t>(noise >> 24);
  });
  clocks_ = Clocks{};
  peripherals_->reset();
  cycle_tenths_ = 0;
  base_tenths_ = 0;
  base_ns_ = board_.now_;
  base_hz_ = clocks_.hclk;
  instructions_ = skipped_instructions_ = idle_instructions_ = 0;
  std::fill(function_counts_.begin(), function_counts_.end(), 0);
  unclassified_.clear();
  stop_wanted_ = reset_wanted_ = halted_ = bus_fault_pending_ = false;
  cpu_exception_ = -1;
  active_stack_.clear();
  idle_skipping_ = true;  // a power-on is a fresh board: a run without skipping asks again
  idle_ = {};
  idle_looks_ = idle_counted_to_ = confirmed_activity_ = 0;
  idle_confirmed_ = false;
  activity_ = 0;
  last_block_ = 0;
  // The vector table opens with the initial stack pointer and then the reset address. Bit 0 of the
  // latter only marks Thumb code and is cleared before it goes into PC.
  std::memcpy(&entry_sp_, flash_.data(), 4);
  std::memcpy(&entry_pc_, flash_.data() + 4, 4);
  for (int id : kCoreRegisters) set_reg(uc_, id, 0);
  set_reg(uc_, UC_ARM_REG_CONTROL, 0);
  set_reg(uc_, UC_ARM_REG_PRIMASK, 0);
  set_reg(uc_, UC_ARM_REG_IPSR, 0);
  set_reg(uc_, UC_ARM_REG_MSP, entry_sp_);
  set_reg(uc_, UC_ARM_REG_SP, entry_sp_);
  // The reset value of LR: a start routine that returns has no caller to go back to.
  set_reg(uc_, UC_ARM_REG_LR, 0xFFFFFFFFu);
  set_reg(uc_, UC_ARM_REG_XPSR, kXpsrThumb);
  set_reg(uc_, UC_ARM_REG_PC, entry_pc_ & ~1u);
}

// ---- Time ------------------------------------------------------------------------

Nanos Machine::time_at(uint64_t cycle_tenths) const {
  // With the clock at zero no time passes, and the division below is avoided.
  if (base_hz_ == 0) return base_ns_;
  // A tenth of a cycle lasts 100000000 / hz nanoseconds: 160 tenths at 16 MHz are 16 cycles, or
  // 1000 ns. The product needs 128 bits, since 64 would overflow after about 184 s at 100 MHz.
  auto elapsed = static_cast<unsigned __int128>(cycle_tenths - base_tenths_) * 100000000u / base_hz_;
  return base_ns_ + static_cast<Nanos>(elapsed);
}

Nanos Machine::now() const { return board_.now_; }

// Starts a new stretch of time at the new frequency. The cycles so far have to be converted first,
// while base_hz_ still holds the old frequency, or the past would be rescaled with it.
void Machine::clock_changed() {
  base_ns_ = time_at(cycle_tenths_);
  base_tenths_ = cycle_tenths_;
  base_hz_ = clocks_.hclk;
}

// Cycles are kept in tenths so that the cost per instruction in block() can be a fraction of a
// cycle.
void Machine::charge_cycles(uint64_t cycles) { cycle_tenths_ += cycles * 10; }

// The time the core must not run past: the slice limit, the stop time or the next event, whichever
// comes first. It is worked out afresh on each call because a register access may schedule an
// earlier event in mid-slice.
Nanos Machine::run_limit() const {
  Nanos limit = std::min(limit_, board_.stop_at_);
  if (!board_.events_.empty()) limit = std::min(limit, board_.events_.next_at());
  return limit;
}

// ---- Running ---------------------------------------------------------------------

void Machine::deliver_due_events() {
  // Moves the board's clock up to the core's. Each event runs with now_ at its own due time, and
  // the queue is looked at again after each one, so an event that schedules another due in the
  // same stretch has it run too. Events after the stop time stay queued. now_ never goes back,
  // even if an event was already late.
  Board& b = board_;
  Nanos cpu = time_at(cycle_tenths_);
  Nanos until = std::min(cpu, b.stop_at_);
  while (!b.events_.empty() && b.events_.next_at() <= until) {
    b.now_ = std::max(b.now_, b.events_.next_at());
    b.run_next_event();
    activity();
  }
  b.now_ = std::max(b.now_, until);
}

// Each turn brings the board up to date, then lets the core go on until something needs attention.
// Resets, exceptions and debugger stops are handled between slices, when the emulator is not
// executing and its registers can be rewritten.
void Machine::run() {
  Board& b = board_;
  for (;;) {
    if (reset_wanted_) {
      Nanos at = b.now_;
      power_on();
      base_ns_ = at;
    }
    deliver_due_events();
    if (b.now_ >= b.stop_at_) return;
    // Drops the bound of the previous slice; without a pacer only events and the stop time limit
    // the next one.
    limit_ = kNever;
    if (b.pacer_ != nullptr) {
      // In slices, so that real time can catch up and input come in.
      Nanos target = std::min(run_limit(), b.now_ + kPacedSliceNs);
      limit_ = b.pacer_->pace(b.now_, target);
      if (b.now_ >= b.stop_at_) return;
    }
    // A locked-up core can still be inspected by a debugger; otherwise time moves on to the next
    // event, which may bring a reset.
    if (halted_) {
      if (debugger_ == nullptr || !hold_for_debugger()) pass_time_halted();
      continue;
    }
    take_exceptions();
    if (halted_) continue;
    // Comes after the exceptions so that a breakpoint on a handler's first instruction is seen
    // before that instruction runs.
    if (debugger_ != nullptr && hold_for_debugger()) continue;
    execute_slice();
  }
}

// Lets the emulator run and then deals with the reason it stopped. A count of 0 runs until a
// callback or an exit address ends it; another count executes that many instructions.
void Machine::execute_slice(uint32_t count) {
  stop_wanted_ = false;
  stopping_ = false;
  stepping_ = count != 0;
  step_left_ = count;
  cpu_exception_ = -1;
  // The emulator counts instructions only in code translated for counting.
  if (stepping_) uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
  uint32_t pc = reg(uc_, UC_ARM_REG_PC);
  // Bit 0 of the start address tells the emulator to execute in Thumb state, the only one an
  // M-profile core has.
  uc_err err = uc_emu_start(uc_, pc | 1, kUntilNever, 0, count);
  stepping_ = false;
  int raised = raised_exception();  // set by on_interrupt while the emulator ran
  pc = reg(uc_, UC_ARM_REG_PC);
  // A handler returns by branching to an EXC_RETURN value, which then shows up in PC; pc | 1 puts
  // back the low bit. With no exception active the same value is no return and ends as a fault
  // below.
  bool exception_return = pc >= kExcReturnMin && !active_stack_.empty();
  if (err != UC_ERR_OK) {
    if (exception_return) return_from_exception(pc | 1);
    else if (err == UC_ERR_INSN_INVALID) fault(kUsageFault, pc);
    else fault(err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT ? kMemManage : kBusFault, pc);
  } else if (raised >= 0) {
    // The two numbers accepted for a return are the ways the emulator can report the jump to an
    // EXC_RETURN value. A supervisor call is only marked pending, and run() enters it by priority
    // like other exceptions.
    auto number = static_cast<uint32_t>(raised);
    if ((number == kCpuExceptionExit || number == kCpuPrefetchAbort) && exception_return) return_from_exception(pc | 1);
    else if (number == kCpuSvc) peripherals_->set_pending(kSvCall);
    else if (number == kCpuUndefined) fault(kUsageFault, pc);
    else fault(number == kCpuPrefetchAbort ? kMemManage : kHardFault, pc);
  }
  // bus_fault() only leaves a note, on which block() ends the slice. The exception is entered
  // here, once the emulator has returned and its registers may be changed.
  if (bus_fault_pending_) {
    bus_fault_pending_ = false;
    peripherals_->record_fault(kBusFault, bus_fault_address_);
    fault(kBusFault, reg(uc_, UC_ARM_REG_PC));
  }
}

void Machine::pass_time_halted() {
  // The core does nothing more; the world goes on.
  Nanos to = run_limit();
  // With neither an event nor a stop time ahead, the run loop would turn for ever.
  if (to == kNever) fail("the core has stopped and nothing else can happen");
  // No cycles pass in a stopped core, so the time base itself is moved: time_at() then gives the
  // target, and the next turn delivers the event due there.
  base_ns_ = std::max(board_.now_, to);
  base_tenths_ = cycle_tenths_;
}

// Called as a block is about to execute, so its instructions and cycles are charged ahead. This is
// also where a slice ends, which makes block starts the points at which events and interrupts
// reach running code.
void Machine::block(uint64_t address, uint32_t size) {
  uint32_t count = instructions_in(address, size);
  if (stepping_) {
    // The emulator names the whole block, and the next one too when the
    // step branches: only the instruction stepped counts.
    if (step_left_ == 0) uc_emu_stop(uc_);
    count = std::min(count, step_left_);
    step_left_ -= count;
  }
  instructions_ += count;
  if (profiling_) profile_block(function_at(address), count);
  cycle_tenths_ += count * kCpiTenths;
  // While stepping, board time is left alone here; step() brings it up through
  // deliver_due_events().
  if (stopping_ || stepping_) return;
  Nanos t = time_at(cycle_tenths_);
  Nanos limit = run_limit();
  // Held at the limit, so that peripherals never read a time past an event not yet delivered.
  board_.now_ = std::max(board_.now_, std::min(t, limit));
  if (t >= limit || stop_wanted_ || bus_fault_pending_ || reset_wanted_ || halted_) {
    stopping_ = true;
    uc_emu_stop(uc_);
    return;
  }
  // A loop of one block branches to itself.
  if (idle_skipping_ && breakpoints_.empty() && address <= last_block_) idle_check(address);
  // A later block at or below this address means a backward branch, which every loop needs to
  // close; only then is the idle check worth its cost.
  last_block_ = address;
}

// Counts by reading the code, since Thumb-2 mixes 2- and 4-byte instructions. For the halfwords
// B510 F000 F802, the first gives 0x16 after the shift (2 bytes) and the second 0x1E (4 bytes), so
// 6 bytes hold 2 instructions. The result is cached by address and size, and load() empties the
// cache.
uint32_t Machine::instructions_in(uint64_t address, uint32_t size) {
  uint64_t key = (address << 16) | (size & 0xFFFF);
  auto found = block_instructions_.find(key);
  if (found != block_instructions_.end()) return found->second;
  uint32_t count = 0;
  for (uint64_t at = address; at < address + size; ++count) {
    uint16_t half = 0;
    uc_mem_read(uc_, at, &half, 2);
    at += (half >> 11) >= 0x1D ? 4 : 2;  // 0b11101, 0b11110, 0b11111 open a 32-bit instruction
  }
  block_instructions_.emplace(key, count);
  return count;
}

// ---- Profiling -------------------------------------------------------------------

void Machine::read_functions(const std::vector<uint8_t>& file) {
  // Collects function ranges for the profile and variable addresses from the image's symbol
  // tables. Entries that make no sense are passed over, not reported: an image without symbols
  // still runs, and its profile shows no names.
  functions_.clear();
  variables_.clear();
  block_function_.clear();
  Elf32Header header{};
  std::memcpy(&header, file.data(), sizeof header);
  // Copies out one section header, and answers false when the header or the contents it points to
  // reach past the end of the file. The loops below index into the file on the strength of that.
  auto section = [&file, &header](uint32_t index, Elf32Shdr& sh) {
    std::size_t at = header.shoff + std::size_t{index} * header.shentsize;
    if (header.shentsize < sizeof sh || at + sizeof sh > file.size()) return false;
    std::memcpy(sh.data(), file.data() + at, sizeof sh);
    return sh[kShOffset] + std::size_t{sh[kShSize]} <= file.size();
  };
  for (uint32_t i = 0; i < header.shnum; ++i) {
    Elf32Shdr symtab{};
    Elf32Shdr strtab{};
    if (!section(i, symtab) || symtab[kShType] != kShtSymtab || !section(symtab[kShLink], strtab)) continue;
    for (std::size_t at = 0; at + sizeof(Elf32Sym) <= symtab[kShSize]; at += sizeof(Elf32Sym)) {
      Elf32Sym sym{};
      std::memcpy(&sym, file.data() + symtab[kShOffset] + at, sizeof sym);
      bool object = (sym.info & 0xF) == kSttObject;
      // The low four bits of info hold the symbol's type. Symbols of size zero are labels that
      // cover no range.
      if (((sym.info & 0xF) != kSttFunc && !object) || sym.size == 0 || sym.name >= strtab[kShSize]) continue;
      const char* name = reinterpret_cast<const char*>(file.data() + strtab[kShOffset] + sym.name);
      // The name must end inside the string table, or reading it as a C string would run on past
      // it.
      if (std::memchr(name, 0, strtab[kShSize] - sym.name) == nullptr) continue;
      if (object) {
        // Variables keep their names as linked, without demangling. When a name occurs twice, the
        // first one stays.
        variables_.emplace(name, sym.value);
        continue;
      }
      // The address of a Thumb function has bit 0 set: 0x08000201 means code at 0x08000200, which
      // is what block addresses look like.
      uint32_t start = sym.value & ~1u;
      functions_.push_back(FunctionRange{start, start + sym.size, demangled(name)});
    }
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionRange& a, const FunctionRange& b) { return a.start < b.start; });
  // Stands for code that no symbol covers. It goes in after the sort because function_at() takes
  // the last entry for it and leaves it out of the search.
  functions_.push_back(FunctionRange{0, 0, "(no symbol)"});
  function_counts_.assign(functions_.size(), 0);
}

// Answers 0 for an unknown name.
uint32_t Machine::variable(const std::string& name) const {
  auto found = variables_.find(name);
  return found != variables_.end() ? found->second : 0;
}

// Finds the first function starting after the address; only the one before it can contain the
// address. With functions at 0x100-0x120 and 0x140-0x160, 0x130 finds the second, whose
// predecessor ends at 0x120, so it counts as having no symbol.
std::size_t Machine::function_at(uint64_t address) {
  auto cached = block_function_.find(address);
  if (cached != block_function_.end()) return cached->second;
  std::size_t found = functions_.size() - 1;
  auto after = std::upper_bound(functions_.begin(), functions_.end() - 1, address,
                                [](uint64_t a, const FunctionRange& f) { return a < f.start; });
  if (after != functions_.begin() && address < std::prev(after)->end) {
    found = static_cast<std::size_t>(std::prev(after) - functions_.begin());
  }
  block_function_.emplace(address, found);
  return found;
}

// The instructions since the last idle pass was counted wait here, by
// function, until it is known whether they were idle: only the busy ones
// stay in the profile.
void Machine::profile_block(std::size_t function, uint32_t count) {
  // Counted as busy at once; profile_idle() takes it off again if the stretch proves idle. block()
  // has already added count to instructions_, so the stretch ends there and begins count earlier.
  function_counts_[function] += count;
  if (!unclassified_.empty() && unclassified_.back().function == function) {
    unclassified_.back().end = instructions_;
    return;
  }
  if (unclassified_.size() >= kUnclassifiedMax) unclassified_.erase(unclassified_.begin());  // long busy: stays busy
  unclassified_.push_back(Unclassified{function, instructions_ - count, instructions_});
}

void Machine::profile_idle(uint64_t from) {
  for (const Unclassified& stretch : unclassified_) {
    // A stretch may have begun before the idle part: of one from 100 to 160 with from at 130, only
    // the last 30 come off.
    uint64_t start = std::max(stretch.start, from);
    if (stretch.end > start) function_counts_[stretch.function] -= stretch.end - start;
  }
  unclassified_.clear();
}

// Functions that ran, in address order, with the entry for unnamed code last.
std::vector<Machine::FunctionCount> Machine::profile() const {
  std::vector<FunctionCount> counts;
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    if (function_counts_[i] != 0) counts.push_back(FunctionCount{functions_[i].name, function_counts_[i]});
  }
  return counts;
}

void Machine::on_ram_write(uc_struct* /*uc*/, int /*type*/, uint64_t address, int size, int64_t value, void* self) {
  static_cast<Machine*>(self)->ram_written(address, size, value);
}

// Called before the store: only one that changes a byte counts. The stack
// below a loop's stack pointer is dead when it comes round again.
void Machine::ram_written(uint64_t address, int size, int64_t value) {
  uint64_t offset = address - kRamBase;
  if (size <= 0 || size > 8 || offset + static_cast<uint64_t>(size) > kRamSize) return;
  uint64_t old = 0;
  std::memcpy(&old, ram_.data() + offset, static_cast<std::size_t>(size));
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined; two bytes
  // give the mask 0xFFFF.
  uint64_t mask = size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
  // A loop that keeps storing the same value changes nothing and can still be idle.
  if ((static_cast<uint64_t>(value) & mask) == old) return;
  for (IdleCandidate& c : idle_) {
    if (c.valid && !(address >= stack_low_ && address + static_cast<uint64_t>(size) <= c.sp)) c.dirty = true;
  }
}

// Reads the registers in one call, as this happens at nearly every backward branch while skipping
// is on. The cast is there because the library takes a non-const list.
void Machine::read_core_registers(std::array<uint32_t, kIdleRegisters>& values) {
  static_assert(kCoreRegisterCount == kIdleRegisters);
  std::array<void*, kIdleRegisters> slots{};
  for (std::size_t i = 0; i < kIdleRegisters; ++i) slots[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kCoreRegisters), slots.data(), static_cast<int>(kIdleRegisters));
}

// Instructions since from_instructions were an idle pass: each counted once,
// however many loops saw it.
void Machine::count_idle(uint64_t from_instructions) {
  // Nested loops can report the same stretch twice. With 500 already counted, a pass from 450 to
  // 520 adds only the last 20.
  uint64_t from = std::max(from_instructions, idle_counted_to_);
  if (profiling_) profile_idle(from);
  if (instructions_ > from) idle_instructions_ += instructions_ - from;
  idle_counted_to_ = std::max(idle_counted_to_, instructions_);
}

// Since an idle pass was confirmed, with nothing new, the code has been
// running that pass again: idle up to this change.
void Machine::activity() {
  if (idle_confirmed_ && confirmed_activity_ == activity_) count_idle(idle_counted_to_);
  // The new number disqualifies all watched loops at once, since idle_check() compares it with the
  // one each loop stored.
  ++activity_;
}

// Compares the state at a loop's head with that of its previous visit. Equal registers, no RAM
// byte changed and no outside activity in between mean that the next pass will go the same way,
// until an event breaks in.
void Machine::idle_check(uint64_t address) {
  auto pc = static_cast<uint32_t>(address);
  ++idle_looks_;
  auto* found = std::find_if(idle_.begin(), idle_.end(), [pc](const IdleCandidate& c) { return c.valid && c.pc == pc; });
  bool known = found != idle_.end();
  IdleCandidate* loop = known ? found : nullptr;
  if (!known) {
    // An unknown loop takes the slot looked at longest ago. Its old contents do not matter,
    // because same is false for a loop not known.
    loop = &*std::min_element(idle_.begin(), idle_.end(), [](const IdleCandidate& a, const IdleCandidate& b) {
      return a.seen < b.seen;
    });
  }
  read_core_registers(register_scratch_);
  bool same = known && loop->activity == activity_ && !loop->dirty && loop->registers == register_scratch_;
  // The length of the pass just ended, taken from the old entry before it is overwritten with the
  // present state.
  uint64_t period_tenths = cycle_tenths_ - loop->tenths;
  uint64_t period_instructions = instructions_ - loop->instructions;
  uint64_t from = loop->instructions;
  loop->pc = pc;
  loop->valid = true;
  loop->dirty = false;
  loop->activity = activity_;
  loop->registers = register_scratch_;
  loop->sp = register_scratch_[13];
  loop->tenths = cycle_tenths_;
  loop->instructions = instructions_;
  loop->seen = idle_looks_;
  if (!same) return;
  count_idle(from);
  idle_confirmed_ = true;
  confirmed_activity_ = activity_;
  if (idle_skipping_) skip_idle_passes(period_tenths, period_instructions);
}

bool Machine::skip_idle_passes(uint64_t period_tenths, uint64_t period_instructions) {
  if (period_tenths == 0) return false;
  Nanos target = run_limit();
  // An idle loop with no event ahead would never end. With a pacer, input can still come from
  // outside, so the loop is left to run.
  if (target == kNever) {
    if (board_.pacer_ == nullptr) fail("the firmware waits for an event that can never come");
    return false;
  }
  if (time_at(cycle_tenths_) >= target || base_hz_ == 0) return false;
  // The largest whole number of passes that still ends before the target.
  auto budget = static_cast<unsigned __int128>(target - base_ns_) * base_hz_ / 100000000u;
  uint64_t done = cycle_tenths_ - base_tenths_;
  if (budget <= done) return false;
  // At 16 MHz a target 1000 ns after the base is a budget of 160 tenths. Passes of 50 tenths fit
  // three times; passes of 40 fit four times but would end on the target itself, so the loop below
  // takes one back. The remainder is executed normally, and the event meets the core at the right
  // place in its loop.
  auto passes = static_cast<uint64_t>((budget - done) / period_tenths);
  while (passes > 0 && time_at(cycle_tenths_ + passes * period_tenths) >= target) --passes;
  if (passes == 0) return false;
  uint64_t tenths = passes * period_tenths;
  uint64_t skipped = passes * period_instructions;
  cycle_tenths_ += tenths;
  instructions_ += skipped;
  skipped_instructions_ += skipped;
  idle_instructions_ += skipped;
  // The skipped instructions are already in the idle count; without this, count_idle() would add
  // them a second time.
  idle_counted_to_ = instructions_;
  // Every loop watched sees the skipped passes as not having been.
  for (IdleCandidate& c : idle_) {
    c.tenths += tenths;
    c.instructions += skipped;
  }
  board_.now_ = std::max(board_.now_, time_at(cycle_tenths_));
  return true;
}

// ---- Debugger ------------------------------------------------------------------------

void Machine::set_debugger(Debugger* debugger) {
  // Needs a loaded engine. Exit addresses are the emulator's means for breakpoints, and are
  // switched on only while a debugger is attached. A change of debugger starts with no
  // breakpoints.
  debugger_ = debugger;
  if (debugger_ != nullptr) uc_ctl_exits_enable(uc_);
  else uc_ctl_exits_disable(uc_);
  breakpoints_.clear();
  if (debugger_ != nullptr) apply_breakpoints(kUntilNever);
}

// The emulator stops before executing an exit address. It looks for them
// as it translates code, so the code around a changed one is dropped.
void Machine::apply_breakpoints(uint32_t except) {
  // Leaves out one address so that step() can execute the instruction under a breakpoint. Passing
  // kUntilNever leaves out none.
  std::vector<uint64_t> exits;
  std::copy_if(breakpoints_.begin(), breakpoints_.end(), std::back_inserter(exits),
               [except](uint32_t address) { return address != except; });
  uc_ctl_set_exits(uc_, exits.data(), exits.size());
}

void Machine::set_breakpoint(uint32_t address, bool on) {
  // Kept even, so that it compares equal to PC. While a breakpoint is set, block() does not look
  // for idle loops, and they run in full.
  address &= ~1u;
  if (on) breakpoints_.insert(address);
  else breakpoints_.erase(address);
  apply_breakpoints(kUntilNever);
  uc_ctl_remove_cache(uc_, address, address + 2);
}

// Between slices: true when the debugger held the core (the run loop then
// looks at time and events afresh).
bool Machine::hold_for_debugger() {
  // A stopped core is held only on request: its PC no longer moves, so a breakpoint there would
  // hit on every turn.
  uint32_t pc = reg(uc_, UC_ARM_REG_PC);
  Debugger::Stop why = Debugger::Stop::Request;
  if (!halted_ && breakpoints_.count(pc) != 0) why = Debugger::Stop::Breakpoint;
  else if (!debugger_->halt_wanted()) return false;
  debugger_->halted(*this, why);
  // The debugger may have ended the run; then no further instruction is executed.
  if (board_.now_ >= board_.stop_at_) return true;
  // Going on from a breakpoint: its own instruction first.
  if (breakpoints_.count(reg(uc_, UC_ARM_REG_PC)) != 0) step();
  return true;
}

// Executes one instruction. A breakpoint on it would stop the emulator before it ran, so that one
// is lifted for the step and put back after it, with the translated code dropped both times.
void Machine::step() {
  if (halted_) return;
  uint32_t pc = reg(uc_, UC_ARM_REG_PC);
  bool on_breakpoint = breakpoints_.count(pc) != 0;
  if (on_breakpoint) {
    apply_breakpoints(pc);
    uc_ctl_remove_cache(uc_, pc, pc + 2);
  }
  execute_slice(1);
  if (on_breakpoint) {
    apply_breakpoints(kUntilNever);
    uc_ctl_remove_cache(uc_, pc, pc + 2);
  }
  // Brings board time up to the stepped instruction and runs what became due. Exceptions made
  // pending by it are entered by run(), not here.
  deliver_due_events();
}

uint32_t Machine::debug_register(int number) {
  if (number < 0 || number >= kDebugRegisters) return 0;
  uint32_t value = reg(uc_, kDebugRegisterIds[number]);
  // The emulator keeps the Thumb state apart; an M-profile core is always in it.
  return number == 16 ? value | kXpsrThumb : value;
}

void Machine::set_debug_register(int number, uint32_t value) {
  if (number < 0 || number >= kDebugRegisters) return;
  // A changed register can lead a loop elsewhere, so what was known of idle loops no longer holds.
  activity();
  set_reg(uc_, kDebugRegisterIds[number], number == 15 ? value & ~1u : value);
}

// Copies from flash, its alias at 0 and RAM, and returns the number of bytes got. It stops at the
// first address outside them: 8 bytes asked for at 0x2001FFFC yield 4. Peripheral registers are
// not read.
std::size_t Machine::debug_read(uint32_t address, uint8_t* data, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    // In 64 bits, so that a range running past the top of the address space does not wrap round
    // into the alias at 0.
    uint64_t at = uint64_t{address} + done;
    const uint8_t* from = nullptr;
    uint64_t left = 0;
    if (at >= kFlashBase && at < kFlashBase + kFlashSize) {
      from = flash_.data() + (at - kFlashBase);
      left = kFlashBase + kFlashSize - at;
    } else if (at < kFlashSize) {
      from = flash_.data() + at;
      left = kFlashSize - at;
    } else if (at >= kRamBase && at < kRamBase + kRamSize) {
      from = ram_.data() + (at - kRamBase);
      left = kRamBase + kRamSize - at;
    } else {
      break;
    }
    auto count = static_cast<std::size_t>(std::min<uint64_t>(left, size - done));
    std::memcpy(data + done, from, count);
    done += count;
  }
  return done;
}

// Writes all of the range or nothing, and only to RAM. The copy does not pass through the store
// hook, so activity() has to tell the idle check of the change.
bool Machine::debug_write(uint32_t address, const uint8_t* data, std::size_t size) {
  if (address < kRamBase || uint64_t{address} + size > uint64_t{kRamBase} + kRamSize) return false;
  activity();
  std::memcpy(ram_.data() + (address - kRamBase), data, size);
  return true;
}

// ---- Exceptions --------------------------------------------------------------------

uint32_t Machine::read_word(uint32_t address) {
  uint32_t value = 0;
  uc_mem_read(uc_, address, &value, 4);
  return value;
}

// A false result means the exception frame does not fit in RAM, on which enter_exception() locks
// the core up.
bool Machine::write_stack_word(uint32_t address, uint32_t value) {
  if (address < kRamBase || address + 4 > kRamBase + kRamSize) return false;
  std::memcpy(ram_.data() + (address - kRamBase), &value, 4);
  return true;
}

// Enters exceptions until none pending can pre-empt the current one. Several may nest before an
// instruction runs, each entry raising the priority the next has to beat.
void Machine::take_exceptions() {
  for (;;) {
    peripherals_->interrupt_ready();
    int priority = peripherals_->execution_priority();
    // Lower numbers are more urgent. PRIMASK lifts the core to priority 0, which only exceptions
    // with a negative priority can still interrupt.
    if (reg(uc_, UC_ARM_REG_PRIMASK) != 0) priority = std::min(priority, 0);
    int exception = peripherals_->pending_exception(priority);
    if (exception == 0) return;
    enter_exception(exception, reg(uc_, UC_ARM_REG_PC));
    if (halted_) return;
  }
}

// Does what the hardware does on entry: pushes the interrupted context, loads LR with an
// EXC_RETURN value and continues at the vector. return_from_exception() undoes this and relies on
// the same frame layout.
void Machine::enter_exception(int exception, uint32_t return_address) {
  activity();
  uint32_t sp = reg(uc_, UC_ARM_REG_SP);
  uint32_t xpsr = reg(uc_, UC_ARM_REG_XPSR);
  uint32_t control = reg(uc_, UC_ARM_REG_CONTROL);
  bool fp = (control & kControlFpca) != 0;
  // Eight words, or 26 with floating point: S0 to S15, FPSCR and one reserved word come on top.
  uint32_t size = fp ? 0x68 : 0x20;
  bool realign = peripherals_->stack_align() && (sp & 4) != 0;
  // With 8-byte alignment and SP at 0x2001FFF4, the short frame goes to 0x2001FFD0 instead of
  // 0x2001FFD4. Bit 9 of the stacked xPSR records the extra 4 bytes, and the return adds 0x20 + 4
  // to get back to 0x2001FFF4.
  uint32_t frame = (sp - size) & (peripherals_->stack_align() ? ~7u : ~3u);
  uint32_t words[8] = {reg(uc_, UC_ARM_REG_R0), reg(uc_, UC_ARM_REG_R1), reg(uc_, UC_ARM_REG_R2),
                       reg(uc_, UC_ARM_REG_R3), reg(uc_, UC_ARM_REG_R12), reg(uc_, UC_ARM_REG_LR),
                       return_address & ~1u, (xpsr & ~kXpsrStackAligned) | (realign ? kXpsrStackAligned : 0)};
  bool stacked = true;
  for (uint32_t i = 0; i < 8; ++i) stacked = write_stack_word(frame + 4 * i, words[i]) && stacked;
  if (fp) {
    for (int i = 0; i < 16; ++i) stacked = write_stack_word(frame + 0x20 + 4 * i, reg(uc_, UC_ARM_REG_S0 + i)) && stacked;
    stacked = write_stack_word(frame + 0x60, reg(uc_, UC_ARM_REG_FPSCR)) && stacked;
    // The handler starts without a floating-point context, so an exception nested in it stacks the
    // short frame unless it uses the FPU itself.
    set_reg(uc_, UC_ARM_REG_CONTROL, control & ~kControlFpca);
  }
  if (!stacked) {
    fatal_halt("the core locked up: its stack pointer lies outside RAM");
    return;
  }
  bool from_thread = active_stack_.empty();
  // The value ends in F9 when thread code was interrupted and in F1 when a handler was. Bit 4 is
  // cleared for the long frame, giving E9 or E1, and tells the return which size to unstack.
  uint32_t exc_return = (from_thread ? 0xFFFFFFF9u : 0xFFFFFFF1u) & (fp ? ~0x10u : ~0u);
  uint32_t vector = read_word(peripherals_->vtor() + 4 * static_cast<uint32_t>(exception));
  peripherals_->acknowledge(exception);
  active_stack_.push_back(exception);
  set_reg(uc_, UC_ARM_REG_SP, frame);
  set_reg(uc_, UC_ARM_REG_LR, exc_return);
  // Keeps the condition, saturation and GE flags, and drops the IT state and the old exception
  // number, so the handler's first instructions are not executed conditionally.
  set_reg(uc_, UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | kXpsrThumb | static_cast<uint32_t>(exception));
  set_reg(uc_, UC_ARM_REG_IPSR, static_cast<uint32_t>(exception));
  set_reg(uc_, UC_ARM_REG_PC, vector & ~1u);
  charge_cycles(kExceptionEntryCycles);
  if ((vector & 1) == 0) {  // a vector must be a Thumb address: an invalid state, escalated
    peripherals_->record_fault(kUsageFault, vector);
    peripherals_->set_pending(kHardFault);
  }
}

// The caller has checked that an exception is active. It is retired first, because the priority it
// held would otherwise keep the next one from being chosen.
void Machine::return_from_exception(uint32_t exc_return) {
  activity();
  int exception = active_stack_.back();
  active_stack_.pop_back();
  peripherals_->complete(exception);
  // Tail-chaining: what is pending and may pre-empt the context returned to
  // is entered on the same frame.
  peripherals_->interrupt_ready();
  int priority = peripherals_->execution_priority();
  int next = peripherals_->pending_exception(priority);
  if (next != 0) {
    uint32_t vector = read_word(peripherals_->vtor() + 4 * static_cast<uint32_t>(next));
    peripherals_->acknowledge(next);
    active_stack_.push_back(next);
    // The original EXC_RETURN value is handed on, so the last handler in the chain unstacks the
    // frame of the code first interrupted.
    set_reg(uc_, UC_ARM_REG_LR, exc_return);
    set_reg(uc_, UC_ARM_REG_IPSR, static_cast<uint32_t>(next));
    set_reg(uc_, UC_ARM_REG_PC, vector & ~1u);
    charge_cycles(kTailChainCycles);
    return;
  }
  uint32_t sp = reg(uc_, UC_ARM_REG_SP);
  uint32_t words[8];
  for (uint32_t i = 0; i < 8; ++i) words[i] = read_word(sp + 4 * i);
  bool fp = (exc_return & 0x10) == 0;
  uint32_t size = fp ? 0x68 : 0x20;
  if (fp) {
    for (int i = 0; i < 16; ++i) set_reg(uc_, UC_ARM_REG_S0 + i, read_word(sp + 0x20 + 4 * static_cast<uint32_t>(i)));
    set_reg(uc_, UC_ARM_REG_FPSCR, read_word(sp + 0x60));
  }
  uint32_t xpsr = words[7];
  sp += size + ((xpsr & kXpsrStackAligned) != 0 ? 4 : 0);
  set_reg(uc_, UC_ARM_REG_R0, words[0]);
  set_reg(uc_, UC_ARM_REG_R1, words[1]);
  set_reg(uc_, UC_ARM_REG_R2, words[2]);
  set_reg(uc_, UC_ARM_REG_R3, words[3]);
  set_reg(uc_, UC_ARM_REG_R12, words[4]);
  set_reg(uc_, UC_ARM_REG_LR, words[5]);
  set_reg(uc_, UC_ARM_REG_SP, sp);
  uint32_t ipsr = active_stack_.empty() ? 0 : static_cast<uint32_t>(active_stack_.back());
  set_reg(uc_, UC_ARM_REG_IPSR, ipsr);
  // The number of the exception now on top replaces the stacked one, and the padding mark goes,
  // having done its work.
  set_reg(uc_, UC_ARM_REG_XPSR, (xpsr & ~(kXpsrStackAligned | 0x1FFu)) | ipsr);
  set_reg(uc_, UC_ARM_REG_PC, words[6] & ~1u);
  if (fp) set_reg(uc_, UC_ARM_REG_CONTROL, reg(uc_, UC_ARM_REG_CONTROL) | kControlFpca);
  charge_cycles(kExceptionReturnCycles);
}

void Machine::fault(int exception, uint32_t pc) {
  if (exception != kHardFault) peripherals_->record_fault(exception, pc);
  int priority = peripherals_->execution_priority();
  // A fault that is disabled, or no more urgent than what is running, cannot be taken as itself
  // and becomes a hard fault: a priority of 5 does not interrupt a handler that runs at 5.
  bool escalate = exception == kHardFault || !peripherals_->fault_enabled(exception) ||
                  peripherals_->group_priority(exception) >= priority;
  if (escalate) {
    // The hard fault has priority -1, so at that level or above nothing is left to handle the
    // fault.
    if (priority <= -1) {
      fatal_halt("the core locked up: a fault inside the hard-fault handler");
      return;
    }
    exception = kHardFault;
  }
  enter_exception(exception, pc);
}

void Machine::bus_fault(uint32_t address) {
  bus_fault_pending_ = true;
  bus_fault_address_ = address;
}

// Reports only the first cause. The process goes on and board time still passes; the core stays
// stopped until power_on() clears the flag.
void Machine::fatal_halt(const std::string& why) {
  if (!halted_) (void)std::fprintf(stderr, "vantrel-sim: %s\n", why.c_str());
  halted_ = true;
}

// ---- Emulator callbacks --------------------------------------------------------------

void Machine::on_block(uc_struct* /*uc*/, uint64_t address, uint32_t size, void* self) {
  static_cast<Machine*>(self)->block(address, size);
}

// Only notes the number and stops: execute_slice() acts on it after the emulator has returned.
// stopping_ keeps block() from moving board time meanwhile.
void Machine::on_interrupt(uc_struct* uc, uint32_t number, void* self) {
  auto* machine = static_cast<Machine*>(self);
  machine->cpu_exception_ = static_cast<int>(number);
  machine->stopping_ = true;
  uc_emu_stop(uc);
}

uint64_t Machine::on_read(uc_struct* /*uc*/, uint64_t offset, unsigned size, void* page) {
  auto* p = static_cast<MmioPage*>(page);
  return p->machine->peripherals_->read(p->base + static_cast<uint32_t>(offset), size);
}

// A store can make an interrupt ready, for instance by enabling it. Ending the slice lets run()
// enter the handler soon, not only at the next event.
void Machine::on_write(uc_struct* /*uc*/, uint64_t offset, unsigned size, uint64_t value, void* page) {
  auto* p = static_cast<MmioPage*>(page);
  Machine& m = *p->machine;
  m.peripherals_->write(p->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  // Stopping inside an access would replay it: the next block stops instead.
  if (m.peripherals_->interrupt_ready()) m.stop_wanted_ = true;
}

}  // namespace sim::regboard
