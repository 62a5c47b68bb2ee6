#include "app/parse_float.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "base/debug_writer.h"
#include "base/hex.h"

namespace sq::app {
namespace {

// Beyond these scientific exponents (value = 0.DDD x 10^E with a non-zero first
// digit) the result is infinity or zero without a doubt: 10^309 is far above the
// largest finite value and 10^-330 far below half the smallest subnormal.
constexpr std::int64_t kOverflowExponent = 310;
constexpr std::int64_t kUnderflowExponent = -330;

// Exponent digits add up while the value is below 2^59; after that it
// saturates (and stays below 2^63). The digits of the significand move the
// point by fewer places than the text has bytes, fewer than 2^57 on any 64-bit
// machine, so a saturated exponent still puts the scientific exponent beyond
// +-2^58: far past the limits above, where the result is infinity or zero
// whatever the digits are. Below saturation the exponent is exact, so a long
// significand and a large exponent that cancel give the exact value.
constexpr std::int64_t kExponentSaturation = std::int64_t{1} << 59;

// Significant digits handed to the conversion; the rest is folded into one
// sticky digit. Rounding to nearest changes its result only where the exact
// value crosses a decision point: a midpoint between neighbouring binary64
// values, the midpoint above the largest finite value (where infinity begins)
// or half the smallest subnormal (where zero ends). Each of these is m x 2^e
// with m < 2^54 and e >= -1075, and has at most 768 significant decimal digits
// (m x 5^1075 has fewer than 769). Keep the first 800 digits D of the exact
// value x and, when a non-zero digit follows, write one "1" after them: x and
// the shortened x' then both lie strictly between 0.D x 10^E and the next
// 800-digit step (0.D + 10^-800) x 10^E. A decision point inside that interval
// would have the same leading digit position and so, having at most 800
// significant digits, would be one of its two ends; there is none inside, so x
// and x' round to the same binary64 value, ties included (neither is a tie).
constexpr std::size_t kKeptDigits = 800;

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

struct DecimalParts {
  std::string_view integer;   // digits before the point
  std::string_view fraction;  // digits after the point
  std::int64_t exponent = 0;  // signed, saturated at +-kExponentSaturation
};

// The decimal-number production of the grammar over the whole of `s`.
bool split_decimal(std::string_view s, DecimalParts& parts) {
  std::size_t p = 0;
  while (p < s.size() && is_digit(s[p])) ++p;
  parts.integer = s.substr(0, p);
  if (p < s.size() && s[p] == '.') {
    std::size_t start = ++p;
    while (p < s.size() && is_digit(s[p])) ++p;
    parts.fraction = s.substr(start, p - start);
  }
  if (parts.integer.empty() && parts.fraction.empty()) return false;
  if (p == s.size()) return true;
  if (s[p] != 'e' && s[p] != 'E') return false;
  ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  if (p == s.size()) return false;
  std::int64_t value = 0;
  for (; p < s.size(); ++p) {
    if (!is_digit(s[p])) return false;
    if (value < kExponentSaturation) value = value * 10 + (s[p] - '0');
  }
  value = std::min(value, kExponentSaturation);
  parts.exponent = negative ? -value : value;
  return true;
}

// Whether the eight digits at `p` are all "0"; zero runs are skipped a word at
// a time.
bool eight_zeros(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word == 0x3030303030303030;
}

std::string_view without_leading_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (digits.size() - i >= 8 && eight_zeros(digits.data() + i)) i += 8;
  while (i < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

std::string_view without_trailing_zeros(std::string_view digits) {
  std::size_t n = digits.size();
  while (n >= 8 && eight_zeros(digits.data() + n - 8)) n -= 8;
  while (n > 0 && digits[n - 1] == '0') --n;
  return digits.substr(0, n);
}

// The magnitude of a decimal number, correctly rounded. Reads the digits in
// place and copies at most kKeptDigits of them.
double decimal_value(const DecimalParts& parts) {
  // The significant digits, from the first to the last non-zero one, are
  // `head` (from the integer part) followed by `tail` (from the fraction);
  // value = 0.<head><tail> x 10^scientific.
  std::string_view head = without_leading_zeros(parts.integer);
  std::string_view tail = parts.fraction;
  std::int64_t scientific = static_cast<std::int64_t>(head.size());
  if (head.empty()) {
    tail = without_leading_zeros(parts.fraction);
    if (tail.empty()) return 0.0;
    scientific = -static_cast<std::int64_t>(parts.fraction.size() - tail.size());
  }
  tail = without_trailing_zeros(tail);
  if (tail.empty()) head = without_trailing_zeros(head);
  scientific += parts.exponent;
  if (scientific > kOverflowExponent) return std::numeric_limits<double>::infinity();
  if (scientific < kUnderflowExponent) return 0.0;

  // "0." digits [sticky digit] "e" exponent (at most four characters).
  std::array<char, 2 + kKeptDigits + 1 + 1 + 4> text;
  char* out = text.data();
  *out++ = '0';
  *out++ = '.';
  std::size_t room = kKeptDigits;
  auto keep = [&](std::string_view run) {
    std::size_t n = std::min(run.size(), room);
    out = std::copy_n(run.data(), n, out);
    room -= n;
    return n == run.size();
  };
  // The run ends in a non-zero digit, so whatever does not fit holds one.
  if (!(keep(head) && keep(tail))) *out++ = '1';
  *out++ = 'e';
  out = std::to_chars(out, text.data() + text.size(), scientific).ptr;

  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), out, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The conversion rounded to infinity or to zero and left `value` alone.
    return scientific > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

}  // namespace

void ParseFloatError::debug(DebugWriter& w) const {
  w.begin_struct("ParseFloatError");
  w.field("kind");
  w.word(kind_ == ParseFloatErrorKind::Empty ? "Empty" : "Invalid");
  w.end();
}

void ParseFloatError::summary(std::string& out) const {
  out += kind_ == ParseFloatErrorKind::Empty ? "cannot parse float from empty string"
                                             : "invalid float literal";
}

std::expected<double, ParseFloatError> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseFloatError(ParseFloatErrorKind::Empty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseFloatError(ParseFloatErrorKind::Invalid));
  }
  double magnitude;
  DecimalParts parts;
  if (split_decimal(text, parts)) {
    magnitude = decimal_value(parts);
  } else if (equals_ignoring_ascii_case(text, "inf") ||
             equals_ignoring_ascii_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    return std::unexpected(ParseFloatError(ParseFloatErrorKind::Invalid));
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace sq::app
