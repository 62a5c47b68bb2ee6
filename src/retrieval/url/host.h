#pragma once
// Host parsing and serialization: domains (through UTS #46 when they are not
// ASCII), IPv4 in all its legacy number forms, IPv6 with compression, and the
// opaque hosts of non-special schemes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "retrieval/url/url.h"

namespace sq::url::detail {

using Address = std::array<std::uint8_t, 16>;

// Parses `input` (the host text between the authority delimiters, never empty
// for special schemes) and appends its serialization to `out` (IPv6 in
// brackets). On success returns the kind and fills `address` for IP hosts; on
// failure `out` may hold a partial host that the caller discards.
std::expected<HostKind, UrlError::Kind> parse_host(std::string_view input, bool special,
                                                   std::string& out, Address& address);

// The host serializations of IP addresses (IPv6 without brackets).
void append_ipv4(std::string& out, const Address& address);
void append_ipv6(std::string& out, const Address& address);
// The RFC 5952 text of an IPv6 address: like append_ipv6, but an IPv4-mapped
// address shows its last 32 bits in dotted decimal.
void append_ipv6_display(std::string& out, const Address& address);

// The UTS #46 mapping of a non-ASCII domain through ICU, appended to `out`;
// false when ICU refuses it (or cannot be loaded). With `newer_mappings`, the
// code points whose mapping changed after the Unicode data of older ICU
// releases are mapped first; parse_host asks for that exactly when
// icu_needs_newer_mappings() says so.
bool domain_to_ascii(std::string_view domain, bool newer_mappings, std::string& out);
// Whether the loaded ICU carries the older mapping data (asked once, at the
// first call).
bool icu_needs_newer_mappings();

// IPv4 parsing of a host that ends in a number.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
bool ends_in_number(std::string_view input);
std::optional<Address> parse_ipv6(std::string_view input);

}  // namespace sq::url::detail
