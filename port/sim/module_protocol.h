// The module's wire protocol as the bridge speaks it on SPI1: each
// chip-select low period is one transaction, told apart by its first byte.
// The module model, the benchmark, the fuzz target's wire check and the
// runner's summary all read transactions through decode().
#ifndef VANTREL_SIM_MODULE_PROTOCOL_H
#define VANTREL_SIM_MODULE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::protocol {

constexpr uint8_t kRegRxLength = 0x02;      // pending output length
constexpr uint8_t kRegTxRoom = 0x03;        // room for a write frame: 0 = none
constexpr uint8_t kRegStatus = 0x06;        // interrupt status: 1 when output is pending
constexpr uint8_t kCmdRead = 0x10;          // read frame
constexpr uint8_t kCmdWriteData = 0x90;     // write frame, data
constexpr uint8_t kCmdWriteCommand = 0x91;  // write frame, command
constexpr uint8_t kFiller = 0xFF;           // what the master clocks out while it reads
constexpr std::size_t kFrameBufferSize = 1048;  // a write frame's data phase fits the bridge's buffer

inline bool is_register(uint8_t opcode) {
  return opcode == kRegRxLength || opcode == kRegTxRoom || opcode == kRegStatus;
}
inline bool is_write(uint8_t opcode) { return opcode == kCmdWriteData || opcode == kCmdWriteCommand; }

struct Transaction {
  enum class Kind { Empty, RegisterRead, WriteFrame, ReadFrame, Other };
  Kind kind = Kind::Empty;
  uint8_t opcode = 0;
  uint16_t value = 0;            // a register read's value, low byte first on MISO
  std::vector<uint8_t> payload;  // a write frame's payload, or what a read frame clocked out of the module
  // A register read of three bytes with fillers; a write frame whose length
  // field matches its payload, zero-filled to a multiple of 4 and within the
  // buffer; a read frame clocked with fillers.
  bool well_formed = false;
};

// MISO may be empty where only what the master sent matters.
Transaction decode(const std::vector<uint8_t>& mosi, const std::vector<uint8_t>& miso);

}  // namespace sim::protocol

#endif  // VANTREL_SIM_MODULE_PROTOCOL_H
