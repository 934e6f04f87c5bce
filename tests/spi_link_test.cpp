// The module link on the wire: register reads, the write frame and its
// availability poll, the read frame, and the status query.
#include "board_fixture.h"

namespace fixture {
namespace {

using Hex = std::vector<uint8_t>;
using SpiLink = BoardFixture;

TEST_F(SpiLink, HostLineIsWrittenAfterOneAvailabilityRead) {
  host(kReady, "AT\r\n");
  run(kReady + ms(50));
  auto log = board().spi_log();
  ASSERT_EQ(log.size(), 2u);
  // The first transaction has shared the low period that pin set-up began.
  EXPECT_EQ(log[0].mosi, (Hex{0x03, 0xff, 0xff}));
  EXPECT_EQ(log[0].miso, (Hex{0x00, 0x00, 0x04}));
  EXPECT_EQ(log[1].mosi, (Hex{0x91, 0x04, 0x00, 'A', 'T', '\r', '\n', 0x00, 0x00}));
}

struct PaddingCase {
  std::string line;
  std::size_t data_phase;
};

void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.line.size() << " bytes"; }

class Padding : public BoardFixture, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(Padding, DataPhaseIsLengthPlusTwoRoundedUpToFour) {
  host(kReady, GetParam().line);
  run(kReady + ms(100));
  const auto& frame = board().spi_log().back().mosi;
  ASSERT_EQ(frame.size(), 1 + GetParam().data_phase);
  std::size_t length = GetParam().line.size();
  EXPECT_EQ(frame[1] | frame[2] << 8, static_cast<int>(length));
  EXPECT_EQ(std::string(frame.begin() + 3, frame.begin() + 3 + length), GetParam().line);
  for (std::size_t i = 3 + length; i < frame.size(); ++i) EXPECT_EQ(frame[i], 0) << "fill byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, Padding,
                         ::testing::Values(PaddingCase{"\n", 4}, PaddingCase{"a\n", 4}, PaddingCase{"ab\n", 8},
                                           PaddingCase{"abcdef\n", 12}, PaddingCase{std::string(510, 'z') + "\n", 516}));

TEST_F(SpiLink, PollRetriesWhileTheModuleHasNoRoom) {
  module_full(kReady, 2);
  host(kReady, "AT\r\n");
  run(kReady + ms(100));
  EXPECT_EQ(trace(), "[4]AT\r\nSPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[1] [00]\r\n"
                     "SPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[2] [00]\r\n" +
                         poll_found_room(3) + "<<AT\r\n");
  EXPECT_EQ(frames(), std::vector<std::string>{"AT\r\n"});
}

TEST_F(SpiLink, PollGivesUpAfterAHundredEvaluatedReads) {
  module_full(kReady, 101);
  host(kReady, "AT\r\n");
  host(kReady + ms(1000), "AT+GMR\r\n");
  run(kReady + ms(1200));
  std::string expected = "[4]AT\r\n";
  for (int retry = 1; retry <= 100; ++retry)
    expected += "SPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[" + std::to_string(retry) + "] [00]\r\n";
  expected += "SPI_REG_TX_BUFF_AVAIL[0]\r\nSPI CMD timeout-------------------------------------------\r\n";
  expected += "[8]AT+GMR\r\n" + poll_found_room() + "<<AT+GMR\r\n";
  EXPECT_EQ(trace(), expected);
  EXPECT_EQ(frames(), std::vector<std::string>{"AT+GMR\r\n"});  // the first line is dropped
  // 101 availability reads, then the second line's read and frame.
  EXPECT_EQ(board().spi_log().size(), 101u + 2u);
}

TEST_F(SpiLink, GiveUpUndoesTheModesTheCommandSet) {
  // The module never saw these commands, so the bridge must not act on them.
  module_full(kReady, 202);
  host(kReady, "AT+CIPSEND=5\r\n");
  host(kReady + ms(500), "AT+CIPMODE=1\r\n");
  host(kReady + ms(1000), "hello\r\nAT+CIPSEND=1\r\n");
  run(kReady + ms(1300));
  EXPECT_EQ(frames(), (std::vector<std::string>{"hello\r\n", "AT+CIPSEND=1\r\n"}));
  EXPECT_NE(trace().find("S:1\r\n I:1 \r\n"), std::string::npos);  // still inspected: transparent mode is off
}

TEST_F(SpiLink, ReadFrameForwardsModuleOutputUnchanged) {
  module(kReady, "\r\nOK\r\n");
  run(kReady + ms(50));
  EXPECT_EQ(trace(), "SPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[6]\r\n>>\r\nOK\r\n");
  EXPECT_EQ(host_out(), "\r\nOK\r\n");
  // The status read shares the low period that pin set-up began.
  auto log = board().spi_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].mosi, (Hex{0x06, 0xff, 0xff}));
  EXPECT_EQ(log[0].miso, (Hex{0x00, 0x01, 0x00}));
  EXPECT_EQ(log[1].miso, (Hex{0x00, 0x06, 0x00}));
  EXPECT_EQ(log[2].mosi, (Hex{0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(log[2].miso, (Hex{0x00, '\r', '\n', 'O', 'K', '\r', '\n'}));
}

TEST_F(SpiLink, ZeroByteInModuleOutputStopsTheTraceNotTheForward) {
  module(kReady, std::string("ab\0cd", 5));
  run(kReady + ms(50));
  EXPECT_EQ(trace(), "SPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[5]\r\n>>ab");
  EXPECT_EQ(host_out(), std::string("ab\0cd", 5));
}

TEST_F(SpiLink, OutputLongerThanTheBufferIsReadInOneFrameAndForwardedWhole) {
  std::string output = "\r\nready\r\n";
  while (output.size() < 2500) output += static_cast<char>('A' + output.size() % 26);
  module(kReady, output);
  run(kReady + ms(800));
  EXPECT_EQ(host_out(), output);
  auto log = board().spi_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[2].mosi.size(), 1u + output.size());  // one chip-select low period
  EXPECT_EQ(std::string(log[2].miso.begin() + 1, log[2].miso.end()), output);
  std::string console = trace();
  EXPECT_EQ(console.find(">>" + output.substr(0, 1047)), console.find(">>"));
  EXPECT_NE(console.find("Pelloran Boot\r\n"), std::string::npos);  // the watcher saw the first piece
}

// The host ring takes the longest output the module reports; output that
// does not fit yet waits for room, the host direction going on meanwhile.
TEST_F(SpiLink, BurstsLongerThanTheHostRingArriveWhole) {
  std::string first(60000, 'a');
  std::string second;
  for (int i = 0; i < 10000; ++i) second += static_cast<char>('0' + i % 10);
  module(kReady, first);
  module(kReady + ms(1), second);
  host(kReady + ms(50), "AT\r\n");
  run(kReady + ms(7000));
  EXPECT_EQ(host_out(), first + second);
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames().front(), "AT\r\n");
  // The line went out while the first burst was still on its way to the
  // host (it takes the host line 5.2 s), not after it.
  for (const sim::SpiTransaction& t : board().spi_log())
    if (t.mosi.size() > 3 && t.mosi[0] == 0x91) {
      EXPECT_LE(t.start, kReady + ms(1000));
      break;
    }
}

// A misreported length costs its own time on the host line, never the
// host direction's bytes.
TEST_F(SpiLink, MisreportedLengthsNeverHoldTheHost) {
  for (Nanos at : {kReady, kReady + ms(100)}) {
    board().module_reports(at, sim::protocol::kRegRxLength, 0xFFFF, 1);
    module(at, "abcd");
  }
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "AT+LINE" + std::to_string(100 + i) + "\r\n";
  host(kReady + ms(200), lines);
  run(kReady + ms(3000));
  EXPECT_EQ(frames().size(), 100u);
  EXPECT_EQ(trace().find("Host RX overflow"), std::string::npos);
}

TEST_F(SpiLink, CheckReportsStatusAndLength) {
  console(kReady, "check\r");
  run(kReady + ms(50));
  EXPECT_EQ(trace(), "check\rSPI_INT_STTS 00000000\r\nSPI_RXDATLEN 00000000 0\r\n");
  EXPECT_EQ(board().spi_log().size(), 2u);  // one register read each
}

TEST_F(SpiLink, CheckReadsOutputThatWaitsButDoesNotWatchIt) {
  // The loop's own reads find the status misreported, so the output still
  // waits when "check" comes.
  board().module_reports(kReady, sim::protocol::kRegStatus, 0, 1000);
  module(kReady, "\r\nready\r\n");
  board().module_reports(kReady + ms(4), sim::protocol::kRegStatus, 0, 0);
  console(kReady + ms(5), "check\r");
  run(kReady + ms(50));
  EXPECT_EQ(trace(), "check\rSPI_INT_STTS 00000001\r\nSPI_RXDATLEN 00000009 9\r\n"
                     "SPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[9]\r\n>>\r\nready\r\n");
  EXPECT_EQ(host_out(), "\r\nready\r\n");
}

}  // namespace
}  // namespace fixture
