// The module on SPI1, at register level: the interrupt status, the pending
// output length and the room for a write frame, the read and write frames,
// and a signal on PA8 whenever output is queued. What the module makes of
// the frames it receives is up to a derived model; this one only keeps them
// (or, for runs that last, counts them).
#ifndef VANTREL_SIM_MODULE_H
#define VANTREL_SIM_MODULE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/module_protocol.h"
#include "sim/sim_time.h"

namespace sim {

class SimModule {
 public:
  static constexpr uint16_t kRoom = 0x0400;  // what the availability register reads when not full

  struct Frame {
    uint8_t opcode = 0;  // 0x90 data, 0x91 command
    std::vector<uint8_t> payload;
    bool well_formed = false;  // length field fits and the data phase is padded to 4
  };

  virtual ~SimModule() = default;

  // Bus side, driven by the board.
  void select(bool selected);
  uint8_t exchange(uint8_t mosi);

  // Behaviour side.
  void queue_output(const std::vector<uint8_t>& bytes);  // also signals on PA8
  void set_full_reads(unsigned reads) { report(protocol::kRegTxRoom, 0, reads); }
  // The register reads `value` for the next `reads` reads, whatever the
  // module holds: a module that misreports.
  void report(uint8_t reg, uint16_t value, unsigned reads);
  std::size_t pending() const { return output_.size(); }
  const std::vector<Frame>& frames() const { return frames_; }
  uint64_t frame_count() const { return frame_count_; }  // kept or not
  void keep_frames(bool keep) { keep_frames_ = keep; }
  // Set by the board: pulse PA8 low now.
  std::function<void()> signal;
  // Set by the board: the current simulated time.
  std::function<Nanos()> clock;

 protected:
  virtual void on_frame(const Frame& frame) { (void)frame; }
  // A read frame has taken output; called as chip select rises.
  virtual void on_output_taken() {}

 private:
  uint16_t read_register(uint8_t reg);
  void finish_transaction();

  struct Report {
    uint8_t reg;
    uint16_t value;
    unsigned reads;
  };

  std::deque<uint8_t> output_;
  std::vector<Report> reports_;
  std::vector<Frame> frames_;
  bool keep_frames_ = true;
  uint64_t frame_count_ = 0;
  bool selected_ = false;
  unsigned count_ = 0;
  uint8_t command_ = 0;
  uint16_t value_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace sim

#endif  // VANTREL_SIM_MODULE_H
