#include "retrieval/client/url_target.h"

#include <string>

namespace sq::client {

net::Host url_host(const url::Url& url) {
  switch (url.host_kind()) {
    case url::HostKind::Ipv4:
      return net::Ipv4Address{url.ipv4()};
    case url::HostKind::Ipv6:
      return net::Ipv6Address{url.ipv6()};
    case url::HostKind::Domain:
    case url::HostKind::None:
      break;
  }
  return net::DomainName{std::string(url.host_str().value_or(""))};
}

std::expected<net::ConnectTarget, net::ConnectError> url_target(const url::Url& url) {
  if (url.scheme().empty()) {
    return std::unexpected(net::ConnectError(std::string(net::kSchemeMissing)));
  }
  // A file URL's host may be empty rather than absent.
  if (url.host_str().value_or("").empty()) {
    return std::unexpected(net::ConnectError(std::string(net::kHostMissing)));
  }
  // Any scheme other than https connects plainly, on http's port by default.
  const bool tls = url.scheme_type() == url::SchemeType::Https;
  const url::SchemeType like = tls ? url::SchemeType::Https : url::SchemeType::Http;
  return net::ConnectTarget{url_host(url), url.port().value_or(*url::default_port(like)), tls};
}

}  // namespace sq::client
