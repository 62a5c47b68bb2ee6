#include "retrieval/client/routed_connector.h"

#include "retrieval/client/tunnel.h"
#include "retrieval/client/url_target.h"
#include "retrieval/tls/secure_stream.h"

namespace sq::client {

RoutedConnector::RoutedConnector(asio::any_io_executor ex, net::HostConnector& hosts,
                                 tls::TlsContext tls, std::shared_ptr<const EnvProxyTable> proxies,
                                 std::optional<ProxyExclusions> exclusions)
    : secure_(std::move(ex), hosts, std::move(tls)),
      proxies_(proxies ? std::move(proxies) : std::make_shared<const EnvProxyTable>()),
      exclusions_(std::move(exclusions)) {}

std::expected<Route, net::ConnectError> RoutedConnector::route(const url::Url& target) const {
  auto direct = url_target(target);
  if (!direct) return std::unexpected(std::move(direct.error()));
  return Route{std::move(*direct), select_proxy(*proxies_, exclusions_, target.scheme(),
                                                target.host_str().value_or(""))};
}

// GCC 12 mishandles temporaries inside co_await expressions, so every argument
// of an awaited call below is a named local.
asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> RoutedConnector::connect(
    const url::Url& target, Route route) {
  const std::string host(target.host_str().value_or(""));
  if (route.proxy == nullptr) {
    auto conn = co_await secure_.connect(route.target);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return std::move(*conn);
  }
  const ProxyEndpoint& proxy = *route.proxy;

  // A proxy that the user named is never bypassed, not even when its value
  // could not be processed here.
  if (proxy.unprocessable)
    co_return std::unexpected(make_failure(MessageFailure(*proxy.unprocessable)));

  // The connection to the proxy is made like a direct one to the proxy's own
  // URL: TCP, plus TLS verified against the proxy's name for an https proxy.
  const net::ConnectTarget to_proxy = proxy.target;
  auto conn = co_await secure_.connect(to_proxy);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (!route.target.tls) co_return std::move(*conn);

  const std::uint16_t port = route.target.port;
  auto tunnel = co_await open_tunnel(**conn, host, port, proxy.credentials);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  auto secure = co_await tls::handshake(secure_.context(), route.target.host, std::move(*conn));
  if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
  co_return std::move(*secure);
}

std::string absolute_form(const url::Url& target) {
  // The URL keeps no default port, so an explicit port is never 80.
  std::string out = "http://";
  out += target.host_and_port();
  out += target.path_and_query();
  return out;
}

}  // namespace sq::client
