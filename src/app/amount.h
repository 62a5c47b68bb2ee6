#pragma once
// The amount conversion: the price text to the whole number of dollars printed.

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/parse_float.h"

namespace sq::app {

// Halves away from zero (the math library's round); infinities and NaN pass.
double round_half_away_from_zero(double x);

// NaN gives 0; values at or beyond the int64 range give its nearest end.
std::int64_t saturating_to_int64(double x);

// parse_float, round, saturate. No side effects.
std::expected<std::int64_t, ParseFloatError> convert_amount(std::string_view text);

}  // namespace sq::app
