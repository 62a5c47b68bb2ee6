#pragma once
// The price line: the whole number in plain decimal and one line feed.

#include <cstdint>
#include <expected>
#include <string>

#include "app/line_writer.h"
#include "base/io_error.h"

namespace sq::app {

// "-" for negatives, no "+", no leading zeros, no grouping, then "\n".
std::string format_price_line(std::int64_t price);

std::expected<void, IoError> write_price_line(LineWriter& out, std::int64_t price);

// Writes the line on standard output; returns once the system has it. A failed
// write is a runtime abort: "failed printing to stdout: " + the error's summary.
void print_price_line(std::int64_t price);

}  // namespace sq::app
