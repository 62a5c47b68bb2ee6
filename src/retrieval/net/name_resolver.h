#pragma once
// NameResolver: getaddrinfo on a BlockingPool thread, never on the event loop.
// Yields the IPv4 and IPv6 addresses in the order of the lookup's result, all
// with port 0.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "retrieval/net/blocking_pool.h"
#include "retrieval/net/socket.h"
#include "retrieval/net/transport.h"

namespace sq::net {

using AddressList = std::vector<SocketAddress>;

class NameResolver {
 public:
  explicit NameResolver(BlockingPool& pool) : pool_(pool) {}

  // Awaited on the loop. Kind(Interrupted) when the pool drops the job before it
  // ran (shutdown) or the await is cancelled.
  asio::awaitable<IoResult<AddressList>> resolve(std::string host);

  // The lookup itself; blocks.
  static IoResult<AddressList> resolve_blocking(const std::string& host);

 private:
  BlockingPool& pool_;
};

}  // namespace sq::net
