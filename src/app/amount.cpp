#include "app/amount.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/debug_writer.h"

namespace sq::app {
namespace {

// The largest binary64 value below 2^63; everything above it is at least 2^63.
constexpr double kLargestBelowTwoTo63 = 9223372036854774784.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

// Room for the longest shortest-scientific text, -2.2250738585072014e-308.
constexpr std::size_t kValueTextCapacity = 32;

void append_scientific(std::string& out, double value) {
  char buf[kValueTextCapacity];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace

void AmountOutOfRange::debug(DebugWriter& w) const {
  w.begin_struct("AmountOutOfRange");
  w.field("value");
  std::string text;
  append_scientific(text, value_);
  w.word(text);
  w.end();
}

void AmountOutOfRange::summary(std::string& out) const {
  out += "amount out of the signed 64-bit range: ";
  append_scientific(out, value_);
}

double round_half_away_from_zero(double x) {
  // From 2^52 on every binary64 value is whole; infinities and NaN fail the
  // comparison and pass too.
  constexpr double kTwoTo52 = 4503599627370496.0;
  if (!(std::fabs(x) < kTwoTo52)) return x;
  // Below 2^52 the truncation fits an int64_t and both it and the
  // difference from it are exact.
  auto whole = static_cast<double>(static_cast<std::int64_t>(x));
  double rest = x - whole;
  if (rest >= 0.5) {
    whole += 1.0;
  } else if (rest <= -0.5) {
    whole -= 1.0;
  }
  // A negative value that rounds to zero is -0.0, as the math library gives.
  return std::copysign(whole, x);
}

std::expected<std::int64_t, AmountOutOfRange> checked_to_int64(double x) {
  // Written so that a NaN fails both comparisons and lands outside.
  if (!(x >= kMinusTwoTo63 && x <= kLargestBelowTwoTo63)) {
    return std::unexpected(AmountOutOfRange(x));
  }
  return static_cast<std::int64_t>(x);
}

std::expected<std::int64_t, AmountFailure> convert_amount(std::string_view text) {
  auto value = parse_float(text);
  if (!value) return std::unexpected(value.error());
  auto whole = checked_to_int64(round_half_away_from_zero(*value));
  if (!whole) return std::unexpected(whole.error());
  return *whole;
}

}  // namespace sq::app
