// The register-level board itself: idle skipping that changes nothing, the
// same bytes as the PC build for one session, and faults of the clock and
// pin set-up seen where a user would see them.
#include <algorithm>

#include "board_fixture.h"
#include "regboard/machine.h"

namespace fixture {
namespace {

using RegisterBoard = BoardFixture;

struct Session {
  std::string console, host, spi;
  uint64_t instructions = 0, skipped = 0;
  bool operator==(const Session& o) const { return console == o.console && host == o.host && spi == o.spi; }
};

// Ticks, host lines, module output, console input and a counted send: every
// kind of event the idle loops wait for.
Session run_session(sim::Board& b, Nanos end, bool skip_idle) {
  if (sim::regboard::Machine* m = b.machine()) m->set_idle_skipping(skip_idle);
  b.host_send(ms(300), bytes("AT\r\n"));
  b.host_send(kReady + ms(5), bytes("AT+CIPSEND=3\r\n"));
  b.host_send(kReady + ms(40), bytes("abc"));
  b.module_output(kReady + ms(20), bytes("\r\nOK\r\n"));
  b.console_send(kReady + ms(60), bytes("check\r"));
  b.module_output(kReady + ms(90), bytes(std::string(300, 'x')));
  b.run_until(end);
  Session s{text(b.console_out()), text(b.host_out()), b.spi_log_text()};
  if (sim::regboard::Machine* m = b.machine()) {
    s.instructions = m->instructions();
    s.skipped = m->skipped_instructions();
  }
  return s;
}

TEST_F(RegisterBoard, SkippingIdlePassesGivesTheSameBytesTimesAndInstructions) {
  constexpr Nanos kEnd = kReady + ms(150);
  Session skipped = run_session(board(), kEnd, true);
  board().reset(board_image());
  Session executed = run_session(board(), kEnd, false);
  EXPECT_GT(skipped.skipped, skipped.instructions / 2);  // the start-up's one-second wait, mostly
  EXPECT_EQ(executed.skipped, 0u);
  EXPECT_EQ(skipped.console, executed.console);
  EXPECT_EQ(skipped.host, executed.host);
  EXPECT_EQ(skipped.spi, executed.spi);  // with every transaction's start time
  EXPECT_EQ(skipped.instructions, executed.instructions);
}

// The loop's passes that change nothing count as idle: a board with nothing
// to do keeps the core busy only for its tick and the pass after each.
TEST_F(RegisterBoard, AQuietSecondKeepsTheCoreAlmostIdle) {
  sim::regboard::Machine* m = board().machine();
  ASSERT_NE(m, nullptr);
  run(kReady);
  uint64_t busy = m->busy_instructions();
  uint64_t all = m->instructions();
  run(kReady + ms(1000));
  double share = static_cast<double>(m->busy_instructions() - busy) / static_cast<double>(m->instructions() - all);
  EXPECT_LT(share, 0.002) << share;  // about 0.05 %
}

// Transactions without their times: the two boards agree on what, not when.
// A status read that finds nothing pending is left out: whether the loop
// sees PA8's 1 us low pulse before its rising edge, and so reads the status
// once more, depends on how long the code takes.
std::string wire_content(const std::vector<sim::SpiTransaction>& log) {
  std::string all;
  for (sim::SpiTransaction t : log) {
    t.start = 0;
    std::string text = sim::Board::spi_transaction_text(t);
    if (text != "0 06 ff ff | 00 00 00\n") all += text;
  }
  return all;
}

TEST_F(RegisterBoard, ShippedImageAndPcBuildGiveTheSameBytes) {
  Session shipped = run_session(board(), kReady + ms(400), true);
  std::string shipped_wire = wire_content(board().spi_log());
  board().reset(sim::Board::default_image_path());
  Session pc = run_session(board(), kReady + ms(400), true);
  EXPECT_NE(shipped.host.find("OK"), std::string::npos);
  EXPECT_EQ(shipped.console, pc.console);
  EXPECT_EQ(shipped.host, pc.host);
  EXPECT_EQ(shipped_wire, wire_content(board().spi_log()));
}

// A fault while the console's stream is sending: the message follows what
// had gone out, with nothing of the stream's run behind or inside it.
TEST_F(RegisterBoard, FaultMessageFollowsTheTraceWhileItsStreamSends) {
  auto session = [this](bool fault) {
    board().reset(board_image());
    // In by 18 ms; its trace, some 450 bytes, goes out over the next 40 ms.
    host(kReady, std::string(200, 'A') + "\r\n");
    console(kReady + ms(30), "x");
    if (fault) {
      board().at(kReady + ms(30), [this] {
        sim::regboard::Machine* m = board().machine();
        uint32_t handle = m->variable("huart6");
        ASSERT_NE(handle, 0u);
        const uint32_t unmapped = 0x30000000;  // the console's next interrupt faults on its registers
        ASSERT_TRUE(m->debug_write(handle, reinterpret_cast<const uint8_t*>(&unmapped), 4));
      });
    }
    run(kReady + ms(100));
    return console_out();
  };
  const std::string whole = session(false);
  const std::string faulted = session(true);
  const std::string message = "Hard Fault\r\n";
  ASSERT_GE(faulted.size(), message.size());
  std::size_t before = faulted.size() - message.size();
  EXPECT_EQ(faulted.substr(before), message);
  EXPECT_EQ(faulted.substr(0, before), whole.substr(0, before));
  EXPECT_GT(before, kBanner.size() + 64) << "the fault came before the trace was under way";
  EXPECT_LT(before + 64, whole.size()) << "the fault came after the trace was out";
}

TEST_F(RegisterBoard, CodeCostsTimeBetweenACommandsLineEndAndItsFrame) {
  host(kReady, "AT\r\n");
  run(kReady + ms(20));
  const auto& log = board().spi_log();
  auto write = std::find_if(log.begin(), log.end(), [](const sim::SpiTransaction& t) {
    return !t.mosi.empty() && t.mosi[0] == 0x91;
  });
  ASSERT_NE(write, log.end());
  Nanos line_end = kReady + 4 * sim::kUartCharNs;
  Nanos frame = write->start;
  // Some microseconds of the handler, the echo and the register read at
  // 96 MHz, far below the character time of the next byte.
  EXPECT_GT(frame, line_end + us(3));
  EXPECT_LT(frame, line_end + us(200));
}

}  // namespace
}  // namespace fixture
