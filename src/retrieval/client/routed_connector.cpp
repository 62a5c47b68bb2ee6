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

const ProxyEndpoint* RoutedConnector::proxy_for(const url::Url& target) const {
  return select_proxy(*proxies_, exclusions_, target.scheme(), target.host_str().value_or(""));
}

// GCC 12 mishandles temporaries inside co_await expressions, so every argument
// of an awaited call below is a named local.
asio::awaitable<std::expected<RoutedConnection, FailurePtr>> RoutedConnector::connect(
    const url::Url& target) {
  const std::string scheme(target.scheme());
  const std::string host(target.host_str().value_or(""));
  auto direct = url_target(target);
  if (!direct) co_return std::unexpected(make_failure(std::move(direct.error())));

  // The table is shared and read-only; the endpoint stays valid while we hold it.
  const std::shared_ptr<const EnvProxyTable> table = proxies_;
  const ProxyEndpoint* proxy = select_proxy(*table, exclusions_, scheme, host);

  if (proxy == nullptr) {
    auto conn = co_await secure_.connect(*direct);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return RoutedConnection{std::move(*conn), false};
  }

  // A proxy that the user named is never bypassed, not even when its value
  // could not be processed here.
  if (proxy->unprocessable)
    co_return std::unexpected(make_failure(MessageFailure(*proxy->unprocessable)));

  // The connection to the proxy is made like a direct one to the proxy's own
  // URL: TCP, plus TLS verified against the proxy's name for an https proxy.
  const net::ConnectTarget to_proxy = proxy->target;
  auto conn = co_await secure_.connect(to_proxy);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (!direct->tls) co_return RoutedConnection{std::move(*conn), true};

  const std::uint16_t port = direct->port;
  auto tunnel = co_await open_tunnel(**conn, host, port, proxy->credentials);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  auto secure = co_await tls::handshake(secure_.context(), direct->host, std::move(*conn));
  if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
  co_return RoutedConnection{std::move(*secure), false};
}

std::string absolute_form(const url::Url& target) {
  // The URL keeps no default port, so an explicit port is never 80.
  std::string out = "http://";
  out += target.host_and_port();
  out += target.path_and_query();
  return out;
}

}  // namespace sq::client
