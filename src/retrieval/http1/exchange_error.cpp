#include "retrieval/http1/exchange_error.h"

#include "base/debug_writer.h"
#include "retrieval/net/io_error.h"

namespace sq::http1 {
namespace {

std::string_view header_name(HeaderFailure h) {
  switch (h) {
    case HeaderFailure::Token:
      return "Token";
    case HeaderFailure::ContentLengthInvalid:
      return "ContentLengthInvalid";
    case HeaderFailure::TransferEncodingUnexpected:
      return "TransferEncodingUnexpected";
  }
  return "Token";
}

std::string_view parse_name(ParseFailureTag t) {
  switch (t) {
    case ParseFailureTag::Method:
      return "Method";
    case ParseFailureTag::Version:
      return "Version";
    case ParseFailureTag::VersionH2:
      return "VersionH2";
    case ParseFailureTag::Uri:
      return "Uri";
    case ParseFailureTag::UriTooLong:
      return "UriTooLong";
    case ParseFailureTag::Header:
      return "Header";
    case ParseFailureTag::TooLarge:
      return "TooLarge";
    case ParseFailureTag::Status:
      return "Status";
    case ParseFailureTag::Internal:
      return "Internal";
  }
  return "Internal";
}

std::string_view user_name(UserFailure u) {
  switch (u) {
    case UserFailure::Body:
      return "Body";
    case UserFailure::BodyWriteAborted:
      return "BodyWriteAborted";
    case UserFailure::Service:
      return "Service";
    case UserFailure::UnsupportedVersion:
      return "UnsupportedVersion";
    case UserFailure::UnsupportedRequestMethod:
      return "UnsupportedRequestMethod";
    case UserFailure::AbsoluteUriRequired:
      return "AbsoluteUriRequired";
    case UserFailure::NoUpgrade:
      return "NoUpgrade";
    case UserFailure::ManualUpgrade:
      return "ManualUpgrade";
    case UserFailure::DispatchGone:
      return "DispatchGone";
  }
  return "Body";
}

std::string_view tag_name(ExchangeErrorKindTag t) {
  switch (t) {
    case ExchangeErrorKindTag::Parse:
      return "Parse";
    case ExchangeErrorKindTag::User:
      return "User";
    case ExchangeErrorKindTag::IncompleteMessage:
      return "IncompleteMessage";
    case ExchangeErrorKindTag::UnexpectedMessage:
      return "UnexpectedMessage";
    case ExchangeErrorKindTag::Canceled:
      return "Canceled";
    case ExchangeErrorKindTag::ChannelClosed:
      return "ChannelClosed";
    case ExchangeErrorKindTag::Io:
      return "Io";
    case ExchangeErrorKindTag::Connect:
      return "Connect";
    case ExchangeErrorKindTag::Body:
      return "Body";
    case ExchangeErrorKindTag::BodyWrite:
      return "BodyWrite";
    case ExchangeErrorKindTag::Shutdown:
      return "Shutdown";
    case ExchangeErrorKindTag::Http2:
      return "Http2";
  }
  return "Io";
}

void write_kind(DebugWriter& w, ExchangeErrorKind k) {
  switch (k.tag) {
    case ExchangeErrorKindTag::Parse:
      w.begin_tuple("Parse");
      w.element();
      if (k.parse.tag == ParseFailureTag::Header) {
        w.begin_tuple("Header");
        w.element();
        w.word(header_name(k.parse.header));
        w.end();
      } else {
        w.word(parse_name(k.parse.tag));
      }
      w.end();
      break;
    case ExchangeErrorKindTag::User:
      w.begin_tuple("User");
      w.element();
      w.word(user_name(k.user));
      w.end();
      break;
    default:
      w.word(tag_name(k.tag));
      break;
  }
}

std::string_view parse_summary(ParseFailure p) {
  switch (p.tag) {
    case ParseFailureTag::Method:
      return "invalid HTTP method parsed";
    case ParseFailureTag::Version:
      return "invalid HTTP version parsed";
    case ParseFailureTag::VersionH2:
      return "invalid HTTP version parsed (found HTTP2 preface)";
    case ParseFailureTag::Uri:
      return "invalid URI";
    case ParseFailureTag::UriTooLong:
      return "URI too long";
    case ParseFailureTag::Header:
      switch (p.header) {
        case HeaderFailure::Token:
          return "invalid HTTP header parsed";
        case HeaderFailure::ContentLengthInvalid:
          return "invalid content-length parsed";
        case HeaderFailure::TransferEncodingUnexpected:
          return "unexpected transfer-encoding parsed";
      }
      break;
    case ParseFailureTag::TooLarge:
      return "message head is too large";
    case ParseFailureTag::Status:
      return "invalid HTTP status-code parsed";
    case ParseFailureTag::Internal:
      return "internal error inside the HTTP layer";
  }
  return "invalid HTTP message";
}

std::string_view user_summary(UserFailure u) {
  switch (u) {
    case UserFailure::Body:
      return "error from user's body stream";
    case UserFailure::BodyWriteAborted:
      return "user body write aborted";
    case UserFailure::Service:
      return "error from user's service";
    case UserFailure::UnsupportedVersion:
      return "request has unsupported HTTP version";
    case UserFailure::UnsupportedRequestMethod:
      return "request has unsupported HTTP method";
    case UserFailure::AbsoluteUriRequired:
      return "client requires absolute-form URIs";
    case UserFailure::NoUpgrade:
      return "no upgrade available";
    case UserFailure::ManualUpgrade:
      return "upgrade expected but low level API in use";
    case UserFailure::DispatchGone:
      return "dispatch task is gone";
  }
  return "user error";
}

std::string_view kind_summary(ExchangeErrorKind k) {
  switch (k.tag) {
    case ExchangeErrorKindTag::Parse:
      return parse_summary(k.parse);
    case ExchangeErrorKindTag::User:
      return user_summary(k.user);
    case ExchangeErrorKindTag::IncompleteMessage:
      return "connection closed before message completed";
    case ExchangeErrorKindTag::UnexpectedMessage:
      return "received unexpected message from connection";
    case ExchangeErrorKindTag::Canceled:
      return "operation was canceled";
    case ExchangeErrorKindTag::ChannelClosed:
      return "channel closed";
    case ExchangeErrorKindTag::Io:
      return "connection error";
    case ExchangeErrorKindTag::Connect:
      return "error trying to connect";
    case ExchangeErrorKindTag::Body:
      return "error reading a body from connection";
    case ExchangeErrorKindTag::BodyWrite:
      return "error writing a body to connection";
    case ExchangeErrorKindTag::Shutdown:
      return "error shutting down connection";
    case ExchangeErrorKindTag::Http2:
      return "http2 error";
  }
  return "connection error";
}

}  // namespace

ExchangeError ExchangeError::io(net::IoError e) {
  return with_tag(ExchangeErrorKindTag::Io, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body(net::IoError e) {
  return with_tag(ExchangeErrorKindTag::Body, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body_write(net::IoError e) {
  return with_tag(ExchangeErrorKindTag::BodyWrite, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body_connection_error() {
  return with_tag(ExchangeErrorKindTag::Body, message_failure("connection error"));
}

ExchangeError ExchangeError::canceled(FailurePtr cause) {
  return with_tag(ExchangeErrorKindTag::Canceled, std::move(cause));
}

ExchangeError ExchangeError::canceled(std::string text) {
  return canceled(message_failure(std::move(text)));
}

void ExchangeError::debug(DebugWriter& w) const {
  w.begin_tuple("ExchangeError");
  w.element();
  write_kind(w, kind_);
  if (cause_) {
    w.element();
    cause_->debug(w);
  }
  w.end();
}

void ExchangeError::summary(std::string& out) const {
  out += kind_summary(kind_);
  if (cause_) {
    out += ": ";
    cause_->summary(out);
  }
}

std::string kind_text(ExchangeErrorKind kind) {
  std::string out;
  DebugWriter w(out);
  write_kind(w, kind);
  return out;
}

void IncompleteBody::debug(DebugWriter& w) const { w.word("IncompleteBody"); }

net::IoError incomplete_body_error() {
  return net::IoError::custom(net::IoErrorKind::UnexpectedEof, make_failure(IncompleteBody{}));
}

}  // namespace sq::http1
