/*
 * Sorts the bytes of one chip-select period by the first MOSI byte and extracts a register value
 * or a payload. Whether the transaction is well formed is judged separately, so a malformed one
 * still yields what could be read from it.
 */
#include "sim/module_protocol.h"

#include <algorithm>

#include "main.h"

namespace sim::protocol {

// The firmware's own names for them.
static_assert(kRegRxLength == SPI_REG_RX_DAT_LEN && kRegTxRoom == SPI_REG_TX_BUFF_AVAIL &&
              kRegStatus == SPI_REG_INT_STTS);
static_assert(kCmdRead == SPI_CMD_RX_DATA && kCmdWriteData == SPI_CMD_TX_DATA && kCmdWriteCommand == SPI_CMD_TX_CMD);
static_assert(kFiller == SPI_FILLER && kFrameBufferSize == SPI_BUFF_SIZE);

namespace {
bool fillers(std::vector<uint8_t>::const_iterator from, std::vector<uint8_t>::const_iterator to) {
  return std::all_of(from, to, [](uint8_t byte) { return byte == kFiller; });
}
}  // namespace

Transaction decode(const std::vector<uint8_t>& mosi, const std::vector<uint8_t>& miso) {
  Transaction t;
  if (mosi.empty()) return t;
  t.opcode = mosi[0];
  if (is_register(t.opcode)) {
    t.kind = Transaction::Kind::RegisterRead;
    // MISO's first byte was clocked during the opcode and carries no data. With fewer than three
    // bytes the value stays 0.
    if (miso.size() >= 3) t.value = static_cast<uint16_t>(miso[1] | miso[2] << 8);
    t.well_formed = mosi.size() == 3 && fillers(mosi.begin() + 1, mosi.end());
  } else if (is_write(t.opcode)) {
    t.kind = Transaction::Kind::WriteFrame;
    std::size_t data = mosi.size() - 1;
    if (data < 2) return t;
    std::size_t length = mosi[1] | mosi[2] << 8;
    // A length field that claims more than was sent is cut to what is there, which keeps
    // payload_end inside mosi.
    std::size_t available = std::min(length, data - 2);
    auto payload_end = mosi.begin() + 3 + static_cast<std::ptrdiff_t>(available);
    t.payload.assign(mosi.begin() + 3, payload_end);
    // Length field plus payload, rounded up to 4: a length of 5 gives 10 & ~3 = 8, so one zero
    // byte must follow.
    std::size_t padded = (length + 2 + 3) & ~std::size_t{3};
    t.well_formed = available == length && data == padded && data <= kFrameBufferSize &&
                    std::all_of(payload_end, mosi.end(), [](uint8_t b) { return b == 0; });
  } else if (t.opcode == kCmdRead) {
    t.kind = Transaction::Kind::ReadFrame;
    if (miso.size() > 1) t.payload.assign(miso.begin() + 1, miso.end());
    t.well_formed = fillers(mosi.begin() + 1, mosi.end());
  } else {
    t.kind = Transaction::Kind::Other;
  }
  return t;
}

}  // namespace sim::protocol
