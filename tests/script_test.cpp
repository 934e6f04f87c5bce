// Scripted sessions: the script language and the runner's outputs.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "board_fixture.h"
#include "script.h"

namespace fixture {
namespace {

// The name becomes the test's suffix, so gtest accepts only letters, digits and underscores in it,
// and it must be unique. The error is the whole message, with its file and line prefix.
struct BadScript {
  const char* name;
  std::string text;
  std::string error;
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so a failure shows the
// case's name rather than the raw bytes of the struct.
void PrintTo(const BadScript& c, std::ostream* os) { *os << c.name; }

class MalformedScript : public ::testing::TestWithParam<BadScript> {};

TEST_P(MalformedScript, NamesTheFileAndLine) {
  tools::Script script;
  std::string error;
  // The script is passed as text; "s.txt" is only the label that messages start with, and no such
  // file is needed.
  EXPECT_FALSE(tools::parse_script(GetParam().text, "s.txt", script, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedScript,
    ::testing::Values(
        BadScript{"NoUnit", "5 host \"a\"\n1s end\n", "s.txt:1: a time needs the unit us, ms or s: '5'"},
        BadScript{"NotANumber", "# c\nsoon end\n", "s.txt:2: a time is a whole number followed by us, ms or s, not 'soon'"},
        BadScript{"Backwards", "5ms host \"a\"\n4ms end\n", "s.txt:2: time goes backwards"},
        BadScript{"UnknownEvent", "1ms uart \"a\"\n", "s.txt:1: unknown event 'uart' (host, console, module, module-full, module-reports, module-irq or end)"},
        BadScript{"Unquoted", "1ms host a\n", "s.txt:1: expected a quoted string"},
        BadScript{"Unterminated", "1ms host \"a\n", "s.txt:1: the string has no closing quote"},
        BadScript{"BadEscape", "1ms host \"\\q\"\n", "s.txt:1: unknown escape \\q"},
        BadScript{"BadHex", "1ms module \"\\x4\"\n", "s.txt:1: \\x takes two hexadecimal digits"},
        BadScript{"FullNeedsCount", "1ms module-full x\n", "s.txt:1: module-full takes a whole number of reads"},
        BadScript{"ReportsNeedHex", "1ms module-reports 03 fffg 1\n",
                  "s.txt:1: module-reports takes REG and VALUE in hex and a whole number of reads"},
        BadScript{"ReportsRegisterIsAByte", "1ms module-reports 103 0 1\n",
                  "s.txt:1: module-reports takes REG and VALUE in hex and a whole number of reads"},
        BadScript{"ReportsNeedReads", "1ms module-reports 03 0\n",
                  "s.txt:1: module-reports takes REG and VALUE in hex and a whole number of reads"},
        BadScript{"IrqLevel", "1ms module-irq down\n", "s.txt:1: module-irq takes low or high"},
        BadScript{"Trailing", "1ms host \"a\" b\n", "s.txt:1: unexpected text after the event"},
        BadScript{"TrailingAfterAComment", "1ms host \"a\" b # c\n", "s.txt:1: unexpected text after the event"},
        BadScript{"AfterEnd", "1s end\n2s host \"a\"\n", "s.txt:2: nothing may follow end"},
        BadScript{"NoEnd", "1ms host \"a\"\n", "s.txt: the script has no end line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Script, ParsesEventsAndEscapes) {
  tools::Script script;
  std::string error;
  // The lines that yield no event come first: an empty one, a comment and one of spaces. The host
  // line ends in CR LF, and a comment may touch the closing quote. Four events share the time 2ms,
  // so equal times are in order; only an earlier one goes backwards.
  ASSERT_TRUE(tools::parse_script("\n# start\n  \n1500us host \"A\\r\\n\\t\\0\\\\\\\"\\x7f\"\r\n"
                                "2ms console \"check\\r\"# no blank needed\n2ms module-full 7   # reads\n"
                                "2ms module-reports 06 FFff 12\n2ms module-irq low\n3s end # done\n",
                                "s.txt", script, error))
      << error;
  // The end line is not an event: it sets script.end, so six timed lines give five events. The
  // assertion stops the test before the indexing below could run past the vector.
  ASSERT_EQ(script.events.size(), 5u);
  EXPECT_EQ(script.events[0].at, us(1500));
  // The escape \0 must give a zero byte in the middle of the data, not cut it short: all eight
  // bytes are expected.
  EXPECT_EQ(script.events[0].bytes, (std::vector<uint8_t>{'A', '\r', '\n', '\t', 0, '\\', '"', 0x7f}));
  EXPECT_EQ(script.events[1].kind, tools::ScriptEvent::Kind::Console);
  EXPECT_EQ(script.events[2].count, 7u);
  EXPECT_EQ(script.events[3].kind, tools::ScriptEvent::Kind::ModuleReports);
  EXPECT_EQ(script.events[3].reg, 0x06u);
  // REG and VALUE are hex without a prefix and in either case, so FFff is 65535. The count after
  // them is decimal: 12 means twelve reads, not 0x12.
  EXPECT_EQ(script.events[3].value, 0xffffu);
  EXPECT_EQ(script.events[3].count, 12u);
  EXPECT_EQ(script.events[4].kind, tools::ScriptEvent::Kind::ModuleIrq);
  EXPECT_FALSE(script.events[4].high);
  EXPECT_EQ(script.end, 3 * sim::kSecond);
}

// The runner program that sits beside the tests, with files in a directory
// of the test's own.
class Runner : public ::testing::Test {
 protected:
  // Runs the program through the shell and returns its exit status, or -1 if the shell did not
  // exit normally, which no real status (0 to 255) equals. The arguments reach the shell unquoted,
  // so paths in them must hold no spaces. The / of dir binds tighter than +, so the path is built
  // before it is appended.
  int run_sim(const std::string& arguments) {
    std::string image = sim::Board::default_image_path();
    // Keeps the image's directory with its slash: "out/image.so" gives "out/vantrel-sim". Without
    // a slash, rfind's npos plus 1 wraps to 0 and the bare program name is left.
    std::string program = image.substr(0, image.rfind('/') + 1) + "vantrel-sim";
    int status = std::system((program + " " + arguments + " 2>" + dir / "stderr").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Holds the last run's messages only, because the shell's redirection empties the file at the
  // start of a run.
  std::string stderr_text() { return slurp(dir / "stderr"); }
  // Reads in binary so that carriage returns and zero bytes survive. A file that can't be opened
  // gives an empty string, the same as an empty file.
  static std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  ScratchDir dir;
};

TEST_F(Runner, WritesThePortsAndTheSpiLogOfTheSession) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the runner opens it. The doubled backslashes leave the escapes for the script
  // parser to decode.
  std::ofstream(dir / "session.txt") << "1200ms host \"AT\\r\\n\"\n1300ms module \"\\r\\nOK\\r\\n\"\n1400ms end\n";
  ASSERT_EQ(run_sim("--script " + dir / "session.txt" + " --console-out " + dir / "console.bin" + " --host-out " +
                    dir / "host.bin" + " --spi-log " + dir / "spi.txt"),
            0);
  EXPECT_EQ(slurp(dir / "console.bin"), kBanner + "[4]AT\r\n" + poll_found_room() + "<<AT\r\n" +
                                            "SPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[6]\r\n>>\r\nOK\r\n");
  EXPECT_EQ(slurp(dir / "host.bin"), "\r\nOK\r\n");
  std::string spi = slurp(dir / "spi.txt");
  // Cuts out the log's second line with its newline; the first is the availability read. In the
  // frame, 04 00 is the length, low byte first, then come the four bytes of the line and two zero
  // fill bytes, so 8 bytes follow the 91. The bar separates what the board sent from what it
  // received.
  EXPECT_EQ(spi.substr(spi.find('\n') + 1, spi.find('\n', spi.find('\n') + 1) - spi.find('\n')),
            "1200349 91 04 00 41 54 0d 0a 00 00 | 00 00 00 00 00 00 00 00 00\n");
}

TEST_F(Runner, ModuleEventsReachTheBoard) {
  // A misreported room register holds the send back; PA8 held low makes the
  // loop read the module's status although no output was queued.
  std::ofstream(dir / "events.txt") << "1100ms module-reports 03 0 2\n1100ms host \"AT\\r\\n\"\n"
                                    << "1300ms module-irq low\n1301ms module-irq high\n1400ms end\n";
  ASSERT_EQ(run_sim("--script " + dir / "events.txt" + " --console-out " + dir / "console.bin" + " --spi-log " +
                    dir / "spi.txt"),
            0);
  std::string console = slurp(dir / "console.bin");
  // The two misreported reads give retries 1 and 2; the third finds the true room, printed as 1024
  // and then in hex as 400.
  EXPECT_NE(console.find("SPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[1] [00]\r\nSPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[2] [00]\r\n"
                         "SPI_REG_TX_BUFF_AVAIL[1024]\r\nRetry[3] [400]\r\n<<AT\r\n"),
            std::string::npos)
      << console;
  std::string spi = slurp(dir / "spi.txt");
  EXPECT_NE(spi.find(" 06 ff ff | "), std::string::npos) << spi;  // a status read while PA8 was low
}

TEST_F(Runner, MainLoopOperationInAHandlerStopsTheRun) {
  // The image's EXTI callback calls HAL_Delay: the run stops at that call,
  // naming it and the handler, instead of spinning.
  std::ofstream(dir / "edge.txt") << "10ms module-irq low\n11ms module-irq high\n100ms end\n";
  std::string image = sim::Board::default_image_path();
  // The variant image is expected in the same directory as the default one.
  image = image.substr(0, image.rfind('/') + 1) + "vantrel-test-image-delay-in-handler.so";
  // Status 5 marks a run stopped by the firmware's own call, distinct from the 2 of a malformed
  // script.
  EXPECT_EQ(run_sim("--firmware " + image + " --script " + dir / "edge.txt"), 5);
  EXPECT_EQ(stderr_text(),
            "vantrel-sim: the firmware called HAL_Delay from EXTI9_5_IRQHandler; it may only run in the main loop\n");
}

TEST_F(Runner, MalformedScriptRunsNothing) {
  // The first line is valid and the fault is on the second, so the test shows that the whole
  // script is parsed before anything runs.
  std::ofstream(dir / "bad.txt") << "1ms host \"AT\"\n2ms host AT\n";
  EXPECT_EQ(run_sim("--script " + dir / "bad.txt" + " --console-out " + dir / "never.bin"), 2);
  EXPECT_EQ(stderr_text(), "vantrel-sim: " + dir / "bad.txt" + ":2: expected a quoted string\n");
  // Opens the file instead of using slurp, which could not tell a missing file from an empty one.
  EXPECT_FALSE(std::ifstream(dir / "never.bin").good());
}

}  // namespace
}  // namespace fixture
