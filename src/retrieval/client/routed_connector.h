#pragma once
// RoutedConnector: the connector that the connection pool calls for every new
// connection. Its route() asks the environment proxies, once per request,
// whether the target goes through one; connect() follows that route:
//   direct            TCP to the target, TLS with it for an https target
//   https via proxy   TCP to the proxy (plus TLS with the proxy for an https
//                     proxy), a CONNECT tunnel, then TLS with the target inside
//   http via proxy    the connection to the proxy: requests on it carry the
//                     absolute-form target
// Abandoning a connect releases whatever it had opened; a failed tunnel's
// connection is closed, never pooled.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "retrieval/client/env_proxy.h"
#include "retrieval/client/proxy_exclusions.h"
#include "retrieval/net/connect_error.h"
#include "retrieval/net/connect_target.h"
#include "retrieval/net/host_connector.h"
#include "retrieval/net/transport.h"
#include "retrieval/tls/secure_connector.h"
#include "retrieval/tls/tls_context.h"
#include "retrieval/url/url.h"

namespace sq::client {

// How new connections for a URL go: the URL's own target, and the proxy in
// between or none. Decided once per request, where the request picks its
// route, and handed down to the pool and the connector.
struct Route {
  net::ConnectTarget target;
  // An entry of the connector's proxy table, which lives as long as the
  // connector; null: straight to the target.
  const ProxyEndpoint* proxy = nullptr;

  // Requests carry the absolute-form target: a plain-http target through a
  // proxy, which forwards them (an https target goes through a tunnel).
  bool absolute_form() const { return proxy != nullptr && !target.tls; }
};

// How the connection pool opens connections: the RoutedConnector, or one that
// hands out in-memory transports in the tests of the pool and above.
class Connector {
 public:
  virtual ~Connector() = default;
  // The route of new connections for `target`. Fails with the ConnectError
  // "invalid URL, scheme is missing" or "invalid URL, host is missing".
  virtual std::expected<Route, net::ConnectError> route(const url::Url& target) const = 0;
  // A connected transport along `route`, the route of `target`, or the
  // failure to report.
  virtual asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> connect(
      const url::Url& target, Route route) = 0;
};

class RoutedConnector final : public Connector {
 public:
  // `hosts` must outlive the connector.
  RoutedConnector(asio::any_io_executor ex, net::HostConnector& hosts, tls::TlsContext tls,
                  std::shared_ptr<const EnvProxyTable> proxies,
                  std::optional<ProxyExclusions> exclusions);

  std::expected<Route, net::ConnectError> route(const url::Url& target) const override;

  // A connected transport along `route`. Failures: the ConnectError of the TCP
  // connection (to the target or the proxy), the TlsError of a handshake (with
  // the proxy or the target), the MessageFailure of a refused tunnel, or the
  // IoError of the CONNECT exchange.
  asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> connect(const url::Url& target,
                                                                        Route route) override;

 private:
  tls::SecureConnector secure_;
  std::shared_ptr<const EnvProxyTable> proxies_;
  std::optional<ProxyExclusions> exclusions_;
};

// The absolute-form request target of a plain-http URL sent through a proxy:
// "http://" + host[:port] + path + ("?" + query when there is one).
std::string absolute_form(const url::Url& target);

}  // namespace sq::client
