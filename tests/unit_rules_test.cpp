// The fuzz target's reference model of units and modes, against the rules
// worked out by hand: if the model were wrong, the fuzz target would pass a
// faulty bridge or fail a good one.
#include <gtest/gtest.h>

#include "fuzz/unit_rules.h"
#include "sim/sim_time.h"

namespace unit_rules {
namespace {

using K = Kind;

// A burst of bytes sent back to back. The silence between bursts decides what happens to
// transparent data: "abc" sent at 30 ms ends near 30.3 ms, so a burst at 49 ms still joins its
// unit, while one at 60 ms finds it already flushed.
struct Sent {
  // Holds milliseconds although the type is Nanos, because arrivals() multiplies it by kMs.
  // Wrapping a value in ms() here would scale it twice.
  Nanos at_ms;  // the first byte's start bit
  std::string bytes;
};

// The cases fill these fields by position, so a case that needs refusals has to write its polls
// too. Trailing fields left out become empty lists.
struct ModelCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  // Bursts go in time order and far enough apart that one ends before the next begins, since
  // arrivals() restarts its clock at each of them.
  std::vector<Sent> sent;
  // Given-up units are listed as well. Joined together, the units give back the sent bytes, except
  // in DataPlusSignsGoNoFurtherOnceTheirFirstHalfIsGivenUp, where the third plus sign never
  // becomes a unit.
  std::vector<std::pair<Kind, std::string>> units;
  // Entries line up with the units from the first on, and the list may be shorter than the units.
  // In the given-up cases the flag is true: with {ms(10), true} for the command AT+CIPSEND=2, the
  // following "abc\n" stays a line instead of giving up "ab" as a block.
  std::vector<Poll> polls = {};            // none: every poll found room, late
  // The first time is weighed against the poll of the send command. With {ms(58), ms(60)}, a
  // command polled at 5 ms has its block ended after "abc", while one polled at 59 ms keeps its
  // block open until "abcd" is complete.
  std::vector<Refusal> refusals = {};      // times in ns
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase. Without it a failing case would be printed as a dump of the object's raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostByte> arrivals(const std::vector<Sent>& sent) {
  std::vector<HostByte> bytes;
  for (const Sent& s : sent) {
    Nanos at = s.at_ms * kMs;
    // The clock moves before it is stored, so a byte is stamped with the end of its frame: the
    // first byte of a burst at 0 arrives one character time later. The cast is needed because
    // braces reject narrowing from char.
    for (char c : s.bytes) bytes.push_back({static_cast<uint8_t>(c), at += sim::kUartCharNs});
  }
  return bytes;
}

class Rules : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Rules, GiveTheseUnits) {
  const ModelCase& c = GetParam();
  Options options;
  // A new model for each case keeps modes set by one case, such as transparent mode, from reaching
  // the next.
  Model model(options, c.polls);
  Outcome outcome = model.run(arrivals(c.sent), c.refusals);
  // The message is evaluated only on failure, so stopped is dereferenced only when it holds
  // something. ASSERT also ends the test before the units of a stopped run are compared.
  ASSERT_FALSE(outcome.stopped) << *outcome.stopped;
  std::vector<std::pair<Kind, std::string>> units;
  // Building the string from iterators keeps NUL bytes, which the unit for kCutSend600 contains.
  for (const Unit& unit : outcome.units) units.emplace_back(unit.kind, std::string(unit.bytes.begin(), unit.bytes.end()));
  EXPECT_EQ(units, c.units);
}

// 511 bytes is where a unit is cut: k511a followed by "bc\n" gives a piece of 511 bytes, then the
// line "bc\n".
const std::string k511a(511, 'a');
const std::string k511b(511, 'b');
// Cut at 511, this gives 300 x and 211 y in the first piece and 89 y in the second.
const std::string kBlock600 = std::string(300, 'x') + std::string(300, 'y');
// The explicit length 15 keeps the NUL, at which the constructor would otherwise stop. 15 + 496
// makes 511, so the command fills one piece without a line feed, yet still arms a block of 600. At
// ten bits a byte and 115200 baud it ends near 44.4 ms, just before its poll at 45 ms.
const std::string kCutSend600 = std::string("AT+CIPSEND=600\0", 15) + std::string(496, 'c');
// For polls and refusals, which are in nanoseconds.
constexpr Nanos ms(Nanos n) { return n * kMs; }

// Many transparent-mode cases end with AT+CIPSEND=1 and "xy\n" as a probe of the mode left behind.
// If commands are inspected again, the block "x" and the line "y\n" come out; if transparent mode
// is still on, "xy\n" stays whole. So GivenUpEscapeLeavesTransparentModeOn expects the whole line,
// and EscapeTypedSlowlyWithSilenceAround, after its escape and AT+CIPMODE=0, expects the split.
INSTANTIATE_TEST_SUITE_P(
    Model, Rules,
    ::testing::Values(
        ModelCase{"LinesEndAtLf", {{0, "AT\r\nAT+GMR\r\n"}}, {{K::Line, "AT\r\n"}, {K::Line, "AT+GMR\r\n"}}},
        ModelCase{"LongLineIsCutAndContinues", {{0, k511a + "bc\n"}}, {{K::Piece, k511a}, {K::Line, "bc\n"}}},
        ModelCase{"EscapeIsAUnitOfItsOwn", {{0, "++++\n"}}, {{K::Escape, "+++"}, {K::Line, "+\n"}}},
        ModelCase{"NoEscapeInAContinuation", {{0, k511a + "+++\n"}}, {{K::Piece, k511a}, {K::Line, "+++\n"}}},
        ModelCase{"NoCommandInAContinuation",
                  {{0, k511a + "AT+CIPSEND=2\r\nabc\n"}},
                  {{K::Piece, k511a}, {K::Line, "AT+CIPSEND=2\r\n"}, {K::Line, "abc\n"}}},
        ModelCase{"BlockTakesAnyBytes",
                  {{0, "AT+CIPSEND=5\r\nab\ncdAT\r\n"}},
                  {{K::Line, "AT+CIPSEND=5\r\n"}, {K::Block, "ab\ncd"}, {K::Line, "AT\r\n"}}},
        ModelCase{"BlockGoesInPieces",
                  {{0, "AT+CIPSEND=600\r\n" + kBlock600 + "AT\r\n"}},
                  {{K::Line, "AT+CIPSEND=600\r\n"},
                   {K::Block, kBlock600.substr(0, 511)},
                   {K::Block, kBlock600.substr(511)},
                   {K::Line, "AT\r\n"}}},
        ModelCase{"BufFormWithCountAsAtoiReadsIt",
                  {{0, "AT+CIPSENDBUF= 2,5\r\nabc\n"}},
                  {{K::Line, "AT+CIPSENDBUF= 2,5\r\n"}, {K::Block, "ab"}, {K::Line, "c\n"}}},
        ModelCase{"CountOfSixCharactersArmsNothing",
                  {{0, "AT+CIPSEND=000002\r\nabc\n"}},
                  {{K::Line, "AT+CIPSEND=000002\r\n"}, {K::Line, "abc\n"}}},
        ModelCase{"FiveDigitCountArms",
                  {{0, "AT+CIPSEND=00002\r\nabc\n"}},
                  {{K::Line, "AT+CIPSEND=00002\r\n"}, {K::Block, "ab"}, {K::Line, "c\n"}}},
        ModelCase{"ExBlockEndsAfterBackslashZero",
                  {{0, "AT+CIPSENDEX=12\r\nab\\0cdefghij\n"}},
                  {{K::Line, "AT+CIPSENDEX=12\r\n"}, {K::Block, "ab\\0"}, {K::Line, "cdefghij\n"}}},
        ModelCase{"GivenUpCommandArmsNothing",
                  {{0, "AT+CIPSEND=2\r\nabc\n"}},
                  {{K::Line, "AT+CIPSEND=2\r\n"}, {K::Line, "abc\n"}},
                  {{ms(10), true}}},
        ModelCase{"RefusalEndsTheBlockWithWhatCame",
                  {{0, "AT+CIPSEND=10\r\n"}, {50, "abc"}, {80, "AT\r\n"}},
                  {{K::Line, "AT+CIPSEND=10\r\n"}, {K::Block, "abc"}, {K::Line, "AT\r\n"}},
                  {{ms(5), false}},
                  {{ms(58), ms(60)}}},
        ModelCase{"RefusalBeforeAnyBlockByteEndsSendMode",
                  {{0, "AT+CIPSEND=10\r\n"}, {80, "AT\r\n"}},
                  {{K::Line, "AT+CIPSEND=10\r\n"}, {K::Line, "AT\r\n"}},
                  {{ms(5), false}},
                  {{ms(58), ms(60)}}},
        ModelCase{"RefusalReadBeforeTheCommandWasTakenIsNotOne",
                  {{0, "AT+CIPSEND=4\r\n"}, {50, "abc"}, {80, "d\r\n"}},
                  {{K::Line, "AT+CIPSEND=4\r\n"}, {K::Block, "abcd"}, {K::Line, "\r\n"}},
                  {{ms(59), false}},
                  {{ms(58), ms(60)}}},
        ModelCase{"TransparentInspectsNothing",
                  {{0, "AT+CIPMODE=1\r\nAT+CIPSEND=2\r\nabc\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "AT+CIPSEND=2\r\n"}, {K::Line, "abc\n"}}},
        ModelCase{"SilenceFlushesATransparentUnit",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "abc"}, {60, "def\r\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Flushed, "abc"}, {K::Line, "def\r\n"}}},
        ModelCase{"ShortGapFlushesNothing",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "abc"}, {49, "def\r\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "abcdef\r\n"}}},
        ModelCase{"EscapeTypedSlowlyWithSilenceAround",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "+"}, {60, "+"}, {90, "+"}, {120, "AT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"},
                   {K::Escape, "+++"},
                   {K::Line, "AT+CIPMODE=0\r\n"},
                   {K::Line, "AT+CIPSEND=1\r\n"},
                   {K::Block, "x"},
                   {K::Line, "y\n"}}},
        ModelCase{"GivenUpEscapeLeavesTransparentModeOn",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "+++"}, {60, "AT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Escape, "+++"}, {K::Line, "AT+CIPSEND=1\r\n"}, {K::Line, "xy\n"}},
                  {{ms(1), false}, {ms(40), true}}},
        ModelCase{"EscapeWithoutSilenceBeforeIsData",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "x\n"}, {31, "+++"}, {60, "AT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"},
                   {K::Line, "x\n"},
                   {K::Flushed, "++"},
                   {K::Flushed, "+"},
                   {K::Line, "AT+CIPSEND=1\r\n"},
                   {K::Line, "xy\n"}}},
        ModelCase{"DataPlusSignsGoNoFurtherOnceTheirFirstHalfIsGivenUp",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "x\n"}, {31, "+++"}, {80, "AT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"},
                   {K::Line, "x\n"},
                   {K::Flushed, "++"},
                   {K::Line, "AT+CIPMODE=0\r\n"},
                   {K::Line, "AT+CIPSEND=1\r\n"},
                   {K::Block, "x"},
                   {K::Line, "y\n"}},
                  {{ms(1), false}, {ms(31), false}, {ms(52), true}}},
        // A block's piece that went ended the line its command was cut on.
        ModelCase{"BlockAfterACutCommandEndsTheLineThoughItsLastPieceIsGivenUp",
                  {{0, kCutSend600}, {100, kBlock600}, {300, "+++"}},
                  {{K::Piece, kCutSend600},
                   {K::Block, kBlock600.substr(0, 511)},
                   {K::Block, kBlock600.substr(511)},
                   {K::Escape, "+++"}},
                  {{ms(45), false}, {ms(145), false}, {ms(153), true}}},
        ModelCase{"EscapeFollowedByAByteTravelsWithIt",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "+++"}, {35, "y\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "+++y\n"}}},
        ModelCase{"PlusBegunAfterSilenceWaits",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "+"}, {90, "a\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "+a\n"}}},
        ModelCase{"PlusHeldNoLongerThanTheHold",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "+"}, {400, "a"}, {1000, "+"}, {1600, "+\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Flushed, "+a"}, {K::Flushed, "+"}, {K::Line, "+\n"}}},
        ModelCase{"BareSendStartsTransmissionAgain",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "AT+CIPSEND\r\n"}, {60, "+++"}, {90, "AT+CIPSEND\r\n"}, {120, "abc"},
                   {150, "AT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "AT+CIPSEND\r\n"}, {K::Escape, "+++"},
                   {K::Line, "AT+CIPSEND\r\n"}, {K::Flushed, "abc"}, {K::Line, "AT+CIPSEND=1\r\n"}, {K::Line, "xy\n"}}},
        ModelCase{"WholeLinesInspectedBeforeTheSend",
                  {{0, "AT+CIPMODE=1\r\nAT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "AT+CIPMODE=0\r\n"}, {K::Line, "AT+CIPSEND=1\r\n"},
                   {K::Block, "x"}, {K::Line, "y\n"}}},
        ModelCase{"SeveralLinksCountBehindTheLink",
                  {{0, "AT+CIPMUX=1\r\nAT+CIPSEND=0,2\r\nabcAT+CIPSEND=2\r\nxy\n"}},
                  {{K::Line, "AT+CIPMUX=1\r\n"}, {K::Line, "AT+CIPSEND=0,2\r\n"}, {K::Block, "ab"},
                   {K::Line, "cAT+CIPSEND=2\r\n"}, {K::Line, "xy\n"}}},
        ModelCase{"RefusedBareSendEndsTransmission",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, "AT+CIPSEND\r\n"}, {60, "AT+CIPMODE=0\r\nAT+CIPSEND=1\r\nxy\n"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Line, "AT+CIPSEND\r\n"}, {K::Line, "AT+CIPMODE=0\r\n"},
                   {K::Line, "AT+CIPSEND=1\r\n"}, {K::Block, "x"}, {K::Line, "y\n"}},
                  {{ms(1), false}, {ms(31), false}, {ms(61), false}, {ms(62), false}},
                  {{ms(40), ms(42)}}},
        ModelCase{"EscapeAfterACutLineInTransparentMode",
                  {{0, "AT+CIPMODE=1\r\n"}, {30, k511b}, {100, "+++"}},
                  {{K::Line, "AT+CIPMODE=1\r\n"}, {K::Piece, k511b}, {K::Escape, "+++"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit_rules
