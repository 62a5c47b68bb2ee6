#pragma once
// AsyncClient: what the worker's loop owns (the composition root of the
// asynchronous client): the blocking pool, the host and routed connectors with
// the TLS context and the proxy table, the connection pool and the default
// request fields. Built on the loop thread once, shut down when the loop stops.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "retrieval/client/connection_pool.h"
#include "retrieval/client/fetch_error.h"
#include "retrieval/client/routed_connector.h"
#include "retrieval/http1/message.h"
#include "retrieval/net/blocking_pool.h"
#include "retrieval/net/host_connector.h"
#include "retrieval/net/post_from_outside.h"

namespace sq::client {

struct AsyncClient {
  asio::any_io_executor executor;
  std::unique_ptr<net::BlockingPool> blocking;
  std::unique_ptr<net::HostConnector> host_connector;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<ConnectionPool> pool;
  http1::HeaderList default_headers;
  // Posts to the loop from another thread; false once the loop has stopped.
  // Set by whoever runs the loop once it is whole; the pool's connections
  // share it from the start.
  net::PostFromOutside post_from_outside;

  // The TLS context, the proxy list and the pool; a failure is Builder.
  static std::expected<std::shared_ptr<AsyncClient>, FetchError> build(asio::any_io_executor ex);

  // Tells the blocking threads to end, without waiting for them; shutdown()
  // joins them.
  void begin_shutdown();
  // Closes pooled connections and ends and joins the blocking threads (a test's
  // client may have none).
  void shutdown();
};

}  // namespace sq::client
