#pragma once
// ConnectTarget: where a new connection goes, as the client works it out once
// from a URL: the host (a domain name to look up, or the bytes of an IPv4 or
// IPv6 address), the port, and whether a TLS handshake with that host follows
// the TCP connection. Below the client nothing reads URL text: the connector
// resolves or uses the address as it is, and TLS takes its server name and
// certificate check from the same host.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sq::net {

struct DomainName {
  std::string name;  // as the URL serializes it
  bool operator==(const DomainName&) const = default;
};
struct Ipv4Address {
  std::array<std::uint8_t, 4> bytes;  // network order
  bool operator==(const Ipv4Address&) const = default;
};
struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes;  // network order
  bool operator==(const Ipv6Address&) const = default;
};
using Host = std::variant<DomainName, Ipv4Address, Ipv6Address>;

struct ConnectTarget {
  Host host;
  std::uint16_t port = 0;
  // TLS with `host` over the TCP connection: SNI and a host-name check for a
  // domain, an IP-address check (and no SNI) for an address.
  bool tls = false;
  bool operator==(const ConnectTarget&) const = default;
};

}  // namespace sq::net
