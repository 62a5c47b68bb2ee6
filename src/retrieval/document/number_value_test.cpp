/*
 * Pins the exact text append_double produces and the exact doubles scale_decimal returns. The
 * layout rows compare text, which also tells 0.0 from -0.0, two values that are equal as doubles.
 * The scaling tests compare without tolerance, so an expected value has to be reached by the same
 * multiplication or division as the result.
 */
#include "retrieval/document/number_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/case_name.h"

namespace sq::document {
namespace {

struct LayoutCase {
  const char* name;
  double value;
  const char* text;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class DocumentDoubleLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DocumentDoubleLayoutTest, WritesShortestLayout) {
  // The leading "<" shows that append_double adds to what the string already holds instead of
  // replacing it.
  std::string out = "<";
  append_double(out, GetParam().value);
  EXPECT_EQ(out, std::string("<") + GetParam().text);
}

// The rows sit on both sides of each switch of layout: 16 integer digits stay plain while 17 take
// an exponent, and 0.00001 stays plain while 0.000001 becomes 1e-6.
INSTANTIATE_TEST_SUITE_P(
    Doubles, DocumentDoubleLayoutTest,
    ::testing::Values(
        LayoutCase{"Zero", 0.0, "0.0"}, LayoutCase{"NegativeZero", -0.0, "-0.0"},
        LayoutCase{"Integral", 100.0, "100.0"}, LayoutCase{"Fraction", 12.5, "12.5"},
        LayoutCase{"Negative", -1.5, "-1.5"},
        LayoutCase{"SixteenIntegerDigits", 1234567890123456.0, "1234567890123456.0"},
        LayoutCase{"SeventeenIntegerDigits", 12345678901234568.0, "1.2345678901234568e16"},
        LayoutCase{"PowerAtSixteen", 1e15, "1000000000000000.0"},
        LayoutCase{"PowerAtSeventeen", 1e16, "1e16"},
        LayoutCase{"LeadingZeros", 0.00125, "0.00125"},
        LayoutCase{"FourLeadingZeros", 0.0001, "0.0001"},
        LayoutCase{"PointFourPlacesBeforeDigits", 0.00001, "0.00001"},
        LayoutCase{"PointFourPlacesBeforeManyDigits", 0.000012, "0.000012"},
        LayoutCase{"PointFivePlacesBeforeDigits", 0.000001, "1e-6"},
        LayoutCase{"PointFivePlacesBeforeManyDigits", 0.0000012, "1.2e-6"},
        LayoutCase{"SingleDigitSmall", 5e-7, "5e-7"}, LayoutCase{"SingleDigitLarge", 1e30, "1e30"},
        LayoutCase{"ManyDigitsLarge", 1.5e300, "1.5e300"},
        LayoutCase{"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        LayoutCase{"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        LayoutCase{"NotExactlyRepresentable", 0.1, "0.1"}),
    sq::testing::CaseName());

TEST(DocumentScaleDecimalTest, MultipliesOrDividesByTable) {
  EXPECT_EQ(scale_decimal(5, 0), 5.0);
  EXPECT_EQ(scale_decimal(12345, -2), 12345.0 / 100.0);
  EXPECT_EQ(scale_decimal(17976931348623157, 292), std::numeric_limits<double>::max());
  // 307 is within the table, but 18 * 10^307 is 1.8e308, just above the largest double of about
  // 1.798e308.
  EXPECT_EQ(scale_decimal(18, 307), std::nullopt);
  EXPECT_EQ(scale_decimal(1, 309), std::nullopt);
}

TEST(DocumentScaleDecimalTest, ExponentsBeyondTheTable) {
  // A zero significand gives zero however large the exponent, where any other would overflow.
  EXPECT_EQ(scale_decimal(0, 5000), 0.0);
  EXPECT_EQ(scale_decimal(0, std::numeric_limits<std::int32_t>::max()), 0.0);
  EXPECT_EQ(scale_decimal(1, -400), 0.0);
  EXPECT_EQ(scale_decimal(1, std::numeric_limits<std::int32_t>::min()), 0.0);
  // Divided first by 10^308, then by 10^16.
  EXPECT_EQ(scale_decimal(49, -325), 49.0 / 1e308 / 1e17);
  EXPECT_GT(*scale_decimal(49, -325), 0.0);
}

}  // namespace
}  // namespace sq::document
