// The fuzz target's regression inputs, kept as the scripts it wrote for them,
// replayed here under the fuzz target's own checks, so that every build of
// the host tests (GCC, the sanitizers) runs them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "fuzz/session.h"
#include "script.h"

namespace fuzz_scripts {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path() / "fuzz";

std::vector<std::string> names_in(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name.substr(0, name.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replays a script through the same session the fuzz target runs; the
// violation, if any.
std::string replay(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  tools::Script script;
  std::string error;
  if (!tools::parse_script(text.str(), path.filename().string(), script, error)) return "unreadable: " + error;
  fuzz_session::Session session;
  try {
    for (const tools::ScriptEvent& e : script.events) {
      switch (e.kind) {
        case tools::ScriptEvent::Kind::Host: session.host(e.at, e.bytes); break;
        case tools::ScriptEvent::Kind::Console: session.console(e.at, e.bytes); break;
        case tools::ScriptEvent::Kind::Module: session.module(e.at, e.bytes); break;
        case tools::ScriptEvent::Kind::ModuleFull: session.reports(e.at, SPI_REG_TX_BUFF_AVAIL, 0, e.count); break;
        case tools::ScriptEvent::Kind::ModuleReports:
          session.reports(e.at, static_cast<uint8_t>(e.reg), static_cast<uint16_t>(e.value), e.count);
          break;
        case tools::ScriptEvent::Kind::ModuleIrq: session.irq(e.at, e.high); break;
      }
    }
    session.run(script.end);
  } catch (const fuzz_session::Violation& violation) {
    return violation.what();
  }
  return "";
}

class Regression : public ::testing::TestWithParam<std::string> {};

TEST_P(Regression, ScriptPassesTheFuzzTargetsChecks) {
  EXPECT_EQ(replay(kFuzzDir / "scripts" / (GetParam() + ".txt")), "");
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Regression, ::testing::ValuesIn(names_in(kFuzzDir / "scripts", ".txt")),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Sessions for the drop checks, which the seeds reach only by chance: the
// bridge must pass the checks where they look hardest.
std::string run_session(const std::function<void(fuzz_session::Session&)>& schedule, sim::Nanos end) {
  fuzz_session::Session session;
  try {
    schedule(session);
    session.run(end);
  } catch (const fuzz_session::Violation& violation) {
    return violation.what();
  }
  return "";
}

std::vector<uint8_t> repeated(const std::string& unit, std::size_t length) {
  std::vector<uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
  return out;
}

constexpr sim::Nanos kBooted = fuzz_session::kBooted;
constexpr sim::Nanos kMs = sim::kMilli;

TEST(DropChecks, CheckLinesTypedAheadAfterAConsoleOverflowAreAnswered) {
  // Two polls give up one after the other; console input overflows its ring
  // during the first and check lines wait behind each other during the second.
  EXPECT_EQ(run_session(
                [](fuzz_session::Session& s) {
                  s.reports(kBooted, SPI_REG_TX_BUFF_AVAIL, 0, 2 * (SPI_AVAIL_MAX_READS + 1));
                  s.host(kBooted, {'A', 'T', '\r', '\n', 'A', 'T', '\r', '\n'});
                  s.console(kBooted, repeated("x", 1500));
                  s.console(kBooted + 600 * kMs, repeated("\rcheck", 18));
                  s.console(kBooted + 620 * kMs, {'\r'});
                },
                kBooted + 700 * kMs),
            "");
}

TEST(DropChecks, HostBytesDroppedWhileTheReportWaitsAreReported) {
  // No room for long: the host ring overflows while the trace fills the
  // console ring, so the drop reports wait for room as more bytes drop.
  EXPECT_EQ(run_session(
                [](fuzz_session::Session& s) {
                  s.reports(kBooted, SPI_REG_TX_BUFF_AVAIL, 0, 4 * (SPI_AVAIL_MAX_READS + 1));
                  s.host(kBooted, repeated("abcdefghij\n", 2 * HOST_RX_RING_SIZE));
                },
                kBooted + 100 * kMs),
            "");
}

TEST(DropChecks, HostBytesDroppedWhileTheReportWaitsForASaturatedConsoleAreReported) {
  // A poll fills much of the host ring; then check lines typed ahead make
  // every pass wait for console room for their status lines, while each pass
  // takes one line of a single LF: the host ring overflows, and with the
  // console saturated every drop report waits for room as more bytes drop.
  EXPECT_EQ(run_session(
                [](fuzz_session::Session& s) {
                  s.reports(kBooted, SPI_REG_TX_BUFF_AVAIL, 0, SPI_AVAIL_MAX_READS);
                  s.host(kBooted, repeated("\n", 2 * HOST_RX_RING_SIZE));
                  s.console(kBooted + 10 * kMs, repeated("check\r", 1000));
                },
                kBooted + 2000 * kMs),
            "");
}

TEST(RegressionScripts, EveryRegressionInputHasItsScript) {
  std::vector<std::string> inputs = names_in(kFuzzDir / "regressions", "");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs)
    EXPECT_TRUE(fs::exists(kFuzzDir / "scripts" / (input + ".txt"))) << input << " has no script in tests/fuzz/scripts";
}

}  // namespace
}  // namespace fuzz_scripts
