// The bridge keeps up with the host line both ways, at full rate, and its
// trace under load drops whole messages and says so.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "drop_reports.h"
#include "perf.h"

namespace fixture {
namespace {

constexpr double kSeconds = 2.0;  // of stream at full line rate
constexpr double kAtLeast = 0.99;

double share_of_line(const perf::Outcome& outcome) { return outcome.delivered_rate() / perf::kLineRate; }

void expect_all_through(const perf::Outcome& outcome) {
  EXPECT_GE(share_of_line(outcome), kAtLeast) << outcome.series;
  EXPECT_EQ(outcome.delivered, outcome.offered) << outcome.series;
  EXPECT_EQ(outcome.reported, 0u) << outcome.series;
  EXPECT_TRUE(outcome.in_order) << outcome.series;
}

class HostToModule : public ::testing::TestWithParam<std::size_t> {};
TEST_P(HostToModule, TransparentLinesAtLineRate) { expect_all_through(perf::host_stream(GetParam(), 1.0, kSeconds)); }
INSTANTIATE_TEST_SUITE_P(Lines, HostToModule, ::testing::Values(16, 64, 256, 511));

class ModuleToHost : public ::testing::TestWithParam<std::size_t> {};
TEST_P(ModuleToHost, ChunksAtLineRate) { expect_all_through(perf::module_stream(GetParam(), 1.0, kSeconds)); }
INSTANTIATE_TEST_SUITE_P(Chunks, ModuleToHost, ::testing::Values(64, 512, 1047));

class FullDuplex : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};
TEST_P(FullDuplex, BothWaysAtOnce) {
  perf::Duplex both = perf::duplex(GetParam().first, GetParam().second, kSeconds);
  expect_all_through(both.host);
  expect_all_through(both.module);
}
INSTANTIATE_TEST_SUITE_P(LinesAndChunks, FullDuplex,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{16, 64},
                                           std::pair<std::size_t, std::size_t>{64, 64},
                                           std::pair<std::size_t, std::size_t>{511, 1047},
                                           // bursts that take the host line 1.4 s each
                                           std::pair<std::size_t, std::size_t>{64, 16000}));

TEST(LineRate, LongCountedBlockAtLineRateThenItsOwnCommand) {
  perf::LongBlock block = perf::long_block(20000);
  expect_all_through(block.outcome);
  EXPECT_TRUE(block.next_alone);
}

TEST(LineRate, CommandReachesTheModuleWithin100us) {
  perf::Latency latency = perf::command_latency();
  ASSERT_TRUE(latency.command.in_order);
  EXPECT_LE(latency.command.taken(), us(100));
}

using IdleLoop = BoardFixture;

// An idle loop polls more than once a pass; a line that arrives while it
// waits must still go out at once, not at the next tick.
TEST_F(IdleLoop, LineAfterAQuietSpellGoesOutAtOnce) {
  module(ms(200), "abcdefghij");  // read by the first passes of the loop
  Nanos sent = ms(1500);
  host(sent, "AT\r\n");
  run(sent + ms(50));
  Nanos lf_in = sent + 4 * sim::kUartCharNs;
  const sim::SpiTransaction* first = nullptr;
  for (const sim::SpiTransaction& transaction : board().spi_log()) {
    if (transaction.start >= lf_in) {
      first = &transaction;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_LE(first->start - lf_in, us(100));
}

TEST(LineRate, ModuleWithoutRoomGetsItsPollAsBefore) {
  perf::NoRoom no_room = perf::no_room();
  EXPECT_EQ(no_room.reads, 101u);
  EXPECT_GE(no_room.span, ms(400));
  EXPECT_LE(no_room.span, ms(650));
  EXPECT_TRUE(no_room.gave_up);
  EXPECT_TRUE(no_room.trace_intact);
}

using ConsoleLoad = BoardFixture;

// Under a full-rate stream the trace cannot keep up. What the console shows
// must be whole messages, and what it leaves out must be announced exactly.
TEST_F(ConsoleLoad, DropsWholeMessagesAndAnnouncesEveryByte) {
  host(kReady, "AT+CIPMODE=1\r\n");
  constexpr int kLines = 600;
  std::string stream;
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    char line[17];
    std::snprintf(line, sizeof line, "line %09d\r\n", i);
    lines.emplace_back(line, 16);
    stream += lines.back();
  }
  Nanos start = kReady + ms(100);
  host(start, stream);
  run(start + ms(3000));  // the stream and then a drained console
  ASSERT_EQ(frames().size(), static_cast<std::size_t>(kLines) + 1);

  std::string console = trace();
  std::size_t setup = console.find("<<AT+CIPMODE=1\r\n");
  ASSERT_NE(setup, std::string::npos);
  console.erase(0, setup + 16);
  const std::string avail = "SPI_REG_TX_BUFF_AVAIL[1024]\r\n";
  const std::string retry = "Retry[1] [400]\r\n";
  const std::string marker = "Console overflow: ";
  std::size_t shown = 0;
  std::size_t markers = 0;
  for (std::size_t at = 0; at < console.size();) {
    auto starts = [&](const std::string& text) { return console.compare(at, text.size(), text) == 0; };
    std::size_t length = 0;
    if (starts(marker)) {
      length = console.find("\r\n", at) + 2 - at;
      ++markers;
    } else if (starts("[16]line ") || starts("<<line ")) {
      length = (console[at] == '[' ? 4 : 2) + 16;
      shown += length;
    } else if (starts(avail) || starts(retry)) {
      length = starts(avail) ? avail.size() : retry.size();
      shown += length;
    }
    ASSERT_NE(length, 0u) << "not a whole message at " << at << ": " << console.substr(at, 40);
    at += length;
  }
  std::size_t full_trace = kLines * (20 + avail.size() + retry.size() + 18);
  std::optional<uint64_t> dropped = drops::reported(console, drops::kConsole);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_GT(markers, 0u);
  EXPECT_LT(markers, 20u);  // a few lines, not one a unit
  EXPECT_EQ(shown + *dropped, full_trace);
}

// Below the console's rate the trace comes out whole and in order, however
// its messages fall across the ends of the transmitter's runs and the
// ring's wrap (the trace goes round the ring twice).
TEST_F(ConsoleLoad, TraceAroundTheRingComesOutWholeAndInOrder) {
  host(kReady, "AT+CIPMODE=1\r\n");
  constexpr int kLines = 250;  // 83 console bytes a line, 8300 a second
  std::string expected;
  Nanos start = kReady + ms(100);
  for (int i = 0; i < kLines; ++i) {
    char line[17];
    std::snprintf(line, sizeof line, "line %09d\r\n", i);
    host(start + ms(10) * static_cast<Nanos>(i), std::string(line, 16));
    expected += "[16]" + std::string(line, 16) + poll_found_room() + "<<" + std::string(line, 16);
  }
  run(start + ms(10) * kLines + ms(100));
  ASSERT_GT(expected.size(), 2u * 8192);  // the console ring's size
  std::string console = trace();
  std::size_t setup = console.find("<<AT+CIPMODE=1\r\n");
  ASSERT_NE(setup, std::string::npos);
  EXPECT_EQ(console.substr(setup + 16), expected);
}

TEST_F(ConsoleLoad, AtLowRatesNothingIsDropped) {
  for (int i = 0; i < 50; ++i) host(kReady + ms(20) * static_cast<Nanos>(i), "AT+CHECK" + std::to_string(i) + "\r\n");
  run(kReady + ms(1500));
  EXPECT_EQ(trace().find("Console overflow"), std::string::npos);
  EXPECT_EQ(frames().size(), 50u);
}

}  // namespace
}  // namespace fixture
