#pragma once
// ExchangeError: the failure record of one HTTP exchange, with its kind
// hierarchy (Parse and User carry a sub-kind), and IncompleteBody, the payload
// of the IoError raised when the peer closes before the announced body length.
//
// Rendering: ExchangeError(<kind>[, <cause>]), e.g.
//   ExchangeError(Parse(Header(ContentLengthInvalid)))
//   ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace sq {
class IoError;
}

namespace sq::http1 {

enum class HeaderFailure : std::uint8_t { Token, ContentLengthInvalid, TransferEncodingUnexpected };

enum class ParseFailureTag : std::uint8_t {
  Method,
  Version,
  VersionH2,
  Uri,
  UriTooLong,
  Header,
  TooLarge,
  Status,
  Internal,
};

struct ParseFailure {
  ParseFailureTag tag = ParseFailureTag::Internal;
  HeaderFailure header = HeaderFailure::Token;  // meaningful only for tag Header

  static constexpr ParseFailure of(ParseFailureTag t) { return {t, HeaderFailure::Token}; }
  static constexpr ParseFailure in_header(HeaderFailure h) { return {ParseFailureTag::Header, h}; }
  static constexpr ParseFailure version() { return of(ParseFailureTag::Version); }
  static constexpr ParseFailure status() { return of(ParseFailureTag::Status); }
  static constexpr ParseFailure too_large() { return of(ParseFailureTag::TooLarge); }
  static constexpr ParseFailure token() { return in_header(HeaderFailure::Token); }
  static constexpr ParseFailure content_length_invalid() {
    return in_header(HeaderFailure::ContentLengthInvalid);
  }
  static constexpr ParseFailure transfer_encoding_unexpected() {
    return in_header(HeaderFailure::TransferEncodingUnexpected);
  }

  bool operator==(const ParseFailure& o) const {
    return tag == o.tag && (tag != ParseFailureTag::Header || header == o.header);
  }
};

enum class UserFailure : std::uint8_t {
  Body,
  BodyWriteAborted,
  Service,
  UnsupportedVersion,
  UnsupportedRequestMethod,
  AbsoluteUriRequired,
  NoUpgrade,
  ManualUpgrade,
  DispatchGone,
};

enum class ExchangeErrorKindTag : std::uint8_t {
  Parse,
  User,
  IncompleteMessage,
  UnexpectedMessage,
  Canceled,
  ChannelClosed,
  Io,
  Connect,
  Body,
  BodyWrite,
  Shutdown,
  Http2,
};

struct ExchangeErrorKind {
  ExchangeErrorKindTag tag = ExchangeErrorKindTag::Io;
  ParseFailure parse{};                  // only for Parse
  UserFailure user = UserFailure::Body;  // only for User

  static constexpr ExchangeErrorKind of(ExchangeErrorKindTag t) { return {t, {}, {}}; }
  static constexpr ExchangeErrorKind parse_failure(ParseFailure p) {
    return {ExchangeErrorKindTag::Parse, p, {}};
  }
  static constexpr ExchangeErrorKind user_failure(UserFailure u) {
    return {ExchangeErrorKindTag::User, {}, u};
  }

  bool operator==(const ExchangeErrorKind& o) const {
    if (tag != o.tag) return false;
    if (tag == ExchangeErrorKindTag::Parse) return parse == o.parse;
    if (tag == ExchangeErrorKindTag::User) return user == o.user;
    return true;
  }
};

class ExchangeError final : public Failure {
 public:
  explicit ExchangeError(ExchangeErrorKind kind, FailurePtr cause = nullptr)
      : kind_(kind), cause_(std::move(cause)) {}
  ExchangeError(ExchangeError&&) noexcept = default;
  ExchangeError& operator=(ExchangeError&&) noexcept = default;

  // The usual records of this layer.
  static ExchangeError parse(ParseFailure p) {
    return ExchangeError(ExchangeErrorKind::parse_failure(p));
  }
  static ExchangeError with_tag(ExchangeErrorKindTag t, FailurePtr cause = nullptr) {
    return ExchangeError(ExchangeErrorKind::of(t), std::move(cause));
  }
  static ExchangeError incomplete_message() {
    return with_tag(ExchangeErrorKindTag::IncompleteMessage);
  }
  static ExchangeError unexpected_message() {
    return with_tag(ExchangeErrorKindTag::UnexpectedMessage);
  }
  static ExchangeError io(IoError e);
  static ExchangeError body(IoError e);
  static ExchangeError body_write(IoError e);
  // Body, cause the text "connection error".
  static ExchangeError body_connection_error();
  static ExchangeError canceled(FailurePtr cause);
  static ExchangeError canceled(std::string text);
  static ExchangeError connect(FailurePtr cause) {
    return with_tag(ExchangeErrorKindTag::Connect, std::move(cause));
  }

  ExchangeErrorKind kind() const { return kind_; }
  ExchangeErrorKindTag tag() const { return kind_.tag; }
  const Failure* cause() const { return cause_.get(); }
  FailurePtr take_cause() { return std::move(cause_); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  ExchangeErrorKind kind_;
  FailurePtr cause_;
};

// The kind alone, as it appears inside the rendering: "Parse(Header(Token))".
std::string kind_text(ExchangeErrorKind kind);

// The payload of the IoError for a body cut short by the end of the connection.
class IncompleteBody final : public Failure {
 public:
  static constexpr std::string_view kMessage = "end of file before message length reached";
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override { out += kMessage; }
};

// IoError of kind UnexpectedEof carrying IncompleteBody.
IoError incomplete_body_error();

}  // namespace sq::http1
