#pragma once
// The amount conversion: the price text to the whole number of dollars printed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app/parse_float.h"
#include "base/failure.h"

namespace sq::app {

// The rounded amount has no signed 64-bit value: it is a NaN, at least 2^63 or
// below -2^63. Printing a saturated or zero price instead would report a
// failure as a price.
class AmountOutOfRange final : public Failure {
 public:
  explicit AmountOutOfRange(double value) : value_(value) {}
  double value() const { return value_; }
  // AmountOutOfRange { value: 1e+19 }, the value as the shortest scientific
  // text that reads back (nan, -nan, inf, -inf, 9.223372036854776e+18).
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  double value_;
};

// What the conversion fails with: a text that is not a number, or a number
// that is not a price.
using AmountFailure = std::variant<ParseFloatError, AmountOutOfRange>;

// Halves away from zero, to the bit what the math library's round gives;
// infinities and NaN pass. Written out so that the program needs nothing else
// from the math library, which is then not loaded at all.
double round_half_away_from_zero(double x);

// The exact value of a whole `x` from -2^63 up to the largest binary64 value
// below 2^63; anything else (NaN included) is out of range.
std::expected<std::int64_t, AmountOutOfRange> checked_to_int64(double x);

// parse_float, round, checked_to_int64. No side effects.
std::expected<std::int64_t, AmountFailure> convert_amount(std::string_view text);

}  // namespace sq::app
