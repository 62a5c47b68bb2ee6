#pragma once
// HostConnector: a connect target to a connected, nonblocking TCP socket with
// TCP_NODELAY set. IPv4 and IPv6 addresses connect without a lookup; domain
// names go through the NameResolver. Addresses are tried one after another within a family; the
// other family starts alongside when the preferred one has not finished within
// 300 ms, and the first connected socket wins.
//
// Runs on the event loop. Abandoning a connect (cancelling or destroying the
// awaiting coroutine) closes every socket it opened; a lookup already running
// finishes on its thread and is discarded.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "retrieval/net/blocking_pool.h"
#include "retrieval/net/connect_error.h"
#include "retrieval/net/connect_target.h"
#include "retrieval/net/name_resolver.h"
#include "retrieval/net/socket.h"

namespace sq::net {

inline constexpr std::chrono::milliseconds kFamilyFallbackDelay{300};

using ConnectResult = std::expected<Socket, ConnectError>;

// The socket address of an IPv4 or IPv6 host with `port`; nullopt for a domain
// name, which needs a lookup.
std::optional<SocketAddress> address_of(const Host& host, std::uint16_t port);

class HostConnector {
 public:
  // `fallback_delay` is how long the preferred family runs alone (tests vary it).
  HostConnector(asio::any_io_executor ex, BlockingPool& pool,
                std::chrono::milliseconds fallback_delay = kFamilyFallbackDelay);

  // `target` is read only when the awaitable starts, so await it in the same
  // expression (or keep the target alive until then).
  asio::awaitable<ConnectResult> connect(const ConnectTarget& target);

  // Connects over a known address list (ports already set): family order,
  // attempts and fallback as for connect().
  asio::awaitable<ConnectResult> connect_addresses(AddressList addresses);

 private:
  asio::any_io_executor executor_;
  NameResolver resolver_;
  std::chrono::milliseconds fallback_delay_;
};

}  // namespace sq::net
