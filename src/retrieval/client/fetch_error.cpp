/*
 * Renders a failed fetch in two forms: a structured debug text and a one-line summary. Both start
 * from the kind, add the URL if there is one, then hand the same writer or string to the source
 * failure, so a chain of causes comes out nested, outermost first.
 */
#include "retrieval/client/fetch_error.h"

#include "base/debug_writer.h"

namespace sq::client {

// An empty url or a null source is accepted; the renderings then leave that part out.
FetchError::FetchError(FetchErrorKind kind, FailurePtr source, std::optional<url::Url> url)
    : inner_(std::make_unique<Inner>(Inner{kind, std::move(url), std::move(source)})) {}

FetchError::~FetchError() = default;

// Tests compare this text literally, so field names and their order matter.
void FetchError::debug(DebugWriter& w) const {
  w.begin_struct("FetchError");
  w.field("kind");
  switch (inner_->kind.tag) {
    case FetchErrorKindTag::Builder:
      w.word("Builder");
      break;
    case FetchErrorKindTag::Request:
      w.word("Request");
      break;
    case FetchErrorKindTag::Redirect:
      w.word("Redirect");
      break;
    case FetchErrorKindTag::Status:
      w.begin_tuple("Status");
      w.element();
      w.integer(inner_->kind.status);
      // Closes the Status tuple alone; the struct stays open for url and source.
      w.end();
      break;
    case FetchErrorKindTag::Body:
      w.word("Body");
      break;
    case FetchErrorKindTag::Decode:
      w.word("Decode");
      break;
    case FetchErrorKindTag::Upgrade:
      w.word("Upgrade");
      break;
  }
  if (inner_->url) {
    w.field("url");
    inner_->url->debug(w);
  }
  if (inner_->source) {
    w.field("source");
    inner_->source->debug(w);
  }
  w.end();
}

// Appends to `out` without clearing it, which lets a source continue the same line.
void FetchError::summary(std::string& out) const {
  switch (inner_->kind.tag) {
    case FetchErrorKindTag::Builder:
      out += "builder error";
      break;
    case FetchErrorKindTag::Request:
      out += "error sending request";
      break;
    case FetchErrorKindTag::Redirect:
      out += "error following redirect";
      break;
    case FetchErrorKindTag::Status: {
      auto code = inner_->kind.status;
      // 404 gives "HTTP status client error (404)"; codes outside 400 to 499 take the server
      // wording.
      out += (code >= 400 && code < 500) ? "HTTP status client error" : "HTTP status server error";
      out += " (" + std::to_string(code) + ")";
      break;
    }
    case FetchErrorKindTag::Body:
      out += "request or response body error";
      break;
    case FetchErrorKindTag::Decode:
      out += "error decoding response body";
      break;
    case FetchErrorKindTag::Upgrade:
      out += "error upgrading connection";
      break;
  }
  if (inner_->url) {
    out += " for url (";
    out += inner_->url->href();
    out += ')';
  }
  if (inner_->source) {
    out += ": ";
    inner_->source->summary(out);
  }
}

// A bare word with no fields, so a timeout's rendering ends in "source: TimedOut }".
void TimedOut::debug(DebugWriter& w) const { w.word("TimedOut"); }
void BadScheme::debug(DebugWriter& w) const { w.word("BadScheme"); }

}  // namespace sq::client
