#pragma once
// The redirect step: for every response head of one exchange, whether the
// response is final, which request comes next, or why the chain fails.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "retrieval/client/fetch_error.h"
#include "retrieval/http1/message.h"
#include "retrieval/url/url.h"

namespace sq::client {

// A chain fails once this many URLs have answered with a redirect that was
// about to be followed: at most 9 redirects, at most 10 requests.
inline constexpr std::size_t kRedirectLimit = 10;

// The cause of a chain that reached kRedirectLimit.
class TooManyRedirects final : public Failure {
 public:
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override { out += "too many redirects"; }
};

// The state of one exchange, kept with its pending request. Requests of this
// client never carry a body, so there is none to drop or replay.
struct RedirectState {
  std::string method;
  url::Url url;                   // the current URL
  http1::HeaderList headers;      // the current header list
  std::vector<url::Url> visited;  // URLs that answered with a followed redirect
};

// The response is the exchange's result; its URL is the state's current URL.
struct RedirectFinal {};

// Follow the redirect: the next request of the chain is the advanced state's
// method, URL and header list, sent from the connection stage on.
struct RedirectNext {};

using RedirectOutcome = std::variant<RedirectFinal, RedirectNext, FetchError>;

// Judges `head`, the answer to the request that `state` describes. For a
// followed redirect, `state` is advanced (current method, URL and header list,
// visited list) and RedirectNext is returned; otherwise `state` is left as it
// was. Failures: kind Redirect with TooManyRedirects (URL: the current URL)
// and kind Builder with BadScheme (URL: the new URL).
RedirectOutcome redirect_step(RedirectState& state, const http1::ResponseHead& head);

// Whether `value` may go on the wire as a field value (no byte 0x00-0x08,
// 0x0A-0x1F or 0x7F).
bool is_valid_field_value(std::string_view value);

}  // namespace sq::client
