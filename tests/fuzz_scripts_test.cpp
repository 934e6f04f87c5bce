// The fuzz target's regression inputs, kept as the scripts it wrote for them,
// replayed here under the fuzz target's own checks, so that every build of
// the host tests (GCC, the sanitizers) runs them too.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(RegressionScripts, EveryRegressionInputHasItsScript) {
  std::vector<std::string> inputs = names_in(kFuzzDir / "regressions", "");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs)
    EXPECT_TRUE(fs::exists(kFuzzDir / "scripts" / (input + ".txt"))) << input << " has no script in tests/fuzz/scripts";
}

}  // namespace
}  // namespace fuzz_scripts
