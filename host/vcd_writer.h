// Value Change Dump of the board's wires at 1 ns resolution: SPI1 with its
// clock and data bits (mode 0, MSB first), chip select PB6, the module's
// interrupt line PA8, and both UARTs as 115200 8N1 frames.
//
// The board reports receive frames when they are scheduled, possibly long
// before they happen, and everything else as it happens. Changes are held
// until no earlier change can come any more, so the file stays in time order.
#ifndef VANTREL_HOST_VCD_WRITER_H
#define VANTREL_HOST_VCD_WRITER_H

#include <cstdint>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "board_names.h"
#include "sim/board.h"

namespace tools {

class VcdWriter : public WireObserver {
 public:
  VcdWriter() = default;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  ~VcdWriter() override;

  // Starts a dump; false (with errno set) when the file cannot be written.
  bool open(const std::string& path);
  // Writes every change up to `end`, marks the end of the dump there and
  // closes the file. False when a write failed.
  bool finish(Nanos end);
  // Changes are written as they settle, 64 KiB at a time: a write may fail
  // long before the end. "cannot write PATH: reason" then.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  void pin(Wire wire, Nanos at, int level) override;
  void uart_frame(Wire wire, Nanos start, uint8_t byte) override;
  void spi_byte(Nanos start, uint8_t mosi, uint8_t miso) override;

  // The name each wire has in the dump (and so in a viewer or decoder).
  static const char* signal_name(Wire wire);

 private:
  struct Change {
    Nanos at;
    uint64_t order;
    uint8_t signal;
    char value;
    bool operator>(const Change& other) const { return at != other.at ? at > other.at : order > other.order; }
  };
  void add(Nanos at, Wire wire, char value);
  // Nothing earlier than `present` can be reported any more.
  void settle(Nanos present);
  void write_until(Nanos limit, bool inclusive);
  void flush_buffer();
  void fail(const char* what);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string error_;
  std::string buffer_;
  std::priority_queue<Change, std::vector<Change>, std::greater<Change>> pending_;
  uint64_t order_ = 0;
  Nanos written_until_ = 0;  // the last timestamp in the file
  char level_[9] = {};
};

}  // namespace tools

#endif  // VANTREL_HOST_VCD_WRITER_H
