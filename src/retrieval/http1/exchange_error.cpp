/*
 * Turns a failed HTTP exchange into text in two forms: a nested debug rendering and a readable
 * sentence. Both look up the same constant tables by enum value, so the rows of a table must stay
 * in the order of its enum. The factories pair a kind with a cause made from an IoError, a text or
 * another failure. debug() and summary() then write the kind first and hand over to the cause,
 * which may be an ExchangeError itself.
 */
#include "retrieval/http1/exchange_error.h"

#include <iterator>

#include "base/debug_writer.h"
#include "base/io_error.h"

namespace sq::http1 {
namespace {

// Each kind's name in the rendering and its summary text, in enum order. The
// kinds marked "never produced" belong to the record's full set of kinds but
// no code path of this program creates them; they render all the same.
struct KindText {
  std::string_view name;
  // Empty where a sub-kind supplies the text; kind_summary() never reads it for those rows.
  std::string_view summary;
};

constexpr KindText kHeaderFailures[] = {
    {"Token", "invalid HTTP header parsed"},
    {"ContentLengthInvalid", "invalid content-length parsed"},
    {"TransferEncodingUnexpected", "unexpected transfer-encoding parsed"},
};
// Last enumerator 2 plus one gives the three rows required. This catches a missing row but not two
// swapped ones, and an enumerator added after the last one must also be named here.
static_assert(std::size(kHeaderFailures) ==
              static_cast<std::size_t>(HeaderFailure::TransferEncodingUnexpected) + 1);

constexpr KindText kParseFailures[] = {
    {"Method", "invalid HTTP method parsed"},  // never produced (no request is parsed)
    {"Version", "invalid HTTP version parsed"},
    {"VersionH2", "invalid HTTP version parsed (found HTTP2 preface)"},  // never produced
    {"Uri", "invalid URI"},                                              // never produced
    {"UriTooLong", "URI too long"},                                      // never produced
    {"Header", {}},  // the summary is the HeaderFailure's
    {"TooLarge", "message head is too large"},
    {"Status", "invalid HTTP status-code parsed"},
    {"Internal", "internal error inside the HTTP layer"},  // never produced
};
// An enumerator inserted before Internal raises its value from 8 to 9, so the build stops until a
// row is added.
static_assert(std::size(kParseFailures) == static_cast<std::size_t>(ParseFailureTag::Internal) + 1);

// No UserFailure is ever produced: this program sends no request body, uses no
// upgrade and serves nothing.
constexpr KindText kUserFailures[] = {
    {"Body", "error from user's body stream"},
    {"BodyWriteAborted", "user body write aborted"},
    {"Service", "error from user's service"},
    {"UnsupportedVersion", "request has unsupported HTTP version"},
    {"UnsupportedRequestMethod", "request has unsupported HTTP method"},
    {"AbsoluteUriRequired", "client requires absolute-form URIs"},
    {"NoUpgrade", "no upgrade available"},
    {"ManualUpgrade", "upgrade expected but low level API in use"},
    {"DispatchGone", "dispatch task is gone"},
};
static_assert(std::size(kUserFailures) == static_cast<std::size_t>(UserFailure::DispatchGone) + 1);

constexpr KindText kKindTags[] = {
    {"Parse", {}},  // the summary is the ParseFailure's
    {"User", {}},   // never produced; the summary is the UserFailure's
    {"IncompleteMessage", "connection closed before message completed"},
    {"UnexpectedMessage", "received unexpected message from connection"},
    {"Canceled", "operation was canceled"},
    {"ChannelClosed", "channel closed"},  // never produced
    {"Io", "connection error"},
    {"Connect", "error trying to connect"},
    {"Body", "error reading a body from connection"},
    {"BodyWrite", "error writing a body to connection"},
    {"Shutdown", "error shutting down connection"},  // never produced
    {"Http2", "http2 error"},                        // never produced (HTTP/1.1 only)
};
static_assert(std::size(kKindTags) == static_cast<std::size_t>(ExchangeErrorKindTag::Http2) + 1);

// The value is used as a plain index with no range check, so it must be a declared enumerator:
// ContentLengthInvalid is 1 and selects the second row. The signature does not tie a table to its
// enum; each caller has to pair them correctly.
template <std::size_t N, typename E>
const KindText& text_of(const KindText (&table)[N], E value) {
  return table[static_cast<std::size_t>(value)];
}

// The rendering nests the sub-kinds: Parse(Header(Token)), User(NoUpgrade).
void write_kind(DebugWriter& w, ExchangeErrorKind k) {
  const std::string_view name = text_of(kKindTags, k.tag).name;
  // The other kinds have no sub-kind, so k.parse and k.user are ignored here.
  if (k.tag != ExchangeErrorKindTag::Parse && k.tag != ExchangeErrorKindTag::User) {
    w.word(name);
    return;
  }
  w.begin_tuple(name);
  w.element();
  if (k.tag == ExchangeErrorKindTag::User) {
    w.word(text_of(kUserFailures, k.user).name);
  } else if (k.parse.tag == ParseFailureTag::Header) {
    // Header has a sub-kind of its own, so a second tuple opens inside the first and needs its own
    // end() before the shared one below.
    w.begin_tuple(text_of(kParseFailures, k.parse.tag).name);
    w.element();
    w.word(text_of(kHeaderFailures, k.parse.header).name);
    w.end();
  } else {
    w.word(text_of(kParseFailures, k.parse.tag).name);
  }
  w.end();
}

// The most specific text wins: Parse with Header and Token gives "invalid HTTP header parsed",
// with no mention of the outer levels. The returned view refers to a string literal, so it
// outlives k.
std::string_view kind_summary(ExchangeErrorKind k) {
  switch (k.tag) {
    case ExchangeErrorKindTag::Parse:
      return k.parse.tag == ParseFailureTag::Header
                 ? text_of(kHeaderFailures, k.parse.header).summary
                 : text_of(kParseFailures, k.parse.tag).summary;
    case ExchangeErrorKindTag::User:
      return text_of(kUserFailures, k.user).summary;
    default:
      return text_of(kKindTags, k.tag).summary;
  }
}

}  // namespace

ExchangeError ExchangeError::io(IoError e) {
  return with_tag(ExchangeErrorKindTag::Io, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body(IoError e) {
  return with_tag(ExchangeErrorKindTag::Body, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body_write(IoError e) {
  return with_tag(ExchangeErrorKindTag::BodyWrite, make_failure(std::move(e)));
}

ExchangeError ExchangeError::body_connection_error() {
  return with_tag(ExchangeErrorKindTag::Body, message_failure("connection error"));
}

ExchangeError ExchangeError::canceled(FailurePtr cause) {
  return with_tag(ExchangeErrorKindTag::Canceled, std::move(cause));
}

// The text becomes a failure of its own, so it renders in quotes and escaped, unlike the bare kind
// names.
ExchangeError ExchangeError::canceled(std::string text) {
  return canceled(message_failure(std::move(text)));
}

void ExchangeError::debug(DebugWriter& w) const {
  w.begin_tuple("ExchangeError");
  w.element();
  write_kind(w, kind_);
  // Without a cause, or after take_cause(), the rendering ends after the kind.
  if (cause_) {
    w.element();
    cause_->debug(w);
  }
  w.end();
}

// Appends to out without clearing it, which lets a chain of causes build one line, such as "error
// reading a body from connection: connection error".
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

// The payload travels inside the IoError, so ExchangeError::body() can wrap it like an ordinary
// read error.
IoError incomplete_body_error() {
  return IoError::custom(IoErrorKind::UnexpectedEof, make_failure(IncompleteBody{}));
}

}  // namespace sq::http1
