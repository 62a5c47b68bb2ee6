#pragma once
// Decimal text to binary64: the amount grammar (one optional sign, digits with
// an optional point, an optional exponent, or the words inf, infinity and nan)
// and a correctly rounded conversion for any number of digits.

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/failure.h"

namespace sq::app {

enum class ParseFloatErrorKind : std::uint8_t {
  Empty = 0,    // the text has no characters
  Invalid = 1,  // anything else the grammar rejects
};

class ParseFloatError final : public Failure {
 public:
  explicit ParseFloatError(ParseFloatErrorKind kind) : kind_(kind) {}
  ParseFloatErrorKind kind() const { return kind_; }
  // ParseFloatError { kind: Empty }
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  ParseFloatErrorKind kind_;
};

// The whole text must match; nothing may precede or follow the number. The
// result is the nearest binary64 value (ties to even), infinity or zero when out
// of range, with the sign applied also to zero, infinity and NaN.
std::expected<double, ParseFloatError> parse_float(std::string_view text);

}  // namespace sq::app
