// Failure chains built from the input: every record kind of the program, each
// holding texts of arbitrary bytes (invalid UTF-8, quotes, backslashes, line
// breaks, controls) and causes nested up to a depth. The report line, "Error: "
// and the debug rendering, must be one line of valid UTF-8 whose quoted texts
// are closed and whose brackets match; a message alone must render as its
// text quoted, and reading the quoted text back must give the text (invalid
// sequences as U+FFFD).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/amount.h"
#include "app/parse_float.h"
#include "app/run_failure.h"
#include "base/debug_writer.h"
#include "base/failure.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "retrieval/client/fetch_error.h"
#include "retrieval/client/redirect.h"
#include "retrieval/document/price_document.h"
#include "retrieval/http1/exchange_error.h"
#include "retrieval/net/connect_error.h"
#include "retrieval/tls/tls_error.h"
#include "retrieval/url/url.h"

namespace {

using sq::FailurePtr;
using sq::IoError;
using sq::IoErrorKind;
using sq::fuzz::Choices;

// Asks for 0 to 47 bytes: a length byte of 50 gives 2. The result is shorter when the input runs
// out, and its bytes need not be valid UTF-8.
std::string text(Choices& in) { return std::string(in.take(in.byte() % 48)); }

std::optional<std::string> maybe_text(Choices& in) {
  if (in.flag()) return text(in);
  return std::nullopt;
}

IoErrorKind io_kind(Choices& in) {
  return static_cast<IoErrorKind>(
      in.below(static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1));
}

// `last` is inclusive: with a value of 3, below(4) gives 0 to 3. The number is cast unchecked, so
// the enumerators must run from 0 without gaps, and callers must name the highest one or later
// ones are never drawn.
template <class Enum>
Enum pick(Choices& in, Enum last) {
  return static_cast<Enum>(in.below(static_cast<std::size_t>(last) + 1));
}

// Declared ahead because cause() and record() call each other.
FailurePtr record(Choices& in, int depth);

// Gives null at depth 0 without reading a byte, or after an even flag byte. Each nested record
// gets one level less, which bounds the recursion; a used-up input also ends it, since its flags
// read as false.
FailurePtr cause(Choices& in, int depth) {
  if (depth <= 0 || !in.flag()) return nullptr;
  return record(in, depth - 1);
}

IoError io_error(Choices& in, int depth) {
  static constexpr std::string_view kFixed[] = {"failed to fill whole buffer", "",
                                                "a \"quoted\"\n"};
  switch (in.byte() % 5) {
    case 0:
      return IoError::os(static_cast<int>(in.u32()));
    case 1:
      // Small codes, 0 to 139, beside the arbitrary and possibly negative ones of the case before.
      return IoError::os(in.byte() % 140);
    case 2:
      return IoError::simple(io_kind(in));
    case 3: {
      // Drawn in a statement of its own so that the kind is read before the text index. As two
      // arguments of one call their order would be unspecified, and the same input could build
      // different errors.
      const IoErrorKind kind = io_kind(in);
      return IoError::simple_message(kind, kFixed[in.below(std::size(kFixed))]);
    }
    default: {
      const IoErrorKind kind = io_kind(in);
      FailurePtr payload = cause(in, depth);
      // With no cause drawn, which is certain at depth 0, the payload is a text instead.
      if (!payload) return IoError::custom(kind, text(in));
      return IoError::custom(kind, std::move(payload));
    }
  }
}

sq::tls::ErrorStack error_stack(Choices& in) {
  std::vector<sq::tls::OpenSslError> errors;
  for (std::size_t n = in.byte() % 4; n > 0; --n) {
    // Either any 32 bits, or a number below 64 placed above bit 22 with one below 400 under it.
    // The two cannot overlap: 20 and 405 give (20 << 23) | 5 = 167772165.
    const unsigned long code = in.flag() ? in.u32() : (in.byte() % 64ul) << 23 | in.u16() % 400;
    auto function = maybe_text(in);
    std::string file = text(in);
    const std::uint32_t line = in.u32();
    // The optional text is the only read left in this call; the earlier fields were drawn into
    // locals to fix their order.
    errors.emplace_back(code, std::move(function), std::move(file), line, maybe_text(in));
  }
  return sq::tls::ErrorStack(std::move(errors));
}

sq::http1::ExchangeErrorKind exchange_kind(Choices& in) {
  using namespace sq::http1;
  const auto tag = pick(in, ExchangeErrorKindTag::Http2);
  if (tag == ExchangeErrorKindTag::Parse) {
    const auto p = pick(in, ParseFailureTag::Internal);
    // A header failure needs a second draw to say which one, so it cannot go through of() like the
    // other parse failures.
    if (p == ParseFailureTag::Header) {
      return ExchangeErrorKind::parse_failure(
          ParseFailure::in_header(pick(in, HeaderFailure::TransferEncodingUnexpected)));
    }
    return ExchangeErrorKind::parse_failure(ParseFailure::of(p));
  }
  if (tag == ExchangeErrorKindTag::User) {
    return ExchangeErrorKind::user_failure(pick(in, UserFailure::DispatchGone));
  }
  return ExchangeErrorKind::of(tag);
}

sq::client::FetchErrorKind fetch_kind(Choices& in) {
  using sq::client::FetchErrorKind;
  const auto tag = pick(in, sq::client::FetchErrorKindTag::Upgrade);
  // Status carries a number, here any 16-bit value and not just real HTTP codes.
  if (tag == sq::client::FetchErrorKindTag::Status) return FetchErrorKind::status_code(in.u16());
  return FetchErrorKind{tag};
}

FailurePtr record(Choices& in, int depth) {
  using sq::make_failure;
  // Remainders 0 to 16 have their own case and 17 takes the default. A used-up input reads as 0,
  // so it yields an empty message, which has no cause.
  switch (in.byte() % 18) {
    case 0:
      return sq::message_failure(text(in));
    case 1:
      return make_failure(io_error(in, depth));
    case 2: {
      std::string message = text(in);
      FailurePtr c = cause(in, depth);
      // A missing cause takes the constructor without one, so both forms get rendered.
      if (!c) return make_failure(sq::net::ConnectError(std::move(message)));
      return make_failure(sq::net::ConnectError(std::move(message), std::move(c)));
    }
    case 3: {
      const auto kind = exchange_kind(in);
      return make_failure(sq::http1::ExchangeError(kind, cause(in, depth)));
    }
    case 4: {
      const auto kind = fetch_kind(in);
      FailurePtr c = cause(in, depth);
      std::optional<sq::url::Url> url;
      if (in.flag()) {
        // Text that does not parse as a URL leaves `url` empty, but its bytes are consumed all the
        // same.
        if (auto u = sq::url::Url::parse(text(in))) url = std::move(*u);
      }
      return make_failure(sq::client::FetchError(kind, std::move(c), std::move(url)));
    }
    case 5:
      return make_failure(sq::client::TimedOut{});
    case 6:
      return make_failure(sq::client::BadScheme{});
    case 7:
      return make_failure(sq::client::TooManyRedirects{});
    case 8:
      return make_failure(
          sq::app::ParseFloatError(pick(in, sq::app::ParseFloatErrorKind::Invalid)));
    case 9: {
      std::string message = text(in);
      const std::uint64_t line = in.u32();
      return make_failure(sq::document::DocumentError(std::move(message), line, in.u32()));
    }
    case 10:
      return make_failure(sq::tls::TlsError::normal(error_stack(in)));
    case 11: {
      const int code = in.byte() % 12;
      sq::tls::SslCallError::Cause c;
      switch (in.byte() % 3) {
        case 0:
          // Leaves `c` as default-constructed, beside the I/O error and error stack variants.
          break;
        case 1:
          c = io_error(in, depth);
          break;
        default:
          c = error_stack(in);
          break;
      }
      // Half of the flag values allow any 32 bits, negative results included; the others stay
      // within 0 to 99.
      const auto verify = static_cast<std::int32_t>(in.flag() ? in.u32() : in.byte() % 100);
      return make_failure(sq::tls::TlsError::ssl(sq::tls::SslCallError(code, std::move(c)),
                                                 sq::tls::X509VerifyResult(verify)));
    }
    case 12:
      return make_failure(sq::tls::X509VerifyResult(static_cast<std::int32_t>(in.u32())));
    case 13:
      return make_failure(sq::http1::IncompleteBody{});
    case 14:
      return make_failure(sq::url::UrlError(pick(in, sq::url::UrlError::Kind::Overflow)));
    case 15:
      return make_failure(sq::http1::incomplete_body_error());
    case 16: {
      const std::uint64_t bits = (std::uint64_t{in.u32()} << 32) | in.u32();
      // Any bit pattern is allowed, so infinities, NaNs and subnormals reach the rendering:
      // 0x7FF0000000000000 is positive infinity.
      return make_failure(sq::app::AmountOutOfRange(std::bit_cast<double>(bits)));
    }
    default:
      return make_failure(sq::tls::SslCallError(in.byte() % 12, error_stack(in)));
  }
}

// Reads the quoted text at the start of `s` back by the escaping rules.
std::optional<std::string> unquote(std::string_view s) {
  // The length test comes first because a lone quote would otherwise count as both the opening and
  // the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // The escaped character must lie before the closing quote. In the three characters "\" the
    // last quote belongs to the escape, so nothing closes the text: i becomes 2, and 2 + 1 reaches
    // the size.
    if (++i + 1 >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"':
      case '\\':
        out += s[i];
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'u': {
        const auto close = s.find('}', i);
        // Reading s[i + 1] stays in bounds because the check above left at least the closing quote
        // after `i`.
        if (s[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t k = i + 2; k < close; ++k) {
          const char h = s[k];
          const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        sq::append_utf8(out, cp);
        // Leaves `i` on the brace; the loop's own increment then steps past it.
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices in(data, size);
  // The low bit of the first byte picks the mode. An empty input reads as 0 and so takes the
  // record branch.
  if (in.byte() & 1) {
    // One text alone.
    const std::string t(in.rest());
    const std::string rendering = sq::debug_string(sq::MessageFailure(t));
    SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(rendering));
    const auto back = unquote(rendering);
    SQ_FUZZ_CHECK(back && *back == sq::to_utf8_lossy(t));
    return 0;
  }
  // The root has depth 6 and each cause one less, so a chain holds at most seven records.
  FailurePtr root = record(in, 6);
  const sq::app::RunFailure failure(std::move(root));
  const std::string report = "Error: " + sq::debug_string(failure);
  SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(report));
  (void)sq::summary_string(failure);
  return 0;
}
