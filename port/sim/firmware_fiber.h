// The firmware's own thread of execution on the simulated board: its main
// runs on a stack of its own, so a run can stop inside a port operation and
// go on from there later, and where it stood (its stack and registers) can
// be kept and put back, as a debugger restores a saved core.
#ifndef VANTREL_SIM_FIRMWARE_FIBER_H
#define VANTREL_SIM_FIRMWARE_FIBER_H

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace sim {

// Ends the program with `status`, from the board's own stack: a run that
// ends inside the firmware's leaves its stack first, so that the program's
// exit (and a leak check at exit) sees the stack the rest of it lives on.
[[noreturn]] void exit_program(int status);

class FirmwareFiber {
 public:
  FirmwareFiber();
  ~FirmwareFiber();
  FirmwareFiber(const FirmwareFiber&) = delete;
  FirmwareFiber& operator=(const FirmwareFiber&) = delete;

  // Board side. The next resume() enters `entry` on a fresh stack.
  void start(void (*entry)());
  // Runs the firmware until it suspends; rethrows what escaped `entry`.
  void resume();
  bool running() const { return state_ == State::Suspended; }
  // Forgets the run: nothing on its stack needs destroying, since a run
  // only stops between the board's steps.
  void abandon() { state_ = State::Idle; }

  // Firmware side, inside a port operation: back to the board.
  void suspend();

  // Where a suspended run stands.
  struct Saved {
    uintptr_t low = 0;  // the saved part of the stack, up to its top
    std::vector<uint8_t> stack;
    std::vector<uint8_t> context;  // the registers, as swapcontext left them
  };
  void save(Saved& saved) const;
  void restore(const Saved& saved);

 private:
  friend void exit_program(int status);
  enum class State { Idle, Started, Suspended, Finished };
  static void trampoline();
  void forget_frames();

  uint8_t* stack_ = nullptr;  // above its guard page
  std::size_t size_ = 0;
  State state_ = State::Idle;
  void (*entry_)() = nullptr;
  std::exception_ptr error_;
  bool inside_ = false;      // the firmware's stack is the one in use
  int exit_status_ = -1;     // the run ended the program
  uintptr_t low_ = 0;  // below the deepest frame at the last suspend
  ucontext_t context_{};
  ucontext_t caller_{};
  // The stacks as the address sanitizer tracks them across switches.
  void* fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
};

}  // namespace sim

#endif  // VANTREL_SIM_FIRMWARE_FIBER_H
