/*
 * Runs a Reader over the body and, when that fails, turns the byte offset where it stopped into
 * the line and column of a DocumentError. The position is worked out only on failure, by a second
 * pass over the bytes before the offset, so a successful decode does not pay for it.
 */
#include "retrieval/document/price_document.h"

#include <cstring>
#include <string_view>

#include "base/debug_writer.h"
#include "retrieval/document/document_reader.h"
#include "retrieval/document/reader.h"

namespace sq::document {

void DocumentError::debug(DebugWriter& w) const {
  // The record renders as a tuple whose last two elements carry labels.
  w.begin_tuple("Error");
  w.element();
  w.text(message_);
  w.element();
  w.word("line: ");
  w.integer(line_);
  w.element();
  w.word("column: ");
  w.integer(column_);
  w.end();
}

void DocumentError::summary(std::string& out) const {
  out += message_;
  out += " at line ";
  out += std::to_string(line_);
  out += " column ";
  out += std::to_string(column_);
}

namespace detail {

LineColumn locate(std::span<const std::byte> body, std::size_t offset) {
  const char* data = reinterpret_cast<const char*>(body.data());
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  const char* p = data;
  const char* end = data + offset;
  while (p != end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - data);
  }
  return {line, offset - line_start};
}

std::expected<ApiResponse, DocumentError> decode_with_budget(std::span<const std::byte> body,
                                                             unsigned budget) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), budget);
  ApiResponse out;
  if (reader.read_document(out)) return out;
  const LineColumn at = locate(body, reader.fault_offset());
  return std::unexpected(DocumentError(reader.message(), at.line, at.column));
}

}  // namespace detail

std::expected<ApiResponse, DocumentError> decode_price_document(std::span<const std::byte> body) {
  return detail::decode_with_budget(body, detail::kDepthBudget);
}

}  // namespace sq::document
