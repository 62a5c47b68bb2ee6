#pragma once
// How a response body is delimited, and whether the response lets the
// connection be kept alive. Pure functions of the response head; no I/O.

#include <cstdint>
#include <expected>
#include <string_view>

#include "retrieval/http1/exchange_error.h"
#include "retrieval/http1/message.h"

namespace sq::http1 {

// The largest announced length accepted; above it the head is Parse(TooLarge).
inline constexpr std::uint64_t kMaxContentLength = 18446744073709551613ULL;

enum class BodyFramingKind : std::uint8_t { Empty, Length, Chunked, CloseDelimited };

struct BodyFraming {
  BodyFramingKind kind = BodyFramingKind::Empty;
  std::uint64_t length = 0;  // for Length

  static constexpr BodyFraming empty() { return {BodyFramingKind::Empty, 0}; }
  static constexpr BodyFraming of_length(std::uint64_t n) { return {BodyFramingKind::Length, n}; }
  static constexpr BodyFraming chunked() { return {BodyFramingKind::Chunked, 0}; }
  static constexpr BodyFraming close_delimited() { return {BodyFramingKind::CloseDelimited, 0}; }
  bool operator==(const BodyFraming&) const = default;
};

// `request_method` is the method of the request the response answers: a
// response to HEAD never has a body, whatever its fields announce.
std::expected<BodyFraming, ParseFailure> choose_body_framing(
    const ResponseHead& head, std::string_view request_method = "GET");

// The response's keep-alive answer: yes for HTTP/1.1, no for HTTP/1.0, then
// each `connection` field in order: "close" turns yes to no, "keep-alive"
// turns no to yes.
bool keep_alive_answer(const ResponseHead& head);

// True when the comma-separated token list `value` holds `token` (blanks
// trimmed, ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token);

}  // namespace sq::http1
