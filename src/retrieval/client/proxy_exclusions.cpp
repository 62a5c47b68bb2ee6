/*
 * Decides whether a new connection goes directly or through an environment proxy. The list text is
 * split into networks, addresses and names, tried in that order, so text that fails as an IP form
 * ends up as a name. A lookup then searches either the IP entries or the names, depending on
 * whether the host itself parses as an IP literal. The proxy choice strips brackets first, asks
 * the exclusions next and consults the table by scheme last.
 */
#include "retrieval/client/proxy_exclusions.h"

#include <cstring>

#include "retrieval/net/ip_literal.h"

namespace sq::client {
namespace {

std::optional<IpEntry> parse_network(std::string_view part) {
  const auto slash = part.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = net::parse_ip_literal(part.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view digits = part.substr(slash + 1);
  // The digit limit keeps value at 999 or less, so the sum below cannot overflow. It also refuses
  // padded forms such as "/008" for IPv4.
  const std::size_t max_digits = addr->v6() ? 3 : 2;
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > (addr->v6() ? 128u : 32u)) return std::nullopt;
  return IpEntry{addr->v6(), addr->bytes, static_cast<std::uint8_t>(value), true};
}

bool domain_matches(std::string_view d, std::string_view host) {
  if (d == host) return true;
  if (d.starts_with('.') && d.substr(1) == host) return true;
  if (host.ends_with(d)) {
    if (d.starts_with('.')) return true;
    // For "shop.test", host "api.shop.test" has its dot at index 13 - 9 - 1 = 3, while
    // "myshop.test" has "y" at index 1. The size test keeps the index from wrapping below zero.
    if (host.size() > d.size() && host[host.size() - d.size() - 1] == '.') return true;
  }
  return d == "*";
}

}  // namespace

bool IpEntry::contains(bool host_v6, const std::array<std::uint8_t, 16>& host) const {
  if (host_v6 != v6) return false;
  const unsigned full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(address.data(), host.data(), full) != 0) return false;
  // Whole bytes have settled it. For an IPv6 prefix of 128, full is 16, so reading on would pass
  // the end of the array.
  if (rest == 0) return true;
  // Prefix 18 gives full 2 and rest 2, so the mask is 0xC0: third bytes 64 and 127 both give 0x40
  // and match, 128 gives 0x80 and does not.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (address[full] & mask) == (host[full] & mask);
}

std::optional<ProxyExclusions> ProxyExclusions::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  ProxyExclusions out;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    const std::string_view part = trim_unicode_space(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto net = parse_network(part)) {
      out.ips_.push_back(*net);
    } else if (auto addr = net::parse_ip_literal(part)) {
      out.ips_.push_back(IpEntry{addr->v6(), addr->bytes,
                                 static_cast<std::uint8_t>(addr->v6() ? 128 : 32), false});
    } else {
      out.domains_.emplace_back(part);
    }
    // The end is tested after the part is stored, so a trailing comma adds one empty domain entry.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<ProxyExclusions> ProxyExclusions::from_environment(const EnvLookup& env) {
  std::string text;
  if (auto upper = env("NO_PROXY"); upper && is_valid_utf8(*upper)) {
    text = std::move(*upper);
  } else if (auto lower = env("no_proxy"); lower && is_valid_utf8(*lower)) {
    text = std::move(*lower);
  }
  return parse(text);
}

std::optional<ProxyExclusions> ProxyExclusions::from_environment() {
  return from_environment(process_environment());
}

bool ProxyExclusions::excludes(std::string_view host) const {
  if (auto ip = net::parse_ip_literal(host)) {
    for (const auto& e : ips_) {
      if (e.contains(ip->v6(), ip->bytes)) return true;
    }
    return false;
  }
  for (const auto& d : domains_) {
    if (domain_matches(d, host)) return true;
  }
  return false;
}

const ProxyEndpoint* select_proxy(const EnvProxyTable& table,
                                  const std::optional<ProxyExclusions>& exclusions,
                                  std::string_view scheme, std::string_view host) {
  if (host.starts_with('[')) {
    const auto b = host.find_first_not_of("[]");
    if (b == std::string_view::npos) {
      host = {};
    } else {
      // "[[::1]]" gives b = 2 and a last index of 4, hence three characters, "::1".
      host = host.substr(b, host.find_last_not_of("[]") - b + 1);
    }
  }
  if (exclusions && exclusions->excludes(host)) return nullptr;
  return table.find(scheme);
}

}  // namespace sq::client
