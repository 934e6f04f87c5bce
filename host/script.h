// Scripted sessions for the simulated board: one timed event a line.
//
//   # comment
//   0ms host "AT\r\n"          bytes arrive on the host port, one per character time
//   5ms console "check\r"      the same on the debug console
//   20ms module "\r\nOK\r\n"   the module queues output and signals on PA8
//   20ms module-full 3         the availability register reads 0 three times
//   20ms module-reports 03 ffff 1   register 03 reads ffff for the next read (hex, hex, reads)
//   30ms module-irq low        the module drives PA8 low (or high)
//   2s end                     stop
//
// TIME is a whole number with us, ms or s from power-on, never decreasing.
// A # after an event starts a comment to the end of the line.
// Strings take \r \n \t \0 \\ \" and \xHH.
#ifndef VANTREL_HOST_SCRIPT_H
#define VANTREL_HOST_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "board_names.h"
#include "sim/board.h"

namespace tools {

struct ScriptEvent {
  enum class Kind { Host, Console, Module, ModuleFull, ModuleReports, ModuleIrq };
  Nanos at = 0;
  Kind kind = Kind::Host;
  std::vector<uint8_t> bytes;
  unsigned count = 0;  // reads, for module-full and module-reports
  unsigned reg = 0;
  unsigned value = 0;
  bool high = false;  // module-irq
};

struct Script {
  std::vector<ScriptEvent> events;
  Nanos end = 0;
};

// On a malformed line, returns false with "NAME:LINE: what is wrong".
bool parse_script(const std::string& text, const std::string& name, Script& script, std::string& error);

// Schedules every event of the script on the board.
void schedule(const Script& script, Board& board);

}  // namespace tools

#endif  // VANTREL_HOST_SCRIPT_H
