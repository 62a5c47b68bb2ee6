/*
 * Checks the decoder, the encoder and the two whole-text helpers against fixed byte strings,
 * mostly at the edges where a sequence turns from valid to invalid. Lengths are checked along with
 * values, since the whole-text loops advance by them and a wrong one would skip or repeat bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace sq {
namespace {

TEST(Utf8Test, DecodesOneSequenceOrItsMaximalInvalidPrefix) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<char32_t> cp;
    std::size_t len;
  };
  // On bad input len tells where it broke: E0 80 AF fails at its second byte and gives 1, E2 82 at
  // the end of the text gives 2.
  const Row rows[] = {
      {"Ascii", "a", U'a', 1},
      {"TwoBytes", "\xc3\xa9", U'\u00e9', 2},
      {"ThreeBytes", "\xe2\x82\xac", U'\u20ac', 3},
      {"FourBytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"LoneContinuation", "\x80", std::nullopt, 1},
      {"OverlongTwo", "\xc0\xaf", std::nullopt, 1},
      {"OverlongThree", "\xe0\x80\xaf", std::nullopt, 1},
      {"Surrogate", "\xed\xa0\x80", std::nullopt, 1},
      {"AboveMax", "\xf4\x90\x80\x80", std::nullopt, 1},
      {"TruncatedAtEnd", "\xe2\x82", std::nullopt, 2},
      {"BrokenThird", "\xe2\x82x", std::nullopt, 2},
      {"F5Never", "\xf5\x80\x80\x80", std::nullopt, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Utf8Step step = decode_utf8(r.bytes, 0);
    EXPECT_EQ(step.cp, r.cp);
    EXPECT_EQ(step.len, r.len);
  }
}

TEST(Utf8Test, EncodesAndValidates) {
  // Both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000, with the lowest
  // and highest code points.
  for (char32_t cp :
       {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_TRUE(is_valid_utf8(s)) << static_cast<unsigned>(cp);
    EXPECT_EQ(decode_utf8(s, 0).cp, cp);
    EXPECT_EQ(decode_utf8(s, 0).len, s.size());
  }
  EXPECT_FALSE(is_valid_utf8("ok\xff"));
}

TEST(Utf8Test, ValidatesWholeTexts) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The overlong rows sit just under the limit: E0 9F BF would be U+07FF, which fits in two bytes.
  const Row rows[] = {
      {"Empty", "", true},
      {"LongAscii", std::string(40, 'a'), true},
      {"MixedAfterAscii", std::string(17, 'a') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"LoneContinuation", "ab\x80", false},
      {"OverlongTwo", "\xc0\xaf", false},
      {"OverlongC1", "\xc1\xbf", false},
      {"OverlongThree", "\xe0\x9f\xbf", false},
      {"OverlongFour", "\xf0\x8f\xbf\xbf", false},
      {"SurrogateLow", "\xed\xa0\x80", false},
      {"SurrogateHigh", "\xed\xbf\xbf", false},
      {"LastBeforeSurrogates", "\xed\x9f\xbf", true},
      {"AboveMax", "\xf4\x90\x80\x80", false},
      {"F5Never", "\xf5\x80\x80\x80", false},
      {"CutAtEnd", std::string(9, 'a') + "\xf0\x9f\x98", false},
      {"CutBeforeAscii",
       "\xe2\x82"
       "a",
       false},
      {"InvalidDeepInsideLongText", std::string(64, 'a') + "\xff" + std::string(8, 'b'), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.bytes), r.valid) << r.name;
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSequence) {
  // Split because a hex escape takes every hex digit after it, and b is one. The b must survive
  // the replacement.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82"
                          "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(to_utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace sq
