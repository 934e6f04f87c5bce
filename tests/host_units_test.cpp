// How host bytes become units and frames: lines, the escape, counted blocks,
// and the guarantees that no byte is lost, duplicated or misplaced.
#include "board_fixture.h"

#include <optional>

#include "drop_reports.h"

namespace fixture {
namespace {

}  // namespace

TEST_P(Frames, HostInputGivesTheseWriteFrames) {
  run(host_in_turn(GetParam().sent) + ms(100));
  EXPECT_EQ(frames(), GetParam().frames);
}

namespace {

INSTANTIATE_TEST_SUITE_P(
    Units, Frames,
    ::testing::Values(
        FramesCase{"LineKeepsCrAndLf", {"AT\r\n"}, {"AT\r\n"}},
        FramesCase{"CrAloneEndsNothing", {"AT\r", "X\n"}, {"AT\rX\n"}},
        FramesCase{"Escape", {"+++"}, {"+++"}},
        FramesCase{"FourthPlusStartsTheNextUnit", {"++++\n"}, {"+++", "+\n"}},
        FramesCase{"PlusSignsLaterAreNoEscape", {"a+++\n"}, {"a+++\n"}},
        FramesCase{"TwoPlusAndLfIsALine", {"++\n"}, {"++\n"}},
        FramesCase{"CountedBlockIgnoresLf", {"AT+CIPSEND=5\r\n", "ab\ncd", "AT\r\n"},
                 {"AT+CIPSEND=5\r\n", "ab\ncd", "AT\r\n"}},
        FramesCase{"CountedBlockOfOne", {"AT+CIPSEND=1\r\n", "xy\n"}, {"AT+CIPSEND=1\r\n", "x", "y\n"}},
        FramesCase{"PlusSignsInABlockAreData", {"AT+CIPSEND=3\r\n", "+++", "+++"}, {"AT+CIPSEND=3\r\n", "+++", "+++"}},
        FramesCase{"BlockContentIsNotInspected", {"AT+CIPSEND=14\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                 {"AT+CIPSEND=14\r\n", "AT+CIPSEND=2\r\n", "abc\n"}},
        FramesCase{"EscapeEndsTransparentMode",
                 {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "+++", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                 {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "+++", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "ab", "c\n"}},
        // An AT+CIPSENDEX= block also ends at backslash and zero, as the module ends it.
        FramesCase{"ExBlockEndsAtBackslashZero", {"AT+CIPSENDEX=10\r\n", "ab\\0", "AT\r\n"},
                 {"AT+CIPSENDEX=10\r\n", "ab\\0", "AT\r\n"}},
        FramesCase{"ExBlockEndsAtBackslashZeroAcrossPieces",
                 {"AT+CIPSENDEX=600\r\n", std::string(510, 'x') + "\\0", "AT\r\n"},
                 {"AT+CIPSENDEX=600\r\n", std::string(510, 'x') + "\\", "0", "AT\r\n"}},
        FramesCase{"PlainBlockKeepsBackslashZero", {"AT+CIPSEND=4\r\n", "\\0ab", "AT\r\n"},
                 {"AT+CIPSEND=4\r\n", "\\0ab", "AT\r\n"}}),
    case_name);

// Transparent mode: silence ends a unit without LF, and guards the escape.
// Each part is sent 100 ms after the one before; a part that holds several
// lines arrives at line rate. Transparent transmission begins with the bare
// send command; after the escape the mode command is inspected (and so the
// block that follows is two bytes); while transmission goes on it is not.
std::vector<std::string> transparent(std::vector<std::string> parts) {
  parts.insert(parts.begin(), {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n"});
  return parts;
}
const std::vector<std::string> kAfterEscape = {"AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "abc\n"};
const std::vector<std::string> kEscaped = {"AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "ab", "c\n"};
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::string k511(511, 'a');

INSTANTIATE_TEST_SUITE_P(
    Transparent, Frames,
    ::testing::Values(
        FramesCase{"SilenceSendsDataWithoutLf", {"AT+CIPMODE=1\r\n", "hello", "world\n"},
                 {"AT+CIPMODE=1\r\n", "hello", "world\n"}},
        FramesCase{"CommandModeLineWaitsForItsLf", {"AT", "+CIPMODE=1\r\n", "hello\n"},
                 {"AT+CIPMODE=1\r\n", "hello\n"}},
        FramesCase{"EscapeTypedSlowly", transparent({"+", "+", "+"}) + kAfterEscape,
                 transparent({"+++"}) + kEscaped},
        FramesCase{"PlusSignsFollowedAtOnceAreData", transparent({"+++ b.txt\n"}) + kAfterEscape,
                 transparent({"+++ b.txt\n"}) + kAfterEscape},
        FramesCase{"FourPlusSignsAreData", transparent({"++++"}) + kAfterEscape, transparent({"++++"}) + kAfterEscape},
        FramesCase{"EscapeAfterACutLine", transparent({k511, "+++"}) + kAfterEscape,
                 transparent({k511, "+++"}) + kEscaped},
        // Data that reads "+++" alone would be the module's escape: it goes in two frames.
        FramesCase{"PlusSignsRightAfterDataAreData", transparent({"x\n+++"}) + kAfterEscape,
                 transparent({"x\n", "++", "+"}) + kAfterEscape},
        FramesCase{"PlusSignsRightAfterTheSendCommandAreData", {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n+++", "x\n"},
                 {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "++", "+", "x\n"}},
        FramesCase{"PlusSignsContinuingAPieceAreData", transparent({k511 + "+++"}) + kAfterEscape,
                 transparent({k511, "++", "+"}) + kAfterEscape},
        // After the escape the setting stays: a bare send command starts
        // transmission again, with a data tail that goes after silence.
        FramesCase{"SecondSessionAfterTheEscape", transparent({"one\n", "+++", "AT+CIPSEND\r\n", "+++ b\n", "tail", "x\n"}),
                 transparent({"one\n", "+++", "AT+CIPSEND\r\n", "+++ b\n", "tail", "x\n"})},
        FramesCase{"ModeOffAfterTheEscape", transparent({"+++", "AT+CIPMODE=0\r\n", "AT+CIPSEND\r\n", "tail", "x\n"}),
                 transparent({"+++", "AT+CIPMODE=0\r\n", "AT+CIPSEND\r\n", "tailx\n"})},
        FramesCase{"BareSendWithoutTheSettingIsACommand", {"AT+CIPSEND\r\n", "tail", "x\n"},
                 {"AT+CIPSEND\r\n", "tailx\n"}}),
    case_name);

using HostBytes = BoardFixture;

TEST_F(HostBytes, LinesSentBackToBackAllReachTheModuleInOrder) {
  std::string burst;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("AT+LINE" + std::to_string(i) + "\r\n");
    burst += lines.back();
  }
  host(kReady, burst);
  run(kReady + ms(2000));
  EXPECT_EQ(frames(), lines);
}

TEST_F(HostBytes, BlockThatFollowsItsSendCommandAtOnceIsCounted) {
  // The five bytes arrive while the command line is still being sent.
  host(kReady, "AT+CIPSEND=5\r\nhello\r\nAT\r\n");
  run(kReady + ms(300));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=5\r\n", "hello", "\r\n", "AT\r\n"}));
}

TEST_F(HostBytes, EveryByteValueTravelsUnchanged) {
  std::string all;
  for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
  host(kReady, "AT+CIPSEND=256\r\n" + all);
  run(kReady + ms(300));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=256\r\n", all}));
}

TEST_F(HostBytes, EchoShowsLengthAndStopsAtAZeroByte) {
  host(kReady, std::string("AB\0CD\n", 6));
  run(kReady + ms(100));
  EXPECT_EQ(trace().substr(0, 6), "[6]AB" + poll_found_room().substr(0, 1));
  EXPECT_EQ(frames(), std::vector<std::string>{std::string("AB\0CD\n", 6)});
}

TEST_F(HostBytes, OverlongLineIsSentInPiecesAndOnlyItsStartIsACommand) {
  // Both the command and the escape in the continuation are plain data.
  std::string head(511, 'a');
  host(kReady, head + "+++AT+CIPMODE=1\r\n");
  host(kReady + ms(200), "AT+CIPSEND=2\r\n");
  run(kReady + ms(400));
  EXPECT_EQ(frames(), (std::vector<std::string>{head, "+++AT+CIPMODE=1\r\n", "AT+CIPSEND=2\r\n"}));
  EXPECT_NE(trace().find("<CMD CIPSEND>"), std::string::npos);  // transparent mode stayed off
}

TEST_F(HostBytes, CountedBlockLongerThanTheBufferIsSentInPieces) {
  std::string block;
  for (int i = 0; i < 1200; ++i) block += static_cast<char>('0' + i % 10);
  host(kReady, "AT+CIPSEND=1200\r\n" + block + "AT+CIPSEND=2\r\n");
  run(kReady + ms(500));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=1200\r\n", block.substr(0, 511), block.substr(511, 511),
                                                block.substr(1022), "AT+CIPSEND=2\r\n"}));
  // Send mode ended with the last piece: the next line was inspected.
  EXPECT_NE(trace().find("S:2\r\n I:2 \r\n"), std::string::npos);
}

TEST_F(HostBytes, UnifiedDiffInASecondTransparentSessionArrivesWhole) {
  const std::string diff =
      "--- a.txt\n+++ b.txt\n@@ -1,2 +1,2 @@\n-old line\n+new line\n+++\n--- \n+++ \n context without LF";
  host(kReady, "AT+CIPMODE=1\r\n");
  host(kReady + ms(100), "AT+CIPSEND\r\n");
  host(kReady + ms(200), "first\n");
  host(kReady + ms(300), "+++");
  host(kReady + ms(400), "AT+CIPSEND\r\n");
  host(kReady + ms(500), diff);
  host(kReady + ms(700), "AT+CIPSEND=2\r\nabc\n");
  run(kReady + ms(900));
  std::vector<std::string> sent = frames();
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
            (std::vector<std::string>{"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "first\n", "+++", "AT+CIPSEND\r\n"}));
  std::string carried;
  for (std::size_t i = 5; i + 2 < sent.size(); ++i) carried += sent[i];
  EXPECT_EQ(carried, diff);  // its tail went after silence, before the next line
  EXPECT_EQ(sent[sent.size() - 2], "AT+CIPSEND=2\r\n");
  EXPECT_EQ(sent.back(), "abc\n");  // not a block: the send command was data
  EXPECT_EQ(trace().find("<CMD CIPSEND> RX_BUFFER[10]= ="), std::string::npos);
}

// A "+" or "++" after silence may be an escape being typed: it waits for the
// rest at most the hold time, then goes as data.
TEST_F(HostBytes, LonePlusSignsGoAsDataAfterTheHold) {
  for (const std::string plus : {"+", "++"}) {
    board().reset();
    host(kReady, "AT+CIPMODE=1\r\n");
    host(kReady + ms(100), "AT+CIPSEND\r\n");
    Nanos typed = kReady + ms(200);
    host(typed, plus);
    host(typed + ms(3000), "+++");  // a guarded escape later is still one
    host(typed + ms(3100), "AT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n");
    run(typed + ms(3300));
    EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", plus, "+++", "AT+CIPMODE=0\r\n",
                                                  "AT+CIPSEND=1\r\n", "x", "y\n"}))
        << plus;
    const sim::SpiTransaction* frame = nullptr;
    for (const sim::SpiTransaction& t : board().spi_log())
      if (t.start > typed && t.mosi.size() > 3 && t.mosi[0] == 0x91) {
        frame = &t;
        break;
      }
    ASSERT_NE(frame, nullptr);
    Nanos last_in = typed + plus.size() * sim::kUartCharNs;
    EXPECT_GE(frame->start, last_in + ms(500)) << plus;
    EXPECT_LE(frame->start, last_in + ms(503)) << plus;
  }
}

// With no link open the module refuses a bare AT+CIPSEND; transparent
// transmission never began, so the next send command is counted.
TEST_F(HostBytes, RefusedTransparentSendLeavesCommandMode) {
  host(kReady, "AT+CIPMODE=1\r\n");
  host(kReady + ms(100), "AT+CIPSEND\r\n");
  module(kReady + ms(110), "link is not valid\r\n\r\nERROR\r\n");
  host(kReady + ms(200), "AT+CIPMODE=0\r\nAT+CIPSEND=2\r\nabc\n");
  run(kReady + ms(400));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "AT+CIPMODE=0\r\n",
                                                "AT+CIPSEND=2\r\n", "ab", "c\n"}));
  EXPECT_NE(trace().find("send error!! \r\n"), std::string::npos);
}

// A refusal after data went out is the server's business, not a mode change.
TEST_F(HostBytes, RefusalAfterTransparentDataChangesNothing) {
  host(kReady, "AT+CIPMODE=1\r\n");
  host(kReady + ms(100), "AT+CIPSEND\r\n");
  host(kReady + ms(150), "data\n");
  module(kReady + ms(200), "link is not valid\r\n");
  host(kReady + ms(300), "AT+CIPMODE=0\r\nAT+CIPSEND=2\r\nabc\n");
  run(kReady + ms(500));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "data\n", "AT+CIPMODE=0\r\n",
                                                "AT+CIPSEND=2\r\n", "abc\n"}));
}

// A terminal that sends CR alone on Enter: the line waits for its LF, as
// ever, and the console says so once, not again within 10 s.
TEST_F(HostBytes, LineWithoutItsLfGetsOneHint) {
  const std::string hint = "waiting for LF: 3 bytes of a line so far; Enter must send CR LF\r\n";
  host(kReady, "AT\r");
  host(kReady + ms(2500), "X");
  host(kReady + ms(5000), "\n");
  host(kReady + ms(5100), "AT\r");
  run(kReady + ms(8000));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT\rX\n"}));
  std::string console = trace();
  std::size_t first = console.find(hint);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(console.find("waiting for LF", first + 1), std::string::npos);
  EXPECT_EQ(console.find("waiting for LF"), first);
}

// The module refuses a send while its block is being collected. Host bytes
// that arrived before the refusal had left the host port complete the block;
// later ones are lines again.
TEST_F(HostBytes, RefusalEndsTheBlockForBytesAfterItLeftTheHostPort) {
  host(kReady, "AT+CIPSEND=10\r\n");
  module(kReady + ms(5), "link is not valid\r\n");
  host(kReady + ms(5), "abc");  // sent before the host could have read the refusal
  host(kReady + ms(50), "AT\r\n");
  run(kReady + ms(200));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=10\r\n", "abc", "AT\r\n"}));
  EXPECT_NE(trace().find("send error!! \r\n"), std::string::npos);
  EXPECT_EQ(host_out(), "link is not valid\r\n");
}

// A second refusal, read while the first is still on its way to the host,
// does not move where the block ends.
TEST_F(HostBytes, SecondRefusalDoesNotMoveTheEndOfTheBlock) {
  host(kReady, "AT+CIPSEND=1500\r\n");
  host(kReady + ms(5), std::string(100, 'x'));
  module(kReady + ms(20), "link is not valid\r\n");
  module(kReady + ms(20) + us(400), "link is not valid\r\n");
  host(kReady + ms(22) + us(200), "ab\n");  // after the first refusal left, before the second
  run(kReady + ms(300));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=1500\r\n", std::string(100, 'x'), "ab\n"}));
}

TEST_F(HostBytes, RefusalAfterTheBlockIsCompleteChangesNothing) {
  host(kReady, "AT+CIPSEND=3\r\nabc");
  host(kReady + ms(50), "AT\r\n");
  module(kReady + ms(100), "link is not valid\r\n");
  host(kReady + ms(150), "AT\r\n");
  run(kReady + ms(300));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPSEND=3\r\n", "abc", "AT\r\n", "AT\r\n"}));
  EXPECT_EQ(trace().find("send error!!"), std::string::npos);
}

// Data "+++" goes as "++" and "+": once the "++" is given up, nothing of it
// reached the module, whose line stays as it was, so the next line is still
// a command.
TEST_F(HostBytes, DataPlusSignsWhoseFirstHalfIsGivenUpGoNotHalfway) {
  host(kReady, "AT+CIPMODE=1\r\n");
  host(kReady + ms(100), "x\n+++");
  module_full(kReady + ms(110), 101);
  host(kReady + ms(700), "AT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n");
  run(kReady + ms(900));
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPMODE=1\r\n", "x\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=1\r\n", "x",
                                                "y\n"}));
}

TEST_F(HostBytes, FloodThatOutrunsTheRingIsReportedAndTheBridgeGoesOn) {
  // Three sends give up in a row (about 1.1 s) while the host keeps sending.
  module_full(kReady, 303);
  std::string line(99, 'x');
  line += '\n';
  std::string flood;
  for (int i = 0; i < 150; ++i) flood += line;
  host(kReady, flood);
  // The LF ends whatever the drops left of the last line.
  host(kReady + ms(2500), "\nAT\r\n");
  run(kReady + ms(3000));
  std::string console = trace();
  std::optional<uint64_t> reported = drops::reported(console);
  ASSERT_TRUE(reported.has_value());
  std::size_t dropped = *reported;
  EXPECT_GT(dropped, 0u);
  // Every byte the ring took arrived in order; what it could not take is counted.
  std::vector<std::string> sent = frames();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "AT\r\n");
  std::size_t delivered = 0;
  for (const std::string& payload : sent) delivered += payload.size();
  std::size_t lost_to_give_up = 3 * line.size();
  EXPECT_EQ(delivered + lost_to_give_up + dropped, flood.size() + 5);
}

}  // namespace
}  // namespace fixture
