// A value of the wrong type where a record or the amount belongs: read far
// enough to name it in the message, as "invalid type: <what>, expected <shape>".

#include <optional>

#include "base/debug_writer.h"
#include "retrieval/document/number_value.h"
#include "retrieval/document/reader.h"

namespace sq::document::detail {
namespace {

// Significand gathering stops before the digit that would overflow 64 bits.
constexpr bool significand_fits(std::uint64_t s, unsigned digit) {
  // The largest unsigned 64-bit value is 18446744073709551615, so s * 10 + digit fits when s is
  // below its first nineteen digits, or equal to them with a last digit of at most 5.
  return s < 1844674407370955161ULL || (s == 1844674407370955161ULL && digit <= 5);
}

// The sum is formed in 64 bits and then clamped, so an exponent already at INT32_MAX stays there
// instead of wrapping to a negative one.
constexpr std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  std::int64_t r = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

}  // namespace

// The cursor is at the first byte of the value, which is not end of input.
bool Reader::describe_unexpected(std::string_view expected) {
  // Every path ends in a failure. A malformed word, number or text reports its own syntax error,
  // and the type message is composed only once such a value has been read whole.
  std::string description;
  switch (*p_) {
    case 'n':
      ++p_;
      if (!read_word("ull")) return false;
      description = "null";
      break;
    case 't':
      ++p_;
      if (!read_word("rue")) return false;
      description = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!read_word("alse")) return false;
      description = "boolean `false`";
      break;
    case '-':
      ++p_;
      if (!describe_number(false, description)) return false;
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!describe_number(true, description)) return false;
      break;
    case '"': {
      ++p_;
      std::string_view text;
      if (!read_text(text)) return false;
      description = "string ";
      // The text may sit in the scratch buffer, so it is quoted into the description before
      // anything else can reuse that buffer.
      append_quoted(description, text);
      break;
    }
    case '[':
      // Only the text member can meet a bracket or brace here, since read_record takes both as
      // record forms. The cursor stays on it and the contents are not read.
      description = "sequence";
      break;
    case '{':
      description = "map";
      break;
    default:
      return fail_at_byte(kExpectedValue);
  }
  std::string message = "invalid type: ";
  message += description;
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

// The rest of null/true/false after its first letter.
bool Reader::read_word(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return fail_at_end(kEofValue);
    // The differing byte is consumed before the comparison, so for "nulx" the failure is located
    // after the x.
    if (*p_++ != want) return fail_here(kExpectedIdent);
  }
  return true;
}

// The cursor is past the sign, if any.
bool Reader::describe_number(bool positive, std::string& description) {
  if (p_ == end_) return fail_at_end(kEofValue);
  const char first = *p_++;
  std::uint64_t significand = 0;
  std::int32_t exponent = 0;
  bool overflowed = false;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_at_byte(kInvalidNumber);
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflowed && significand_fits(significand, d)) {
        significand = significand * 10 + d;
      } else {
        overflowed = true;
        // An integer digit that no longer fits is dropped and counted as a power of ten:
        // 18446744073709551616 becomes 1844674407370955161 with exponent 1. From then on no digit
        // is gathered, even one that would fit.
        exponent = saturating_add(exponent, 1);
      }
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  bool is_double = overflowed;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    is_double = true;
    const char* digits = p_;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflowed && significand_fits(significand, d)) {
        significand = significand * 10 + d;
        // 12.5 is held as 125 with exponent -1. Fraction digits dropped after an overflow leave
        // the exponent alone, since they carry only precision.
        exponent = saturating_add(exponent, -1);
      } else {
        overflowed = true;
      }
    }
    if (p_ == digits) {
      if (p_ == end_) return fail_at_end(kEofValue);
      return fail_at_byte(kInvalidNumber);
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_double = true;
    bool exponent_positive = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_positive = *p_++ == '+';
    if (p_ == end_) return fail_at_end(kEofValue);
    const char lead = *p_++;
    if (!is_digit(lead)) return fail_here(kInvalidNumber);
    std::int32_t written = lead - '0';
    while (p_ != end_ && is_digit(*p_)) {
      const int d = *p_++ - '0';
      if (written > 214748364 || (written == 214748364 && d > 7)) {
        // The written exponent itself overflows: the value is zero or out
        // of range, whatever the significand.
        if (significand != 0 && exponent_positive) return fail_here(kOutOfRange);
        while (p_ != end_ && is_digit(*p_)) ++p_;
        description = "floating point `";
        append_double(description, positive ? 0.0 : -0.0);
        description += '`';
        return true;
      }
      written = written * 10 + d;
    }
    // For 1.5e3 the significand 15 arrives with exponent -1, and adding 3 gives 2, so the value is
    // 15 times 100.
    exponent = saturating_add(exponent, exponent_positive ? written : -std::int64_t{written});
  }
  if (!is_double) {
    if (positive) {
      description = "integer `" + std::to_string(significand) + "`";
      return true;
    }
    // Negative integers reach down to -9223372036854775808, the signed 64-bit minimum. Larger
    // magnitudes, and -0, which would lose its sign as an integer, are shown as floating point.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      description = "integer `-" + std::to_string(significand) + "`";
      return true;
    }
    description = "floating point `";
    append_double(description, -static_cast<double>(significand));
    description += '`';
    return true;
  }
  const std::optional<double> value = scale_decimal(significand, exponent);
  // When scaling yields no value, the range error takes the place of the type message.
  if (!value) return fail_here(kOutOfRange);
  description = "floating point `";
  append_double(description, positive ? *value : -*value);
  description += '`';
  return true;
}

}  // namespace sq::document::detail
