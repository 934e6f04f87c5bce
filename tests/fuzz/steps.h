// The fuzz target's input as a schedule (the format is at the head of
// bridge_fuzz.cpp): records of raw input and records that are whole steps
// of a session, decoded against what the schedule has announced so far (the
// last send command's count, where its block began, when the last host byte
// arrives), and the mutator that composes sessions from such steps.
#ifndef VANTREL_TESTS_FUZZ_STEPS_H
#define VANTREL_TESTS_FUZZ_STEPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bridge_timing.h"
#include "main.h"
#include "sim/board.h"
#include "unit_rules.h"

namespace fuzz {
namespace steps {

using sim::Nanos;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPowerOn = 0xB7;
constexpr Nanos kBooted = timing::kBootDone;
// Bounds on one input's work, so that a run takes a fraction of a
// millisecond and the heaviest a few tens: enough to fill every ring of the
// bridge once and overflow it. Each kind has its bound, and all share one in
// bytes of console trace, which the console's line rate makes the slowest
// to get out: a byte on any line costs one, a line end a unit's trace (its
// poll, its frame), a module burst its read's, each misreported read a retry
// line's.
constexpr std::size_t kLineEndWork = 40;
constexpr std::size_t kBurstWork = 32;
constexpr std::size_t kReportWork = 16;
constexpr Nanos kScheduleLimit = 60 * sim::kSecond;
constexpr std::size_t kHostLimit = HOST_RX_RING_SIZE + 2048;
constexpr std::size_t kHostFloodMax = HOST_RX_RING_SIZE + 1024;
constexpr std::size_t kModuleLimit = CONSOLE_TX_RING_SIZE + 2048;
constexpr std::size_t kConsoleLimit = 2 * CONSOLE_RX_RING_SIZE + 1024;
constexpr std::size_t kWorkLimit = HOST_RX_RING_SIZE + CONSOLE_TX_RING_SIZE / 2;
constexpr unsigned kReportReadsLimit = 4096;
constexpr std::size_t kLengthWorkLimit = 0xFFFF + 2048;  // one read of the largest length, and some
constexpr unsigned kOps = 16;

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size), start_(data) {}
  bool empty() const { return size_ == 0; }
  std::size_t offset() const { return static_cast<std::size_t>(data_ - start_); }
  uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  Bytes bytes(std::size_t count) {
    count = std::min(count, size_);
    Bytes out(data_, data_ + count);
    data_ += count;
    size_ -= count;
    for (uint8_t& b : out) b = b == 'H' ? 'h' : b;
    return out;
  }
  // k bytes repeated to `length`; a counting pattern when k is 0.
  Bytes pattern(std::size_t length) {
    Bytes unit = bytes(byte());
    static const char kCounting[] = "abcdefghijklmnopqrstuvwxyz";
    if (unit.empty()) unit.assign(kCounting, kCounting + 26);
    Bytes out;
    out.reserve(length + unit.size());
    while (out.size() < length) out.insert(out.end(), unit.begin(), unit.end());
    out.resize(length);
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  const uint8_t* start_;
};

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- The tables of what matters ----------------------------------------------

// Commands the inspector knows, and near misses.
inline const char* const kCommands[] = {
    "AT+CIPSEND=", "AT+CIPSENDBUF=", "AT+CIPSENDEX=", "AT+CIPMODE=1", "AT+CIPMODE=0", "AT+CIPMODE=",
    "AT+CIPSEND",  "AT",             "AT+CIPSENDX=",  "AT+CIPMODE=2", "at+cipsend=", "AT+CIPSTART=\"TCP\",\"10.0.0.2\",80",
};
constexpr std::size_t kCountedCommands = 3;  // the first three take a count
// Counts at the edges: pieces of 511, the rings, five characters and six.
inline const char* const kCounts[] = {
    "0",    "1",    "2",    "3",     "5",     "510",   "511", "512", "1022", "1023",  "1024",  "2048",
    "4096", "8191", "8192", "99999", "00005", "100000", "-1", "abc", " 7",   "05,1", "",     "1533",
};
// Module output lengths at the edges of a piece, the read buffer and the host ring.
constexpr uint32_t kBurstLengths[] = {1,    2,    17,   1046, 1047, 1048, 1049,  2093,  2094,
                                      4095, 4096, 4097, 8191, 8192, 9000, 12000};
inline const char* const kResponses[] = {"OK\r\n", "\r\nready\r\n", "CONNECT\r\n", "SEND OK\r\n",
                                          "link is not valid\r\n", "ERROR\r\n", "\r\n"};
// Register values: nothing, the one status that means output, others, the
// largest length, lengths at a piece's edge, room.
constexpr uint16_t kRegisterValues[] = {0, 1, 2, 0xFFFF, 1047, 1048, 3000, 0x0400};
constexpr uint8_t kRegisters[] = {SPI_REG_INT_STTS, SPI_REG_RX_DAT_LEN, SPI_REG_TX_BUFF_AVAIL};
// How many reads a misreport lasts: around the poll's give-up, and a few.
constexpr unsigned kReportReads[] = {1, 2, 3, SPI_AVAIL_MAX_READS - 1, SPI_AVAIL_MAX_READS, SPI_AVAIL_MAX_READS + 1,
                                     SPI_AVAIL_MAX_READS + 2, 2 * (SPI_AVAIL_MAX_READS + 1), 3 * (SPI_AVAIL_MAX_READS + 1)};

// A gap between two host bytes' arrivals around the guard time: from one
// tick under it to two over, in quarter ticks.
inline Nanos guard_gap(unsigned index) { return (HOST_SILENCE_TICKS - 2) * sim::kMilli + (index % 16) * sim::kMilli / 4; }

// The same around the hold of a lone "+" or "++".
inline Nanos hold_gap(unsigned index) { return (HOST_ESCAPE_HOLD_TICKS - 2) * sim::kMilli + (index % 16) * sim::kMilli / 4; }

// A pause that matters, measured from the last host byte's arrival: the
// guard time (p < 96), the hold (< 128), k re-reads of the availability poll
// (< 192), the poll's give-up, around it (the rest).
inline Nanos pause_length(uint8_t p) {
  if (p < 96) return guard_gap(p) + (p / 16) * sim::kMilli / 16;
  if (p < 128) return hold_gap(p);
  Nanos reread = SPI_AVAIL_REREAD_US * sim::kMicro;
  if (p < 192) return (p - 128) % 8 * reread + ((p - 128) / 8) * sim::kMilli / 4;
  return SPI_AVAIL_MAX_READS * reread + (static_cast<Nanos>(p) - 224) * sim::kMilli;
}

inline std::string console_line(uint8_t l) {
  switch (l % 10) {
    case 0: return "check\r";
    case 1: return "check\r\n";
    case 2: return "\r";
    case 3: return "\r\n\n";
    case 4: return "check";
    case 5: return std::string(CONSOLE_LINE_MAX - 1, 'x') + "\r";
    case 6: return std::string(CONSOLE_LINE_MAX, 'x') + "\r";
    case 7: return std::string(CONSOLE_LINE_MAX + 1, 'x') + "check\r";
    case 8: return "checkcheck\r";
    default: return "\n";
  }
}

// ---- Decoding ----------------------------------------------------------------

// Where the input's schedule starts and whether it needs power-on.
struct Plan {
  std::size_t skip = 0;  // the power-on byte
  Nanos origin = kBooted;
  Nanos first_event = sim::kNever;
  std::vector<std::size_t> records;  // offsets of the records, behind skip
};

// Stands in for the session when the input is only read: follows the host
// line as the board does, schedules nothing.
class Dry {
 public:
  explicit Dry(Plan& plan) : plan_(plan) {}
  void host(Nanos at, const Bytes& bytes) {
    seen(at);
    Nanos start = std::max(at, line_free_);
    line_free_ = start + bytes.size() * sim::kUartCharNs;
    last_ = line_free_;
  }
  void console(Nanos at, const Bytes&) { seen(at); }
  void module(Nanos at, const Bytes&) { seen(at); }
  void reports(Nanos at, uint8_t, uint16_t, unsigned) { seen(at); }
  void irq(Nanos at, bool) { seen(at); }
  Nanos host_first_arrival(Nanos at) const { return std::max(at, line_free_) + sim::kUartCharNs; }
  Nanos last_host_arrival() const { return last_; }

 private:
  void seen(Nanos at) { plan_.first_event = std::min(plan_.first_event, at); }
  Plan& plan_;
  Nanos line_free_ = 0;
  Nanos last_ = sim::kNever;
};

// Schedules the records on `target` (a Session, or Dry) from `origin`;
// returns when the last one is done. `records` gets each record's offset.
template <typename Target>
Nanos schedule(Reader& in, Target& target, Nanos origin, std::vector<std::size_t>* records = nullptr) {
  Nanos at = origin;
  std::size_t host_bytes = 0;
  std::size_t module_bytes = 0;
  std::size_t console_bytes = 0;
  unsigned report_reads = 0;
  // What the schedule has announced: the last send command's count and kind,
  // when the block that followed it began and how long it was.
  long announced = 0;
  bool announced_ex = false;
  Nanos block_start = sim::kNever;
  std::size_t block_length = 0;

  std::size_t work = 0;
  // How many of `bytes` fit both bounds, each line end costing `per_end` more.
  auto fitting = [&work](const Bytes& bytes, std::size_t kind_left, std::size_t per_end) {
    std::size_t count = 0;
    for (; count < bytes.size() && count < kind_left; ++count) {
      std::size_t cost = 1 + (bytes[count] == '\n' || bytes[count] == '\r' ? per_end : 0);
      if (work + cost > kWorkLimit) break;
      work += cost;
    }
    return count;
  };
  auto host = [&](const Bytes& bytes) {
    Bytes sent(bytes.begin(), bytes.begin() + fitting(bytes, kHostLimit - host_bytes, kLineEndWork));
    if (sent.empty()) return;
    host_bytes += sent.size();
    target.host(at, sent);
  };
  auto console = [&](const Bytes& bytes) {
    std::size_t count = fitting(bytes, kConsoleLimit - console_bytes, kLineEndWork);
    console_bytes += count;
    target.console(at, Bytes(bytes.begin(), bytes.begin() + count));
  };
  auto module = [&](Nanos when, Bytes output) {
    if (work + kBurstWork > kWorkLimit) return;
    work += kBurstWork;
    output.resize(fitting(output, kModuleLimit - module_bytes, 0));
    module_bytes += output.size();
    target.module(when, output);
  };
  std::size_t length_work = 0;
  auto reports = [&](uint8_t reg, uint16_t value, unsigned reads) {
    reads = std::min(reads, kReportReadsLimit - report_reads);
    // Each misreported length is a read frame of that many bytes for the host.
    if (reg == SPI_REG_RX_DAT_LEN && value > 0) {
      reads = std::min<unsigned>(reads, static_cast<unsigned>((kLengthWorkLimit - length_work) / value));
      length_work += static_cast<std::size_t>(reads) * value;
    }
    reads = std::min<unsigned>(reads, static_cast<unsigned>((kWorkLimit - work) / kReportWork));
    work += reads * kReportWork;
    report_reads += reads;
    target.reports(at, reg, value, reads);
  };
  // The next host byte arrives `gap` after the last one did (or at once).
  auto after_last_host = [&](Nanos gap) {
    Nanos last = target.last_host_arrival();
    if (last == sim::kNever) return;
    Nanos start = last + gap - sim::kUartCharNs;
    at = std::max(at, (start + sim::kMicro - 1) / sim::kMicro * sim::kMicro);
  };

  while (!in.empty() && at < origin + kScheduleLimit) {
    if (records != nullptr) records->push_back(in.offset());
    uint8_t op = in.byte() % kOps;
    at += in.byte() * 20 * sim::kMicro;
    switch (op) {
      case 0:
        host(in.bytes(in.byte()));
        break;
      case 1:
        console(in.bytes(in.byte()));
        break;
      case 2: {
        uint16_t length = in.word();
        module(at, in.pattern(length));
        break;
      }
      case 3: {
        uint8_t reg = kRegisters[in.byte() % 3];
        uint16_t value = in.word();
        reports(reg, value, in.word());
        break;
      }
      case 4:
        // Held low the line keeps the loop reading the status register; a
        // bounded pulse keeps a run's transactions countable.
        target.irq(at, false);
        target.irq(at + (in.byte() + 1) * 20 * sim::kMicro, true);
        break;
      case 5:
        host(in.pattern(std::min<std::size_t>(in.word(), kHostFloodMax)));
        break;
      case 6:
        at += in.byte() * 10 * sim::kMilli;
        break;
      case 7:
        console(in.pattern(std::min<std::size_t>(in.word(), kConsoleLimit)));
        break;
      case 8: {
        uint8_t c = in.byte();
        uint8_t v = in.byte();
        std::size_t index = c % std::size(kCommands);
        std::string line = kCommands[index];
        if (index < kCountedCommands) line += kCounts[v % std::size(kCounts)];
        static const char* const kEndings[] = {"\r\n", "\r\n", "\n", ""};
        line += kEndings[v >> 6];
        Bytes bytes = text(line);
        if (index < kCountedCommands) {
          announced = unit_rules::count_field(bytes, line.find('=') + 1);
          announced_ex = index == 2;
        }
        host(bytes);
        break;
      }
      case 9: {
        uint8_t d = in.byte();
        long length = std::max(0L, std::min(announced, 16L * 1024) + static_cast<long>(d % 9) - 4);
        Bytes block = in.pattern(static_cast<std::size_t>(length));
        if (announced_ex && (d & 0x80) != 0 && length >= 2) {
          // Where the backslash goes: the start, around a piece's end, the middle, the end.
          std::size_t last = static_cast<std::size_t>(length) - 2;
          const std::size_t cuts[] = {0, 1, HOST_UNIT_MAX - 2, HOST_UNIT_MAX - 1, HOST_UNIT_MAX, last / 2, last - 1, last};
          std::size_t cut = std::min(cuts[d >> 4 & 7], last);
          block[cut] = '\\';
          block[cut + 1] = '0';
        }
        block_start = target.host_first_arrival(at) - sim::kUartCharNs;
        block_length = block.size();
        host(block);
        break;
      }
      case 10: {
        // Bits 0-3: the gap before, 15 none; 4-6: the gap after. Bit 7:
        // typed in two parts instead, bit 6 "++" then "+", else "+" then
        // "++", bits 4-5 the gap between them (5 ms, past the guard time,
        // a tick either side of the hold), then the guard time.
        uint8_t g = in.byte();
        if ((g & 15) != 15) after_last_host(guard_gap(g & 15));
        if ((g & 0x80) != 0) {
          bool pair_first = (g & 0x40) != 0;
          host(text(pair_first ? "++" : "+"));
          const Nanos between[] = {5 * sim::kMilli, guard_gap(15), hold_gap(4), hold_gap(12)};
          after_last_host(between[g >> 4 & 3]);
          host(text(pair_first ? "+" : "++"));
          after_last_host(guard_gap(12));
        } else {
          host(text("+++"));
          after_last_host(guard_gap((g >> 4 & 7) * 2));
        }
        break;
      }
      case 11:
        after_last_host(pause_length(in.byte()));
        break;
      case 12: {
        uint16_t b = in.word();
        Nanos when = at;
        if (block_start != sim::kNever) when = block_start + (b % (block_length + 8)) * sim::kUartCharNs;
        module(std::max((when + sim::kMicro - 1) / sim::kMicro * sim::kMicro, origin), text(kResponses[4]));
        break;
      }
      case 13: {
        uint8_t l = in.byte();
        if (l >= 0xF0) {
          module(at, text(kResponses[l % std::size(kResponses)]));
        } else {
          module(at, in.pattern(kBurstLengths[l % std::size(kBurstLengths)]));
        }
        break;
      }
      case 14: {
        uint8_t r = in.byte();
        uint8_t v = in.byte();
        uint8_t n = in.byte();
        reports(kRegisters[r % 3], kRegisterValues[v % std::size(kRegisterValues)],
                n < 128 ? kReportReads[n % std::size(kReportReads)] : n - 128u);
        break;
      }
      default:
        console(text(console_line(in.byte())));
        break;
    }
  }
  return at;
}

// Reads the input without running it.
inline Plan plan(const uint8_t* data, std::size_t size) {
  Plan plan;
  if (size > 0 && data[0] == kPowerOn) {
    plan.skip = 1;
    plan.origin = 0;
  }
  Dry dry(plan);
  Reader in(data + plan.skip, size - plan.skip);
  (void)schedule(in, dry, plan.origin, &plan.records);
  return plan;
}

// ---- Mutating whole steps ----------------------------------------------------

// A fresh record: a step with operands the fuzzer would take long to find.
inline Bytes fresh_record(std::minstd_rand& random) {
  auto byte = [&random] { return static_cast<uint8_t>(random()); };
  static const char kAlphabet[] = "AT+CIPSENDMO=0123456789\r\n+\\abc";
  uint8_t op = static_cast<uint8_t>(random() % 3 == 0 ? random() % 8 : 8 + random() % 8);
  // Mostly no delay or a short one: steps follow each other.
  uint8_t delay = static_cast<uint8_t>(random() % 2 == 0 ? 0 : random() % 64);
  Bytes r = {op, delay};
  switch (op) {
    case 0:
    case 1: {
      std::size_t n = random() % 12;
      r.push_back(static_cast<uint8_t>(n));
      for (std::size_t i = 0; i < n; ++i) r.push_back(static_cast<uint8_t>(kAlphabet[random() % (sizeof kAlphabet - 1)]));
      break;
    }
    case 2:
    case 5:
    case 7:
      r.push_back(byte());
      r.push_back(static_cast<uint8_t>(random() % 8));
      r.push_back(0);  // the counting pattern
      break;
    case 3: r.insert(r.end(), {byte(), byte(), byte(), static_cast<uint8_t>(random() % 64), 0}); break;
    case 4:
    case 6:
    case 10:
    case 11:
    case 15: r.push_back(byte()); break;
    case 8:  // mostly the commands that set a mode or announce a block
      r.insert(r.end(), {static_cast<uint8_t>(random() % 4 == 0 ? byte() : random() % 7), byte()});
      break;
    case 14:  // half of them no room, for about as long as the poll waits
      if (random() % 2 == 0) {
        r.insert(r.end(), {2, 0, static_cast<uint8_t>(3 + random() % 6)});
      } else {
        r.insert(r.end(), {byte(), byte(), byte()});
      }
      break;
    case 9: r.insert(r.end(), {byte(), 0}); break;
    case 12: r.insert(r.end(), {byte(), byte()}); break;
    default:  // 13: mostly bursts short of the host ring's edges, which take long to get out
      r.insert(r.end(), {static_cast<uint8_t>(random() % 4 == 0 ? byte() : random() % 8), 0});
      break;
  }
  return r;
}

// Inserts, drops, repeats or swaps whole records, or changes one's delay.
inline std::size_t mutate(uint8_t* data, std::size_t size, std::size_t max_size, std::minstd_rand& random) {
  Plan p = plan(data, size);
  std::vector<std::size_t> starts;  // absolute offsets, and the end
  for (std::size_t offset : p.records) starts.push_back(p.skip + offset);
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    records.emplace_back(data + starts[i], data + end);
  }
  std::size_t pick = records.empty() ? 0 : random() % records.size();
  switch (records.empty() ? 0 : random() % 6) {
    case 0:
    case 1:
      records.insert(records.begin() + static_cast<std::ptrdiff_t>(records.empty() ? 0 : random() % (records.size() + 1)),
                     fresh_record(random));
      break;
    case 2: records.erase(records.begin() + static_cast<std::ptrdiff_t>(pick)); break;
    case 3: records.insert(records.begin() + static_cast<std::ptrdiff_t>(pick), records[pick]); break;
    case 4:
      if (pick + 1 < records.size()) std::swap(records[pick], records[pick + 1]);
      break;
    default:
      if (records[pick].size() > 1) records[pick][1] = static_cast<uint8_t>(random() % 2 == 0 ? 0 : random());
      break;
  }
  Bytes out(data, data + p.skip);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  if (out.size() > max_size) out.resize(max_size);
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace steps
}  // namespace fuzz

#endif  // VANTREL_TESTS_FUZZ_STEPS_H
