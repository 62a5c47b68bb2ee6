#include "retrieval/client/env_proxy.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/debug_writer.h"
#include "base/environment.h"
#include "base/icu_library.h"
#include "base/utf8.h"
#include "retrieval/client/url_target.h"
#include "retrieval/url/percent_encode.h"
#include "retrieval/url/url.h"

namespace sq::client {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The scheme that a URL text begins with, in lower case ("" when none).
std::string leading_scheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other =
        !scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (!letter && !other) break;
    scheme.push_back(letter ? static_cast<char>(c | 0x20) : c);
  }
  return {};
}

struct ParsedProxyUrl {
  std::expected<url::Url, url::UrlError> url;
  // The scheme the text was read with: its own, or "http" when it had none.
  std::string scheme;
};

ParsedProxyUrl parse_with_http_retry(std::string_view text) {
  auto first = url::Url::parse(text);
  if (first) {
    if (first->host_kind() != url::HostKind::None) return {std::move(first), ""};
  } else if (first.error().kind() != url::UrlError::Kind::RelativeUrlWithoutBase) {
    return {std::move(first), leading_scheme(text)};
  }
  std::string prefixed = "http://";
  prefixed += text;
  return {url::Url::parse(prefixed), "http"};
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    return environment_value(key.c_str());
  };
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t p = 0; p < text.size();) {
    auto d = decode_utf8(text, p);
    if (!d.cp || !is_unicode_space(*d.cp)) {
      if (begin == text.size()) begin = p;
      end = p + d.len;
    }
    p += d.len;
  }
  if (begin >= end) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string percent_decode_lossy(std::string_view text) {
  return to_utf8_lossy(url::percent_decode(text));
}

std::optional<http1::HeaderField> ProxyEndpoint::authorization_field() const {
  if (!credentials) return std::nullopt;
  return http1::HeaderField{"proxy-authorization", *credentials, true};
}

void ProxyEndpoint::debug(DebugWriter& w) const {
  if (unprocessable) {
    w.begin_tuple("UnprocessableProxy");
    w.element();
    w.text(*unprocessable);
    w.end();
    return;
  }
  w.begin_struct("ProxyEndpoint");
  w.field("kind");
  w.word(kind() == ProxyKind::Https ? "Https" : "Http");
  w.field("authority");
  w.text(authority);
  w.field("credentials");
  if (credentials) {
    w.begin_some();
    w.word("Sensitive");
    w.end();
  } else {
    w.none();
  }
  w.end();
}

namespace {

// Whether the host mapping had the ICU library: given by a caller, or asked of
// the process only once a host's mapping has failed, so that a value without
// such a host (or no value at all) never opens the library.
struct UnicodeMapping {
  std::optional<bool> given;
  bool available() const { return given ? *given : icu() != nullptr; }
};

std::optional<ProxyEndpoint> parse_proxy_value(std::string_view text,
                                               UnicodeMapping unicode_mapping) {
  auto parsed = parse_with_http_retry(text);
  if (!parsed.url) {
    // Without ICU a host that needs the mapping fails like an invalid one; the
    // value may well name the user's proxy, so it must not count as unset.
    const bool web_scheme = parsed.scheme == "http" || parsed.scheme == "https";
    if (web_scheme && parsed.url.error().kind() == url::UrlError::Kind::IdnaError &&
        !unicode_mapping.available()) {
      ProxyEndpoint ep;
      ep.target.tls = parsed.scheme == "https";
      ep.unprocessable = kProxyHostNeedsIcu;
      return ep;
    }
    return std::nullopt;
  }
  const url::Url& url = *parsed.url;

  const url::SchemeType scheme = url.scheme_type();
  if (scheme != url::SchemeType::Http && scheme != url::SchemeType::Https) return std::nullopt;
  auto target = url_target(url);
  if (!target) return std::nullopt;
  ProxyEndpoint ep;
  ep.target = std::move(*target);
  ep.authority = std::string(url.host_and_port());

  if (auto password = url.password(); password && !password->empty()) {
    std::string plain = percent_decode_lossy(url.username());
    plain += ':';
    plain += percent_decode_lossy(*password);
    ep.credentials = "Basic " + base64(plain);
  }
  return ep;
}

std::optional<ProxyEndpoint> usable_value(std::string_view raw, UnicodeMapping unicode_mapping) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  if (trim_unicode_space(raw).empty()) return std::nullopt;
  return parse_proxy_value(raw, unicode_mapping);
}

EnvProxyTable table_from(const EnvLookup& env, UnicodeMapping unicode_mapping);

}  // namespace

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text, bool unicode_mapping) {
  return parse_proxy_value(text, {unicode_mapping});
}

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text) {
  return parse_proxy_value(text, {});
}

std::optional<ProxyEndpoint> usable_proxy_value(std::string_view raw, bool unicode_mapping) {
  return usable_value(raw, {unicode_mapping});
}

std::optional<ProxyEndpoint> usable_proxy_value(std::string_view raw) {
  return usable_value(raw, {});
}

EnvProxyTable EnvProxyTable::from_environment(const EnvLookup& env) { return table_from(env, {}); }

EnvProxyTable EnvProxyTable::from_environment(const EnvLookup& env, bool unicode_mapping) {
  return table_from(env, {unicode_mapping});
}

namespace {

EnvProxyTable table_from(const EnvLookup& env, UnicodeMapping unicode_mapping) {
  auto usable = [&](std::string_view name) -> std::optional<ProxyEndpoint> {
    auto value = env(name);
    if (!value) return std::nullopt;
    return usable_value(*value, unicode_mapping);
  };
  auto first_usable = [&](std::string_view a, std::string_view b) {
    auto ep = usable(a);
    return ep ? ep : usable(b);
  };

  std::optional<ProxyEndpoint> http, https;
  // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header, so no
  // http proxy is taken from it.
  const bool cgi = env("REQUEST_METHOD").has_value();
  if (!cgi) http = first_usable("HTTP_PROXY", "http_proxy");
  https = first_usable("HTTPS_PROXY", "https_proxy");
  if (auto all = first_usable("ALL_PROXY", "all_proxy")) {
    http = all;
    https = std::move(all);
  }
  return EnvProxyTable(std::move(http), std::move(https));
}

}  // namespace

std::shared_ptr<const EnvProxyTable> EnvProxyTable::load() {
  static std::once_flag once;
  static std::shared_ptr<const EnvProxyTable> table;
  std::call_once(once, [] {
    table = std::make_shared<const EnvProxyTable>(from_environment(process_environment()));
  });
  return table;
}

const ProxyEndpoint* EnvProxyTable::find(std::string_view scheme) const {
  if (scheme == "http") return http_ ? &*http_ : nullptr;
  if (scheme == "https") return https_ ? &*https_ : nullptr;
  return nullptr;
}

}  // namespace sq::client
