#pragma once
// decode_price_document: a strict single-pass JSON reader fixed to the two
// record shapes of the spot-price document.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/failure.h"

namespace sq::document {

struct PriceData {
  std::string amount;
};

struct ApiResponse {
  PriceData data;
};

class DocumentError final : public Failure {
 public:
  DocumentError(std::string message, std::uint64_t line, std::uint64_t column)
      : message_(std::move(message)), line_(line), column_(column) {}
  const std::string& message() const { return message_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  // Error("message", line: L, column: C)
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  std::string message_;
  std::uint64_t line_;
  std::uint64_t column_;
};

std::expected<ApiResponse, DocumentError> decode_price_document(std::span<const std::byte> body);

}  // namespace sq::document
