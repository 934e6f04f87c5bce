#include "vcd_writer.h"

#include <cerrno>
#include <cstring>

namespace tools {

namespace {
constexpr int kSignals = 9;
constexpr std::size_t kBufferLimit = 1 << 16;

// 115200 baud: 8680.6 ns a bit; bit k of a frame starts k tenths of a
// character time after the start bit, so frames tile without drift.
Nanos uart_bit_edge(Nanos start, int bit) { return start + (static_cast<Nanos>(bit) * kUartCharNs + 5) / 10; }

// 24 Mbit/s: 16 half-bit edges in one byte time, rounded to whole ns.
Nanos spi_half_bit_edge(Nanos start, int half) { return start + (static_cast<Nanos>(half) * kSpiByteNs + 8) / 16; }

bool is_receive_line(Wire wire) { return wire == Wire::HostRx || wire == Wire::ConsoleRx; }

char identifier(int signal) { return static_cast<char>('!' + signal); }
}  // namespace

const char* VcdWriter::signal_name(Wire wire) {
  switch (wire) {
    case Wire::SpiSck: return "spi1_sck";
    case Wire::SpiMosi: return "spi1_mosi";
    case Wire::SpiMiso: return "spi1_miso";
    case Wire::ChipSelect: return "cs_pb6";
    case Wire::ModuleIrq: return "irq_pa8";
    case Wire::HostRx: return "usart2_rx";
    case Wire::HostTx: return "usart2_tx";
    case Wire::ConsoleRx: return "usart6_rx";
    case Wire::ConsoleTx: return "usart6_tx";
  }
  return "?";
}

VcdWriter::~VcdWriter() {
  if (file_) std::fclose(file_);
}

bool VcdWriter::open(const std::string& path) {
  path_ = path;
  error_.clear();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  buffer_ =
      "$version vantrel-sim $end\n"
      "$timescale 1ns $end\n"
      "$scope module vantrel $end\n";
  for (int signal = 0; signal < kSignals; ++signal) {
    buffer_ += "$var wire 1 ";
    buffer_ += identifier(signal);
    buffer_ += ' ';
    buffer_ += signal_name(static_cast<Wire>(signal));
    buffer_ += " $end\n";
  }
  buffer_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  // Power-on levels: the clock idles low, chip select is pulled up, the
  // interrupt line and both UART lines idle high.
  const char initial[kSignals] = {'0', '0', '0', '1', '1', '1', '1', '1', '1'};
  for (int signal = 0; signal < kSignals; ++signal) {
    level_[signal] = initial[signal];
    buffer_ += initial[signal];
    buffer_ += identifier(signal);
    buffer_ += '\n';
  }
  buffer_ += "$end\n";
  written_until_ = 0;
  return true;
}

void VcdWriter::add(Nanos at, Wire wire, char value) {
  // A change reported too late for its time goes in just after what is
  // written, so the file never runs backwards.
  if (at <= written_until_) at = written_until_ + 1;
  pending_.push(Change{at, order_++, static_cast<uint8_t>(wire), value});
}

void VcdWriter::pin(Wire wire, Nanos at, int level) {
  if (!file_) return;
  settle(at);
  add(at, wire, level < 0 ? 'z' : level ? '1' : '0');
}

void VcdWriter::uart_frame(Wire wire, Nanos start, uint8_t byte) {
  if (!file_) return;
  if (!is_receive_line(wire)) settle(start);
  add(uart_bit_edge(start, 0), wire, '0');
  for (int bit = 0; bit < 8; ++bit) add(uart_bit_edge(start, 1 + bit), wire, (byte >> bit) & 1 ? '1' : '0');
  add(uart_bit_edge(start, 9), wire, '1');
}

void VcdWriter::spi_byte(Nanos start, uint8_t mosi, uint8_t miso) {
  if (!file_) return;
  settle(start);
  for (int bit = 0; bit < 8; ++bit) {
    int shift = 7 - bit;
    Nanos data_at = spi_half_bit_edge(start, 2 * bit);
    add(data_at, Wire::SpiMosi, (mosi >> shift) & 1 ? '1' : '0');
    add(data_at, Wire::SpiMiso, (miso >> shift) & 1 ? '1' : '0');
    add(spi_half_bit_edge(start, 2 * bit + 1), Wire::SpiSck, '1');
    add(spi_half_bit_edge(start, 2 * bit + 2), Wire::SpiSck, '0');
  }
}

void VcdWriter::settle(Nanos present) {
  // Changes at `present` itself may still be joined by others.
  write_until(present, false);
}

void VcdWriter::write_until(Nanos limit, bool inclusive) {
  while (!pending_.empty() && (pending_.top().at < limit || (inclusive && pending_.top().at == limit))) {
    Nanos at = pending_.top().at;
    // The last change of a signal at one instant is the one that holds.
    char value[kSignals] = {};
    while (!pending_.empty() && pending_.top().at == at) {
      value[pending_.top().signal] = pending_.top().value;
      pending_.pop();
    }
    bool stamped = false;
    for (int signal = 0; signal < kSignals; ++signal) {
      if (value[signal] == 0 || value[signal] == level_[signal]) continue;
      if (!stamped) {
        buffer_ += '#';
        buffer_ += std::to_string(at);
        buffer_ += '\n';
        stamped = true;
        written_until_ = at;
      }
      level_[signal] = value[signal];
      buffer_ += value[signal];
      buffer_ += identifier(signal);
      buffer_ += '\n';
    }
  }
  if (buffer_.size() >= kBufferLimit) flush_buffer();
}

void VcdWriter::fail(const char* what) {
  if (error_.empty()) error_ = std::string("cannot ") + what + " " + path_ + ": " + std::strerror(errno);
}

void VcdWriter::flush_buffer() {
  if (!file_ || buffer_.empty()) return;
  // Flushed at once, so that a full disk shows now rather than at the end.
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size() || std::fflush(file_) != 0) {
    fail("write");
  }
  buffer_.clear();
}

bool VcdWriter::finish(Nanos end) {
  if (!file_) return !failed();
  write_until(end, true);
  if (end > written_until_) buffer_ += "#" + std::to_string(end) + "\n";
  flush_buffer();
  if (std::fclose(file_) != 0) fail("close");
  file_ = nullptr;
  return !failed();
}

}  // namespace tools
