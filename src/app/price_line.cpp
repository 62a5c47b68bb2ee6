/*
 * Builds the complete line, line feed included, before handing it over in one write; only the
 * printing wrapper turns a failed write into an abort.
 */
#include "app/price_line.h"

#include <charconv>

#include "base/abort.h"

namespace sq::app {

std::string format_price_line(std::int64_t price) {
  // The longest value, -9223372036854775808, has 20 characters, so with one byte held back the
  // line feed fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, price);
  *end++ = '\n';
  return std::string(buf, end);
}

std::expected<void, IoError> write_price_line(LineWriter& out, std::int64_t price) {
  return out.write(format_price_line(price));
}

void print_price_line(std::int64_t price) {
  if (auto r = write_price_line(standard_output(), price); !r) {
    runtime_abort("failed printing to stdout: " + summary_string(r.error()));
  }
}

}  // namespace sq::app
