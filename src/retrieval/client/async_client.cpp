/*
 * Assembles the client from the bottom up, the blocking pool first and the connection pool last,
 * and later closes it, pooled connections before blocking threads.
 */
#include "retrieval/client/async_client.h"

#include "retrieval/client/env_proxy.h"
#include "retrieval/client/proxy_exclusions.h"
#include "retrieval/tls/tls_context.h"

namespace sq::client {

std::expected<std::shared_ptr<AsyncClient>, FetchError> AsyncClient::build(
    asio::any_io_executor ex) {
  // Made first because it is the one step whose failure is returned: a failed build then has no
  // blocking pool to end.
  auto tls_context = tls::TlsContext::build();
  if (!tls_context) {
    return std::unexpected(
        FetchError(FetchErrorKind::builder(), make_failure(std::move(tls_context.error()))));
  }
  auto s = std::make_shared<AsyncClient>();
  s->executor = ex;
  s->blocking = std::make_unique<net::BlockingPool>();
  s->host_connector = std::make_unique<net::HostConnector>(ex, *s->blocking);
  s->connector =
      std::make_shared<RoutedConnector>(ex, *s->host_connector, std::move(*tls_context),
                                        EnvProxyTable::load(), ProxyExclusions::from_environment());
  s->pool = std::make_shared<ConnectionPool>(ex, s->connector, s->post_from_outside);
  s->default_headers.push_back({"accept", "*/*"});
  return s;
}

void AsyncClient::begin_shutdown() {
  if (blocking) blocking->request_stop();
}

void AsyncClient::shutdown() {
  // Needs a built pool, unlike blocking, which may be null.
  pool->clear();
  if (blocking) blocking->shutdown();
}

}  // namespace sq::client
