// The AT command inspector: which lines it recognises, what it prints, and
// which modes it arms.
#include "board_fixture.h"

namespace fixture {
namespace {

// Sends AT lines from the host to a simulated board and judges the inspector from two sides. The
// printing cases compare the start of the console trace with the text expected for one line. The
// arming cases, run through Frames, can't see a mode directly, so they show it by how the bytes
// after a command are cut: "ab" split off from "abc\n" means a count of two was armed, while
// "abc\n" whole means it was not. The last test does the same across a module restart.
struct InspectCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Carries its own line ending, since the CR and LF count in the echoed length and show up again
  // in the printed text.
  std::string line;
  // Empty is a real expectation: the poll's text must then follow the echo directly.
  std::string printed;  // between the echo and the availability poll
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InspectCase; without it a failure would show the struct as raw bytes.
void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.name; }

// BoardFixture already is a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Inspector : public BoardFixture, public ::testing::WithParamInterface<InspectCase> {};

TEST_P(Inspector, PrintsWhatTheLineCalledFor) {
  const std::string& line = GetParam().line;
  host(kReady, line);
  run(kReady + ms(100));
  // The echo gives the length in brackets and then the line: "AT+CIPSEND=5\r\n" has 14 bytes and
  // gives "[14]AT+CIPSEND=5\r\n".
  std::string echo = "[" + std::to_string(line.size()) + "]" + line;
  // The 5 is the length of "SPI_R", the start of the poll's text. Ending the comparison there
  // catches extra output after the expected text, but leaves the rest of the trace out of it. For
  // the Send case that is 18 + 44 + 5 = 67 characters. A shorter trace is no problem for substr
  // and simply fails to match.
  EXPECT_EQ(trace().substr(0, echo.size() + GetParam().printed.size() + 5),
            echo + GetParam().printed + "SPI_R");
}

// Index 10 is the character right after "AT+CIPSEND", and each case adds it: "=" for the plain
// form, "B" for BUF, "E" for EX, CR for the bare command.
const std::string kSend = "<CMD CIPSEND> RX_BUFFER[10]= ";

// After "S:" comes the line from index 11 on, with its own ending, hence "UF=5" for the BUF form.
// After "I:" comes the number read from it: reading stops at the first character that is no digit,
// so "12a" gives 12 and "1,5" gives 1, and "a" gives 0. Five characters still pass, as "00005"
// gives 5, but six give -1. A result of zero or less puts the size error before the "S:" text.
// Forms other than these three print just their character.
INSTANTIATE_TEST_SUITE_P(
    Lines, Inspector,
    ::testing::Values(
        InspectCase{"ModeOn", "AT+CIPMODE=1\r\n", ""},
        InspectCase{"ModeOff", "AT+CIPMODE=0\r\n", ""},
        InspectCase{"ModeBadValue", "AT+CIPMODE=2\r\n", "CMD Value Error!!\r\n"},
        InspectCase{"ModeNoValue", "AT+CIPMODE=\r\n", "CMD Value Error!!\r\n"},
        InspectCase{"ModeQuery", "AT+CIPMODE?\r\n", ""},
        InspectCase{"LowerCase", "at+cipmode=1\r\n", ""},
        InspectCase{"Send", "AT+CIPSEND=5\r\n", kSend + "=\r\nS:5\r\n I:5 \r\n"},
        InspectCase{"SendBuf", "AT+CIPSENDBUF=5\r\n", kSend + "B\r\nS:UF=5\r\n I:5 \r\n"},
        InspectCase{"SendEx", "AT+CIPSENDEX=5\r\n", kSend + "E\r\nS:X=5\r\n I:5 \r\n"},
        InspectCase{"SendZero", "AT+CIPSEND=0\r\n", kSend + "=\r\nCMD SEND SIZE Error!!\r\nS:0\r\n I:0 \r\n"},
        InspectCase{"SendBufZero", "AT+CIPSENDBUF=0\r\n", kSend + "B\r\nCMD SEND BUF SIZE Error!!\r\nS:UF=0\r\n I:0 \r\n"},
        InspectCase{"SendExZero", "AT+CIPSENDEX=0\r\n", kSend + "E\r\nCMD SEND EX SIZE Error!!\r\nS:X=0\r\n I:0 \r\n"},
        InspectCase{"SendNegative", "AT+CIPSEND=-5\r\n", kSend + "=\r\nCMD SEND SIZE Error!!\r\nS:-5\r\n I:-5 \r\n"},
        InspectCase{"SendSixChars", "AT+CIPSEND=123456\r\n",
                    kSend + "=\r\nCMD SEND SIZE Error!!\r\nS:123456\r\n I:-1 \r\n"},
        InspectCase{"SendFiveDigits", "AT+CIPSEND=00005\r\n", kSend + "=\r\nS:00005\r\n I:5 \r\n"},
        InspectCase{"SendTrailingLetter", "AT+CIPSEND=12a\r\n", kSend + "=\r\nS:12a\r\n I:12 \r\n"},
        InspectCase{"SendLetter", "AT+CIPSEND=a\r\n", kSend + "=\r\nCMD SEND SIZE Error!!\r\nS:a\r\n I:0 \r\n"},
        InspectCase{"SendLeadingSpace", "AT+CIPSEND= 7\r\n", kSend + "=\r\nS: 7\r\n I:7 \r\n"},
        InspectCase{"SendLinkAndLength", "AT+CIPSEND=1,5\r\n", kSend + "=\r\nS:1,5\r\n I:1 \r\n"},
        InspectCase{"SendZeroLink", "AT+CIPSEND=0,5\r\n", kSend + "=\r\nCMD SEND SIZE Error!!\r\nS:0,5\r\n I:0 \r\n"},
        InspectCase{"SendLfOnly", "AT+CIPSEND=3\n", kSend + "=\r\nS:3\n I:3 \r\n"},
        InspectCase{"SendNoForm", "AT+CIPSEND\r\n", kSend + "\r\r\n"},
        InspectCase{"SendOtherForm", "AT+CIPSENDX=5\r\n", kSend + "X\r\n"},
        InspectCase{"SeveralLinks", "AT+CIPMUX=1\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Counted blocks follow only accepted counts.
INSTANTIATE_TEST_SUITE_P(
    Arming, Frames,
    ::testing::Values(
        FramesCase{"RejectedCountArmsNothing", {"AT+CIPSEND=0\r\n", "ab\n"}, {"AT+CIPSEND=0\r\n", "ab\n"}},
        FramesCase{"TooLongCountArmsNothing", {"AT+CIPSEND=123456\r\n", "ab\n"}, {"AT+CIPSEND=123456\r\n", "ab\n"}},
        FramesCase{"BufFormArms", {"AT+CIPSENDBUF=2\r\n", "ab\n"}, {"AT+CIPSENDBUF=2\r\n", "ab", "\n"}},
        FramesCase{"ExFormArms", {"AT+CIPSENDEX=2\r\n", "ab\n"}, {"AT+CIPSENDEX=2\r\n", "ab", "\n"}},
        // In transparent transmission nothing is inspected, not even a mode change.
        FramesCase{"TransparentIgnoresCommands",
                {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                {"AT+CIPMODE=1\r\n", "AT+CIPSEND\r\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "abc\n"}},
        // Until its AT+CIPSEND the module still takes commands: whole lines are
        // inspected, and it takes no counted send while the setting is on.
        FramesCase{"ModeOffBeforeTheSendIsACommand",
                {"AT+CIPMODE=1\r\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                {"AT+CIPMODE=1\r\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "ab", "c\n"}},
        // There the module gathers a line that went in parts: its last part
        // is no command of its own.
        FramesCase{"LineInPartsBeforeTheSend",
                {"AT+CIPMODE=1\r\n", "abc", "AT+CIPSEND\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "xyz\n"},
                {"AT+CIPMODE=1\r\n", "abc", "AT+CIPSEND\n", "AT+CIPMODE=0\r\n", "AT+CIPSEND=2\r\n", "xy", "z\n"}},
        FramesCase{"NoCountedSendWhileTheSettingIsOn",
                {"AT+CIPMODE=1\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                {"AT+CIPMODE=1\r\n", "AT+CIPSEND=2\r\n", "abc\n"}},
        // Several links: the count follows the link id (0 to 4) and a comma.
        FramesCase{"LinkAndCount", {"AT+CIPMUX=1\r\n", "AT+CIPSEND=0,5\r\n", "hello", "AT\r\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPSEND=0,5\r\n", "hello", "AT\r\n"}},
        FramesCase{"LinkAndCountBufAndEx",
                {"AT+CIPMUX=1\r\n", "AT+CIPSENDBUF=4,2\r\n", "ab\n", "AT+CIPSENDEX=1,600\r\n", "ab\\0", "AT\r\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPSENDBUF=4,2\r\n", "ab", "\n", "AT+CIPSENDEX=1,600\r\n", "ab\\0", "AT\r\n"}},
        FramesCase{"LinkOutOfRange", {"AT+CIPMUX=1\r\n", "AT+CIPSEND=5,2\r\n", "abc\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPSEND=5,2\r\n", "abc\n"}},
        FramesCase{"CountWithoutLinkWhileSeveral", {"AT+CIPMUX=1\r\n", "AT+CIPSEND=2\r\n", "abc\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPSEND=2\r\n", "abc\n"}},
        FramesCase{"ModeSwitchInABlockIsData",
                {"AT+CIPSEND=14\r\n", "AT+CIPMODE=1\r\n", "AT+CIPSEND=1\r\n", "xy\n"},
                {"AT+CIPSEND=14\r\n", "AT+CIPMODE=1\r\n", "AT+CIPSEND=1\r\n", "x", "y\n"}},
        FramesCase{"NoTransparentSettingWithSeveralLinks",
                {"AT+CIPMUX=1\r\n", "AT+CIPMODE=1\r\n", "AT+CIPSEND=0,2\r\n", "abc\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPMODE=1\r\n", "AT+CIPSEND=0,2\r\n", "ab", "c\n"}},
        FramesCase{"BackToOneLink", {"AT+CIPMUX=1\r\n", "AT+CIPMUX=0\r\n", "AT+CIPSEND=0,5\r\n", "hello\n"},
                {"AT+CIPMUX=1\r\n", "AT+CIPMUX=0\r\n", "AT+CIPSEND=0,5\r\n", "hello\n"}}),
    case_name);

using Settings = BoardFixture;

// A module that starts again has one link and its transparent setting off.
TEST_F(Settings, ModuleBootClearsThem) {
  // This setting is what the final split depends on: with several links, a count without a link id
  // arms nothing.
  host(kReady, "AT+CIPMUX=1\r\n");
  host(kReady + ms(100), "AT+CIPMODE=1\r\n");
  host(kReady + ms(200), "+++");
  // The restart must be read before the next send command is inspected, so it comes 100 ms ahead
  // of it.
  module(kReady + ms(400), "\r\nready\r\n");
  // Command and data arrive in one burst, so the count has to be armed before the bytes behind the
  // LF are cut into units.
  host(kReady + ms(500), "AT+CIPSEND=2\r\nabc\n");
  run(kReady + ms(700));
  // "ab" and "c\n" apart show that the count of 2 was accepted, so the board is back to one link.
  // Had the setting survived, "abc\n" would be one frame.
  EXPECT_EQ(frames(), (std::vector<std::string>{"AT+CIPMUX=1\r\n", "AT+CIPMODE=1\r\n", "+++", "AT+CIPSEND=2\r\n", "ab", "c\n"}));
}


}  // namespace
}  // namespace fixture
