// A chain of redirect answers chosen by the input (status, location text) fed
// to redirect_step from one of a few starting requests. A followed URL must
// always be http or https with a host; the next request may differ from the
// current one only by the fields the rules remove and the referer they set;
// credential fields never survive a change of host or port, and the URL's user
// information never reaches another host unless the location names it; the
// referer never holds user information or a fragment, and never an https URL
// on the way to plain http; the chain has at most nine hops; a final answer or
// a failure leaves the state alone, and a failure renders on one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug_writer.h"
#include "fuzz_support.h"
#include "retrieval/client/redirect.h"

namespace {

using sq::client::FetchError;
using sq::client::FetchErrorKindTag;
using sq::client::RedirectFinal;
using sq::client::RedirectNext;
using sq::client::RedirectState;
using sq::http1::HeaderField;
using sq::http1::HeaderList;
using sq::url::Url;

using Names = std::span<const std::string_view>;

constexpr std::string_view kBodyFields[] = {"transfer-encoding", "content-encoding", "content-type",
                                            "content-length"};
constexpr std::string_view kCredentialFields[] = {"authorization", "cookie", "cookie2",
                                                  "proxy-authorization", "www-authenticate"};

bool listed(std::string_view name, Names names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_field(const HeaderList& list, std::string_view name) {
  return sq::http1::find_field(list, name) != nullptr;
}

// The list without referer and without the fields named.
HeaderList without(const HeaderList& list, Names a, Names b = {}) {
  HeaderList out;
  for (const auto& f : list) {
    if (f.name != "referer" && !listed(f.name, a) && !listed(f.name, b)) out.push_back(f);
  }
  return out;
}

bool same(const HeaderList& a, const HeaderList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HeaderField& x, const HeaderField& y) {
                      return x.name == y.name && x.value == y.value;
                    });
}

bool same(const RedirectState& a, const RedirectState& b) {
  return a.method == b.method && a.url == b.url && same(a.headers, b.headers) &&
         a.visited == b.visited;
}

RedirectState start(sq::fuzz::Choices& in) {
  static constexpr std::string_view kUrls[] = {
      "https://api.example.test/v2/prices/spot?currency=USD",
      "https://user:secret@api.example.test:8443/a/b?q#frag",
      "http://plain.example.test/x/y/z",
      "https://[2001:db8::1]/",
      "http://192.0.2.1:8080/p?q=1",
      "https://example.test/caf%C3%A9#f",
  };
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  RedirectState s;
  s.url = *Url::parse(kUrls[in.below(std::size(kUrls))]);
  s.method = kMethods[in.below(std::size(kMethods))];
  const std::uint8_t fields = in.byte();
  s.headers.push_back({"accept", "*/*"});
  if (fields & 1) {
    for (std::string_view n : kCredentialFields) s.headers.push_back({std::string(n), "secret"});
  }
  if (fields & 2) {
    for (std::string_view n : kBodyFields) s.headers.push_back({std::string(n), "1"});
  }
  if (fields & 4) s.headers.push_back({"referer", "https://earlier.example.test/"});
  if (fields & 8) s.headers.push_back({"x-keep", "kept"});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sq::fuzz::Choices in(data, size);
  RedirectState state = start(in);
  static constexpr std::uint16_t kStatuses[] = {301, 302, 303, 307, 308, 200, 300, 304, 305, 306};

  int hops = 0;
  while (!in.empty()) {
    const std::uint8_t pick = in.byte();
    sq::http1::ResponseHead head;
    head.status = kStatuses[pick % std::size(kStatuses)];
    const sq::fuzz::ExactCopy location(in.until('\n'));
    if (pick & 0x40) head.headers.add("content-type", "text/html");
    if (!(pick & 0x80)) head.headers.add("Location", location.view());
    if (pick & 0x20) head.headers.add("location", "/second");

    const RedirectState before = state;
    auto outcome = sq::client::redirect_step(state, head);

    if (std::holds_alternative<RedirectFinal>(outcome)) {
      SQ_FUZZ_CHECK(same(state, before));
      continue;
    }
    if (auto* failure = std::get_if<FetchError>(&outcome)) {
      SQ_FUZZ_CHECK(same(state, before));
      SQ_FUZZ_CHECK(failure->url().has_value());
      if (failure->kind().tag == FetchErrorKindTag::Redirect) {
        SQ_FUZZ_CHECK(before.visited.size() + 1 == sq::client::kRedirectLimit);
        SQ_FUZZ_CHECK(*failure->url() == before.url);
      } else {
        SQ_FUZZ_CHECK(failure->kind().tag == FetchErrorKindTag::Builder);
        const std::string_view scheme = failure->url()->scheme();
        SQ_FUZZ_CHECK(scheme != "http" && scheme != "https");
      }
      SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(sq::debug_string(*failure)));
      return 0;
    }

    // The state is the next request now.
    SQ_FUZZ_CHECK(std::holds_alternative<RedirectNext>(outcome));
    const RedirectState& next = state;
    ++hops;
    SQ_FUZZ_CHECK(hops < static_cast<int>(sq::client::kRedirectLimit));
    // An http(s) URL with a host to connect to.
    SQ_FUZZ_CHECK(next.url.scheme() == "http" || next.url.scheme() == "https");
    SQ_FUZZ_CHECK(!next.url.cannot_be_a_base());
    SQ_FUZZ_CHECK(next.url.host_str() && !next.url.host_str()->empty());
    // The current URL was visited.
    SQ_FUZZ_CHECK(state.visited.size() == before.visited.size() + 1 &&
                  state.visited.back() == before.url);

    const bool see_other = head.status <= 303;
    const bool safe = before.method == "GET" || before.method == "HEAD";
    SQ_FUZZ_CHECK(next.method == (see_other && !safe ? "GET" : before.method));

    // Only removals, and the referer.
    const bool other_origin =
        next.url.host_str() != before.url.host_str() ||
        next.url.port_or_known_default() != before.url.port_or_known_default();
    if (see_other) {
      for (std::string_view n : kBodyFields) SQ_FUZZ_CHECK(!has_field(next.headers, n));
    }
    if (other_origin) {
      for (std::string_view n : kCredentialFields) SQ_FUZZ_CHECK(!has_field(next.headers, n));
    }
    SQ_FUZZ_CHECK(same(without(next.headers, kBodyFields, kCredentialFields),
                       without(before.headers, kBodyFields, kCredentialFields)));
    for (const auto& f : next.headers) {
      SQ_FUZZ_CHECK(has_field(before.headers, f.name) || f.name == "referer");
    }
    if (!see_other && !other_origin)
      SQ_FUZZ_CHECK(same(without(next.headers, {}), without(before.headers, {})));

    // The URL's own credentials reach another host only when the location
    // names them.
    if (next.url.host_str() != before.url.host_str() &&
        (!next.url.username().empty() || next.url.password())) {
      SQ_FUZZ_CHECK(location.view().find('@') != std::string_view::npos);
    }

    const HeaderField* referer = sq::http1::find_field(next.headers, "referer");
    if (next.url.scheme() == "http" && before.url.scheme() == "https") {
      SQ_FUZZ_CHECK(referer == nullptr);
    } else {
      Url stripped = before.url;
      stripped.clear_credentials();
      stripped.clear_fragment();
      if (sq::client::is_valid_field_value(stripped.href())) {
        SQ_FUZZ_CHECK(referer != nullptr && referer->value == stripped.href());
        const auto parsed = Url::parse(referer->value);
        SQ_FUZZ_CHECK(parsed && parsed->username().empty() && !parsed->password() &&
                      !parsed->fragment());
      } else {
        SQ_FUZZ_CHECK(referer == nullptr);
      }
    }
    if (referer && next.url.scheme() == "http") {
      SQ_FUZZ_CHECK(!referer->value.starts_with("https:"));
    }
    SQ_FUZZ_CHECK(std::count_if(next.headers.begin(), next.headers.end(),
                                [](const HeaderField& f) { return f.name == "referer"; }) <= 1);
  }
  return 0;
}
