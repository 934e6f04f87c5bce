#include "sim/sim_module.h"

#include <algorithm>

namespace sim {

namespace {
bool is_write(uint8_t command) { return command == SimModule::kCmdWriteData || command == SimModule::kCmdWriteCommand; }
}  // namespace

void SimModule::select(bool selected) {
  if (selected && !selected_) {
    count_ = 0;
    data_.clear();
  }
  if (!selected && selected_) finish_transaction();
  selected_ = selected;
}

void SimModule::report(uint8_t reg, uint16_t value, unsigned reads) {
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
    case kRegStatus:
      return output_.empty() ? 0 : 1;
    case kRegRxLength:
      return static_cast<uint16_t>(std::min<std::size_t>(output_.size(), 0xFFFF));
    case kRegTxRoom:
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
    value_ = read_register(mosi);
  } else if (command_ == kCmdRead) {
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
  if (!is_write(command_) || count_ == 0 || data_.size() < 2) return;
  Frame frame;
  frame.opcode = command_;
  std::size_t length = data_[0] | (data_[1] << 8);
  std::size_t available = std::min(length, data_.size() - 2);
  auto payload_end = data_.begin() + 2 + static_cast<std::ptrdiff_t>(available);
  frame.payload.assign(data_.begin() + 2, payload_end);
  std::size_t padded = (length + 2 + 3) & ~std::size_t{3};
  frame.well_formed = available == length && data_.size() == padded &&
                      std::all_of(payload_end, data_.end(), [](uint8_t b) { return b == 0; });
  ++frame_count_;
  command_ = 0;
  if (keep_frames_) frames_.push_back(frame);
  on_frame(frame);
}

void SimModule::queue_output(const std::vector<uint8_t>& bytes) {
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  if (signal) signal();
}

}  // namespace sim
