// The module response watcher: boot and connect reports, and a refused send.
#include "board_fixture.h"

namespace fixture {
namespace {

struct WatchCase {
  const char* name;
  std::string before;               // a host line sent first (sets a mode), or empty
  std::vector<std::string> chunks;  // module output, one read each
  std::string announced;            // the watcher's lines, in order
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages, instead of a raw byte dump of the struct.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watcher : public BoardFixture, public ::testing::WithParamInterface<WatchCase> {};

// The watcher's own lines, in the order they were printed.
std::string announcements(const std::string& console) {
  // Tries each phrase at every offset, so unrelated console text around or between the
  // announcements is dropped while order and repeats survive. A phrase cut off at the end of the
  // console compares unequal and is not kept.
  std::string kept;
  for (std::size_t at = 0; at < console.size(); ++at) {
    for (const char* line : {"Pelloran Boot\r\n", "Pelloran Server Connect \r\n", "send error!! \r\n"}) {
      if (console.compare(at, std::string(line).size(), line) == 0) kept += line;
    }
  }
  return kept;
}

TEST_P(Watcher, AnnouncesWhatTheModuleReported) {
  Nanos at = kReady;
  if (!GetParam().before.empty()) {
    host(at, GetParam().before);
    at += ms(100);
  }
  // Chunks go in 50 ms apart so that each stays a read of its own. With two chunks and no host
  // line they land at kReady and kReady + 50 ms, and the run ends at kReady + 150 ms.
  for (const std::string& chunk : GetParam().chunks) {
    module(at, chunk);
    at += ms(50);
  }
  run(at + ms(50));
  EXPECT_EQ(announcements(trace()), GetParam().announced);
  // Watching must not consume or alter anything: the host receives the module's bytes unchanged,
  // whether or not they caused an announcement.
  EXPECT_EQ(host_out(), [&] {
    std::string all;
    for (const std::string& chunk : GetParam().chunks) all += chunk;
    return all;
  }());
}

// Near misses pin down the matching: "\r\nreaX" shares just its first five characters with
// "\r\nready" and still counts as a boot, while "CONNECTED\r\n" fails because the line end does
// not directly follow "CONNECT".
INSTANTIATE_TEST_SUITE_P(
    Chunks, Watcher,
    ::testing::Values(
        WatchCase{"Boot", "", {"\r\nready\r\n"}, "Pelloran Boot\r\n"},
        WatchCase{"BootNeedsOnlyFiveCharacters", "", {"\r\nreaX"}, "Pelloran Boot\r\n"},
        WatchCase{"ReadyWithoutLineBreakIsNoBoot", "", {"ready\r\n"}, ""},
        WatchCase{"ConnectBeforeBootIsQuiet", "", {"CONNECT\r\n"}, ""},
        WatchCase{"ConnectAfterBoot", "", {"\r\nready\r\n", "CONNECT\r\n"},
                  "Pelloran Boot\r\nPelloran Server Connect \r\n"},
        WatchCase{"ConnectNeedsItsLineEnd", "", {"\r\nready\r\n", "CONNECTED\r\n"}, "Pelloran Boot\r\n"},
        WatchCase{"ConnectMustLead", "", {"\r\nready\r\n", "0,CONNECT\r\n"}, "Pelloran Boot\r\n"},
        WatchCase{"SecondBootIsAnnouncedAgain", "", {"\r\nready\r\n", "\r\nready\r\n"},
                  "Pelloran Boot\r\nPelloran Boot\r\n"},
        WatchCase{"TransparentModeWatchesNothing", "AT+CIPMODE=1\r\n", {"\r\nready\r\n"}, ""},
        WatchCase{"RefusedSend", "AT+CIPSEND=5\r\n", {"link is not valid\r\n"}, "send error!! \r\n"},
        WatchCase{"BootIsNotWatchedWhileABlockIsAnnounced", "AT+CIPSEND=5\r\n", {"\r\nready\r\n"}, ""},
        WatchCase{"RefusalWithoutAnnouncedBlockIsIgnored", "", {"link is not valid\r\n"}, ""},
        WatchCase{"RefusalMustLead", "AT+CIPSEND=5\r\n", {"ERROR link is not valid\r\n"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

using WatcherEffects = BoardFixture;

// "ab\r\n" is four bytes, one short of the five announced, so its arrival as a frame shows that
// the line end completed it and not a byte count.
TEST_F(WatcherEffects, RefusedSendReturnsTheHostToLineMode) {
  host(kReady, "AT+CIPSEND=5\r\n");
  module(kReady + ms(50), "link is not valid\r\n");
  host(kReady + ms(100), "ab\r\n");
  run(kReady + ms(200));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=5\r\n", "ab\r\n"}));
}

}  // namespace
}  // namespace fixture
