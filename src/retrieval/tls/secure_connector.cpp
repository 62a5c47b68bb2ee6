/*
 * Builds a transport in up to two stages: the TCP socket is wrapped first, and that wrapper is
 * either returned as it is or moved into the handshake. Each stage returns early on failure, so
 * the next one always starts from a live connection.
 */
#include "retrieval/tls/secure_connector.h"

#include "retrieval/net/tcp_transport.h"
#include "retrieval/tls/secure_stream.h"

namespace sq::tls {

// The HostConnector is held by reference and must outlive this object.
SecureConnector::SecureConnector(asio::any_io_executor ex, net::HostConnector& connector,
                                 TlsContext context)
    : executor_(std::move(ex)), connector_(connector), context_(std::move(context)) {}

asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> SecureConnector::connect(
    const net::ConnectTarget& target) {
  auto socket = co_await connector_.connect(target);
  if (!socket) co_return std::unexpected(make_failure(std::move(socket.error())));
  net::TransportPtr tcp = std::make_unique<net::TcpTransport>(executor_, std::move(*socket));
  if (!target.tls) co_return std::move(tcp);

  auto secure = co_await handshake(context_, target.host, std::move(tcp));
  if (!secure) co_return std::unexpected(make_failure(std::move(secure.error())));
  co_return net::TransportPtr(std::move(*secure));
}

}  // namespace sq::tls
