#include "sim/firmware_fiber.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/raw_copy.h"

// The address sanitizer's fiber interface, when the program runs under it:
// the board itself may be built without it while the firmware or the
// program that hosts the board is not.
// The names are the sanitizer's own.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size) __attribute__((weak));
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, std::size_t* size_old)
    __attribute__((weak));
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __asan_unpoison_memory_region(void const volatile* address, std::size_t size) __attribute__((weak));
}

namespace sim {

namespace {
// Far more than the firmware's frames take, even instrumented.
constexpr std::size_t kStackSize = std::size_t{1024} * 1024;
// Below the deepest frame at a suspend: swapcontext's own frame and the red zone.
constexpr uintptr_t kBelowFrame = 4096;

FirmwareFiber* the_fiber = nullptr;  // the board has one firmware

[[noreturn]] void fatal(const char* what) {
  (void)std::fprintf(stderr, "vantrel-sim: %s\n", what);
  exit_program(3);
}

// The C library's own switch: the address sanitizer's wrapper of it warns on
// its first use and clears the shadow of the whole stack it switches to;
// forget_frames() clears what needs it.
int switch_context(ucontext_t* from, const ucontext_t* to) {
  using Swap = int (*)(ucontext_t*, const ucontext_t*);
  static const Swap swap = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? dlsym(libc, "swapcontext") : nullptr;
    return symbol != nullptr ? reinterpret_cast<Swap>(symbol) : &swapcontext;
  }();
  return swap(from, to);
}

bool under_asan() { return &__sanitizer_start_switch_fiber != nullptr; }

void start_switch(void** fake_stack, const void* bottom, std::size_t size) {
  if (under_asan()) __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}

// NOLINTNEXTLINE(readability-non-const-parameter): the sanitizer writes through it
void finish_switch(void* fake_stack, const void** bottom, std::size_t* size) {
  if (under_asan()) __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
}

}  // namespace

FirmwareFiber::FirmwareFiber() {
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fatal("no memory for the firmware's stack");
  // A guard page: a runaway stack faults instead of overwriting the board.
  if (mprotect(memory, page, PROT_NONE) != 0) fatal("cannot guard the firmware's stack");
  stack_ = static_cast<uint8_t*>(memory) + page;
  size_ = kStackSize;
}

// The stack stays mapped: a run that ends the program (a firmware fault the
// board reports, then exit) is still on it while the board is destroyed.
FirmwareFiber::~FirmwareFiber() = default;

// Frames of an abandoned run never returned, so the address sanitizer still
// marks their red zones; frames laid out later over them, or by the board's
// uninstrumented code, must not find those marks. Frames that returned
// cleared their own.
void FirmwareFiber::forget_frames() {
  auto top = reinterpret_cast<uintptr_t>(stack_) + size_;
  if (under_asan() && &__asan_unpoison_memory_region != nullptr && low_ != 0 && low_ < top)
    __asan_unpoison_memory_region(reinterpret_cast<void*>(low_), top - low_);
}

void FirmwareFiber::start(void (*entry)()) {
  forget_frames();
  entry_ = entry;
  error_ = nullptr;
  if (getcontext(&context_) != 0) fatal("cannot set up the firmware's context");
  context_.uc_stack.ss_sp = stack_;
  context_.uc_stack.ss_size = size_;
  context_.uc_link = nullptr;
  makecontext(&context_, trampoline, 0);
  state_ = State::Started;
}

void FirmwareFiber::trampoline() {
  FirmwareFiber& self = *the_fiber;
  finish_switch(nullptr, &self.caller_bottom_, &self.caller_size_);
  try {
    self.entry_();
  } catch (...) {
    self.error_ = std::current_exception();
  }
  self.state_ = State::Finished;
  start_switch(nullptr, self.caller_bottom_, self.caller_size_);  // this stack is done with
  setcontext(&self.caller_);
}

void FirmwareFiber::resume() {
  if (state_ != State::Started && state_ != State::Suspended) fatal("the firmware has no run to go on with");
  the_fiber = this;
  void* fake_stack = nullptr;
  start_switch(&fake_stack, stack_, size_);
  inside_ = true;
  if (switch_context(&caller_, &context_) != 0) fatal("cannot switch to the firmware");
  inside_ = false;
  finish_switch(fake_stack, nullptr, nullptr);
  if (exit_status_ >= 0) std::exit(exit_status_);
  if (state_ == State::Finished && error_) {
    state_ = State::Idle;
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void FirmwareFiber::suspend() {
  auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto base = reinterpret_cast<uintptr_t>(stack_);
  low_ = frame - base > kBelowFrame ? frame - kBelowFrame : base;
  state_ = State::Suspended;
  start_switch(&fake_stack_, caller_bottom_, caller_size_);
  if (switch_context(&context_, &caller_) != 0) fatal("cannot switch back from the firmware");
  finish_switch(fake_stack_, &caller_bottom_, &caller_size_);
}

void exit_program(int status) {
  FirmwareFiber* fiber = the_fiber;
  if (fiber == nullptr || !fiber->inside_) std::exit(status);
  fiber->exit_status_ = status;
  fiber->state_ = FirmwareFiber::State::Finished;
  start_switch(nullptr, fiber->caller_bottom_, fiber->caller_size_);
  (void)switch_context(&fiber->context_, &fiber->caller_);
  std::abort();  // never resumed
}

void FirmwareFiber::save(Saved& saved) const {
  if (state_ != State::Suspended) fatal("only a suspended run can be saved");
  auto top = reinterpret_cast<uintptr_t>(stack_) + size_;
  saved.low = low_;
  saved.stack.resize(top - low_);
  copy_raw(saved.stack.data(), reinterpret_cast<const uint8_t*>(low_), saved.stack.size());
  saved.context.resize(sizeof context_);
  std::memcpy(saved.context.data(), &context_, sizeof context_);
}

void FirmwareFiber::restore(const Saved& saved) {
  if (saved.context.size() != sizeof context_) fatal("a saved run of another build");
  forget_frames();
  copy_raw(reinterpret_cast<uint8_t*>(saved.low), saved.stack.data(), saved.stack.size());
  // Back into the same object: its pointer to its own floating-point area stays right.
  std::memcpy(&context_, saved.context.data(), sizeof context_);
  low_ = saved.low;
  error_ = nullptr;
  state_ = State::Suspended;
}

}  // namespace sim
