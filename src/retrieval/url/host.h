#pragma once
// Host parsing and serialization: domains (through UTS #46 when they are not
// ASCII, see idna.h), IP addresses (ip_address.h), and the opaque hosts of
// non-special schemes.

#include <expected>
#include <string>
#include <string_view>

#include "retrieval/url/ip_address.h"
#include "retrieval/url/url.h"

namespace sq::url::detail {

// Parses `input` (the host text between the authority delimiters, never empty
// for special schemes) and appends its serialization to `out` (IPv6 in
// brackets). On success returns the kind and fills `address` for IP hosts; on
// failure `out` may hold a partial host that the caller discards.
std::expected<HostKind, UrlError::Kind> parse_host(std::string_view input, bool special,
                                                   std::string& out, Address& address);

}  // namespace sq::url::detail
