#pragma once
// SecureConnector: every new connection of the HTTP client. The HostConnector
// makes the TCP connection; a target marked for TLS then gets a TLS handshake
// with its host (SNI and host verification) over it, any other the plain TCP
// transport.
//
// Failures: the HostConnector's ConnectError unchanged, or the handshake's
// TlsError. No time limit of its own; abandoning a connect releases whatever it
// had opened.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>

#include "base/failure.h"
#include "retrieval/net/connect_target.h"
#include "retrieval/net/host_connector.h"
#include "retrieval/net/transport.h"
#include "retrieval/tls/tls_context.h"

namespace sq::tls {

class SecureConnector {
 public:
  SecureConnector(asio::any_io_executor ex, net::HostConnector& connector, TlsContext context);

  asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> connect(
      const net::ConnectTarget& target);

  const TlsContext& context() const { return context_; }

 private:
  asio::any_io_executor executor_;
  net::HostConnector& connector_;
  TlsContext context_;
};

}  // namespace sq::tls
