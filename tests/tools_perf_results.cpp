// The shipped image's figures as make bench carries them from one run per
// host rate to the combined table and plot: read back as written, refused
// when a file or the set of runs is not what the runs write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perf.h"

namespace perf {
namespace {

using Kind = ShippedResult::Kind;

// Builds a row with nothing lost and a non-zero value in each field set here, so that a column
// dropped on the way through the text would show. The limit is one byte per ten bit times: at
// 921600 baud it is 92160, and a share of 0.6 makes the rate 55296.
ShippedResult figure(Kind kind, uint32_t size, uint32_t baud, double share = 1.0) {
  ShippedResult r;
  r.kind = kind;
  r.size = size;
  r.baud = baud;
  r.offered = r.delivered = baud / 2;
  r.trace_dropped = 1234;
  r.limit = baud / 10.0;
  r.rate = r.limit * share;
  r.instructions = 411.25;
  r.busy = 0.474;
  // Tenths, so the table prints 12 as "CPI 1.2"; the clock below is in hertz and prints as 96 MHz.
  r.cpi_tenths = 12;
  r.core_hz = 96000000;
  return r;
}

// One run's rows at one rate; full duplex takes two, one per direction. The order matters to the
// tests: they replace or edit the first row and drop the last.
std::vector<ShippedResult> run_at(uint32_t baud) {
  return {figure(Kind::Host, 16, baud), figure(Kind::Module, 1047, baud), figure(Kind::DuplexHost, 64, baud),
          figure(Kind::DuplexModule, 64, baud)};
}

TEST(ShippedResults, ReadBackAsWritten) {
  std::vector<ShippedResult> written = run_at(921600);
  ShippedResult lossy = figure(Kind::Blocks, 2048, 921600, 0.96);
  // A negative value, so the column must be read as signed, unlike the count of offered bytes,
  // where a minus sign is refused.
  lossy.unreported = -3;
  lossy.in_order = false;
  lossy.rate = 42.84;
  lossy.limit = 44.63;
  written.push_back(lossy);
  ShippedResult latency = figure(Kind::Latency, 4, 921600);
  // A latency row has no stream, so a limit of 0 must be accepted here although a stream row with
  // that limit is refused.
  latency.rate = latency.limit = 0;
  latency.busy = -1;
  latency.instructions = 3179.4;
  written.push_back(latency);

  std::vector<ShippedResult> read;
  std::string error;
  // As in the error cases, "run.tsv" only labels messages; the text itself is the second argument.
  ASSERT_TRUE(read_shipped_tsv("run.tsv", shipped_tsv(written), read, error)) << error;
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t k = 0; k < read.size(); ++k) {
    const ShippedResult &a = written[k], &b = read[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.baud, b.baud);
    EXPECT_EQ(a.offered, b.offered);
    EXPECT_EQ(a.delivered, b.delivered);
    EXPECT_EQ(a.unreported, b.unreported);
    EXPECT_EQ(a.in_order, b.in_order);
    EXPECT_EQ(a.trace_dropped, b.trace_dropped);
    // The doubles pass through decimal text, so they are compared to within four units in the last
    // place rather than bit for bit.
    EXPECT_DOUBLE_EQ(a.rate, b.rate);
    EXPECT_DOUBLE_EQ(a.limit, b.limit);
    EXPECT_DOUBLE_EQ(a.instructions, b.instructions);
    EXPECT_DOUBLE_EQ(a.busy, b.busy);
    EXPECT_EQ(a.cpi_tenths, b.cpi_tenths);
    EXPECT_EQ(a.core_hz, b.core_hz);
  }
  // Row 4 is the lossy one, after the four of run_at. Its offered and delivered counts are equal,
  // so lost() has to answer from other fields.
  EXPECT_TRUE(read[4].lost());
}

TEST(ShippedResults, RefusesWhatNoRunWrites) {
  std::string good = shipped_tsv(run_at(115200));
  std::string header = good.substr(0, good.find('\n', good.find("kind\t")) + 1);
  std::string row = good.substr(header.size(), good.find('\n', header.size()) - header.size());
  // Returns a file with one row in which only the field at this index, counted from 0, is changed,
  // so a refusal can come from that field alone. Skipping index tabs finds its start: field(3,
  // "-5") skips three. For the last field, 13, no tab follows; find gives npos and replace stops
  // at the end of the line.
  auto field = [&](int index, const std::string& value) {
    std::string line = row;
    std::size_t at = 0;
    for (int k = 0; k < index; ++k) at = line.find('\t', at) + 1;
    line.replace(at, line.find('\t', at) - at, value);
    return header + line + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // "11520x" shows that a number must fill its field, not just begin it. A zero baud or clock is
  // refused with the same message as text. The zero limit is an error because the edited row is a
  // host stream.
  const Case cases[] = {
      {"empty", "", "run.tsv is not vantrel-perf's shipped.tsv (no header)"},
      {"header only", header, "run.tsv has no figures"},
      {"another file's header", "flash: 10 bytes of 20\n", "run.tsv:1: not the header"},
      {"a field short", header + row.substr(0, row.rfind('\t')) + "\n", "run.tsv:3: 13 fields, not 14"},
      {"unknown scenario", field(0, "sideways"), "run.tsv:3: no scenario is called 'sideways'"},
      {"rate not a number", field(8, "fast"), "run.tsv:3: a field is not a number"},
      {"rate cut off", field(8, "11520x"), "run.tsv:3: a field is not a number"},
      {"negative count", field(3, "-5"), "run.tsv:3: a field is not a number"},
      {"order neither 0 nor 1", field(6, "2"), "run.tsv:3: a field is not a number"},
      {"no baud", field(2, "0"), "run.tsv:3: a field is not a number"},
      {"no clock", field(13, "0"), "run.tsv:3: a field is not a number"},
      {"stream without its limit", field(9, "0"), "run.tsv:3: a stream without its line's limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShippedResult> read;
    std::string error;
    EXPECT_FALSE(read_shipped_tsv("run.tsv", c.text, read, error));
    // Looks for the expected text inside the message, so wording around it may differ.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(ShippedResults, RunsMakeASetOnlyWithEachRateOnceAndTheSameScenarios) {
  std::vector<ShippedResult> set = run_at(115200);
  std::vector<ShippedResult> fast = run_at(921600);
  set.insert(set.end(), fast.begin(), fast.end());
  std::string error;
  EXPECT_TRUE(check_shipped_set(set, error)) << error;

  std::vector<ShippedResult> twice = set;
  // All four scenarios are now duplicated; the message names the first, with its rate.
  twice.insert(twice.end(), fast.begin(), fast.end());  // one run's file given twice
  EXPECT_FALSE(check_shipped_set(twice, error));
  EXPECT_NE(error.find("Host → module, 16-byte lines at 921600 baud is given twice"), std::string::npos) << error;

  std::vector<ShippedResult> short_one = set;
  // The fast run was appended last, so this removes its module direction of full duplex. The slow
  // run still has that scenario, which is how the gap is noticed and why the message names 921600
  // baud.
  short_one.pop_back();  // a run without its last scenario
  EXPECT_FALSE(check_shipped_set(short_one, error));
  EXPECT_NE(error.find("Full duplex: module → host, 64-byte chunks is missing at 921600 baud"), std::string::npos)
      << error;

  EXPECT_FALSE(check_shipped_set({}, error));
}

TEST(ShippedResults, TableKeepsEachScenarioTogetherFromTheSlowestRate) {
  // Files in any order: the fast run's first, one of its streams short of line rate.
  std::vector<ShippedResult> set = run_at(921600);
  // Replaces the fast run's first row with the same scenario at 0.6 of its limit, which the table
  // must show as 0.600.
  set[0] = figure(Kind::Host, 16, 921600, 0.6);
  std::vector<ShippedResult> slow = run_at(115200);
  set.insert(set.end(), slow.begin(), slow.end());
  std::string table = shipped_table(set);

  std::size_t name = table.find("| Host → module, 16-byte lines");
  ASSERT_NE(name, std::string::npos) << table;
  // The match at name starts with "| ", so name + 3 is just past the first letter of the
  // scenario's own text and the search can find only a second mention.
  EXPECT_EQ(table.find("Host → module, 16-byte lines", name + 3), std::string::npos) << "named once";
  std::size_t slow_row = table.find("| 115200 ", name);
  std::size_t fast_row = table.find("| 921600 ", name);
  std::size_t next = table.find("| Module → host, 1047-byte chunks");
  // Checked before use as an offset: substr throws if it starts at npos. A missing slow row needs
  // no check of its own, as npos would fail the comparison below.
  ASSERT_NE(fast_row, std::string::npos);
  EXPECT_LT(slow_row, fast_row);
  EXPECT_LT(fast_row, next);
  // The search covers only the stretch from the fast row to the next scenario, so a 0.600
  // elsewhere in the table cannot satisfy it.
  EXPECT_NE(table.substr(fast_row, next - fast_row).find("| 0.600 "), std::string::npos) << table;
  EXPECT_NE(table.find("register-level, CPI 1.2, 96 MHz"), std::string::npos);
}

}  // namespace
}  // namespace perf
