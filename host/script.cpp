/*
 * Turns a text script of timed events into a Script and plays it onto a Board. parse_script walks
 * the lines and hands each to parse_line, which reads the time, the event name and its arguments
 * through one LineReader cursor. The latest time and the end flag are carried from line to line,
 * which enforces time order and a closing end line. Helpers report errors as bare text, and
 * parse_script adds the script name and line number. schedule runs afterwards, on a Script that
 * parsed successfully.
 */
#include "script.h"

#include <cctype>
#include <sstream>

namespace tools {

namespace {

// A cursor over one line, held by reference, so the string must outlive the reader. parse_string
// moves pos directly, because quoted text may contain blanks.
struct LineReader {
  const std::string& line;
  std::size_t pos = 0;

  void skip_blanks() {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  }
  bool at_end() {
    skip_blanks();
    return pos >= line.size();
  }
  // Returns an empty string at the end of the line, which the parsers reject, so callers need no
  // separate check for a missing argument. Only blanks end a word: "end#note" is one word and not
  // an end followed by a comment.
  std::string word() {
    skip_blanks();
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
  }
};

// Far beyond any run, and far enough below the end of simulated time that
// the strings scheduled from it still fit.
constexpr Nanos kLatestTime = 1000000000 * kSecond;

// Splits a word such as "250ms" into its digits and its unit. The time is written only on success.
bool parse_time(const std::string& word, Nanos& time, std::string& error) {
  std::size_t digits = 0;
  while (digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits]))) ++digits;
  if (digits == 0) {
    error = "a time is a whole number followed by us, ms or s, not '" + word + "'";
    return false;
  }
  std::string unit = word.substr(digits);
  // Zero marks an unknown unit, including the empty one left by a bare "10".
  Nanos scale = unit == "us" ? kMicro : unit == "ms" ? kMilli : unit == "s" ? kSecond : 0;
  if (scale == 0) {
    error = "a time needs the unit us, ms or s: '" + word + "'";
    return false;
  }
  Nanos count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    count = count * 10 + static_cast<Nanos>(word[i] - '0');
    // Checked after each digit, so a long number is refused before count can overflow, and the
    // final product stays within kLatestTime. For seconds the bound is 1000000000, so
    // "1000000001s" fails on its last digit.
    if (count > kLatestTime / scale) {
      error = "the time '" + word + "' is too late: times go up to " + std::to_string(kLatestTime / kSecond) + "s";
      return false;
    }
  }
  time = count * scale;
  return true;
}

// Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned and stoul cannot
// throw. The digit test also refuses the signs and leading blanks that stoul would accept.
bool parse_count(const std::string& word, unsigned& count) {
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  count = static_cast<unsigned>(std::stoul(word));
  return true;
}

// Takes hex digits without a 0x prefix. The value is written even when it exceeds the limit: "100"
// against 0xFF stores 256 and returns false, so use it only on success.
bool parse_hex(const std::string& word, unsigned limit, unsigned& value) {
  if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  value = static_cast<unsigned>(std::stoul(word, nullptr, 16));
  return value <= limit;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the decoded bytes and, on success, leaves the cursor just past the closing quote. On
// failure the cursor stays where it was, but bytes may already hold part of the string.
bool parse_string(LineReader& reader, std::vector<uint8_t>& bytes, std::string& error) {
  reader.skip_blanks();
  const std::string& line = reader.line;
  if (reader.pos >= line.size() || line[reader.pos] != '"') {
    error = "expected a quoted string";
    return false;
  }
  for (std::size_t i = reader.pos + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      reader.pos = i + 1;
      return true;
    }
    if (c != '\\') {
      bytes.push_back(static_cast<uint8_t>(c));
      continue;
    }
    // A backslash as the last character has nothing to escape, so it ends in the missing-quote
    // error.
    if (++i >= line.size()) break;
    switch (line[i]) {
      case 'r': bytes.push_back('\r'); break;
      case 'n': bytes.push_back('\n'); break;
      case 't': bytes.push_back('\t'); break;
      case '0': bytes.push_back(0); break;
      case '\\': bytes.push_back('\\'); break;
      case '"': bytes.push_back('"'); break;
      case 'x': {
        // The bounds are tested before each digit is read, so an escape cut short by the line's
        // end gives -1 and the error below. A closing quote in place of a digit does the same.
        int high = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
        int low = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
        if (high < 0 || low < 0) {
          error = "\\x takes two hexadecimal digits";
          return false;
        }
        // For \x1b this is 1 * 16 + 11 = 27. The index then skips both digits, and the loop's own
        // step moves past the second.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + line[i];
        return false;
    }
  }
  error = "the string has no closing quote";
  return false;
}

bool parse_line(const std::string& line, Nanos& last, bool& ended, Script& script, std::string& error) {
  LineReader reader{line};
  // Comes before the ended test, so blank lines and comments may still follow the end line.
  if (reader.at_end() || line[reader.pos] == '#') return true;
  if (ended) {
    error = "nothing may follow end";
    return false;
  }
  Nanos time = 0;
  if (!parse_time(reader.word(), time, error)) return false;
  // Equal times pass, so several events may share one moment. The end line is held to the same
  // rule and cannot precede the last event.
  if (time < last) {
    error = "time goes backwards";
    return false;
  }
  last = time;
  std::string what = reader.word();
  ScriptEvent event;
  event.at = time;
  if (what == "end") {
    script.end = time;
    ended = true;
  } else if (what == "host" || what == "console" || what == "module") {
    event.kind = what == "host" ? ScriptEvent::Kind::Host
                 : what == "console" ? ScriptEvent::Kind::Console
                                     : ScriptEvent::Kind::Module;
    if (!parse_string(reader, event.bytes, error)) return false;
    script.events.push_back(event);
  } else if (what == "module-full") {
    if (!parse_count(reader.word(), event.count)) {
      error = "module-full takes a whole number of reads";
      return false;
    }
    event.kind = ScriptEvent::Kind::ModuleFull;
    script.events.push_back(event);
  } else if (what == "module-reports") {
    // REG and VALUE in hex, READS in decimal: "module-reports 03 ffff 1".
    std::string reg = reader.word();
    // All three words are read before any is checked, so the short-circuiting test below cannot
    // change which word is taken for which argument.
    std::string value = reader.word();
    std::string reads = reader.word();
    if (!parse_hex(reg, 0xFF, event.reg) || !parse_hex(value, 0xFFFF, event.value) || !parse_count(reads, event.count)) {
      error = "module-reports takes REG and VALUE in hex and a whole number of reads";
      return false;
    }
    event.kind = ScriptEvent::Kind::ModuleReports;
    script.events.push_back(event);
  } else if (what == "module-irq") {
    std::string level = reader.word();
    if (level != "low" && level != "high") {
      error = "module-irq takes low or high";
      return false;
    }
    event.kind = ScriptEvent::Kind::ModuleIrq;
    event.high = level == "high";
    script.events.push_back(event);
  } else {
    error = "unknown event '" + what + "' (host, console, module, module-full, module-reports, module-irq or end)";
    return false;
  }
  // A comment may follow the event, after a blank or the closing quote.
  if (!reader.at_end() && line[reader.pos] != '#') {
    error = "unexpected text after the event";
    return false;
  }
  return true;
}

}  // namespace

// Clears the script first, then stops at the first error. After a failure the script can still
// hold the events read so far, so callers must heed the result.
bool parse_script(const std::string& text, const std::string& name, Script& script, std::string& error) {
  script = Script{};
  std::istringstream lines(text);
  std::string line;
  Nanos last = 0;
  bool ended = false;
  for (int number = 1; std::getline(lines, line); ++number) {
    // getline removes only the line feed. In a file with CR LF endings the leftover CR would
    // otherwise stick to the last word, making "end" an unknown event.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string what;
    if (!parse_line(line, last, ended, script, what)) {
      error = name + ":" + std::to_string(number) + ": " + what;
      return false;
    }
  }
  if (!ended) {
    error = name + ": the script has no end line";
    return false;
  }
  return true;
}

// Hands the events over in script order with their own times. The script's end time is not passed
// to the board, so the caller has to apply it.
void schedule(const Script& script, Board& board) {
  for (const ScriptEvent& event : script.events) {
    switch (event.kind) {
      case ScriptEvent::Kind::Host: board.host_send(event.at, event.bytes); break;
      case ScriptEvent::Kind::Console: board.console_send(event.at, event.bytes); break;
      case ScriptEvent::Kind::Module: board.module_output(event.at, event.bytes); break;
      case ScriptEvent::Kind::ModuleFull: board.module_full(event.at, event.count); break;
      case ScriptEvent::Kind::ModuleReports:
        // The narrowing drops no bits for a parsed script, as parse_line limits reg to 0xFF and
        // value to 0xFFFF.
        board.module_reports(event.at, static_cast<uint8_t>(event.reg), static_cast<uint16_t>(event.value), event.count);
        break;
      case ScriptEvent::Kind::ModuleIrq: board.module_irq(event.at, event.high); break;
    }
  }
}

}  // namespace tools
