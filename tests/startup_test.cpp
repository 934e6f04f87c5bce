// Power-on: the banner, input that arrives while the board starts, chip
// select before the first transaction, and runs that repeat exactly.
#include "board_fixture.h"

namespace fixture {
namespace {

using Startup = BoardFixture;

TEST_F(Startup, PrintsBannerAfterTheOneSecondWait) {
  run(ms(1001));
  EXPECT_EQ(console_out(), "");  // HAL_Delay waits at least the whole second
  board().reset(board_image());
  run(kReady);
  EXPECT_EQ(console_out(), kBanner);
  EXPECT_EQ(host_out(), "");
}

TEST_F(Startup, HandlesAHostLineThatArrivedDuringTheWait) {
  host(ms(300), "AT\r\n");
  run(kReady);
  EXPECT_EQ(trace(), "[4]AT\r\n" + poll_found_room() + "<<AT\r\n");
  EXPECT_EQ(frames(), std::vector<std::string>{"AT\r\n"});
}

TEST_F(Startup, ChipSelectIsLowFromPinSetUpUntilTheFirstTransactionEnds) {
  host(kReady, "AT\r\n");
  run(kReady + ms(20));
  const auto& log = board().spi_log();
  ASSERT_GE(log.size(), 2u);
  // The first low period starts when PB6 becomes an output, long before the
  // availability read it carries, within start-up's one-second wait: that
  // read causes no falling edge.
  EXPECT_LT(log[0].start, ms(1000));
  EXPECT_EQ(log[0].mosi, (std::vector<uint8_t>{0x03, 0xff, 0xff}));
  EXPECT_GT(log[1].start, kReady);
}

TEST_F(Startup, ImageLoadedOverALoadedOneStillStartsFromZeroedRam) {
  PC_BUILD_ONLY("it reloads the PC build's shared object");
  host(kReady, "AT+CIPMODE=1\r\n");  // transparent mode is kept in the image's RAM
  run(kReady + ms(50));
  board().image().load(sim::Board::default_image_path());
  board().reset(board_image());
  host(kReady, "AT+CIPSEND=2\r\n");
  run(kReady + ms(50));
  EXPECT_NE(trace().find("<CMD CIPSEND>"), std::string::npos);  // inspected, so not transparent
}

TEST_F(Startup, SameScheduleGivesTheSameBytesAfterEveryReset) {
  auto session = [this] {
    host(ms(200), "AT+CIPSEND=3\r\n");
    host(kReady, "abc");
    module(kReady + ms(30), "\r\nready\r\n");
    console(kReady + ms(40), "check\r");
    run(kReady + ms(100));
    return std::make_tuple(console_out(), host_out(), board().spi_log_text());
  };
  auto first = session();
  // A run that leaves every mode and buffer dirty: none of it may survive.
  board().reset(board_image());
  host(kReady, "AT+CIPSEND=50\r\nabc");
  module(kReady + ms(30), "\r\nready\r\n");
  console(kReady + ms(40), "chec");
  host(kReady + ms(60), "AT+CIPMODE=1\r\n");
  run(kReady + ms(100));
  board().reset(board_image());
  EXPECT_EQ(session(), first);
}

}  // namespace
}  // namespace fixture
