// The board's output streamed to sinks, as long interactive runs take it:
// the same bytes and transactions as a run that keeps everything, in order,
// with nothing of them kept.
#include "at_module.h"
#include "board_fixture.h"

namespace fixture {
namespace {

struct Output {
  std::string host, console, spi;
  uint64_t frames = 0;
};

class OutputSinks : public BoardFixture {
 protected:
  // A session with every kind of traffic: AT answers, a status query, a
  // module that is full for a while, a chunk of unsolicited output.
  void session() {
    tools::AtModule::attach(board());
    host(kReady, "AT\r\n");
    console(kReady + ms(50), "check\r");
    module_full(kReady + ms(100), 3);
    host(kReady + ms(120), "ATE0\r\n");
    module(kReady + ms(300), std::string(1500, 'x'));
    host(kReady + ms(1000), "AT+GMR\r\n");
  }
  static constexpr Nanos kEnd = kReady + ms(2000);

  Output kept() {
    session();
    run(kEnd);
    return Output{host_out(), console_out(), board().spi_log_text(), board().module().frame_count()};
  }

  Output streamed() {
    board().reset(board_image());
    Output out;
    sim::OutputSinks sinks;
    sinks.host_tx = [&out](uint8_t byte) { out.host += static_cast<char>(byte); };
    sinks.console_tx = [&out](uint8_t byte) { out.console += static_cast<char>(byte); };
    sinks.spi = [&out](const sim::SpiTransaction& t) { out.spi += sim::Board::spi_transaction_text(t); };
    session();
    board().stream_output(sinks);
    run(kEnd);
    EXPECT_TRUE(board().host_out().empty());
    EXPECT_TRUE(board().console_out().empty());
    EXPECT_TRUE(board().module().frames().empty());
    EXPECT_LE(board().spi_log().size(), 1u);
    out.spi += board().spi_log_text();  // the open one, as a run's end writes it
    out.frames = board().module().frame_count();
    EXPECT_EQ(board().host_port().transmit_count(), out.host.size());
    EXPECT_EQ(board().console_port().transmit_count(), out.console.size());
    return out;
  }
};

TEST_F(OutputSinks, StreamedOutputIsWhatAKeptRunHolds) {
  Output expected = kept();
  Output got = streamed();
  EXPECT_NE(expected.host.find("AT version"), std::string::npos);  // the session ran to its last answer
  EXPECT_EQ(got.host, expected.host);
  EXPECT_EQ(got.console, expected.console);
  EXPECT_EQ(got.spi, expected.spi);
  EXPECT_EQ(got.frames, expected.frames);
  EXPECT_EQ(got.frames, 3u);
}

}  // namespace
}  // namespace fixture
