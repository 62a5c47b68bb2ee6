#include "retrieval/document/text_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace sq::document {
namespace {

// Both scans from every start offset of `text`, held in a heap buffer of
// exactly its size so that a read past the end shows under ASan.
void expect_same_scan(const std::string& text, const std::string& label) {
  auto exact = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(exact.get(), text.data(), text.size());
  const char* begin = exact.get();
  const char* end = begin + text.size();
  for (const char* p = begin; p <= end; ++p) {
    ASSERT_EQ(find_text_special(p, end) - begin, find_text_special_plain(p, end) - begin)
        << label << " from " << (p - begin);
  }
}

TEST(DocumentTextScanTest, PlainScanStopsAtQuoteBackslashAndControlBytes) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t stop;
  };
  const Row rows[] = {
      {"Empty", "", 0},
      {"NothingSpecial", "abc \x7f\x80\xff", 7},
      {"Quote", "ab\"c", 2},
      {"Backslash", "\\", 0},
      {"LastControlByte", std::string("a\x1f", 2), 1},
      {"Nul", std::string("ab\0c", 4), 2},
      {"SpaceIsPlain", " ", 1},
  };
  for (const auto& r : rows) {
    const char* p = r.text.data();
    EXPECT_EQ(find_text_special_plain(p, p + r.text.size()) - p,
              static_cast<std::ptrdiff_t>(r.stop))
        << r.name;
  }
}

TEST(DocumentTextScanTest, FastScanAgreesWithThePlainOne) {
  // A special byte at each place around the block boundaries, in long runs.
  for (const char special : {'"', '\\', '\x00', '\x1f', '\n'}) {
    for (std::size_t at = 0; at < 50; ++at) {
      std::string text(50, 'x');
      text[at] = special;
      expect_same_scan(text, "special " + std::to_string(static_cast<int>(special)) + " at " +
                                 std::to_string(at));
    }
  }
  // Bytes next to the special ones, which must not stop the scan.
  expect_same_scan(std::string(40, '\x20') + std::string(40, '\x7f') + std::string(40, '\x80') +
                       std::string(40, '\xff') + std::string(40, '!') + std::string(40, ']'),
                   "neighbours");
  // Random texts over an alphabet where special bytes are common.
  std::mt19937 rng(20240604);
  const std::string alphabet = std::string("\"\\\x00\x01\x1f\x20\x7f\x80\xff", 9) + "aZ0 ";
  for (int n = 0; n < 2000; ++n) {
    std::string text(rng() % 70, 'a');
    for (char& c : text) {
      c = rng() % 8 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 26);
    }
    expect_same_scan(text, "random " + std::to_string(n));
  }
}

TEST(DocumentTextScanTest, SpaceAndDigitRuns) {
  const std::string text = " \t\r\n 0123456789x";
  const char* p = text.data();
  const char* end = p + text.size();
  EXPECT_EQ(skip_json_space(p, end) - p, 5);
  EXPECT_EQ(skip_digits(p + 5, end) - p, 15);
  EXPECT_EQ(skip_json_space(p + 5, end) - p, 5);  // a digit is not whitespace
  EXPECT_EQ(skip_digits(end, end), end);
  EXPECT_EQ(skip_json_space(end, end), end);
  const std::string vt = "\v\f";  // not JSON whitespace
  EXPECT_EQ(skip_json_space(vt.data(), vt.data() + vt.size()), vt.data());
}

}  // namespace
}  // namespace sq::document
