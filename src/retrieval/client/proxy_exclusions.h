#pragma once
// The exclusion list of the environment proxies and the choice of a proxy for
// one new connection.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/client/env_proxy.h"

namespace sq::client {

// One address (prefix == bits of the family) or one network given by an address
// and a prefix length; host bits may be set.
struct IpEntry {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
  std::uint8_t prefix = 32;
  bool network = false;  // written with "/prefix"

  bool contains(bool host_v6, const std::array<std::uint8_t, 16>& host) const;
  bool operator==(const IpEntry&) const = default;
};

class ProxyExclusions {
 public:
  // NO_PROXY if set and valid UTF-8 (even empty), else no_proxy likewise;
  // nothing when the text is empty.
  static std::optional<ProxyExclusions> from_environment();
  static std::optional<ProxyExclusions> from_environment(const EnvLookup& env);
  // Splits at ",", trims Unicode white space from each part; networks,
  // addresses, and every other part (the empty one too) as a domain entry
  // exactly as written. Nothing for an empty text.
  static std::optional<ProxyExclusions> parse(std::string_view text);

  // Whether a connection to `host` (brackets already stripped) goes directly.
  // IP hosts match only IP entries of their family; names match domain entries
  // byte for byte, and "*" matches every name.
  bool excludes(std::string_view host) const;

  const std::vector<IpEntry>& ips() const { return ips_; }
  const std::vector<std::string>& domains() const { return domains_; }

 private:
  std::vector<IpEntry> ips_;
  std::vector<std::string> domains_;
};

// The proxy for a new connection to `host` by `scheme` ("http" or "https"), or
// null for a direct connection. `host` is the URL's host text; IPv6 brackets
// are stripped here.
const ProxyEndpoint* select_proxy(const EnvProxyTable& table,
                                  const std::optional<ProxyExclusions>& exclusions,
                                  std::string_view scheme, std::string_view host);

}  // namespace sq::client
