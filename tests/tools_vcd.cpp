// The wire trace: bit timing of UART and SPI frames, and time order when a
// receive frame is reported long before it happens.
#include <gtest/gtest.h>


#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "vcd_writer.h"

namespace {

using sim::Nanos;
using sim::Wire;

// The changes of each signal, read back from a dump.
struct Dump {
  std::map<std::string, std::vector<std::pair<Nanos, char>>> changes;
  std::vector<Nanos> timestamps;

  char level_at(Wire wire, Nanos at) const {
    char level = '?';
    for (const auto& [time, value] : changes.at(tools::VcdWriter::signal_name(wire))) {
      if (time > at) break;
      level = value;
    }
    return level;
  }
  std::vector<Nanos> rising_edges(Wire wire) const {
    std::vector<Nanos> edges;
    const auto& list = changes.at(tools::VcdWriter::signal_name(wire));
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].second == '1' && list[i - 1].second == '0') edges.push_back(list[i].first);
    }
    return edges;
  }
};

Dump read_dump(const std::string& path) {
  std::ifstream file(path);
  std::map<char, std::string> names;
  Dump dump;
  std::string line;
  Nanos now = 0;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      names[id[0]] = name;
    } else if (!word.empty() && word[0] == '#') {
      now = std::stoull(word.substr(1));
      dump.timestamps.push_back(now);
    } else if (word.size() == 2 && names.count(word[1])) {
      dump.changes[names[word[1]]].emplace_back(now, word[0]);
    }
  }
  return dump;
}

class VcdTrace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(writer.open(path)); }

  Dump finish(Nanos end) {
    EXPECT_TRUE(writer.finish(end));
    return read_dump(path);
  }

  fixture::ScratchDir dir;
  std::string path = dir / "trace.vcd";
  tools::VcdWriter writer;
};

TEST_F(VcdTrace, UartFrameHasStartBitDataLsbFirstAndStopBitAtLineRate) {
  const Nanos start = 1000;
  writer.uart_frame(Wire::HostTx, start, 0x4A);  // 0100 1010
  writer.uart_frame(Wire::HostTx, start + sim::kUartCharNs, 0x00);
  Dump dump = finish(start + 3 * sim::kUartCharNs);

  const double bit = 1e9 / 115200;
  auto middle = [&](int frame, int index) {
    return static_cast<Nanos>(start + frame * sim::kUartCharNs + (index + 0.5) * bit);
  };
  EXPECT_EQ(dump.level_at(Wire::HostTx, start - 1), '1');
  EXPECT_EQ(dump.level_at(Wire::HostTx, middle(0, 0)), '0');
  std::string data;
  for (int index = 1; index <= 8; ++index) data += dump.level_at(Wire::HostTx, middle(0, index));
  EXPECT_EQ(data, "01010010");
  EXPECT_EQ(dump.level_at(Wire::HostTx, middle(0, 9)), '1');
  // The next frame's start bit follows the stop bit with no gap and no drift.
  EXPECT_EQ(dump.level_at(Wire::HostTx, start + sim::kUartCharNs - 1), '1');
  EXPECT_EQ(dump.level_at(Wire::HostTx, start + sim::kUartCharNs), '0');
  EXPECT_EQ(dump.level_at(Wire::HostTx, middle(1, 9)), '1');
}

TEST_F(VcdTrace, SpiByteIsMode0MsbFirstAt24Mbits) {
  const Nanos start = 5000;
  writer.spi_byte(start, 0xA5, 0x3C);
  writer.spi_byte(start + sim::kSpiByteNs, 0xFF, 0x00);
  Dump dump = finish(start + 2 * sim::kSpiByteNs + 100);

  std::vector<Nanos> rising = dump.rising_edges(Wire::SpiSck);
  ASSERT_EQ(rising.size(), 16u);
  std::string mosi, miso;
  for (std::size_t i = 0; i < 8; ++i) {
    // Data are stable half a bit either side of the sampling edge.
    mosi += dump.level_at(Wire::SpiMosi, rising[i]);
    miso += dump.level_at(Wire::SpiMiso, rising[i]);
    EXPECT_EQ(dump.level_at(Wire::SpiMosi, rising[i] - 19), mosi.back());
    EXPECT_EQ(dump.level_at(Wire::SpiSck, rising[i] - 1), '0');
  }
  EXPECT_EQ(mosi, "10100101");
  EXPECT_EQ(miso, "00111100");
  EXPECT_NEAR(static_cast<double>(rising[0] - start), 333.0 / 16, 1.0);
  EXPECT_NEAR(static_cast<double>(rising[8] - rising[0]), 333.0, 1.0);
  EXPECT_NEAR(static_cast<double>(rising[1] - rising[0]), 333.0 / 8, 1.0);
  EXPECT_EQ(dump.level_at(Wire::SpiSck, start + 2 * sim::kSpiByteNs), '0');  // the clock idles low
}

TEST_F(VcdTrace, ReceiveFrameReportedAheadStaysInTimeOrder) {
  // The board reports a received byte when it schedules it, while a frame
  // is still going out and the firmware keeps moving pins.
  writer.uart_frame(Wire::HostTx, 1000, 0x0F);
  writer.uart_frame(Wire::ConsoleRx, 200000, 0x55);
  writer.pin(Wire::ChipSelect, 5000, 0);
  writer.spi_byte(6000, 0x06, 0x00);
  writer.pin(Wire::ChipSelect, 250000, 1);
  Dump dump = finish(400000);

  for (std::size_t i = 1; i < dump.timestamps.size(); ++i) EXPECT_LT(dump.timestamps[i - 1], dump.timestamps[i]);
  EXPECT_EQ(dump.level_at(Wire::ChipSelect, 4999), '1');
  EXPECT_EQ(dump.level_at(Wire::ChipSelect, 5000), '0');
  EXPECT_EQ(dump.level_at(Wire::HostTx, 1000 + 4340), '0');              // start bit
  EXPECT_EQ(dump.level_at(Wire::HostTx, 1000 + 5 * 8681 + 4340), '0');   // bit 4 of 0x0F
  EXPECT_EQ(dump.level_at(Wire::ConsoleRx, 200000 + 4340), '0');         // start bit
  EXPECT_EQ(dump.level_at(Wire::ConsoleRx, 200000 + 8681 + 4340), '1');  // bit 0 of 0x55
  EXPECT_EQ(dump.level_at(Wire::ChipSelect, 250000), '1');
  EXPECT_EQ(dump.timestamps.back(), 400000u);
}

}  // namespace
