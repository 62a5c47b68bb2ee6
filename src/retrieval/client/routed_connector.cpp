#include "retrieval/client/routed_connector.h"

#include "retrieval/client/tunnel.h"
#include "retrieval/net/tcp_transport.h"
#include "retrieval/tls/secure_stream.h"

namespace sq::client {

RoutedConnector::RoutedConnector(asio::any_io_executor ex, net::HostConnector& hosts,
                                 tls::TlsContext tls, std::shared_ptr<const EnvProxyTable> proxies,
                                 std::optional<ProxyExclusions> exclusions)
    : executor_(std::move(ex)),
      hosts_(hosts),
      tls_(std::move(tls)),
      proxies_(proxies ? std::move(proxies) : std::make_shared<const EnvProxyTable>()),
      exclusions_(std::move(exclusions)) {}

const ProxyEndpoint* RoutedConnector::proxy_for(const url::Url& target) const {
  return select_proxy(*proxies_, exclusions_, target.scheme(), target.host_str().value_or(""));
}

asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> RoutedConnector::connect_tcp(
    const net::ConnectTarget& target) {
  auto socket = co_await hosts_.connect(target);
  if (!socket) co_return std::unexpected(make_failure(std::move(socket.error())));
  co_return std::make_unique<net::TcpTransport>(executor_, std::move(*socket));
}

asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> RoutedConnector::connect_proxy(
    const ProxyEndpoint& proxy) {
  const bool https = proxy.kind == ProxyKind::Https;
  // GCC 12 mishandles temporaries inside co_await expressions, so every
  // argument of an awaited call here is a named local.
  const net::ConnectTarget where{https ? "https" : "http", proxy.host, proxy.port_or_default()};
  auto tcp = co_await connect_tcp(where);
  if (!tcp || !https) co_return std::move(tcp);
  // The proxy's own TLS session is verified against the proxy's name.
  const std::string tls_name = tls::tls_host(proxy.host);
  auto secure = co_await tls::handshake(tls_, tls_name, std::move(*tcp));
  if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
  co_return net::TransportPtr(std::move(*secure));
}

asio::awaitable<std::expected<RoutedConnection, FailurePtr>> RoutedConnector::connect(
    const url::Url& target) {
  const std::string scheme(target.scheme());
  const std::string host(target.host_str().value_or(""));
  const bool https = scheme == "https";
  const std::string tls_name = tls::tls_host(host);

  // The table is shared and read-only; the endpoint stays valid while we hold it.
  const std::shared_ptr<const EnvProxyTable> table = proxies_;
  const ProxyEndpoint* proxy = select_proxy(*table, exclusions_, scheme, host);

  if (proxy == nullptr) {
    const net::ConnectTarget where{scheme, host, target.port()};
    auto tcp = co_await connect_tcp(where);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    if (!https) co_return RoutedConnection{std::move(*tcp), false};
    auto secure = co_await tls::handshake(tls_, tls_name, std::move(*tcp));
    if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
    co_return RoutedConnection{std::move(*secure), false};
  }

  auto to_proxy = co_await connect_proxy(*proxy);
  if (!to_proxy) co_return std::unexpected(std::move(to_proxy.error()));
  if (!https) co_return RoutedConnection{std::move(*to_proxy), true};

  const std::uint16_t port = target.port_or_known_default().value_or(443);
  auto tunnel = co_await open_tunnel(**to_proxy, host, port, proxy->credentials);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  auto secure = co_await tls::handshake(tls_, tls_name, std::move(*to_proxy));
  if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
  co_return RoutedConnection{std::move(*secure), false};
}

std::string absolute_form(const url::Url& target) {
  std::string out = "http://";
  out += target.host_str().value_or("");
  if (auto port = target.port(); port && *port != 80) {
    out += ':';
    out += std::to_string(*port);
  }
  out += target.path();
  if (auto query = target.query()) {
    out += '?';
    out += *query;
  }
  return out;
}

}  // namespace sq::client
