#pragma once
// The connect target of a URL, built once here from the parsed URL so that
// net and tls never read URL text: the host as a domain name or as the bytes
// of an IPv4 or IPv6 address, the port (explicit, else the scheme's default)
// and TLS for an https URL.

#include <cstdint>
#include <expected>

#include "retrieval/net/connect_error.h"
#include "retrieval/net/connect_target.h"
#include "retrieval/url/url.h"

namespace sq::client {

// The port of a connection without an explicit one: 443 with TLS, else 80.
inline constexpr std::uint16_t default_port(bool tls) { return tls ? 443 : 80; }

// The URL's host; a URL without one gives an empty domain name.
net::Host connect_host(const url::Url& url);

// Fails with ConnectError "invalid URL, scheme is missing" or "invalid URL,
// host is missing".
std::expected<net::ConnectTarget, net::ConnectError> connect_target(const url::Url& url);

}  // namespace sq::client
