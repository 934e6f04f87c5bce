// The AT-speaking module behind the bridge: what a host sees for each
// command, and a real TCP connection to a server on the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "at_module.h"
#include "board_fixture.h"

namespace fixture {
namespace {

// Simulated time between units. The silence also matters to "+++": sent as a unit of its own it is
// the escape, while directly behind other bytes it is data.
constexpr Nanos kStep = ms(300);  // longer than a restart, far longer than any answer
// The module says this at power-on, before the first host unit is answered, so the expected host
// output in these tests starts with it.
const std::string kReadyLine = "\r\nready\r\n";

class AtBench : public BoardFixture {
 protected:
  // The base class has to set the board up first, because the module is attached to that board.
  // The attachment is made again for each test, so settings such as echo or the joined access
  // point do not carry over from one test to the next.
  void SetUp() override {
    BoardFixture::SetUp();
    at_module = &tools::AtModule::attach(board());
  }
  // Host units, one per step; returns when the last has been answered.
  Nanos steps(const std::vector<std::string>& units) {
    Nanos at = kReady;
    for (const std::string& unit : units) {
      host(at, unit);
      at += kStep;
    }
    return at;
  }
  // Set in SetUp from the reference that attach returns; this class does not delete it.
  tools::AtModule* at_module = nullptr;
};

// One conversation: the units the host sends, a step apart, and the complete output it must get
// back. The name becomes the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct CommandCase {
  const char* name;
  std::vector<std::string> sent;
  std::string answered;  // everything the host got after "ready"
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public AtBench, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, HostGetsTheAnswers) {
  run(steps(GetParam().sent));
  // The whole output is compared, so an extra, missing or reordered message fails the case as well
  // as a wrong one.
  EXPECT_EQ(host_out(), kReadyLine + GetParam().answered);
}

// Echo is still on when ATE0 arrives, so most cases begin with that line echoed and its OK; after
// it the host gets answers alone. The name "lab, 2nd floor" has a comma inside its quotes, which
// must not split the argument. A failed join reports 3 for an unknown name and 2 for a wrong
// password, both followed by FAIL, while a join without a password argument is a plain ERROR. A
// restart turns echo on again, which is why the line after it comes back.
INSTANTIATE_TEST_SUITE_P(
    AtModule, Commands,
    ::testing::Values(
        CommandCase{"AttentionIsEchoedAndOk", {"AT\r\n"}, "AT\r\n\r\nOK\r\n"},
        CommandCase{"LfAloneEndsALine", {"AT\n"}, "AT\n\r\nOK\r\n"},
        CommandCase{"EchoOffAndOn", {"ATE0\r\n", "AT\r\n", "ATE1\r\n", "AT\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nOK\r\n\r\nOK\r\nAT\r\n\r\nOK\r\n"},
        CommandCase{"UnknownCommandIsAnError", {"ATE0\r\n", "AT+NOPE\r\n", "at\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nERROR\r\n\r\nERROR\r\n"},
        CommandCase{"Version", {"ATE0\r\n", "AT+GMR\r\n"},
                    "ATE0\r\n\r\nOK\r\nAT version:1.0 (vantrel-sim)\r\nmodule model: simulated\r\n\r\nOK\r\n"},
        CommandCase{"WifiMode", {"ATE0\r\n", "AT+CWMODE=3\r\n", "AT+CWMODE?\r\n", "AT+CWMODE=4\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nOK\r\n+CWMODE:3\r\n\r\nOK\r\n\r\nERROR\r\n"},
        CommandCase{"JoinAccessPoint",
                    {"ATE0\r\n", "AT+CWJAP?\r\n", "AT+CWJAP=\"lab, 2nd floor\",\"secret\"\r\n", "AT+CWJAP?\r\n",
                     "AT+CWJAP=\"vantrel-guest\",\"\"\r\n", "AT+CWQAP\r\n", "AT+CWJAP?\r\n"},
                    "ATE0\r\n\r\nOK\r\nNo AP\r\n\r\nOK\r\nWIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n"
                    "+CWJAP:\"lab, 2nd floor\",\"02:00:00:10:00:03\",11,-75\r\n\r\nOK\r\n"
                    "WIFI DISCONNECT\r\nWIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n"
                    "\r\nOK\r\nWIFI DISCONNECT\r\nNo AP\r\n\r\nOK\r\n"},
        CommandCase{"AccessPointListAndFailedJoins",
                    {"ATE0\r\n", "AT+CWLAP\r\n", "AT+CWJAP=\"elsewhere\",\"pw\"\r\n",
                     "AT+CWJAP=\"vantrel-lab\",\"guess\"\r\n", "AT+CWJAP=\"vantrel-lab\"\r\n"},
                    "ATE0\r\n\r\nOK\r\n"
                    "+CWLAP:(3,\"vantrel-lab\",-42,\"02:00:00:10:00:01\",1)\r\n"
                    "+CWLAP:(0,\"vantrel-guest\",-67,\"02:00:00:10:00:02\",6)\r\n"
                    "+CWLAP:(3,\"lab, 2nd floor\",-75,\"02:00:00:10:00:03\",11)\r\n\r\nOK\r\n"
                    "+CWJAP:3\r\n\r\nFAIL\r\n+CWJAP:2\r\n\r\nFAIL\r\n\r\nERROR\r\n"},
        CommandCase{"AddressesAndStatus",
                    {"ATE0\r\n", "AT+CIFSR\r\n", "AT+CIPSTATUS\r\n", "AT+CWJAP=\"vantrel-lab\",\"bridge-test\"\r\n",
                     "AT+CWMODE=3\r\n", "AT+CIFSR\r\n", "AT+CIPSTATUS\r\n"},
                    "ATE0\r\n\r\nOK\r\n+CIFSR:STAIP,\"0.0.0.0\"\r\n+CIFSR:STAMAC,\"02:00:00:00:00:01\"\r\n\r\nOK\r\n"
                    "STATUS:5\r\n\r\nOK\r\nWIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n\r\nOK\r\n"
                    "+CIFSR:APIP,\"192.168.4.1\"\r\n+CIFSR:APMAC,\"02:00:00:00:00:02\"\r\n"
                    "+CIFSR:STAIP,\"192.168.10.57\"\r\n+CIFSR:STAMAC,\"02:00:00:00:00:01\"\r\n\r\nOK\r\n"
                    "STATUS:2\r\n\r\nOK\r\n"},
        // Link ids with AT+CIPMUX=1, none without; transparent mode has one link.
        CommandCase{"MultipleLinksSetting",
                    {"ATE0\r\n", "AT+CIPMUX?\r\n", "AT+CIPMUX=1\r\n", "AT+CIPMUX?\r\n", "AT+CIPMODE=1\r\n",
                     "AT+CIPSEND=5\r\n", "AT+CIPSEND=0,5\r\n", "AT+CIPSEND=5,5\r\n", "AT+CIPCLOSE\r\n",
                     "AT+CIPCLOSE=5\r\n", "AT+CIPSTART=\"TCP\",\"127.0.0.1\",7\r\n", "AT+CIPMUX=0\r\n",
                     "AT+CIPMODE=1\r\n", "AT+CIPMUX=1\r\n"},
                    "ATE0\r\n\r\nOK\r\n+CIPMUX:0\r\n\r\nOK\r\n\r\nOK\r\n+CIPMUX:1\r\n\r\nOK\r\n\r\nERROR\r\n"
                    "\r\nERROR\r\nlink is not valid\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n"
                    "\r\nERROR\r\n\r\nOK\r\n\r\nOK\r\n\r\nERROR\r\n"},
        CommandCase{"NoJoinAsAccessPointOnly", {"ATE0\r\n", "AT+CWMODE=2\r\n", "AT+CWJAP=\"lab\",\"pw\"\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nOK\r\n\r\nERROR\r\n"},
        CommandCase{"TransparentModeSetting", {"ATE0\r\n", "AT+CIPMODE?\r\n", "AT+CIPMODE=2\r\n"},
                    "ATE0\r\n\r\nOK\r\n+CIPMODE:0\r\n\r\nOK\r\n\r\nERROR\r\n"},
        // The bridge leaves its counted mode on this answer, so the next
        // line is a command again and not taken as the announced data.
        CommandCase{"CountedSendWithoutConnection", {"ATE0\r\n", "AT+CIPSEND=5\r\n", "AT\r\n"},
                    "ATE0\r\n\r\nOK\r\nlink is not valid\r\n\r\nERROR\r\n\r\nOK\r\n"},
        CommandCase{"BadSendCounts", {"ATE0\r\n", "AT+CIPSEND=0\r\n", "AT+CIPSENDEX=x\r\n", "AT+CIPSEND\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n"},
        CommandCase{"StartNeedsTcpOrUdpAndAPort",
                    {"ATE0\r\n", "AT+CIPSTART=\"SSL\",\"127.0.0.1\",7\r\n", "AT+CIPSTART=\"TCP\",\"127.0.0.1\",0\r\n",
                     "AT+CIPSTART=\"UDP\",\"127.0.0.1\",7,70000\r\n", "AT+CIPSTART=0,\"TCP\",\"127.0.0.1\",7\r\n",
                     "AT+CIPCLOSE\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n"},
        CommandCase{"EmptyLineAsksNothing", {"ATE0\r\n", "\r\n", "AT\r\n"}, "ATE0\r\n\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"StrayEscapeIsIgnored", {"ATE0\r\n", "+++", "AT\r\n"}, "ATE0\r\n\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"RestartSaysReadyAndEchoesAgain", {"ATE0\r\n", "AT+RST\r\n", "AT\r\n"},
                    "ATE0\r\n\r\nOK\r\n\r\nOK\r\n\r\nready\r\nAT\r\n\r\nOK\r\n"},
        // The access point is kept and joined again; the link settings are not.
        CommandCase{"RestartJoinsAgainWithSettingsReset",
                    {"ATE0\r\n", "AT+CWJAP=\"vantrel-guest\",\"\"\r\n", "AT+CIPMUX=1\r\n", "AT+RST\r\n",
                     "ATE0\r\n", "AT+CIPMUX?\r\n", "AT+CIPMODE?\r\n"},
                    "ATE0\r\n\r\nOK\r\nWIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n"
                    "\r\nready\r\nWIFI CONNECTED\r\nWIFI GOT IP\r\nATE0\r\n\r\nOK\r\n+CIPMUX:0\r\n\r\nOK\r\n"
                    "+CIPMODE:0\r\n\r\nOK\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using AtModuleBench = AtBench;

// No host unit is sent: the host gets the ready message and the bridge's watcher recognises it in
// the same read.
TEST_F(AtModuleBench, ReadyAfterPowerOnIsSeenByTheBridge) {
  run(kReady);
  EXPECT_EQ(host_out(), kReadyLine);
  EXPECT_NE(trace().find("Pelloran Boot\r\n"), std::string::npos);
}

TEST_F(AtModuleBench, EachAnswerIsAReadOfItsOwn) {
  // Echo and answer in one read would hide the answer from the bridge's
  // watcher, which looks at the start of a read only.
  run(steps({"AT\r\n"}));
  // Echo stays on here, so the module has two things to say. The trace must show the echo, then a
  // new status read and a length of 6, the size of "\r\nOK\r\n", before the answer itself.
  EXPECT_NE(trace().find(">>AT\r\nSPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[6]\r\n>>\r\nOK\r\n"), std::string::npos);
}

TEST_F(AtModuleBench, KeepsTheRegisterLevelBehaviour) {
  // Three availability reads report no room and the fourth reports 1024, so the trace shows
  // Retry[3] followed by the successful read. The command must still be answered after the wait,
  // which the host output below confirms.
  board().module_full(kReady, 3);
  run(steps({"AT\r\n"}));
  EXPECT_NE(trace().find("SPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[3] [00]\r\nSPI_REG_TX_BUFF_AVAIL[1024]\r\n"),
            std::string::npos);
  EXPECT_EQ(host_out(), kReadyLine + "AT\r\n\r\nOK\r\n");
}

// ---- A real connection --------------------------------------------------------

// A server on 127.0.0.1 that the test drives between the module's steps.
class LoopbackServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which. This lets several test processes run side by side without agreeing on a
  // port. A failed socket call leaves -1, which makes bind fail and lands in the same branch.
  // ADD_FAILURE is used because googletest's ASSERT macros return from the function and cannot
  // stand in a constructor.
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With a backlog the kernel completes incoming connections by itself. The module's connect can
    // therefore succeed one step before accept_peer runs, or in a test that never accepts.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
  }
  // Descriptors already closed by stop_listening or hang_up were set to -1 and are skipped, so
  // none is closed twice; by then the number could belong to another file.
  ~LoopbackServer() {
    if (listener_ >= 0) close(listener_);
    for (int fd : peers_) {
      if (fd >= 0) close(fd);
    }
  }
  int port() const { return port_; }
  // A port where nothing listens.
  void stop_listening() {
    close(listener_);
    listener_ = -1;
  }
  // Waits up to two seconds of real time for a connection before accepting, so a module that never
  // connects gives a failure instead of blocking the test in accept4. The order of the calls
  // decides the peer numbers used by the methods below.
  void accept_peer() {
    if (!ready(listener_)) {
      ADD_FAILURE() << "the module did not connect";
      return;
    }
    peers_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Peers in the order they were accepted.
  void send_text(const std::string& text, std::size_t peer = 0) {
    ASSERT_LT(peer, peers_.size());
    // MSG_NOSIGNAL turns a send on a broken connection into an error that the assertion reports;
    // without it SIGPIPE would end the whole test program. A partial send also fails, since the
    // count must equal the full size.
    ASSERT_EQ(send(peers_[peer], text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The slot stays in the vector as -1, so the numbers of later peers do not shift: after peer 0
  // hangs up, peer 1 is still peer 1.
  void hang_up(std::size_t peer = 0) {
    ASSERT_LT(peer, peers_.size());
    close(peers_[peer]);
    peers_[peer] = -1;
  }
  // Collects what has arrived by now, without waiting, and removes it from the socket, so a second
  // call returns just the newer bytes. TCP may deliver one send in several pieces, hence the loop.
  // An unknown peer or one that was hung up gives an empty string.
  std::string received(std::size_t peer = 0) {
    std::string all;
    char buffer[4096];
    int fd = peer < peers_.size() ? peers_[peer] : -1;
    while (fd >= 0 && ready(fd, 0)) {
      ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // After the other side closes, poll keeps calling the socket readable and recv returns 0;
      // without this break the loop would never end.
      if (got <= 0) break;
      all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }

 private:
  // The timeout is in real milliseconds, not simulated time. poll also returns a positive count
  // for a hang-up or an error, so true means that the next call will not block, not that data is
  // there. A negative descriptor is ignored by poll and simply runs into the timeout.
  static bool ready(int fd, int timeout_ms = 2000) {
    pollfd state{fd, POLLIN, 0};
    return poll(&state, 1, timeout_ms) > 0;
  }
  int listener_ = -1;
  std::vector<int> peers_;
  int port_ = 0;
};

// One action of the host or the server. The text is what is sent for Host and ServerSends and what
// must have arrived for ServerGot; Accept and ServerHangsUp do not use it.
struct Step {
  enum Kind { Host, Accept, ServerSends, ServerHangsUp, ServerGot };
  Kind kind;
  std::string text;
  std::size_t peer = 0;  // the server's side of which connection
};

// A script of host and server actions with the host's complete output. With listening false the
// server's port is closed before the first step, which gives a refused connection.
struct LinkCase {
  const char* name;
  bool listening;
  std::vector<Step> steps;  // "PORT" in a host unit is the server's port
  std::string answered;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const Step kEchoOff{Step::Host, "ATE0\r\n"};
// PORT is filled in when the test runs, because the kernel chooses the number only when the server
// is created.
const Step kStart{Step::Host, "AT+CIPSTART=\"TCP\",\"127.0.0.1\",PORT\r\n"};
const Step kAccept{Step::Accept, ""};
// What the host gets from kEchoOff, kStart and kAccept: the echoed ATE0 with its OK, then CONNECT
// and OK. Accepting adds nothing, as it happens on the server's side.
const std::string kStarted = "ATE0\r\n\r\nOK\r\nCONNECT\r\n\r\nOK\r\n";
// Includes a line that is exactly "+++" and ends without a line feed. It goes out as one unit,
// with no silence around that line, so a transparent session has to carry it as data.
const std::string kDiff =
    "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,3 +1,3 @@\n-old\n+new\n+++\n--- \n+++ \n context without LF";

class Link : public AtBench, public ::testing::WithParamInterface<LinkCase> {};

// Steps are laid out on the simulated clock first and carried out by the single run at the end.
// Host units are queued as input, while server actions become callbacks on the board, so they
// happen between the module's own steps. A server action takes a full step like a host unit, which
// gives the traffic before it time to arrive.
TEST_P(Link, HostAndServerSeeTheTraffic) {
  LoopbackServer server;
  if (!GetParam().listening) server.stop_listening();
  Nanos at = kReady;
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::Host: {
        // The parameter is const, so the port number is put into a copy. The four letters PORT are
        // replaced once, at their first occurrence.
        std::string unit = step.text;
        std::size_t port = unit.find("PORT");
        if (port != std::string::npos) unit.replace(port, 4, std::to_string(server.port()));
        host(at, unit);
        break;
      }
      case Step::Accept: board().at(at, [&server] { server.accept_peer(); }); break;
      // The callback runs after this loop has finished, so it takes its own copy of the step. The
      // server is captured by reference, which holds because it lives until the end of the test,
      // after run has returned.
      case Step::ServerSends: board().at(at, [&server, step] { server.send_text(step.text, step.peer); }); break;
      case Step::ServerHangsUp: board().at(at, [&server, step] { server.hang_up(step.peer); }); break;
      case Step::ServerGot:
        board().at(at, [&server, step] { EXPECT_EQ(server.received(step.peer), step.text); });
        break;
    }
    at += kStep;
  }
  // By now the time is one step past the last action, so the answer to that action still falls
  // inside the run.
  run(at);
  EXPECT_EQ(host_out(), kReadyLine + GetParam().answered);
}

// A counted send is answered with OK, the "> " prompt, the number of bytes received and SEND OK;
// server data comes back as "+IPD,6:world!", with the link id in front of the length when several
// links are on. With AT+CIPSENDEX=8 the unit is x, y, a backslash, 0 and four z, eight bytes in
// all; the backslash and 0 end it early, so two bytes are sent and the z are dropped without being
// taken for a command. In transparent mode server data arrives with no +IPD header.
INSTANTIATE_TEST_SUITE_P(
    AtModule, Link,
    ::testing::Values(
        LinkCase{"CountedSendAndReplyAsIpd",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPSEND=5\r\n"}, {Step::Host, "hello"},
                  {Step::ServerGot, "hello"}, {Step::ServerSends, "world!"}},
                 kStarted + "\r\nOK\r\n> \r\nRecv 5 bytes\r\n\r\nSEND OK\r\n\r\n+IPD,6:world!"},
        LinkCase{"SendBufAndSendExWithItsEarlyEnd",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPSENDBUF=3\r\n"}, {Step::Host, "abc"},
                  {Step::Host, "AT+CIPSENDEX=8\r\n"}, {Step::Host, "xy\\0zzzz"}, {Step::ServerGot, "abcxy"}},
                 kStarted + "\r\nOK\r\n> \r\nRecv 3 bytes\r\n\r\nSEND OK\r\n" +
                     "\r\nOK\r\n> \r\nRecv 2 bytes\r\n\r\nSEND OK\r\n"},
        LinkCase{"TransparentInAndOut",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::Host, "AT is data now\r\n"}, {Step::ServerSends, "raw\r\n"}, {Step::Host, "+++"},
                  {Step::Host, "AT\r\n"}, {Step::ServerGot, "AT is data now\r\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>raw\r\n\r\nOK\r\n"},
        // A second transparent session, begun by a bare AT+CIPSEND after the
        // escape: a unified diff, its "+++ " and "--- " lines and a last line
        // without LF, reaches the server byte for byte.
        LinkCase{"DiffInASecondTransparentSession",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::Host, "first\n"}, {Step::Host, "+++"}, {Step::Host, "AT+CIPSEND\r\n"}, {Step::Host, kDiff},
                  {Step::ServerGot, "first\n" + kDiff}, {Step::Host, "+++"}, {Step::Host, "AT\r\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>\r\nOK\r\n\r\n>\r\nOK\r\n"},
        // "+++" right behind data, then a pause: data, not the escape.
        LinkCase{"DataThatReadsTheEscapeReachesTheServer",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::Host, "line1\n+++"}, {Step::Host, "more\n"}, {Step::ServerGot, "line1\n+++more\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>"},
        // A unit with more than the count: the rest is command text (the
        // bridge sends a line whole when it does not know the count).
        LinkCase{"CountedSendThenTheLineEnd",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPSEND=5\r\n"}, {Step::Host, "hello\r\nAT\r\n"},
                  {Step::ServerGot, "hello"}},
                 kStarted + "\r\nOK\r\n> \r\nRecv 5 bytes\r\n\r\nSEND OK\r\n\r\nOK\r\n"},
        LinkCase{"TwoLinksWithIds",
                 true,
                 {kEchoOff, {Step::Host, "AT+CIPMUX=1\r\n"}, {Step::Host, "AT+CIPSTART=0,\"TCP\",\"127.0.0.1\",PORT\r\n"},
                  kAccept, {Step::Host, "AT+CIPSTART=1,\"TCP\",\"127.0.0.1\",PORT\r\n"}, kAccept,
                  {Step::Host, "AT+CIPSEND=0,5\r\n"}, {Step::Host, "hello\r\n"}, {Step::ServerGot, "hello", 0},
                  {Step::Host, "AT+CIPSEND=1,3\r\n"}, {Step::Host, "one\r\n"}, {Step::ServerGot, "one", 1},
                  {Step::ServerSends, "hi", 1}, {Step::ServerHangsUp, "", 0}, {Step::Host, "AT+CIPSEND=0,2\r\n"},
                  {Step::Host, "AT+CIPCLOSE=1\r\n"}, {Step::Host, "AT+CIPCLOSE=5\r\n"}},
                 "ATE0\r\n\r\nOK\r\n\r\nOK\r\n0,CONNECT\r\n\r\nOK\r\n1,CONNECT\r\n\r\nOK\r\n"
                 "\r\nOK\r\n> \r\nRecv 5 bytes\r\n\r\nSEND OK\r\n\r\nOK\r\n> \r\nRecv 3 bytes\r\n\r\nSEND OK\r\n"
                 "\r\n+IPD,1,2:hi0,CLOSED\r\nlink is not valid\r\n\r\nERROR\r\n1,CLOSED\r\n\r\nOK\r\n\r\nERROR\r\n"},
        // +++ ends the transmission, not the setting: a bare AT+CIPSEND
        // starts the next one.
        LinkCase{"TransparentSettingOutlastsTheEscape",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::Host, "one\r\n"}, {Step::Host, "+++"}, {Step::Host, "AT+CIPMODE?\r\n"},
                  {Step::Host, "AT+CIPSEND=3\r\n"}, {Step::Host, "AT+CIPSEND\r\n"}, {Step::Host, "two\r\n"},
                  {Step::Host, "+++"}, {Step::ServerGot, "one\r\ntwo\r\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>+CIPMODE:1\r\n\r\nOK\r\n\r\nERROR\r\n\r\nOK\r\n\r\n>"},
        LinkCase{"ServerHangsUp",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::ServerHangsUp, ""}, {Step::Host, "AT+CIPSEND=3\r\n"},
                  {Step::Host, "AT\r\n"}},
                 kStarted + "CLOSED\r\nlink is not valid\r\n\r\nERROR\r\n\r\nOK\r\n"},
        LinkCase{"ServerHangsUpInTransparentMode",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::ServerHangsUp, ""}, {Step::Host, "+++"}, {Step::Host, "AT\r\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>CLOSED\r\n\r\nOK\r\n"},
        // The link closed under transparent transmission: what the host sends
        // is still data, and goes nowhere, until the escape.
        LinkCase{"DataAfterTheLinkClosedIsNoCommand",
                 true,
                 {kEchoOff, kStart, kAccept, {Step::Host, "AT+CIPMODE=1\r\n"}, {Step::Host, "AT+CIPSEND\r\n"},
                  {Step::ServerHangsUp, ""}, {Step::Host, "AT\r\n"}, {Step::Host, "+++"}, {Step::Host, "AT\r\n"}},
                 kStarted + "\r\nOK\r\n\r\nOK\r\n\r\n>CLOSED\r\n\r\nOK\r\n"},
        // Several links: a counted send on link 0 is one block, answered at once.
        LinkCase{"CountedSendOnALink",
                 true,
                 {kEchoOff, {Step::Host, "AT+CIPMUX=1\r\n"}, {Step::Host, "AT+CIPSTART=0,\"TCP\",\"127.0.0.1\",PORT\r\n"},
                  kAccept, {Step::Host, "AT+CIPSEND=0,5\r\n"}, {Step::Host, "hello"}, {Step::ServerGot, "hello", 0}},
                 "ATE0\r\n\r\nOK\r\n\r\nOK\r\n0,CONNECT\r\n\r\nOK\r\n\r\nOK\r\n> \r\nRecv 5 bytes\r\n\r\nSEND OK\r\n"},
        LinkCase{"CloseAndStartAgain",
                 true,
                 {kEchoOff, kStart, kAccept, kStart, {Step::Host, "AT+CIPCLOSE\r\n"}, kStart},
                 kStarted + "ALREADY CONNECTED\r\n\r\nERROR\r\nCLOSED\r\n\r\nOK\r\nCONNECT\r\n\r\nOK\r\n"},
        LinkCase{"ConnectionRefused", false, {kEchoOff, kStart, {Step::Host, "AT\r\n"}},
                 "ATE0\r\n\r\nOK\r\nERROR\r\nCLOSED\r\n\r\nOK\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtModuleBench, BridgeSeesTheConnectMessage) {
  LoopbackServer server;
  // The server never accepts; the kernel's backlog is enough for the module to see its connection
  // made and send CONNECT.
  host(kReady, "AT+CIPSTART=\"TCP\",\"127.0.0.1\"," + std::to_string(server.port()) + "\r\n");
  run(kReady + kStep);
  EXPECT_NE(trace().find("Pelloran Server Connect \r\n"), std::string::npos);
}

// A UDP port on 127.0.0.1; `fd` is -1 when none could be had.
struct UdpPort {
  // Binds to port 0 so that the kernel picks a free port, then reads the number back in host byte
  // order.
  UdpPort() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no UDP port";
    }
    port = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, which is how a short-lived object can find a number for
  // someone else to bind.
  ~UdpPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int port = 0;
};

TEST_F(AtModuleBench, UdpFromAGivenLocalPort) {
  UdpPort server;
  int local = 0;
  {
    // The inner block ends before the module starts, so the socket is closed and the module can
    // bind the same number. The server's socket is created first and stays open, so the two
    // numbers differ.
    UdpPort probe;  // a port free just now, for the module's side
    local = probe.port;
  }
  // The order is remote port, then local port, both in the AT+CIPSTART arguments and in the
  // +CIPSTATUS line expected below.
  std::string ports = std::to_string(server.port) + "," + std::to_string(local);
  // The callback below wants the datagram at 600 ms, so the five units have to be through by then;
  // steps() would not send the last one before 1200 ms.
  host_in_turn({"ATE0\r\n", "AT+CIPSTART=\"UDP\",\"127.0.0.1\"," + ports + "\r\n", "AT+CIPSTATUS\r\n",
                "AT+CIPSEND=4\r\n", "ping"});
  std::string got;
  int from_port = 0;
  // Runs inside run(), while got and from_port are still in scope, so capturing by reference
  // works. A failed ASSERT leaves only this callback; got then stays empty and the comparison
  // after the run fails too.
  board().at(kReady + ms(600), [&] {
    char buffer[64];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    pollfd state{server.fd, POLLIN, 0};
    ASSERT_GT(poll(&state, 1, 2000), 0) << "no datagram";
    // The sender's address is taken from the datagram itself. It shows which local port the module
    // used and tells the reply below where to go.
    ssize_t length = recvfrom(server.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
    // An error gives a length of -1, which is turned into an empty string instead of a huge
    // unsigned size.
    got.assign(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    from_port = ntohs(from.sin_port);
    sendto(server.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), size);
  });
  // Leaves 300 ms after the callback for "pong" to pass through the module and the bridge to the
  // host.
  run(kReady + ms(900));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(from_port, local);
  EXPECT_EQ(host_out(), kReadyLine + "ATE0\r\n\r\nOK\r\nCONNECT\r\n\r\nOK\r\nSTATUS:3\r\n+CIPSTATUS:0,\"UDP\",\"127.0.0.1\"," +
                            ports + ",0\r\n\r\nOK\r\n\r\nOK\r\n> \r\nRecv 4 bytes\r\n\r\nSEND OK\r\n\r\n+IPD,4:pong");
}

TEST_F(AtModuleBench, ServerDataWaitsWhileTheHostIsBehind) {
  // Far more than the bridge forwards in the time: nothing may be lost.
  LoopbackServer server;
  std::string data;
  // Numbered lines make a lost, repeated or swapped piece visible in the comparison. The loop
  // stops once 20000 bytes are reached, so the last line may go slightly beyond.
  for (int i = 0; data.size() < 20000; ++i) data += "line " + std::to_string(i) + "\r\n";
  host(kReady, "ATE0\r\n");
  host(kReady + kStep, "AT+CIPSTART=\"TCP\",\"127.0.0.1\"," + std::to_string(server.port()) + "\r\n");
  // The connection is accepted one step after the command, and the data is handed over at once;
  // from there the module has to take it in pieces.
  board().at(kReady + 2 * kStep, [&] {
    server.accept_peer();
    server.send_text(data);
  });
  run(kReady + 2 * kStep + ms(8000));
  std::string out = host_out();
  std::string payload;
  // Puts the payload together from the +IPD pieces. In "+IPD,6:world!" found at 0 the colon is at
  // 6, the digits start at 5 and are 6 - 0 - 5 = 1 long, the payload is six bytes from 7, and the
  // search goes on at 13. Jumping over the payload by its length keeps its bytes from being
  // searched for a header.
  for (std::size_t at = out.find("+IPD,"); at != std::string::npos; at = out.find("+IPD,", at)) {
    std::size_t colon = out.find(':', at);
    std::size_t size = std::stoul(out.substr(at + 5, colon - at - 5));
    EXPECT_LE(size, tools::AtModule::kMaxReceive);
    payload += out.substr(colon + 1, size);
    at = colon + 1 + size;
  }
  EXPECT_EQ(payload, data);
  // The module's own count has to agree as well: it took exactly as many bytes from the network as
  // the server sent.
  EXPECT_EQ(at_module->counters().from_network, data.size());
}

}  // namespace
}  // namespace fixture
