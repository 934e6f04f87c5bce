// The reference model of how host bytes become units and which modes each
// unit leaves, written from the bridge's rules and nothing else: fed the
// host bytes with their arrival times, what the wire showed of each poll
// (when it started, whether it gave up) and the module's refusals, it gives
// the units the module must receive, in order.
//
// The rules, as the model applies them:
//   - command mode: a line ends at LF (kept); a line that reaches 511 bytes
//     goes as a piece and the rest continues it; only a fresh unit (not a
//     continuation) is inspected or can be the escape, its first three bytes
//     "+++", which is a unit of its own;
//   - inspection: AT+CIPMODE= with 1 or 0 at index 11 sets or clears the
//     transparent setting and starts or ends transparent transmission (1
//     not while several links are on, as the module refuses it);
//     AT+CIPMUX= with 1 or 0 at index 10 turns several links on or off; a
//     bare AT+CIPSEND (nothing but CR and LF behind it) starts transparent
//     transmission while the setting is on and one link is in use;
//     AT+CIPSEND=n, AT+CIPSENDBUF=n, AT+CIPSENDEX=n with n > 0 (at most 5
//     characters, atoi; with several links behind a link id 0 to 4 and a
//     comma) arm send mode for n bytes, unless the setting is on; a unit
//     whose poll gave up changes nothing;
//   - send mode: the next n bytes are the block, in pieces of at most 511,
//     never inspected; an EX block also ends right after its first
//     backslash-zero pair; a refusal ("link is not valid" read while the
//     block is armed) ends it for bytes that arrive after the refusal has
//     left the host port, and what was collected goes as its last piece;
//     a piece of a block that goes ends the line the command was on;
//   - transparent mode: lines and 511-byte pieces, nothing inspected (but
//     whole lines after AT+CIPMODE=1 and before the bare AT+CIPSEND, while
//     the module still takes commands); a unit without LF that saw 20 ms of
//     silence goes as it stands, except a "+" or "++" begun after 20 ms of
//     silence, which waits for the rest of an escape for up to 0.5 s;
//     "+++" with 20 ms of silence before and after is the escape, and
//     ends transmission, not the setting; a data unit that reads "+++"
//     goes as "++" and "+", since the module would take it for the escape,
//     and the "+" only if the "++" went;
//     a refusal read after the bare AT+CIPSEND was sent and before the next
//     unit ends the transmission it began.
//
// Silence is what the bridge's 1 ms tick shows: a byte came after silence
// when the tick read at its arrival is at least silence_ticks past the one
// read at the byte before, so a gap of 20 to 22 ms is silence or not by
// where the ticks fall. The model counts them as the bridge does; a byte that
// arrives on a tick's edge could see either count, and stops it. The hold of
// a lone "+" or "++" is counted the same way, in hold_ticks.
#ifndef VANTREL_TESTS_FUZZ_UNIT_RULES_H
#define VANTREL_TESTS_FUZZ_UNIT_RULES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace unit_rules {

using Nanos = uint64_t;
using Bytes = std::vector<uint8_t>;

constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
constexpr Nanos kMs = 1000000;
constexpr std::size_t kUnitMax = 511;

struct HostByte {
  uint8_t value;
  Nanos arrived;  // its stop bit ended
};

// What the wire showed of the poll of one unit, in unit order.
struct Poll {
  Nanos started = kNever;  // its first availability read
  bool gave_up = false;
};

// A chunk that began with "link is not valid".
struct Refusal {
  Nanos read = 0;  // its read frame began
  Nanos left = 0;  // its last byte's stop bit on the host port
};

enum class Kind { Line, Piece, Escape, Block, Flushed };

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Line: return "line";
    case Kind::Piece: return "511-byte piece";
    case Kind::Escape: return "escape";
    case Kind::Block: return "block";
    case Kind::Flushed: return "silence-flushed unit";
  }
  return "?";
}

struct Unit {
  Bytes bytes;
  Kind kind = Kind::Line;
  bool continues = false;   // continues a cut line
  bool transparent = false;  // formed in transparent mode
  std::size_t first = 0;    // index of its first host byte
  // Modes once the bridge has handled it.
  bool transparent_after = false;
  bool waiting_after = false;  // transparent by AT+CIPMODE=1 alone: the module still takes commands
  long send_left_after = 0;
};

struct Options {
  // Bytes may have been dropped (the bridge reported some): a byte is taken
  // for certain only while fewer than ring_size bytes can be waiting.
  bool drops_reported = false;
  std::size_t ring_size = 0;
  Nanos refusal_margin = 0;  // host bytes this close to a refusal are ambiguous
  // The tick: it reads k from tick_origin + k ms on.
  Nanos tick_origin = 0;
  uint64_t silence_ticks = 21;
  uint64_t hold_ticks = 501;
};

struct Outcome {
  std::vector<Unit> units;          // completed, in order
  Unit pending;                     // being collected at the end
  std::optional<std::string> stopped;  // why the model stopped early
  std::size_t refusals_applied = 0;
  std::vector<std::size_t> transmission_refused;  // units whose bare AT+CIPSEND the module refused
};

// Whether a unit reads "+++" and nothing else.
inline bool is_plus3(const Bytes& b) { return b.size() == 3 && b[0] == '+' && b[1] == '+' && b[2] == '+'; }

// The count field of a send command: at most 5 characters before NUL, CR or
// LF (else -1), converted as atoi does.
inline long count_field(const Bytes& unit, std::size_t at) {
  std::string field;
  for (std::size_t i = at; i < unit.size() && unit[i] != 0 && unit[i] != '\r' && unit[i] != '\n'; ++i) {
    if (field.size() == 5) return -1;
    field += static_cast<char>(unit[i]);
  }
  return std::atol(field.c_str());
}

class Model {
 public:
  Model(const Options& options, const std::vector<Poll>& polls) : options_(options), polls_(polls) {}

  // boots: when each chunk that began "\r\nready" was read by the loop.
  Outcome run(const std::vector<HostByte>& bytes, const std::vector<Refusal>& refusals,
              const std::vector<Nanos>& boots = {}) {
    refusals_ = &refusals;
    boots_ = &boots;
    std::size_t next_refusal = 0;
    std::size_t next_read = 0;
    for (std::size_t i = 0; i < bytes.size() && !out_.stopped; ++i) {
      for (; next_read < refusals.size() && refusals[next_read].read < bytes[i].arrived; ++next_read)
        refuse_transmission(refusals[next_read]);
      boots_read_before(bytes[i].arrived, true);
      for (; next_refusal < refusals.size() && refusals[next_refusal].left < bytes[i].arrived && !out_.stopped;
           ++next_refusal) {
        const Refusal& refusal = refusals[next_refusal];
        bool close = bytes[i].arrived - refusal.left <= options_.refusal_margin ||
                     (i > 0 && refusal.left - bytes[i - 1].arrived <= options_.refusal_margin);
        if (close && applies(refusal)) stop("a host byte arrived as a refusal left the host port");
        else refuse(refusals[next_refusal]);
      }
      if (out_.stopped) break;
      if (options_.drops_reported && i - taken_before(bytes[i].arrived) >= options_.ring_size) {
        stop("host bytes may have been dropped from byte " + std::to_string(i) + " on");
        break;
      }
      if (on_tick_edge(bytes[i].arrived)) {
        stop("host byte " + std::to_string(i) + " arrived on a tick's edge");
        break;
      }
      uint64_t ticks = i == 0 ? ~uint64_t{0} : tick(bytes[i].arrived) - tick(bytes[i - 1].arrived);
      byte(bytes[i], i, ticks >= options_.silence_ticks, ticks >= options_.hold_ticks);
      last_arrived_ = bytes[i].arrived;
    }
    for (; next_read < refusals.size() && !out_.stopped; ++next_read) refuse_transmission(refusals[next_read]);
    for (; next_refusal < refusals.size() && !out_.stopped; ++next_refusal) refuse(refusals[next_refusal]);
    if (!out_.stopped) silence(true);  // nothing follows the last byte
    out_.pending = unit_;
    return out_;
  }

 private:
  void stop(const std::string& why) {
    if (!out_.stopped) out_.stopped = why + " (after unit " + std::to_string(out_.units.size()) + ")";
  }

  // Host bytes of units whose poll had started by `at` had left the ring.
  // Polls start in unit order and `at` never decreases.
  std::size_t taken_before(Nanos at) {
    while (taken_units_ < out_.units.size() && poll(taken_units_).started <= at)
      taken_bytes_ += out_.units[taken_units_++].bytes.size();
    return taken_bytes_;
  }

  const Poll& poll(std::size_t index) const {
    static const Poll kNotYet{};
    return index < polls_.size() ? polls_[index] : kNotYet;
  }

  bool unit_is(const char* text) const {
    return unit_.bytes.size() == std::strlen(text) && std::memcmp(unit_.bytes.data(), text, unit_.bytes.size()) == 0;
  }

  // Silence after the unit's last byte (transparent mode only); `held`: it
  // lasted the hold of a lone "+" or "++".
  void silence(bool held) {
    if (!transparent_ || send_left_ > 0 || unit_.bytes.empty()) return;
    if (unit_is("+++") && unit_guarded_) {
      emit(Kind::Escape);
      return;
    }
    // Someone typing the escape, for a while.
    if ((unit_is("+") || unit_is("++")) && unit_guarded_ && !held) return;
    if (!is_plus3(unit_.bytes)) {
      emit(Kind::Flushed);
      return;
    }
    Unit rest = unit_;
    unit_.bytes.resize(2);
    std::size_t first_half = out_.units.size();
    emit(Kind::Flushed);
    if (poll(first_half).gave_up) return;  // the "+" is given up with it
    rest.bytes.erase(rest.bytes.begin(), rest.bytes.begin() + 2);
    rest.first += 2;
    unit_ = rest;
    emit(Kind::Flushed);
  }

  uint64_t tick(Nanos at) const { return at < options_.tick_origin ? 0 : (at - options_.tick_origin) / kMs; }
  bool on_tick_edge(Nanos at) const { return at > options_.tick_origin && (at - options_.tick_origin) % kMs == 0; }

  void byte(const HostByte& host, std::size_t index, bool after_silence, bool after_hold) {
    if (after_silence) silence(after_hold);
    if (unit_.bytes.empty()) {
      unit_.first = index;
      unit_.continues = cut_ && send_left_ == 0;
      unit_.transparent = transparent_ && send_left_ == 0;
      unit_guarded_ = after_silence;
    }
    uint8_t b = host.value;
    unit_.bytes.push_back(b);
    std::size_t n = unit_.bytes.size();

    if (send_left_ > 0) {
      --send_left_;
      if (send_ex_ && ex_backslash_ && b == '0') send_left_ = 0;
      ex_backslash_ = b == '\\';
      if (send_left_ == 0 || n == kUnitMax) emit(Kind::Block);
      return;
    }
    if (b == '\n') {
      emit(Kind::Line);
      return;
    }
    if (!transparent_ && !unit_.continues && n == 3 && unit_is("+++")) {
      emit(Kind::Escape);
      return;
    }
    if (n == kUnitMax) emit(Kind::Piece);
  }

  // Whether the bridge was armed when it watched the chunk: it had taken
  // the command by then, and the block had not yet ended.
  bool applies(const Refusal& refusal) const {
    return armed_ever_ && poll(armed_by_).started < refusal.read && send_left_ > 0;
  }

  void refuse(const Refusal& refusal) {
    if (!applies(refusal)) return;
    ++out_.refusals_applied;
    send_left_ = 0;
    if (!unit_.bytes.empty()) emit(Kind::Block);
    else cut_ = false;  // as at the end of any block
  }

  // The bridge takes a refusal for one of the bare AT+CIPSEND that began
  // transmission while nothing was sent after it.
  void refuse_transmission(const Refusal& refusal) {
    if (!transparent_ || !confirming_ || poll(confirm_by_).started >= refusal.read) return;
    if (!unit_.bytes.empty()) {
      stop("host bytes came while the module refused transparent transmission");
      return;
    }
    transparent_ = confirming_ = false;
    out_.transmission_refused.push_back(confirm_by_);
  }

  void inspect(const Unit& unit) {
    const Bytes& b = unit.bytes;
    auto starts = [&b](const char* text, std::size_t at = 0) {
      std::size_t length = std::strlen(text);
      if (b.size() < at + length) return false;
      return std::memcmp(b.data() + at, text, length) == 0;
    };
    if (starts("AT+CIPMODE=")) {
      bool refused = b.size() > 11 && b[11] == '1' && mux_;  // not with several links
      if (!refused && b.size() > 11 && (b[11] == '1' || b[11] == '0')) setting_ = transparent_ = waiting_ = b[11] == '1';
      return;
    }
    if (starts("AT+CIPMUX=")) {
      if (b.size() > 10 && (b[10] == '1' || b[10] == '0')) mux_ = b[10] == '1';
      return;
    }
    if (!starts("AT+CIPSEND")) return;
    std::size_t field = 0;
    bool ex = false;
    if (starts("=", 10)) {
      field = 11;
    } else if (starts("BUF=", 10)) {
      field = 14;
    } else if (starts("EX=", 10)) {
      field = 13;
      ex = true;
    } else {
      bool bare = b.size() > 10;
      for (std::size_t i = 10; i < b.size() && bare; ++i) bare = b[i] == '\r' || b[i] == '\n';
      if (bare && setting_ && !mux_) {
        transparent_ = confirming_ = true;
        waiting_ = false;
        confirm_by_ = out_.units.size() - 1;
      }
      return;
    }
    bool link = !mux_ || (b.size() > field + 1 && b[field] >= '0' && b[field] <= '4' && b[field + 1] == ',');
    if (!link || setting_) return;
    long count = count_field(b, mux_ ? field + 2 : field);
    if (count <= 0) return;
    send_left_ = count;
    send_ex_ = ex;
    ex_backslash_ = false;
    armed_by_ = out_.units.size() - 1;
    armed_ever_ = true;
  }

  // A module that starts again has its settings as made; where that falls
  // among the units is not told, so the model stops if it mattered.
  // flush: between host bytes, where a unit the guard time has ended goes
  // before the boot (not from emit, which is that unit going).
  void boots_read_before(Nanos at, bool flush) {
    while (next_boot_ < boots_->size() && (*boots_)[next_boot_] < at) {
      std::size_t boot = next_boot_;
      // The bridge flushes a unit by silence before the next host byte if
      // the guard time runs out first: before a boot read after that.
      if (flush && !unit_.bytes.empty() && last_arrived_ != kNever) {
        uint64_t quiet = tick((*boots_)[boot]) - tick(last_arrived_);
        if (quiet == options_.silence_ticks || quiet == options_.hold_ticks)
          stop("a boot was read as the guard or hold time ran out");
        else if (quiet > options_.silence_ticks) silence(quiet > options_.hold_ticks);
        if (next_boot_ != boot) continue;  // the flushed unit took it
      }
      if ((setting_ || mux_) && !transparent_ && send_left_ == 0) stop("the module started again with settings made");
      ++next_boot_;
    }
  }

  void emit(Kind kind) {
    std::size_t index = out_.units.size();
    // The bridge inspects a unit as its poll starts: a boot read by then,
    // however late it came behind the unit's bytes, came before.
    boots_read_before(poll(index).started, false);
    if (out_.stopped) return;
    if (confirming_ && index == confirm_by_ + 1) {
      // The bridge handles this unit after the bare AT+CIPSEND's poll; a
      // refusal read before that was taken for it, in whatever order the
      // host bytes arrived, and the units from here on follow the mode it
      // left, which this grouping did not.
      for (const Refusal& refusal : *refusals_) {
        if (refusal.read > poll(confirm_by_).started && refusal.read < poll(index).started) {
          stop("host bytes came while the module refused transparent transmission");
          return;
        }
      }
      confirming_ = false;  // the bridge sent this unit before any refusal came
    }
    Unit unit = unit_;
    unit.kind = kind;
    unit_ = Unit{};
    bool block = kind == Kind::Block;
    bool cut_before = cut_;
    // Before transmission the module still gathers a line: one it has begun
    // goes on behind data without LF and behind the escape.
    if (!block && !(kind == Kind::Escape && waiting_)) cut_ = kind == Kind::Piece || (kind == Kind::Flushed && waiting_);
    if (block) cut_ = false;  // the module takes a block's bytes as its payload: the line is over
    // A unit the module never saw neither began nor ended its line.
    if (poll(index).gave_up) cut_ = cut_before;
    out_.units.push_back(unit);
    // The module never saw a unit whose poll gave up: it changes no mode.
    // Until transmission begins, the module still takes whole lines as commands.
    bool whole_line = !unit.bytes.empty() && unit.bytes.back() == '\n';
    bool inspected = !block && !unit.continues && (!unit.transparent || (waiting_ && whole_line));
    if (inspected && !poll(index).gave_up) inspect(out_.units.back());
    if (kind == Kind::Escape && !poll(index).gave_up) transparent_ = waiting_ = false;
    out_.units.back().transparent_after = transparent_;
    out_.units.back().waiting_after = waiting_;
    out_.units.back().send_left_after = send_left_;
  }

  const Options& options_;
  const std::vector<Poll>& polls_;
  Outcome out_;
  Unit unit_;
  bool unit_guarded_ = false;  // its first byte came after silence
  bool transparent_ = false;  // transparent transmission, as the bridge follows it
  bool setting_ = false;      // the module's transparent setting
  bool waiting_ = false;      // transparent since AT+CIPMODE=1, no bare AT+CIPSEND yet
  bool mux_ = false;          // several links
  bool confirming_ = false;   // a bare AT+CIPSEND began transmission, nothing sent since
  const std::vector<Refusal>* refusals_ = nullptr;
  const std::vector<Nanos>* boots_ = nullptr;
  std::size_t next_boot_ = 0;
  Nanos last_arrived_ = kNever;  // the last host byte taken
  std::size_t confirm_by_ = 0;
  bool cut_ = false;  // the last line unit was cut at 511
  long send_left_ = 0;
  bool send_ex_ = false;
  bool ex_backslash_ = false;
  bool armed_ever_ = false;
  std::size_t armed_by_ = 0;  // the unit that armed send mode last
  std::size_t taken_units_ = 0;
  std::size_t taken_bytes_ = 0;
};

}  // namespace unit_rules

#endif  // VANTREL_TESTS_FUZZ_UNIT_RULES_H
