/*
 * Turns one response head into the next request, a final answer or a failure. The step works on
 * copies of the method, header list and visited list and writes them back only after the last
 * check, which is how every early return leaves the state untouched. The order of the checks
 * decides which outcome wins: status, then Location, then the chain limit, then the scheme. Header
 * changes are spread between them, and the origin comparison comes last.
 */
#include "retrieval/client/redirect.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "base/debug_writer.h"
#include "base/utf8.h"
#include "retrieval/client/env_proxy.h"

namespace sq::client {
namespace {

void remove_fields(http1::HeaderList& list, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::erase_if(list, [&](const http1::HeaderField& f) { return f.name == name; });
  }
}

// Replaces the first `name` field in place (dropping any later ones), or
// appends one.
void set_field(http1::HeaderList& list, std::string_view name, std::string value) {
  auto first = std::find_if(list.begin(), list.end(),
                            [&](const http1::HeaderField& f) { return f.name == name; });
  if (first == list.end()) {
    list.push_back(http1::HeaderField{std::string(name), std::move(value), false});
    return;
  }
  first->value = std::move(value);
  // The flag belonged to the old value, so the replaced field must not inherit it.
  first->sensitive = false;
  list.erase(std::remove_if(std::next(first), list.end(),
                            [&](const http1::HeaderField& f) { return f.name == name; }),
             list.end());
}

// A URL that a request can be sent to: a host to connect to and a path.
bool usable_as_target(const url::Url& u) {
  if (u.cannot_be_a_base()) return false;
  auto host = u.host_str();
  return host && !host->empty();
}

}  // namespace

void TooManyRedirects::debug(DebugWriter& w) const { w.word("TooManyRedirects"); }

bool is_valid_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the first comparison.
    // The cast lets them pass, as it does tab, 0x09.
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

RedirectOutcome redirect_step(RedirectState& state, const http1::ResponseHead& head) {
  std::string method = state.method;
  http1::HeaderList headers = state.headers;

  switch (head.status) {
    case 301:
    case 302:
    case 303:
      remove_fields(headers,
                    {"transfer-encoding", "content-encoding", "content-type", "content-length"});
      if (method != "GET" && method != "HEAD") method = "GET";
      break;
    case 307:
    case 308:
      break;
    default:
      return RedirectFinal{};
  }

  const std::optional<http1::FieldView> location = head.headers.find("location");
  if (!location || !is_valid_utf8(location->value)) return RedirectFinal{};
  auto resolved = url::Url::parse(location->value, state.url);
  if (!resolved || !usable_as_target(*resolved)) return RedirectFinal{};
  url::Url next = std::move(*resolved);

  // Never send an https URL as referer to a plain-http URL, not even one that
  // an earlier hop left in the list.
  if (next.scheme_type() == url::SchemeType::Http &&
      state.url.scheme_type() == url::SchemeType::Https) {
    remove_fields(headers, {"referer"});
  } else {
    url::Url referer = state.url;
    referer.clear_credentials();
    referer.clear_fragment();
    if (is_valid_field_value(referer.href())) {
      set_field(headers, "referer", referer.href());
    } else {
      remove_fields(headers, {"referer"});
    }
  }

  std::vector<url::Url> visited = state.visited;
  visited.push_back(state.url);
  // The current URL is already counted. With nine redirects followed, the push makes ten and the
  // tenth redirect fails.
  if (visited.size() >= kRedirectLimit) {
    return FetchError(FetchErrorKind::redirect(), make_failure(TooManyRedirects{}), state.url);
  }
  if (!is_fetchable_scheme(next.scheme_type())) {
    return FetchError(FetchErrorKind::builder(), make_failure(BadScheme{}), std::move(next));
  }

  // The last element is the URL that just answered, copied from the state above.
  const url::Url& previous = visited.back();
  if (next.host_str() != previous.host_str() ||
      next.port_or_known_default() != previous.port_or_known_default()) {
    remove_fields(
        headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
  }

  // Nothing below can refuse the redirect any more, so the state may now change.
  state.method = std::move(method);
  state.url = std::move(next);
  state.headers = std::move(headers);
  state.visited = std::move(visited);
  return RedirectNext{};
}

}  // namespace sq::client
