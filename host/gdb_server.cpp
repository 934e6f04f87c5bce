/*
 * Serves gdb's remote serial protocol to one client at a time on the loopback address, turning its
 * packets into register, memory, breakpoint and step calls on a Machine. After listen, halt_wanted
 * is the check for a running core: it takes a new client or an interrupt byte and answers whether
 * the core should stop. halted then holds the stopped core in a loop until gdb resumes it, the
 * client goes or while_halted says no. Bytes pass from read_client through input_ to serve_input,
 * which cuts out packets and checks them, and on to handle, which answers through send_packet. The
 * last signal and the flag for a pending stop reply carry over between halt_wanted and halted.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunningPollPeriod = std::chrono::milliseconds(5);  // how soon Ctrl-C is seen
constexpr int kHaltedPollMs = 10;
constexpr std::size_t kPacketSize = 4096;
constexpr std::size_t kInputLimit = 64 * 1024;  // a client that floods us is dropped
constexpr char kInterrupt = 0x03;
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;

// The core's registers as gdb's Cortex-M description names them; their
// order is that of the g packet and of the machine's register numbers.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "</target>\n";

// The -1 for any other character is what lets the parsers below find the end of a number or reject
// bad digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number from `text` at `at`, moving `at` past it; false when none is there.
bool parse_hex(const std::string& text, std::size_t& at, uint64_t& value) {
  std::size_t start = at;
  value = 0;
  // Sixteen digits fill the 64-bit value, so the loop stops there; a seventeenth digit is left
  // unread and makes the return below fail instead of overflowing.
  while (at < text.size() && hex_digit(text[at]) >= 0 && at - start < 16) {
    value = value * 16 + static_cast<uint64_t>(hex_digit(text[at]));
    ++at;
  }
  return at > start && (at >= text.size() || hex_digit(text[at]) < 0);
}

// "ADDR,LEN" followed by `end` (or the end of the text).
bool parse_range(const std::string& text, std::size_t& at, uint64_t& address, uint64_t& length) {
  if (!parse_hex(text, at, address) || at >= text.size() || text[at] != ',') return false;
  ++at;
  // Only the address is held to 32 bits. The length can be any 64-bit value, so callers bound it
  // themselves, and they also check what stands at `at` afterwards.
  return parse_hex(text, at, length) && address <= 0xFFFFFFFFu;
}

// The rest of the text must be exactly `count` pairs of digits, no more and no less. `at` may
// equal the text's size but not exceed it, because the subtraction is unsigned.
bool decode_hex(const std::string& text, std::size_t at, std::size_t count, std::vector<uint8_t>& bytes) {
  if (text.size() - at != 2 * count) return false;
  bytes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    int high = hex_digit(text[at + 2 * i]);
    int low = hex_digit(text[at + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

void append_hex(std::string& out, const uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

// The low byte goes first: 0x08000123 is appended as "23010008".
void append_word(std::string& out, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  append_hex(out, bytes, 4);  // target order: little-endian
}

// Reads eight digits at `at` and ignores what follows them, so it can walk through a packet of
// many words; cutting them out first satisfies decode_hex's exact length. It undoes append_word.
bool parse_word(const std::string& text, std::size_t at, uint32_t& value) {
  std::vector<uint8_t> bytes;
  if (at + 8 > text.size() || !decode_hex(text.substr(at, 8), 0, 4, bytes)) return false;
  value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Two hex digits follow the T, so signal 5 gives "T05".
std::string stop_reply(int signal) {
  char reply[8];
  std::snprintf(reply, sizeof reply, "T%02x", signal);
  return reply;
}

}  // namespace

GdbServer::~GdbServer() {
  if (client_ >= 0) close(client_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool GdbServer::listen(uint16_t port, std::string& error) {
  // Non-blocking, because accept_client is also called from halt_wanted while the core runs and
  // must return at once when nobody is waiting.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The chain stops at the first call that fails, so errno still belongs to that call when the
  // message is built. With port 0 the system picks a free port, and getsockname puts the real
  // number into `address` for port_.
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 1) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    error = "cannot serve gdb on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

bool GdbServer::accept_client() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  int on = 1;
  // Replies are small and gdb waits for each one, so they should not be held back to be merged
  // with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_ = fd;
  // Each session starts with acknowledgements on and no leftover bytes, whatever the previous
  // client had agreed or sent.
  no_ack_ = false;
  input_.clear();
  if (note) note("gdb connected; the core is stopped");
  return true;
}

// Ends the session but not the server: the listening socket stays open, so another gdb can connect
// later. Without a client it does nothing.
void GdbServer::drop_client(Machine& machine, const std::string& why) {
  if (client_ < 0) return;
  close(client_);
  client_ = -1;
  input_.clear();
  // What gdb left behind would stop a core no one watches.
  for (uint32_t address : breakpoints_) machine.set_breakpoint(address, false);
  breakpoints_.clear();
  if (note) note(why + "; the core runs on");
}

// Waits up to `timeout_ms` for bytes and appends them to input_. False means the caller should
// drop the client: the stream ended, the read failed, or more than kInputLimit bytes have piled
// up. A timeout or an interrupted call counts as still connected.
bool GdbServer::read_client(int timeout_ms) {
  pollfd ready{client_, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return true;
  char buffer[4096];
  ssize_t got = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (got <= 0) return false;
  input_.append(buffer, static_cast<std::size_t>(got));
  return input_.size() <= kInputLimit;
}

bool GdbServer::halt_wanted() {
  // Holds the core once, before anything else is looked at. No stop reply is due, since no gdb has
  // asked the core to run yet.
  if (hold_at_start_) {
    hold_at_start_ = false;
    report_stop_ = false;
    return true;
  }
  Clock::time_point now = Clock::now();
  // Checks the sockets at most once per period of real time, so frequent calls from a running core
  // mostly cost one clock read.
  if (now < next_poll_) return false;
  next_poll_ = now + kRunningPollPeriod;
  if (client_ < 0) {
    // A gdb that has just connected asks for the state itself with '?'; a stop reply it did not
    // ask for would be taken as the answer to something else.
    report_stop_ = false;
    return accept_client();  // a gdb that connects stops the core
  }
  if (!read_client(0)) {
    // Closed while the core ran: nothing to stop for.
    if (breakpoints_of_ != nullptr) drop_client(*breakpoints_of_, "gdb left");
    return false;
  }
  // The interrupt is a bare byte outside any packet. It is erased with everything before it, while
  // bytes after it stay for serve_input once the core has halted. Without one, the input is kept
  // as it is.
  std::size_t interrupt = input_.find(kInterrupt);
  if (interrupt == std::string::npos) return false;
  input_.erase(0, interrupt + 1);
  report_stop_ = true;
  last_signal_ = kSigInt;
  return true;
}

void GdbServer::halted(Machine& machine, Stop why) {
  // halt_wanted gets no Machine, so it uses this pointer to clear the breakpoints when gdb leaves
  // while the core runs.
  breakpoints_of_ = &machine;
  if (why == Stop::Breakpoint) {
    report_stop_ = true;
    last_signal_ = kSigTrap;
  }
  // A stop reply answers an earlier continue, so it goes out only after a breakpoint or an
  // interrupt. The flag is cleared next so that a later halt does not repeat it.
  if (client_ >= 0 && report_stop_) send_packet(stop_reply(last_signal_));
  report_stop_ = false;
  for (;;) {
    // Asked on each pass, and the waits below last at most kHaltedPollMs, so the hook keeps
    // getting its turn even when gdb is silent.
    if (while_halted && !while_halted()) return;
    if (client_ < 0) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (poll(&ready, 1, kHaltedPollMs) > 0) accept_client();
      continue;
    }
    // Buffered input comes before waiting on the socket: halt_wanted may already have read a whole
    // packet, and gdb would send nothing more until that is answered.
    if (serve_input(machine) == Next::Resume) return;
    if (client_ < 0) return;  // detached
    if (!read_client(kHaltedPollMs)) {
      drop_client(machine, "gdb left");
      return;
    }
  }
}

GdbServer::Next GdbServer::serve_input(Machine& machine) {
  for (;;) {
    // Acknowledgements and interrupts outside a packet: nothing to do while stopped.
    std::size_t start = input_.find('$');
    if (start == std::string::npos) {
      input_.clear();
      return Next::Stay;
    }
    std::size_t hash = input_.find('#', start);
    // A packet is complete only with both checksum digits. In "$g#67" the hash is at 2 and the
    // size is 5, so index 4 exists and the packet is taken; with "$g#6" it stays in the buffer
    // until more arrives.
    if (hash == std::string::npos || hash + 2 >= input_.size()) {
      input_.erase(0, start);
      if (input_.size() > kPacketSize * 2 + 4) input_.clear();  // no end in sight
      return Next::Stay;
    }
    std::string packet = input_.substr(start + 1, hash - start - 1);
    int high = hex_digit(input_[hash + 1]);
    int low = hex_digit(input_[hash + 2]);
    // Removed before it is checked or handled, so a packet with a bad checksum is not met again
    // and the loop goes on with what follows it.
    input_.erase(0, hash + 3);
    unsigned sum = 0;
    for (char c : packet) sum += static_cast<unsigned char>(c);
    if (high < 0 || low < 0 || static_cast<unsigned>(high * 16 + low) != (sum & 0xFF)) {
      if (!no_ack_) send_raw("-");  // gdb sends it again
      continue;
    }
    // The acknowledgement has to reach gdb ahead of the reply that handle sends.
    if (!no_ack_) send_raw("+");
    Next next = handle(machine, packet);
    if (next == Next::Resume || client_ < 0) return next;
  }
}

// Carries out one packet whose checksum was right. Stay keeps the core stopped and serve_input
// reading; Resume travels up through serve_input and makes halted return.
GdbServer::Next GdbServer::handle(Machine& machine, const std::string& packet) {
  char command = packet.empty() ? '\0' : packet[0];
  std::size_t at = 1;
  uint64_t value = 0;
  switch (command) {
    case '?':
      send_packet(stop_reply(last_signal_));
      return Next::Stay;
    case 'g':
      send_packet(registers_hex(machine));
      return Next::Stay;
    case 'G': {
      if (packet.size() != 1 + 8 * Machine::kDebugRegisters) {
        send_packet("E01");
        return Next::Stay;
      }
      // All words are parsed before any register is set, so a malformed packet changes nothing.
      std::vector<uint32_t> values(Machine::kDebugRegisters);
      for (int i = 0; i < Machine::kDebugRegisters; ++i) {
        if (!parse_word(packet, 1 + 8 * static_cast<std::size_t>(i), values[i])) {
          send_packet("E01");
          return Next::Stay;
        }
      }
      for (int i = 0; i < Machine::kDebugRegisters; ++i) machine.set_debug_register(i, values[i]);
      send_packet("OK");
      return Next::Stay;
    }
    case 'p': {
      // The register number is in hex: "pf" asks for 15, the pc.
      if (!parse_hex(packet, at, value) || at != packet.size() || value >= Machine::kDebugRegisters) {
        send_packet("E01");
        return Next::Stay;
      }
      std::string reply;
      append_word(reply, machine.debug_register(static_cast<int>(value)));
      send_packet(reply);
      return Next::Stay;
    }
    case 'P': {
      uint32_t word = 0;
      // After the number come '=' and exactly eight digits: in "Pf=23010008" `at` is 2 and the
      // size is 11, which is at + 9.
      if (!parse_hex(packet, at, value) || value >= Machine::kDebugRegisters || at >= packet.size() ||
          packet[at] != '=' || packet.size() != at + 9 || !parse_word(packet, at + 1, word)) {
        send_packet("E01");
        return Next::Stay;
      }
      machine.set_debug_register(static_cast<int>(value), word);
      send_packet("OK");
      return Next::Stay;
    }
    case 'm':
      send_packet(read_memory(machine, packet.substr(1)));
      return Next::Stay;
    case 'M':
      send_packet(write_memory(machine, packet.substr(1)));
      return Next::Stay;
    case 'Z':
    case 'z':
      send_packet(breakpoint(machine, packet));
      return Next::Stay;
    case 's':
    case 'c': {
      if (packet.size() > 1) {
        if (!parse_hex(packet, at, value) || at != packet.size() || value > 0xFFFFFFFFu) {
          send_packet("E01");
          return Next::Stay;
        }
        // An optional address after the letter becomes the new pc (register 15) before the core
        // moves.
        machine.set_debug_register(15, static_cast<uint32_t>(value));
      }
      // Continue gets no answer here; the stop reply comes from halted at the next stop. A step is
      // done on the spot and answered at once, without leaving the halted loop.
      if (command == 'c') return Next::Resume;
      machine.step();
      last_signal_ = kSigTrap;
      send_packet(stop_reply(last_signal_));
      return Next::Stay;
    }
    case 'D':
      // The answer must go out first, because drop_client closes the socket.
      send_packet("OK");
      drop_client(machine, "gdb detached");
      return Next::Resume;
    case 'k':
      drop_client(machine, "gdb ended its session");
      return Next::Resume;
    case 'H':
      send_packet("OK");  // one thread
      return Next::Stay;
    default:
      break;
  }
  if (starts_with(packet, "qSupported")) {
    send_packet("PacketSize=" + std::to_string(kPacketSize) + ";qXfer:features:read+;QStartNoAckMode+");
  } else if (packet == "QStartNoAckMode") {
    send_packet("OK");
    // From the next packet on, neither "+" nor "-" is sent, and a packet with a bad checksum is
    // skipped silently. A "+" that gdb still sends for this OK is passed over by the search for
    // '$'.
    no_ack_ = true;
  } else if (starts_with(packet, "qXfer:features:read:")) {
    send_packet(features(packet.substr(std::strlen("qXfer:features:read:"))));
  } else if (packet == "qAttached") {
    send_packet("1");
  } else if (starts_with(packet, "qSymbol")) {
    send_packet("OK");
  } else if (starts_with(packet, "vKill")) {
    send_packet("OK");
    drop_client(machine, "gdb ended its session");
    return Next::Resume;
  } else {
    send_packet("");  // not supported: gdb does without
  }
  return Next::Stay;
}

std::string GdbServer::registers_hex(Machine& machine) const {
  std::string reply;
  for (int i = 0; i < Machine::kDebugRegisters; ++i) append_word(reply, machine.debug_register(i));
  return reply;
}

std::string GdbServer::read_memory(Machine& machine, const std::string& args) const {
  std::size_t at = 0;
  uint64_t address = 0;
  uint64_t length = 0;
  if (!parse_range(args, at, address, length) || at != args.size()) return "E01";
  // Each byte takes two digits in the reply, so at most 2048 bytes are read to stay within 4096
  // digits. gdb accepts a shorter answer than it asked for.
  length = std::min<uint64_t>(length, kPacketSize / 2);
  std::vector<uint8_t> bytes(length);
  std::size_t got = machine.debug_read(static_cast<uint32_t>(address), bytes.data(), bytes.size());
  if (got == 0 && length > 0) return "E14";  // neither flash nor RAM
  std::string reply;
  // Only the bytes actually read are sent, so a range that runs past readable memory gives a short
  // reply.
  append_hex(reply, bytes.data(), got);
  return reply;
}

std::string GdbServer::write_memory(Machine& machine, const std::string& args) {
  std::size_t at = 0;
  uint64_t address = 0;
  uint64_t length = 0;
  std::vector<uint8_t> bytes;
  // The form is "ADDR,LEN:DIGITS", as in "20000000,2:beef", which writes be and then ef. A length
  // that does not match the digits is refused before memory is touched.
  if (!parse_range(args, at, address, length) || length > kPacketSize || at >= args.size() || args[at] != ':' ||
      !decode_hex(args, at + 1, static_cast<std::size_t>(length), bytes)) {
    return "E01";
  }
  return machine.debug_write(static_cast<uint32_t>(address), bytes.data(), bytes.size()) ? "OK" : "E14";
}

std::string GdbServer::breakpoint(Machine& machine, const std::string& packet) {
  // Z0 software, Z1 hardware: the emulator keeps both alike. No watchpoints.
  if (packet.size() < 3 || (packet[1] != '0' && packet[1] != '1') || packet[2] != ',') return "";
  std::size_t at = 3;
  uint64_t address = 0;
  uint64_t kind = 0;
  // Only the part before a ';' is parsed: "Z0,8000100,2;..." leaves "8000100,2". The kind after
  // the comma must be there but is not used further.
  std::size_t end = packet.find(';', at);  // conditions are gdb's to evaluate
  std::string range = packet.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::size_t parsed = 0;
  if (!parse_range(range, parsed, address, kind) || parsed != range.size()) return "E01";
  bool on = packet[0] == 'Z';
  machine.set_breakpoint(static_cast<uint32_t>(address), on);
  // Remembered for drop_client. Bit 0 is cleared, so 8000100 and 8000101 are one entry, and
  // setting or removing the same one twice does no harm to the set.
  if (on) breakpoints_.insert(static_cast<uint32_t>(address) & ~1u);
  else breakpoints_.erase(static_cast<uint32_t>(address) & ~1u);
  return "OK";
}

std::string GdbServer::features(const std::string& args) const {
  // target.xml:OFFSET,LENGTH
  const std::string annex = "target.xml:";
  if (!starts_with(args, annex.c_str())) return "E00";
  std::size_t at = annex.size();
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!parse_range(args, at, offset, length) || at != args.size()) return "E01";
  const std::string xml = kTargetXml;
  // An offset at or past the end is answered with a bare "l", the mark for nothing more to come;
  // this also keeps substr from throwing.
  if (offset >= xml.size()) return "l";
  std::string chunk = xml.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  // "m" tells gdb to ask again from a later offset, "l" that this piece reaches the end. Offset 0
  // with length 100 (hex) gives "m" and the first 256 characters.
  return (offset + chunk.size() >= xml.size() ? "l" : "m") + chunk;
}

// Frames the data as '$', data, '#', checksum: "OK" becomes "$OK#9a", since 4f + 4b = 9a.
void GdbServer::send_packet(const std::string& data) {
  std::string framed = "$";
  unsigned sum = 0;
  for (char c : data) {
    // These four have a meaning of their own in the protocol, so each goes out as '}' and the
    // character with bit 0x20 flipped: '}' becomes "}]". The checksum covers the escaped form, as
    // that is what gdb adds up.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      framed += '}';
      sum += '}';
      c = static_cast<char>(c ^ 0x20);
    }
    framed += c;
    sum += static_cast<unsigned char>(c);
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  send_raw(framed + tail);
}

void GdbServer::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (client_ >= 0 && done < bytes.size()) {
    // The send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; otherwise SIGPIPE would end the process by default.
    ssize_t sent = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd ready{client_, POLLOUT, 0};
      poll(&ready, 1, kHaltedPollMs);
    } else {
      return;  // gone: the next read finds it closed
    }
  }
}

}  // namespace tools
