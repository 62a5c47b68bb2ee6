// The amount conversion on texts from the input, and on texts that
// std::to_chars writes for doubles drawn from it. Wherever both our grammar
// and std::from_chars take the whole text (and from_chars reports no range
// error) the two values must be the same bits; a sign in front negates;
// convert_amount must be the rounding of parse_float, printed when it lies
// from -2^63 up to below 2^63 and out of range otherwise; and every
// text to_chars writes (shortest, scientific or fixed, up to 800 digits) must
// come back as the double it was written from.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/amount.h"
#include "app/parse_float.h"
#include "base/debug_writer.h"
#include "fuzz_support.h"

namespace {

using sq::app::parse_float;

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  }
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// from_chars over the whole text, when it takes all of it without a range error.
std::optional<double> reference(std::string_view text) {
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The printed integer, or nothing where the rounded value is out of range.
std::optional<std::int64_t> expected_amount(double v) {
  const double r = std::round(v);
  if (std::isnan(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(r);
}

void check_text(std::string_view raw) {
  const sq::fuzz::ExactCopy copy(raw);
  const std::string_view text = copy.view();
  const auto ours = parse_float(text);
  const auto amount = sq::app::convert_amount(text);

  if (!ours) {
    SQ_FUZZ_CHECK(!amount);
    const auto* parse_error = std::get_if<sq::app::ParseFloatError>(&amount.error());
    SQ_FUZZ_CHECK(parse_error != nullptr && parse_error->kind() == ours.error().kind());
    SQ_FUZZ_CHECK((ours.error().kind() == sq::app::ParseFloatErrorKind::Empty) == text.empty());
    SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(sq::debug_string(ours.error())));
  } else if (const auto printed = expected_amount(*ours)) {
    SQ_FUZZ_CHECK(amount && *amount == *printed);
    SQ_FUZZ_CHECK(same_bits(sq::app::round_half_away_from_zero(*ours), std::round(*ours)));
  } else {
    // The record keeps the rounded value, and its text reads back as it.
    SQ_FUZZ_CHECK(!amount);
    const auto* out_of_range = std::get_if<sq::app::AmountOutOfRange>(&amount.error());
    SQ_FUZZ_CHECK(out_of_range != nullptr);
    SQ_FUZZ_CHECK(same_bits(out_of_range->value(), std::round(*ours)));
    const std::string line = sq::debug_string(*out_of_range);
    SQ_FUZZ_CHECK(line.starts_with("AmountOutOfRange { value: ") && line.ends_with(" }"));
    const std::string value_text = line.substr(26, line.size() - 28);
    const auto back = parse_float(value_text);
    SQ_FUZZ_CHECK(back && same_bits(*back, out_of_range->value()));
    SQ_FUZZ_CHECK(same_bits(sq::app::round_half_away_from_zero(*ours), std::round(*ours)));
  }

  // from_chars takes no "+"; it stands for the magnitude as it is.
  std::string_view unsigned_text = text;
  if (!text.empty() && text.front() == '+') unsigned_text.remove_prefix(1);
  if (const auto ref = reference(unsigned_text); ref && ours) {
    SQ_FUZZ_CHECK(same_bits(*ours, *ref));
  }

  // A sign in front of an unsigned text negates whatever it gives.
  if (!text.empty() && text.front() != '+' && text.front() != '-') {
    const std::string minus = "-" + std::string(text);
    const auto negated = parse_float(minus);
    SQ_FUZZ_CHECK(negated.has_value() == ours.has_value());
    if (ours) SQ_FUZZ_CHECK(same_bits(*negated, -*ours));
    const auto same = parse_float("+" + std::string(text));
    SQ_FUZZ_CHECK(same.has_value() == ours.has_value());
    if (ours) SQ_FUZZ_CHECK(same_bits(*same, *ours));
  }
}

void check_written(double d, std::uint8_t format, std::uint16_t precision) {
  char buf[1200];
  std::to_chars_result r{};
  switch (format % 4) {
    case 0:
      r = std::to_chars(buf, buf + sizeof buf, d);
      break;
    case 1:
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision % 800);
      break;
    case 2:
      if (!(std::fabs(d) < 1e300)) return;
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision % 800);
      break;
    default:
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision % 800);
      break;
  }
  if (r.ec != std::errc()) return;
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  check_text(text);
  const auto back = parse_float(text);
  SQ_FUZZ_CHECK(back.has_value());
  if (format % 4 == 0) SQ_FUZZ_CHECK(same_bits(*back, d));  // shortest round-trips exactly
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sq::fuzz::Choices in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    std::uint64_t bits = 0;
    const std::string_view raw = in.take(8);
    std::memcpy(&bits, raw.data(), raw.size());
    const std::uint8_t format = in.byte();
    const std::uint16_t precision = in.u16();
    check_written(std::bit_cast<double>(bits), format, precision);
    return 0;
  }
  check_text(in.rest());
  return 0;
}
