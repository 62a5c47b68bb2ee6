// The price document decoder on arbitrary bodies: it must never crash or read
// outside the body, and every outcome is either a valid amount or a failure
// whose line and column name a real position of the body.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/debug_writer.h"
#include "base/utf8.h"
#include "retrieval/document/price_document.h"

namespace {

using sq::document::decode_price_document;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Decodes from a heap buffer of exactly the body's size, so any over-read is
// caught by the address sanitizer.
auto decode(std::string_view body) {
  auto copy = std::make_unique<std::byte[]>(body.size());
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  return decode_price_document(std::span<const std::byte>(copy.get(), body.size()));
}

// True when (line, column) is the position of some offset <= body.size().
bool is_position_of_body(std::string_view body, std::uint64_t line, std::uint64_t column) {
  if (line == 0) return false;
  std::size_t line_start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', line_start);
    if (lf == std::string_view::npos) return false;
    line_start = lf + 1;
  }
  const std::size_t lf = body.find('\n', line_start);
  const std::size_t line_end = lf == std::string_view::npos ? body.size() : lf;
  return column <= line_end - line_start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = decode(body);
  if (!result) {
    const auto& e = result.error();
    check(!e.message().empty());
    check(is_position_of_body(body, e.line(), e.column()));
    const std::string rendering = sq::debug_string(e);
    check(rendering.rfind("Error(\"", 0) == 0);
    return 0;
  }
  check(sq::is_valid_utf8(result->data.amount));
  // An accepted document stays accepted with trailing whitespace, and
  // anything else after it is the first failure, at that byte.
  std::string extended(body);
  extended += " \n";
  const auto spaced = decode(extended);
  check(spaced.has_value() && spaced->data.amount == result->data.amount);
  extended += 'x';
  const auto trailing = decode(extended);
  check(!trailing.has_value() && trailing.error().message() == "trailing characters" &&
        is_position_of_body(extended, trailing.error().line(), trailing.error().column()) &&
        trailing.error().column() == 1);
  return 0;
}
