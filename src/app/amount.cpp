#include "app/amount.h"

#include <cmath>
#include <limits>

namespace sq::app {
namespace {

// The largest binary64 value below 2^63; everything above it is at least 2^63.
constexpr double kLargestBelowTwoTo63 = 9223372036854774784.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

}  // namespace

double round_half_away_from_zero(double x) { return std::round(x); }

std::int64_t saturating_to_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x > kLargestBelowTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (x <= kMinusTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::expected<std::int64_t, ParseFloatError> convert_amount(std::string_view text) {
  auto value = parse_float(text);
  if (!value) return std::unexpected(value.error());
  return saturating_to_int64(round_half_away_from_zero(*value));
}

}  // namespace sq::app
