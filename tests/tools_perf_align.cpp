// The benchmark's view of a lossy stream: which offered byte each delivered
// one is, when runs of offered bytes were dropped, and when the delivered
// bytes are not the offered ones in order.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "perf.h"

namespace perf {
namespace {

struct AlignCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::size_t>> dropped;  // [from, to) of the offered bytes
};

void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class Align : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Align, FindsEachDeliveredByteWhereItWasOffered) {
  uint32_t seed = 7;
  std::vector<uint8_t> offered = filler(400, seed);
  offered[99] = '\n';  // line ends as in a stream
  offered[199] = '\n';
  std::vector<uint8_t> delivered;
  std::vector<std::size_t> kept;
  for (std::size_t at = 0; at < offered.size(); ++at) {
    bool gone = false;
    for (auto [from, to] : GetParam().dropped) gone = gone || (at >= from && at < to);
    if (gone) continue;
    delivered.push_back(offered[at]);
    kept.push_back(at);
  }
  std::vector<std::size_t> source;
  ASSERT_TRUE(align(offered, delivered, source));
  ASSERT_EQ(source.size(), delivered.size());
  for (std::size_t k = 0; k < delivered.size(); ++k) {
    // A byte of a run of 8 or more is placed exactly; one of a shorter run
    // no later than it was offered, so its delay is not understated.
    std::size_t run = 1;
    for (std::size_t b = k; b > 0 && kept[b - 1] + 1 == kept[b]; --b) ++run;
    for (std::size_t f = k; f + 1 < kept.size() && kept[f] + 1 == kept[f + 1]; ++f) ++run;
    if (run >= 8) {
      EXPECT_EQ(source[k], kept[k]) << "delivered byte " << k;
    } else {
      EXPECT_LE(source[k], kept[k]) << "delivered byte " << k;
    }
    EXPECT_EQ(offered[source[k]], delivered[k]);
    if (k > 0) {
      EXPECT_LT(source[k - 1], source[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, Align,
    ::testing::Values(AlignCase{"None", {}}, AlignCase{"OneRun", {{120, 180}}},
                      AlignCase{"AtStartAndEnd", {{0, 30}, {370, 400}}},
                      // Runs shorter than the look-up key between drops, the shortest a single byte.
                      AlignCase{"ShortRunsBetween", {{50, 60}, {61, 90}, {93, 150}, {155, 160}}},
                      AlignCase{"ManyAlternating", {{10, 20}, {30, 40}, {50, 60}, {70, 80}, {90, 100}}}),
    [](const ::testing::TestParamInfo<AlignCase>& info) { return info.param.name; });

TEST(AlignFaults, RefusesBytesThatWereNotOfferedInThatOrder) {
  uint32_t seed = 11;
  const std::vector<uint8_t> offered = filler(300, seed);
  std::vector<std::size_t> source;

  std::vector<uint8_t> swapped = offered;
  std::swap(swapped[150], swapped[151]);
  ASSERT_NE(swapped[150], swapped[151]);
  EXPECT_FALSE(align(offered, swapped, source));

  std::vector<uint8_t> foreign = offered;
  foreign[200] = '#';  // never in the filler
  EXPECT_FALSE(align(offered, foreign, source));

  std::vector<uint8_t> early(offered.begin() + 100, offered.end());
  early.insert(early.end(), offered.begin(), offered.begin() + 20);  // bytes sent again after later ones
  EXPECT_FALSE(align(offered, early, source));
}

}  // namespace
}  // namespace perf
