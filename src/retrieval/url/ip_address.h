#pragma once
// The IP addresses of URL hosts: IPv4 in all its legacy number forms, IPv6
// with compression, and their serializations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sq::url::detail {

using Address = std::array<std::uint8_t, 16>;

// IPv4 parsing of a host that ends in a number.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
bool ends_in_number(std::string_view input);
std::optional<Address> parse_ipv6(std::string_view input);

// The host serializations of IP addresses (IPv6 without brackets).
void append_ipv4(std::string& out, const Address& address);
void append_ipv6(std::string& out, const Address& address);
// The RFC 5952 text of an IPv6 address: like append_ipv6, but an IPv4-mapped
// address shows its last 32 bits in dotted decimal.
void append_ipv6_display(std::string& out, const Address& address);

}  // namespace sq::url::detail
