/*
 * Plays the module's side of the bus one byte at a time. Selecting it starts a transaction,
 * exchange() answers each byte according to the first, and deselecting it hands a write frame to
 * on_frame(). Output queued by a derived model waits in a byte queue that read frames drain.
 */
#include "sim/sim_module.h"

#include <algorithm>

namespace sim {

using protocol::is_write;

void SimModule::select(bool selected) {
  if (selected && !selected_) {
    count_ = 0;
    data_.clear();
  }
  if (!selected && selected_) finish_transaction();
  selected_ = selected;
}

void SimModule::report(uint8_t reg, uint16_t value, unsigned reads) {
  // A register has at most one report, the latest; zero reads just cancels it.
  reports_.erase(std::remove_if(reports_.begin(), reports_.end(), [reg](const Report& r) { return r.reg == reg; }),
                 reports_.end());
  if (reads > 0) reports_.push_back(Report{reg, value, reads});
}

uint16_t SimModule::read_register(uint8_t reg) {
  for (auto misreport = reports_.begin(); misreport != reports_.end(); ++misreport) {
    if (misreport->reg != reg) continue;
    uint16_t value = misreport->value;
    if (--misreport->reads == 0) reports_.erase(misreport);
    return value;
  }
  switch (reg) {
    case protocol::kRegStatus:
      return output_.empty() ? 0 : 1;
    case protocol::kRegRxLength:
      return static_cast<uint16_t>(std::min<std::size_t>(output_.size(), 0xFFFF));
    case protocol::kRegTxRoom:
      return kRoom;
    default:
      return 0;
  }
}

uint8_t SimModule::exchange(uint8_t mosi) {
  if (!selected_) return 0xFF;  // not addressed: MISO is not driven
  uint8_t miso = 0;
  if (count_ == 0) {
    command_ = mosi;
    // Latched once, so both value bytes come from the same reading and a report is used up once
    // per transaction.
    value_ = read_register(mosi);
    if (is_write(command_)) data_.push_back(mosi);  // a write frame is decoded whole
  } else if (command_ == protocol::kCmdRead) {
    if (!output_.empty()) {
      miso = output_.front();
      output_.pop_front();
    }
  } else if (is_write(command_)) {
    data_.push_back(mosi);
  } else if (count_ <= 2) {
    miso = static_cast<uint8_t>(count_ == 1 ? value_ : value_ >> 8);
  }
  ++count_;
  return miso;
}

void SimModule::finish_transaction() {
  if (command_ == protocol::kCmdRead && count_ > 1) on_output_taken();
  // A write that ends before its two length bytes is dropped without being counted.
  if (!is_write(command_) || data_.size() < 3) return;
  protocol::Transaction decoded = protocol::decode(data_, {});
  Frame frame;
  frame.opcode = command_;
  frame.payload = std::move(decoded.payload);
  frame.well_formed = decoded.well_formed;
  ++frame_count_;
  command_ = 0;
  if (keep_frames_) frames_.push_back(frame);
  // Called last, so a derived model finds this frame already counted and, if frames are kept, in
  // frames().
  on_frame(frame);
}

void SimModule::queue_output(const std::vector<uint8_t>& bytes) {
  // Queued before the signal, so firmware that reacts at once reads a status of 1.
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  if (signal) signal();
}

}  // namespace sim
