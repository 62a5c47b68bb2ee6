/*
 * Turns a response head into the way its body ends and into a keep-alive yes or no, as pure
 * functions that keep no state. The framing rules run in a fixed order: a status or method that
 * rules a body out, then transfer-encoding, then content-length, and last reading until the
 * connection closes. Content-length values and connection tokens share one comma splitter, so
 * blanks and empty pieces are treated alike in both.
 */
#include "retrieval/http1/body_framing.h"

#include <optional>

namespace sq::http1 {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A non-empty run of decimal digits that fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6; the bound is 1844674407370955160, so it is refused, while a
    // last digit of 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class F>
void for_each_piece(std::string_view value, F&& f) {
  // Empty pieces are reported too: "5," gives "5" and "", and an empty value gives one empty
  // piece.
  for (;;) {
    auto comma = value.find(',');
    f(trim_blanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool lists_token(std::string_view value, std::string_view token) {
  bool found = false;
  for_each_piece(value, [&](std::string_view piece) {
    if (equals_ignoring_case(piece, token)) found = true;
  });
  return found;
}

std::expected<BodyFraming, ParseFailure> choose_body_framing(const ResponseHead& head,
                                                             std::string_view request_method) {
  if (head.status == 101 || head.status == 204 || head.status == 304 || request_method == "HEAD") {
    return BodyFraming::empty();
  }

  std::optional<FieldView> last_te;
  bool any_length = false;
  for (const FieldView f : head.headers) {
    if (f.name == "transfer-encoding") last_te = f;
    if (f.name == "content-length") any_length = true;
  }

  // Comes before the length check, so a content-length next to a transfer-encoding is ignored even
  // when it is malformed.
  if (last_te) {
    if (head.version == Version::Http10) {
      return std::unexpected(ParseFailure::transfer_encoding_unexpected());
    }
    std::string_view codings = last_te->value;
    auto comma = codings.rfind(',');
    std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
    if (equals_ignoring_case(trim_blanks(last), "chunked")) return BodyFraming::chunked();
    return BodyFraming::close_delimited();
  }

  if (any_length) {
    std::optional<std::uint64_t> length;
    bool valid = true;
    for (const FieldView f : head.headers) {
      if (f.name != "content-length") continue;
      for_each_piece(f.value, [&](std::string_view piece) {
        auto n = parse_decimal(piece);
        // One bad or differing piece spoils the whole answer, across repeated fields as well: "5,
        // 5" gives 5, "5, 6" fails.
        if (!n || (length && *length != *n)) {
          valid = false;
        } else {
          length = n;
        }
      });
    }
    if (!valid || !length) return std::unexpected(ParseFailure::content_length_invalid());
    if (*length > kMaxContentLength) return std::unexpected(ParseFailure::too_large());
    return BodyFraming::of_length(*length);
  }

  return BodyFraming::close_delimited();
}

bool keep_alive_answer(const ResponseHead& head) {
  bool keep = head.version == Version::Http11;
  for (const FieldView f : head.headers) {
    if (f.name != "connection") continue;
    // Only the token that would flip the current answer is looked for, so order inside one field
    // does not matter: "close, keep-alive" turns a no into yes.
    if (keep) {
      if (lists_token(f.value, "close")) keep = false;
    } else {
      if (lists_token(f.value, "keep-alive")) keep = true;
    }
  }
  return keep;
}

}  // namespace sq::http1
