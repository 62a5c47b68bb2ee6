#pragma once
// The numeric side of describing an unexpected number: turning gathered
// decimal parts into a double, and writing a double in its shortest layout.

#include <cstdint>
#include <optional>
#include <string>

namespace sq::document {

// significand * 10^exponent, scaled through a table of the exact doubles
// 10^0..10^308. This is deliberately not a correctly rounded conversion: the
// descriptions users see must come out of this one multiplication or division.
// Empty when the result overflows to infinity.
std::optional<double> scale_decimal(std::uint64_t significand, std::int32_t exponent);

// Appends the shortest digits that read back as `value`, laid out as
// 100.0, 12.5, 0.00125, 1e30, 5e-7, 1.5e300, 0.0 or -0.0. `value` is finite.
void append_double(std::string& out, double value);

}  // namespace sq::document
