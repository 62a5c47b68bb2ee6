#include "app/parse_float.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/debug_writer.h"

namespace sq::app {
namespace {

// Beyond these scientific exponents (value = 0.DDD x 10^E with a non-zero first
// digit) the result is infinity or zero without a doubt: 10^309 is far above the
// largest finite value and 10^-330 far below half the smallest subnormal.
constexpr std::int64_t kOverflowExponent = 310;
constexpr std::int64_t kUnderflowExponent = -330;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  std::int64_t exponent = 0;  // clamped, signed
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
    if (value < kExponentClamp) value = value * 10 + (s[p] - '0');
  }
  parts.exponent = negative ? -value : value;
  return true;
}

// The magnitude of a decimal number, correctly rounded.
double decimal_value(const DecimalParts& parts) {
  // Significant digits: integer and fraction digits together, without the
  // leading zeros (which only move the point) and the trailing zeros.
  std::string digits;
  digits.reserve(parts.integer.size() + parts.fraction.size());
  digits.append(parts.integer);
  digits.append(parts.fraction);
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0.0;
  std::size_t last = digits.find_last_not_of('0');
  // value = 0.<significant> x 10^scientific
  std::int64_t scientific = static_cast<std::int64_t>(parts.integer.size()) -
                            static_cast<std::int64_t>(first) + parts.exponent;
  if (scientific > kOverflowExponent) return std::numeric_limits<double>::infinity();
  if (scientific < kUnderflowExponent) return 0.0;

  std::string normalized;
  normalized.reserve(last - first + 8);
  normalized += "0.";
  normalized.append(digits, first, last - first + 1);
  normalized += 'e';
  normalized += std::to_string(scientific);

  double value = 0.0;
  auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value,
                                   std::chars_format::general);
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
