#pragma once
// What the worker's loop owns (the asynchronous client), and the execution of
// one request on it.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "retrieval/client/connection_pool.h"
#include "retrieval/client/fetch_error.h"
#include "retrieval/client/request.h"
#include "retrieval/client/routed_connector.h"
#include "retrieval/net/blocking_pool.h"
#include "retrieval/net/host_connector.h"
#include "retrieval/tls/tls_context.h"

namespace sq::client {

// Abort messages of the calling thread when the worker is gone.
inline constexpr const char* kWorkerLostMessage = "the client's event loop thread failed";
inline constexpr const char* kWorkerFailedMessage = "the client's core thread failed";

struct Services {
  asio::any_io_executor executor;
  std::unique_ptr<net::BlockingPool> blocking;
  std::unique_ptr<net::HostConnector> host_connector;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<ConnectionPool> pool;
  http1::HeaderList default_headers;
  // Posts to the loop from another thread; false once the loop has stopped.
  std::function<bool(std::function<void()>)> post_from_outside;

  // The TLS context, the proxy list and the pool; a failure is Builder.
  static std::expected<std::shared_ptr<Services>, FetchError> build(asio::any_io_executor ex);

  // Closes pooled connections and ends and joins the blocking threads (a test's
  // services may have none).
  void shutdown();
};

// Starts the task that executes `request` and puts the result into `reply`.
// The task is dropped at once when the requester gives up.
void spawn_request(const std::shared_ptr<Services>& services, Request request,
                   ReplySlot::Sender reply);

}  // namespace sq::client
