#pragma once
// A URL's connect target (net/connect_target.h), worked out once here from the
// parsed URL so that net and tls never read URL text: the host as a domain
// name or as the bytes of an IPv4 or IPv6 address, the port (explicit, else
// 443 with TLS and 80 without) and TLS for an https URL.

#include <expected>

#include "retrieval/net/connect_error.h"
#include "retrieval/net/connect_target.h"
#include "retrieval/url/url.h"

namespace sq::client {

// The URL's host; a URL without one gives an empty domain name.
net::Host url_host(const url::Url& url);

// Fails with ConnectError "invalid URL, scheme is missing" or "invalid URL,
// host is missing".
std::expected<net::ConnectTarget, net::ConnectError> url_target(const url::Url& url);

}  // namespace sq::client
