#pragma once
// The proxies that the environment names: the value parser, the table built
// once per process, and the small text helpers shared with the exclusion list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"  // is_valid_utf8, used with the values
#include "retrieval/http1/message.h"
#include "retrieval/net/connect_target.h"

namespace sq {
class DebugWriter;
}

namespace sq::client {

// The value of an environment variable (raw bytes), or nothing when unset.
// Injected so that tests and fuzzers can parse without touching the process.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, each read taken under the process-wide environment
// lock so that it never races a setenv elsewhere.
EnvLookup process_environment();

// Strips Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is) and
// turns the resulting bytes into UTF-8, every maximal invalid sequence
// becoming U+FFFD.
std::string percent_decode_lossy(std::string_view text);

enum class ProxyKind : std::uint8_t { Http, Https };

struct ProxyEndpoint {
  // Where a connection to the proxy goes: its host, its port (the explicit
  // one, else 80 for an http and 443 for an https proxy), and TLS with it for
  // an https proxy. Made once, when the value is read.
  net::ConnectTarget target;
  // The host as the proxy URL serializes it (IPv6 in brackets), then ":" and
  // the port when the URL names one other than its scheme's default.
  std::string authority;
  // "Basic " + Base64 of user:password. Sensitive: never rendered.
  std::optional<std::string> credentials;
  // Set when the value names an http or https proxy whose host this process
  // cannot map to ASCII because the ICU library is missing. Such an entry
  // takes its place in the table like a usable one (the user's proxy is never
  // bypassed), and a connection through it fails with this text.
  std::optional<std::string> unprocessable;

  ProxyKind kind() const { return target.tls ? ProxyKind::Https : ProxyKind::Http; }
  // The `proxy-authorization` field for the credentials, flagged sensitive.
  std::optional<http1::HeaderField> authorization_field() const;

  // ProxyEndpoint { kind: Http, authority: "h:1", credentials: Some(Sensitive) },
  // or UnprocessableProxy("...") for an entry that cannot be used.
  void debug(DebugWriter& w) const;

  bool operator==(const ProxyEndpoint&) const = default;
};

// The text of an unprocessable entry.
inline constexpr const char* kProxyHostNeedsIcu =
    "the proxy's host could not be processed without the ICU library";

// A proxy URL as a proxy variable gives it; nothing when the value is not a
// usable http or https proxy URL. A value that does not begin with a scheme
// ("192.0.2.10:3128", "proxy.test:3128") is read as an http URL. When the
// host's mapping fails and `unicode_mapping` says that the ICU library could
// not be loaded, the value cannot be judged: an http or https value then gives
// an unprocessable entry. The one-argument forms ask the process (icu()),
// and only once a host's mapping has failed, so that reading ASCII values
// never opens the library.
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text, bool unicode_mapping);
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text);
// The whole usability rule for a variable's raw bytes: valid UTF-8, not blank
// after trimming Unicode white space, and a usable proxy URL (untrimmed).
std::optional<ProxyEndpoint> usable_proxy_value(std::string_view raw, bool unicode_mapping);
std::optional<ProxyEndpoint> usable_proxy_value(std::string_view raw);

// At most one proxy per target scheme, "http" and "https".
class EnvProxyTable {
 public:
  // The process's table: built from the environment by the first call, then
  // the same shared table for every caller. Later changes to the environment
  // have no effect on it.
  static std::shared_ptr<const EnvProxyTable> load();
  // Builds a table from `env` (no caching); `unicode_mapping` as for
  // parse_proxy_url, the process's own when not given.
  static EnvProxyTable from_environment(const EnvLookup& env, bool unicode_mapping);
  static EnvProxyTable from_environment(const EnvLookup& env);

  EnvProxyTable() = default;
  EnvProxyTable(std::optional<ProxyEndpoint> http, std::optional<ProxyEndpoint> https)
      : http_(std::move(http)), https_(std::move(https)) {}

  // The entry for a target scheme ("http" or "https"), or null.
  const ProxyEndpoint* find(std::string_view scheme) const;
  const std::optional<ProxyEndpoint>& http() const { return http_; }
  const std::optional<ProxyEndpoint>& https() const { return https_; }

 private:
  std::optional<ProxyEndpoint> http_;
  std::optional<ProxyEndpoint> https_;
};

}  // namespace sq::client
