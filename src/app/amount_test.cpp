/*
 * Pins down the path from price text to printed integer, first through convert_amount as a whole
 * and then step by step: parse_float, the rounding, and the range check. Most checks are tables of
 * named cases, each run by one parameterized test. Failures are told apart by the alternative held
 * in the error variant: a text that is no number, or a number with no signed 64-bit value. Where
 * the sign of zero or the last bit matters, doubles are compared as bit patterns, because -0.0 ==
 * 0.0 is true.
 */
#include "app/amount.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/parse_float.h"
#include "base/debug_writer.h"
#include "base/testing/case_name.h"

namespace sq::app {
namespace {

// Taken from numeric_limits because -9223372036854775808 cannot be written as a plain literal: the
// digits are read before the minus and do not fit a signed 64-bit type.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A text for failure messages; long ones by their two ends.
std::string shown(const std::string& text) {
  if (text.size() <= 80) return "\"" + text + "\"";
  // Only texts above 80 bytes get here, so the two 30-byte ends cannot overlap. A 1 with 700000
  // zeros and e-700000 is reported as 700009 bytes instead of flooding the log.
  return "\"" + text.substr(0, 30) + "...\" (" + std::to_string(text.size()) +
         " bytes, ending \"..." + text.substr(text.size() - 30) + "\")";
}

// ---- The whole conversion: text to the printed integer -------------------

struct AmountCase {
  // Labels the case in the test's output. GoogleTest requires the names within one instantiation
  // to be unique and free of blanks and punctuation.
  const char* name;
  std::string text;
  std::int64_t expected;
};
// GoogleTest finds this overload by argument type, so it must stay in the namespace of the struct.
// Without it the parameter would be printed as a dump of its raw bytes.
void PrintTo(const AmountCase& c, std::ostream* os) { *os << c.name; }

class ConvertAmountTest : public ::testing::TestWithParam<AmountCase> {};

TEST_P(ConvertAmountTest, GivesThePrintedInteger) {
  auto r = convert_amount(GetParam().text);
  // Stops the test here on failure, because reading *r from an expected that holds an error is
  // undefined.
  ASSERT_TRUE(r.has_value()) << "text: " << shown(GetParam().text);
  EXPECT_EQ(*r, GetParam().expected) << "text: " << shown(GetParam().text);
}

// The rounding cases follow the truncated part and the rest: -2.5 gives -2 and -0.5, hence -3. For
// 0.49999999999999994, adding 0.5 and truncating would give 1, since that sum rounds up to 1.0.
// Just below 2^63 the doubles are 1024 apart, so 9223372036854775295 lies one below the tie at
// ...5296 and reads as ...4784. Below -2^63 they are 2048 apart, which puts the tie 1024 further
// down. Negative zero prints as plain 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvertAmountTest,
    ::testing::Values(
        AmountCase{"Typical", "68123.455", 68123}, AmountCase{"Half", "0.5", 1},
        AmountCase{"OneAndHalf", "1.5", 2}, AmountCase{"TwoAndHalf", "2.5", 3},
        AmountCase{"MinusHalf", "-0.5", -1}, AmountCase{"MinusTwoAndHalf", "-2.5", -3},
        AmountCase{"MinusPointFour", "-0.4", 0},
        AmountCase{"LargestBelowHalf", "0.49999999999999994", 0}, AmountCase{"PlusSign", "+5", 5},
        AmountCase{"NoIntegerDigits", ".5", 1}, AmountCase{"NoFractionDigits", "5.", 5},
        AmountCase{"MinusNoIntegerDigits", "-.5", -1}, AmountCase{"SignPointExponent", "+.5e1", 5},
        AmountCase{"LeadingZeros", "007", 7}, AmountCase{"Underflow", "1e-400", 0},
        AmountCase{"LargestBelowTwoTo63", "9223372036854774784", 9223372036854774784},
        AmountCase{"Int64Min", "-9223372036854775808", kMin},
        // Around the ends of the int64 range.
        AmountCase{"BelowTieToTwoTo63", "9223372036854775295", 9223372036854774784},
        AmountCase{"MinusLargestAboveMin", "-9223372036854774784", -9223372036854774784},
        // Halfway between -2^63 and the next value down: the tie goes to -2^63.
        AmountCase{"TieBelowMinusTwoTo63GoesEven", "-9223372036854776832", kMin},
        // Ties of the rounding step at larger magnitudes.
        AmountCase{"HalfAtTwoTo51", "2251799813685248.5", 2251799813685249},
        AmountCase{"MinusHalfAtTwoTo51", "-2251799813685248.5", -2251799813685249},
        AmountCase{"UpperExponent", "1E3", 1000}, AmountCase{"NegativeExponent", "12345e-2", 123},
        AmountCase{"ExplicitPlusExponent", "1.5e+1", 15}, AmountCase{"MinusZero", "-0", 0},
        // Exactly 1 and exactly 5, however long the text.
        AmountCase{"LongIntegerCancelledByExponent", "1" + repeat('0', 700000) + "e-700000", 1},
        AmountCase{"LongFractionCancelledByExponent", "0." + repeat('0', 700000) + "5e700001", 5},
        AmountCase{"MinusLongIntegerCancelledByExponent", "-1" + repeat('0', 700000) + "e-700000",
                   -1}),
    sq::testing::CaseName());

// ---- Numbers that are no price -------------------------------------------

struct OutOfRangeCase {
  const char* name;
  std::string text;
  // The whole debug text, so a case fixes both the type name and the shortest scientific form of
  // the value, including the sign of a NaN.
  std::string rendering;
};
void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

class AmountOutOfRangeTest : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(AmountOutOfRangeTest, FailsWithTheRoundedValue) {
  auto r = convert_amount(GetParam().text);
  // The streamed *r is evaluated only when the assertion fails, and then r does hold a value.
  ASSERT_FALSE(r.has_value()) << "text: " << shown(GetParam().text) << " gave " << *r;
  // get_if gives null when the error is a ParseFloatError, so a text wrongly rejected as no number
  // fails here instead of passing as out of range.
  const auto* out_of_range = std::get_if<AmountOutOfRange>(&r.error());
  ASSERT_NE(out_of_range, nullptr) << "text: " << shown(GetParam().text);
  EXPECT_EQ(debug_string(*out_of_range), GetParam().rendering);
}

// These texts are numbers to parse_float, the words and the overflowing 1e400 included, and fail
// only at the range check. Infinities and NaN pass through the rounding untouched, which is how
// the minus of -nan reaches the rendering. 9223372036854775296 is halfway between
// 9223372036854774784 and 2^63 and goes to the even one, 2^63, which is already outside. The
// largest int64_t, 9223372036854775807, reads as 2^63 too, so it fails although it would fit as an
// integer.
INSTANTIATE_TEST_SUITE_P(
    Table, AmountOutOfRangeTest,
    ::testing::Values(
        OutOfRangeCase{"Nan", "nan", "AmountOutOfRange { value: nan }"},
        OutOfRangeCase{"NanMixedCase", "NaN", "AmountOutOfRange { value: nan }"},
        OutOfRangeCase{"PlusNan", "+nan", "AmountOutOfRange { value: nan }"},
        OutOfRangeCase{"MinusNan", "-nan", "AmountOutOfRange { value: -nan }"},
        OutOfRangeCase{"Inf", "inf", "AmountOutOfRange { value: inf }"},
        OutOfRangeCase{"InfinityMixedCase", "Infinity", "AmountOutOfRange { value: inf }"},
        OutOfRangeCase{"InfinityUpper", "INFINITY", "AmountOutOfRange { value: inf }"},
        OutOfRangeCase{"MinusInf", "-inf", "AmountOutOfRange { value: -inf }"},
        OutOfRangeCase{"MinusInfinity", "-infinity", "AmountOutOfRange { value: -inf }"},
        OutOfRangeCase{"Overflow", "1e400", "AmountOutOfRange { value: inf }"},
        OutOfRangeCase{"NegativeOverflow", "-1e400", "AmountOutOfRange { value: -inf }"},
        OutOfRangeCase{"OneE19", "1e19", "AmountOutOfRange { value: 1e+19 }"},
        OutOfRangeCase{"MinusNinePointThreeE18", "-9.3e18", "AmountOutOfRange { value: -9.3e+18 }"},
        // Both texts read as 2^63, one above the largest value that prints.
        OutOfRangeCase{"Int64MaxTextIsTwoTo63", "9223372036854775807",
                       "AmountOutOfRange { value: 9.223372036854776e+18 }"},
        OutOfRangeCase{"TieToTwoTo63GoesEven", "9223372036854775296",
                       "AmountOutOfRange { value: 9.223372036854776e+18 }"},
        // Rounds to -2^63 - 2048, the first value below the range.
        OutOfRangeCase{"BelowMinusTwoTo63", "-9223372036854776833",
                       "AmountOutOfRange { value: -9.223372036854778e+18 }"},
        OutOfRangeCase{"LargestFinite", "1.7976931348623157e308",
                       "AmountOutOfRange { value: 1.7976931348623157e+308 }"}),
    sq::testing::CaseName());

// ---- Rejected texts ------------------------------------------------------

struct RejectCase {
  const char* name;
  std::string text;
  // The same kind is expected from both functions, so convert_amount may neither replace nor
  // reinterpret what parse_float reports.
  ParseFloatErrorKind kind;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

// Runs the text through parse_float alone and then through convert_amount, whose error must hold
// the ParseFloatError alternative and not AmountOutOfRange.
TEST_P(RejectTest, FailsWithKind) {
  auto r = parse_float(GetParam().text);
  ASSERT_FALSE(r.has_value()) << "parsed to " << *r;
  EXPECT_EQ(r.error().kind(), GetParam().kind);
  auto c = convert_amount(GetParam().text);
  ASSERT_FALSE(c.has_value());
  const auto* parse_error = std::get_if<ParseFloatError>(&c.error());
  ASSERT_NE(parse_error, nullptr);
  EXPECT_EQ(parse_error->kind(), GetParam().kind);
}

constexpr auto kInvalid = ParseFloatErrorKind::Invalid;

// Several of these are accepted by the C library's strtod, which skips leading blanks and reads
// hexadecimal floats and nan(123), so a parser built on it would fail here. The text must be
// consumed to its last byte: 900 digits followed by x are still no number. EmbeddedNul passes its
// length of 2 explicitly, because construction from a plain C string would stop at the null and
// leave a valid 5.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectTest,
    ::testing::Values(
        RejectCase{"Empty", "", ParseFloatErrorKind::Empty},
        RejectCase{"LeadingBlanks", "  5", kInvalid}, RejectCase{"TrailingBlank", "5 ", kInvalid},
        RejectCase{"Underscore", "1_000", kInvalid}, RejectCase{"Comma", "1,000", kInvalid},
        RejectCase{"Hex", "0x10", kInvalid}, RejectCase{"ExponentNoDigits", "1e", kInvalid},
        RejectCase{"ExponentSignNoDigits", "1e+", kInvalid},
        RejectCase{"ExponentOnly", "e5", kInvalid}, RejectCase{"LonePoint", ".", kInvalid},
        RejectCase{"LonePlus", "+", kInvalid}, RejectCase{"LoneMinus", "-", kInvalid},
        RejectCase{"Infinite", "infinite", kInvalid}, RejectCase{"TwoSigns", "+-5", kInvalid},
        // Beyond the table.
        RejectCase{"HexFloat", "0x1p3", kInvalid}, RejectCase{"HexFloatUpper", "0X1.8P1", kInvalid},
        RejectCase{"NanPayload", "nan(123)", kInvalid},
        RejectCase{"NanEmptyPayload", "nan()", kInvalid}, RejectCase{"InfPrefix", "in", kInvalid},
        RejectCase{"InfTrailingPoint", "inf.", kInvalid},
        RejectCase{"InfinityTrailing", "infinityy", kInvalid},
        RejectCase{"SignedWordTwice", "--inf", kInvalid},
        RejectCase{"TwoPoints", "1.2.3", kInvalid},
        RejectCase{"FractionalExponent", "1e5.5", kInvalid},
        RejectCase{"ExponentTwoSigns", "1e--5", kInvalid},
        RejectCase{"DoublePlus", "++5", kInvalid}, RejectCase{"MinusPlus", "-+5", kInvalid},
        RejectCase{"PointExponentOnly", ".e5", kInvalid}, RejectCase{"SignPoint", "-.", kInvalid},
        RejectCase{"FortranExponent", "1d5", kInvalid}, RejectCase{"FloatSuffix", "1.5f", kInvalid},
        RejectCase{"Binary", "0b101", kInvalid},
        RejectCase{"FullwidthDigit", "\xef\xbc\x95", kInvalid},
        RejectCase{"ArabicIndicDigit", "\xd9\xa5", kInvalid},
        RejectCase{"NoBreakSpaceAfter", "5\xc2\xa0", kInvalid},
        RejectCase{"LeadingTab", "\t5", kInvalid}, RejectCase{"TrailingLineFeed", "5\n", kInvalid},
        RejectCase{"EmbeddedNul", std::string("5\0", 2), kInvalid},
        RejectCase{"OnlyBlank", " ", kInvalid}, RejectCase{"SpaceAfterSign", "- 5", kInvalid},
        RejectCase{"LongDigitsThenJunk", repeat('1', 900) + "x", kInvalid},
        RejectCase{"LongExponentThenJunk", "1e" + repeat('9', 100) + "!", kInvalid}),
    sq::testing::CaseName());

// ---- Exact binary64 results ----------------------------------------------

// 2^-1075 = 5^1075 x 10^-1075, exactly halfway between zero and the smallest
// subnormal.
const std::string kFiveTo1075 =
    "247032822920623272088284396434110686182529901307162382212792841250337753635104375932649918"
    "180817996189898282347722858865463328355177969898199387398005390939063150356595155702263922"
    "908583924491051844359318028499365361525003193704576782492193656236698636584807570015857692"
    "699037063119282795585513329278343384093519780155312465972635795746227664652728272200563740"
    "064854999770965994704540208281662262378573934507363390079677619305775067401763246736009689"
    "513405355374585166611342237666786041621596804619144672918403005300575308490487653917113865"
    "916462395249126236538818796362393732804238910186723484976682350898633885879256283027559956"
    "575244555072551893136908362547791869486679949683240497058210285131854513962138377228261454"
    "37693412532098591327667236328125";

struct ExactCase {
  const char* name;
  std::string text;
  // Compared bit for bit, so 0.0 and -0.0 are different expectations here.
  double expected;
};
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ParseExactTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ParseExactTest, GivesTheNearestBinary64) {
  auto r = parse_float(GetParam().text);
  ASSERT_TRUE(r.has_value());
  // Bit patterns, so that the sign of zero and the last bit count.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(GetParam().expected))
      << "got " << std::hexfloat << *r << ", expected " << GetParam().expected;
}

// This is 1 + 2^-52. Hexadecimal notation states the bits directly, so the expected value does not
// itself depend on a decimal conversion.
const double kNextAfterOne = 0x1.0000000000001p0;
// This is 2^-1074, the spacing of all subnormals, so a small multiple of it names a subnormal
// exactly.
const double kDenormMin = std::numeric_limits<double>::denorm_min();
const double kMaxFinite = std::numeric_limits<double>::max();

// Ties go to the even neighbour, and one nonzero digit anywhere behind a tie must break it. 2^53 +
// 1 lies between ...992 and ...994 and gives ...992, but ...994 once a distant 1 follows. 1 +
// 2^-53 likewise gives 1.0, or kNextAfterOne when a 1 comes after 800 more zeros, so digits cannot
// simply be dropped past some length. kFiveTo1075 has 752 digits; as a fraction it needs 1075 -
// 752 = 323 zeros in front to stand for 2^-1075.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ParseExactTest,
    ::testing::Values(
        ExactCase{"SimpleFraction", "0.1", 0.1}, ExactCase{"Typical", "68123.455", 68123.455},
        ExactCase{"MinusZero", "-0", -0.0}, ExactCase{"MinusZeroPointZero", "-0.0e5", -0.0},
        ExactCase{"MinusUnderflowKeepsSign", "-1e-400", -0.0},
        ExactCase{"ZeroWithHugeExponent", "0e99999999", 0.0},
        ExactCase{"ManyZerosWithHugeExponent", repeat('0', 1000) + "e99999999", 0.0},
        ExactCase{"ExponentOverflow", "1e99999999999999999999", kInf},
        ExactCase{"NegativeExponentOverflow", "1e-99999999999999999999", 0.0},
        ExactCase{"ExponentOf65536", "1e65536", kInf},
        ExactCase{"TwoToThe53PlusOneTiesEven", "9007199254740993", 9007199254740992.0},
        ExactCase{"TwoToThe53PlusOneAndABit", "9007199254740993.0000000000000000000000000000001",
                  9007199254740994.0},
        ExactCase{"HalfUlpAboveOneTiesEven",
                  "1.00000000000000011102230246251565404236316680908203125", 1.0},
        ExactCase{
            "HalfUlpAboveOneThenDigit800",
            "1.00000000000000011102230246251565404236316680908203125" + repeat('0', 800) + "1",
            kNextAfterOne},
        ExactCase{"JustBelowHalfUlpAboveOne",
                  "1.00000000000000011102230246251565404236316680908203124" + repeat('9', 800),
                  1.0},
        ExactCase{"EightHundredDigitInteger", "1" + repeat('0', 799), kInf},
        ExactCase{"EightHundredZerosThenOne", "0." + repeat('0', 800) + "1e801", 1.0},
        ExactCase{"LongIntegerShiftedDown", "1" + repeat('0', 1000) + "e-1000", 1.0},
        ExactCase{"LargestFinite", "1.7976931348623157e308", kMaxFinite},
        ExactCase{"RoundsDownToLargestFinite", "1.7976931348623158e308", kMaxFinite},
        ExactCase{"RoundsUpToInfinity", "1.7976931348623159e308", kInf},
        ExactCase{
            "TieAboveLargestFiniteGoesToInfinity",
            "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664"
            "90179775872070963302864166928879109465555478519404026306574886715058206819089020007083"
            "83676273854845817711531764475730270069855571366959622842914819860834936475292719074168"
            "44436551070434271155969950809304288017790417449779"
            "2",
            kInf},
        ExactCase{
            "BelowTieAboveLargestFinite",
            "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664"
            "90179775872070963302864166928879109465555478519404026306574886715058206819089020007083"
            "83676273854845817711531764475730270069855571366959622842914819860834936475292719074168"
            "44436551070434271155969950809304288017790417449779"
            "1",
            kMaxFinite},
        ExactCase{"SmallestSubnormal", "4.9406564584124654e-324", kDenormMin},
        ExactCase{"LargerSubnormal", "1e-320", 2024 * kDenormMin},
        ExactCase{"SmallestNormal", "2.2250738585072014e-308", 0x1p-1022},
        ExactCase{"BelowHalfSmallestSubnormal", "2.4703282292062327e-324", 0.0},
        ExactCase{"AboveHalfSmallestSubnormal", "2.4703282292062328e-324", kDenormMin},
        ExactCase{"ExactHalfSmallestSubnormalTiesToZero", kFiveTo1075 + "e-1075", 0.0},
        ExactCase{"HalfSmallestSubnormalThenDigitPast768",
                  kFiveTo1075 + repeat('0', 100) + "1e-1176", kDenormMin},
        ExactCase{"MinusHalfSmallestSubnormalThenDigit",
                  "-" + kFiveTo1075 + repeat('0', 100) + "1e-1176", -kDenormMin},
        ExactCase{"HalfSmallestSubnormalAsFraction", "0." + repeat('0', 1075 - 752) + kFiveTo1075,
                  0.0},
        ExactCase{"SixtyThousandZerosCancelledByExponent", "0." + repeat('0', 60000) + "1e60001",
                  1.0}),
    sq::testing::CaseName());

// A long run of digits and an exponent of the same size cancel exactly: the
// exponent counts in full however many digits it has, and only saturates where
// no run of digits could bring the value back into range.
const std::string kZeros = repeat('0', 700000);
// The 54 digits of 1 + 2^-53 without the point. With 53 of them after the point, an exponent of
// -53 restores the value, and -700053 does so once kZeros is appended.
const std::string kHalfUlpAboveOne = "100000000000000011102230246251565404236316680908203125";
// A 309-digit integer, 2^1024 - 2^970, halfway between the largest finite double and 2^1024. The
// tie goes to the even side, which is out of range and therefore infinity.
const std::string kTieAboveLargestFinite =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664"
    "90179775872070963302864166928879109465555478519404026306574886715058206819089020007083"
    "83676273854845817711531764475730270069855571366959622842914819860834936475292719074168"
    "44436551070434271155969950809304288017790417449779"
    "2";
// One less in the last of 309 digits, which must turn infinity into the largest finite value.
// Strings at namespace scope are initialized from top to bottom, so this has to stay below the
// string it is cut from.
const std::string kBelowTieAboveLargestFinite =
    kTieAboveLargestFinite.substr(0, kTieAboveLargestFinite.size() - 1) + "1";

// The exponents are worked out from the digit counts. In FractionZerosThenOne the 1 is the
// 700001st digit after the point, so e700001 gives exactly 1. In HalfSmallestSubnormalThenLongTail
// the 700000 zeros and the final 1 add 700001 digits to the 1075 places, hence e-701076, and that
// last digit alone lifts the result from zero to the smallest subnormal. Leading zeros in an
// exponent must not count towards its size, while a 20-digit exponent outweighs any run of digits
// used here.
INSTANTIATE_TEST_SUITE_P(
    LongSignificandLargeExponent, ParseExactTest,
    ::testing::Values(
        ExactCase{"FractionZerosThenOne", "0." + kZeros + "1e700001", 1.0},
        ExactCase{"IntegerZerosShiftedDown", "1" + kZeros + "e-700000", 1.0},
        ExactCase{"IntegerZerosShiftedDownMore", "1" + kZeros + "e-700308", 1e-308},
        ExactCase{"ExponentWithLeadingZeros", "1" + kZeros + "e-000000000000000000000700000", 1.0},
        ExactCase{"SaturatedExponentAfterFractionZeros", "0." + kZeros + "1e99999999999999999999",
                  kInf},
        ExactCase{"SaturatedNegativeExponentAfterIntegerZeros",
                  "1" + kZeros + "e-99999999999999999999", 0.0},
        ExactCase{"HalfUlpAboveOneThenLongTail",
                  "0." + kZeros + kHalfUlpAboveOne + kZeros + "1e700001", kNextAfterOne},
        ExactCase{"HalfUlpAboveOneLongZerosTiesEven", kHalfUlpAboveOne + kZeros + "e-700053", 1.0},
        ExactCase{"TieAboveLargestFinite", "0." + kZeros + kTieAboveLargestFinite + "e700309",
                  kInf},
        ExactCase{"BelowTieAboveLargestFinite",
                  "0." + kZeros + kBelowTieAboveLargestFinite + "e700309", kMaxFinite},
        ExactCase{"HalfSmallestSubnormalLongZerosTiesToZero", kFiveTo1075 + kZeros + "e-701075",
                  0.0},
        ExactCase{"HalfSmallestSubnormalThenLongTail", kFiveTo1075 + kZeros + "1e-701076",
                  kDenormMin},
        ExactCase{"MinusHalfSmallestSubnormalThenLongTail",
                  "-" + kFiveTo1075 + kZeros + "1e-701076", -kDenormMin}),
    sq::testing::CaseName());

// The words are matched without regard to case and may carry a sign. A NaN is not equal even to
// itself, so it is checked with isnan, and its sign, which the out-of-range rendering shows, with
// signbit.
TEST(ParseFloatTest, WordsAreInfinityAndQuietNan) {
  for (const char* w : {"inf", "INF", "iNfInItY", "+Infinity"}) {
    auto r = parse_float(w);
    ASSERT_TRUE(r.has_value()) << w;
    EXPECT_EQ(*r, kInf) << w;
  }
  auto neg = parse_float("-INF");
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(*neg, -kInf);
  for (const char* w : {"nan", "NAN", "nAn"}) {
    auto r = parse_float(w);
    ASSERT_TRUE(r.has_value()) << w;
    EXPECT_TRUE(std::isnan(*r)) << w;
    EXPECT_FALSE(std::signbit(*r)) << w;
  }
  auto minus_nan = parse_float("-NaN");
  ASSERT_TRUE(minus_nan.has_value());
  EXPECT_TRUE(std::isnan(*minus_nan));
  EXPECT_TRUE(std::signbit(*minus_nan));
}

// ---- Rounding and saturation on their own --------------------------------

struct RoundCase {
  const char* name;
  double x;
  double expected;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class RoundTest : public ::testing::TestWithParam<RoundCase> {};

// An == comparison would let 0.0 pass for -0.0, so the sign set by the final copysign is checked
// through the bits.
TEST_P(RoundTest, HalvesAwayFromZero) {
  double r = round_half_away_from_zero(GetParam().x);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r), std::bit_cast<std::uint64_t>(GetParam().expected))
      << "round(" << GetParam().x << ") = " << r;
}

// For -0.4 the truncated part is 0 and the rest -0.4, too small to step, and copysign turns the 0
// into -0.0. For 0.49999999999999994 the rest stays below 0.5 because nothing is added before the
// comparison. The literal 9007199254740993.0 already reads as 9007199254740992 on both sides;
// being above 2^52, it must come back unchanged, as must the infinities.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTest,
    ::testing::Values(RoundCase{"Half", 0.5, 1.0}, RoundCase{"TwoAndHalf", 2.5, 3.0},
                      RoundCase{"MinusHalf", -0.5, -1.0},
                      RoundCase{"MinusPointFourIsMinusZero", -0.4, -0.0},
                      RoundCase{"LargestBelowHalf", 0.49999999999999994, 0.0},
                      RoundCase{"MinusLargestBelowHalf", -0.49999999999999994, -0.0},
                      RoundCase{"IntegerStays", 9007199254740993.0, 9007199254740993.0},
                      RoundCase{"Infinity", kInf, kInf}, RoundCase{"MinusInfinity", -kInf, -kInf}),
    sq::testing::CaseName());

// NaN fails the comparison with 2^52 and is returned early; it never reaches the cast to int64_t,
// which would be undefined for it.
TEST(RoundTest, NanStaysNan) {
  EXPECT_TRUE(std::isnan(round_half_away_from_zero(std::numeric_limits<double>::quiet_NaN())));
}

// The rounding is written without the math library; it must give what the
// library's round gives to the bit, around every half and across the range.
TEST(RoundTest, MatchesTheMathLibrarysRound) {
  std::vector<double> xs;
  // The large values surround the limits of the method. 4503599627370495 is 2^52 - 1, the last
  // whole number that still has a half above it, and 4503599627370496 is 2^52, where the early
  // return starts. There the addition of 0.5 is lost to rounding, so the half is the whole number
  // itself.
  for (double whole : {0.0, 1.0, 2.0, 3.0, 1e6, 67890.0, 4503599627370494.0, 4503599627370495.0,
                       2251799813685247.0, 4503599627370496.0, 9007199254740992.0}) {
    // Multiplying by the sign also yields -0.0 for the whole number 0, and turns the infinity
    // passed to nextafter, so that outward means away from zero on both sides.
    for (double sign : {1.0, -1.0}) {
      double half = sign * (whole + 0.5);
      for (double x :
           {half, std::nextafter(half, 0.0), std::nextafter(half, sign * kInf), sign * whole,
            std::nextafter(sign * whole, 0.0), std::nextafter(sign * whole, sign * kInf)}) {
        xs.push_back(x);
      }
    }
  }
  // Bit patterns spread over every exponent, from a fixed splitmix64 sequence.
  std::uint64_t state = 0x5d1e2f3a4b5c6d7eULL;
  // The seed is fixed, so a mismatch can be reproduced. Raw bit patterns spread evenly over some
  // 2000 exponents, of which only about 52 lie between 1 and 2^52 where rounding has work to do.
  // The second value of each turn makes up for that: a signed 54-bit integer, exact as a double,
  // divided by a power of two from 2^0 to 2^63.
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    double x = std::bit_cast<double>(z);
    // Two NaNs may differ in their bits, so they are left out; infinities stay, since both
    // functions return them unchanged.
    if (!std::isnan(x)) xs.push_back(x);
    // And values with a few fraction bits, near the whole numbers.
    xs.push_back(std::ldexp(static_cast<double>(static_cast<std::int64_t>(z) >> 10),
                            -static_cast<int>(z % 64)));
  }
  int mismatches = 0;
  for (double x : xs) {
    double want = std::round(x);
    double got = round_half_away_from_zero(x);
    // The counter moves only on a mismatch, because && skips its right side otherwise. Every
    // mismatch is counted, but only the first five are printed, so a broken rounding does not bury
    // the log.
    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want) &&
        ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << "round(" << x << ") = " << got << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

struct ToInt64Case {
  const char* name;
  double x;
  std::optional<std::int64_t> expected;  // nullopt: out of range
};
void PrintTo(const ToInt64Case& c, std::ostream* os) { *os << c.name; }

class CheckedToInt64Test : public ::testing::TestWithParam<ToInt64Case> {};

// One test serves both outcomes: a present expected value demands success and that integer, an
// absent one demands an error that carries the input.
TEST_P(CheckedToInt64Test, GivesTheExactValueOrFails) {
  auto r = checked_to_int64(GetParam().x);
  if (GetParam().expected) {
    ASSERT_TRUE(r.has_value()) << debug_string(r.error());
    EXPECT_EQ(*r, *GetParam().expected);
  } else {
    ASSERT_FALSE(r.has_value()) << "gave " << *r;
    // The record keeps the value it was given, bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.error().value()),
              std::bit_cast<std::uint64_t>(GetParam().x));
  }
}

// The range is lopsided: -2^63 is an int64_t and passes, while 2^63 is not and fails. The
// neighbours fix both ends to the last bit: 9223372036854774784 is 2^63 - 1024, the largest double
// that fits, and -9223372036854777856 is -2^63 - 2048, the first below the range. Converting a
// double outside the range to int64_t is undefined in C++, so those cases, NaN included, must be
// turned away before the cast.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckedToInt64Test,
    ::testing::Values(
        ToInt64Case{"Nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        ToInt64Case{"MinusNan", -std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        ToInt64Case{"MinusZero", -0.0, 0},
        ToInt64Case{"LargestBelowTwoTo63", 9223372036854774784.0, 9223372036854774784},
        ToInt64Case{"TwoTo63", 9223372036854775808.0, std::nullopt},
        ToInt64Case{"Infinity", kInf, std::nullopt},
        ToInt64Case{"MinusTwoTo63", -9223372036854775808.0, kMin},
        ToInt64Case{"BelowMinusTwoTo63", -9223372036854777856.0, std::nullopt},
        ToInt64Case{"MinusInfinity", -kInf, std::nullopt},
        ToInt64Case{"AboveMinusTwoTo63", -9223372036854774784.0, -9223372036854774784},
        ToInt64Case{"Small", -42.0, -42}),
    sq::testing::CaseName());

}  // namespace
}  // namespace sq::app
