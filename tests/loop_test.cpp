// The main loop's order and the debug console's line receiver.
#include "board_fixture.h"

namespace fixture {
namespace {

using Loop = BoardFixture;

TEST_F(Loop, OnePassTakesHostLineThenModuleOutputThenConsoleLine) {
  // All three are waiting when the loop starts.
  host(ms(100), "AT\r\n");
  module(ms(200), "OK\r\n");
  console(ms(300), "hello\r");
  run(kReady);
  EXPECT_EQ(trace(), "[4]AT\r\n" + poll_found_room() + "<<AT\r\n" +
                         "SPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[4]\r\n>>OK\r\n" + "hello\r");
  EXPECT_EQ(host_out(), "OK\r\n");
}

TEST_F(Loop, IdleBoardPrintsNothingAndReadsTheModuleOnlyWhenItSignals) {
  run(kReady + ms(500));
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(board().spi_log().size(), 1u);  // only the initial low period of chip select
}

struct ConsoleCase {
  const char* name;
  std::vector<std::string> typed;  // each 100 ms after the one before
  std::string expected;            // console output after the banner
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLines : public BoardFixture, public ::testing::WithParamInterface<ConsoleCase> {};

const std::string kStatusIdle = "SPI_INT_STTS 00000000\r\nSPI_RXDATLEN 00000000 0\r\n";

TEST_P(ConsoleLines, EchoesTheLineAndRunsCheck) {
  Nanos at = kReady;
  for (const std::string& line : GetParam().typed) {
    console(at, line);
    at += ms(100);
  }
  run(at + ms(100));
  EXPECT_EQ(trace(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, ConsoleLines,
    ::testing::Values(
        ConsoleCase{"Check", {"check\r"}, "check\r" + kStatusIdle},
        ConsoleCase{"CheckWithMore", {"check all\r"}, "check all\r" + kStatusIdle},
        ConsoleCase{"UpperCase", {"Check\r"}, "Check\r"},
        ConsoleCase{"LeadingSpace", {" check\r"}, " check\r"},
        ConsoleCase{"CarriageReturnAlone", {"\r"}, "\r"},
        ConsoleCase{"LineFeedEndsNothing", {"check\n"}, ""},
        ConsoleCase{"EchoStopsAtZeroByte", {std::string("ab\0cd\r", 6)}, "ab"},
        // A CR LF terminal: the LF arrives while the line waits and is dropped,
        // so the second line starts with its own first letter.
        ConsoleCase{"CrLfTerminal", {"check\r\n", "check\r\n"}, "check\r" + kStatusIdle + "check\r" + kStatusIdle},
        ConsoleCase{"LongLineKeeps510AndItsCr", {std::string(600, 'x') + "\r"}, std::string(510, 'x') + "\r"},
        // A line typed ahead while the one before is handled is kept.
        ConsoleCase{"ExactlyFull", {std::string(510, 'y') + "\rcheck\r"},
                    std::string(510, 'y') + "\r" + "check\r" + kStatusIdle},
        ConsoleCase{"TypedAhead", {"abc\rcheck\r"}, "abc\rcheck\r" + kStatusIdle},
        ConsoleCase{"CrLfTypedAhead", {"abc\r\ncheck\r\n"}, "abc\rcheck\r" + kStatusIdle},
        // Only the LF right behind a line's CR is dropped.
        ConsoleCase{"LaterLineFeedIsText", {"\r\n\ncheck\r"}, "\r\ncheck\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loop, ConsoleLineTypedRightAfterAnotherIsNotMerged) {
  // The second line starts after the first was handled: it must come out whole.
  console(kReady, "one\r");
  console(kReady + ms(5), "two\r");
  run(kReady + ms(100));
  EXPECT_EQ(trace(), "one\rtwo\r");
}

TEST_F(Loop, EdgeDuringAReceiveIsNotForgotten) {
  // The second chunk's edge comes while the first one is being traced and
  // forwarded; PA8 is high again by the time the loop looks at it.
  std::string first(100, 'a');
  module(kReady, first);
  module(kReady + ms(5), "second");
  run(kReady + ms(100));
  EXPECT_EQ(host_out(), first + "second");
}

}  // namespace
}  // namespace fixture
