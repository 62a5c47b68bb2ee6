#pragma once
// Internal entry point with an adjustable nesting budget, so the budget's
// failure can be exercised even though the two record levels of the real
// document never exhaust the standard budget.

#include <cstddef>
#include <expected>
#include <span>

#include "retrieval/document/price_document.h"

namespace sq::document::detail {

inline constexpr unsigned kDepthBudget = 128;

std::expected<ApiResponse, DocumentError> decode_with_budget(std::span<const std::byte> body,
                                                             unsigned budget);

// Line (from 1) and column (from 0, in bytes) of `offset` within `body`.
struct LineColumn {
  std::uint64_t line;
  std::uint64_t column;
};
LineColumn locate(std::span<const std::byte> body, std::size_t offset);

}  // namespace sq::document::detail
