#include "base/hex.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sq {
namespace {

TEST(HexTest, DigitValuesAndTheBytesAroundThem) {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  constexpr int kValues[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                             11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < kDigits.size(); ++i) {
    EXPECT_EQ(hex_value(static_cast<unsigned char>(kDigits[i])), kValues[i]) << kDigits[i];
  }
  // The neighbours of each digit range, a blank and bytes above ASCII.
  for (unsigned char c : std::string_view("/:@G`g \x80\xff")) {
    EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
  }
}

TEST(HexTest, DecimalDigitsOnly) {
  for (char c : std::string_view("0123456789")) EXPECT_TRUE(is_digit(c)) << c;
  // The neighbours of the range, hex letters, bytes above ASCII (as a plain
  // char and as an unsigned one) and an end-of-input marker.
  for (char c : std::string_view("/:aA \x80\xb0\xff")) {
    EXPECT_FALSE(is_digit(c)) << static_cast<int>(c);
    EXPECT_FALSE(is_digit(static_cast<unsigned char>(c))) << static_cast<int>(c);
  }
  EXPECT_FALSE(is_digit(-1));
  EXPECT_FALSE(is_digit('0' + 256));
}

}  // namespace
}  // namespace sq
