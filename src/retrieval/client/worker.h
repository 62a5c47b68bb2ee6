#pragma once
// ClientWorker: the worker thread with its single-threaded event loop, the
// request queue that feeds it, and everything the loop owns (blocking pool,
// connectors, connection pool). Shared by the FetchClient and every response;
// the last share stops the loop and joins the thread.

#include <pthread.h>

#include <asio/any_io_executor.hpp>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "retrieval/client/fetch_error.h"
#include "retrieval/client/request.h"

namespace sq::client {

// The worker thread's name, as threads lists and abort reports show it.
inline constexpr const char* kWorkerThreadName = "spotquote-rt";
// Abort messages of the calling thread when the worker is gone.
inline constexpr const char* kWorkerLostMessage = "the client's event loop thread failed";
inline constexpr const char* kWorkerFailedMessage = "the client's core thread failed";

// Environment variable that raises the worker thread's stack size (bytes).
inline constexpr const char* kMinStackVariable = "SPOTQUOTE_MIN_STACK";

struct AsyncClient;

class ClientWorker {
 public:
  // What the loop owns, built on the worker thread once the loop exists.
  using AsyncClientFactory =
      std::function<std::expected<std::shared_ptr<AsyncClient>, FetchError>(asio::any_io_executor)>;

  // Starts the thread and waits (without limit) for the loop to report ready.
  // The asynchronous client is AsyncClient::build's unless a test brings its own.
  static std::expected<std::shared_ptr<ClientWorker>, FetchError> start(
      AsyncClientFactory build = {});

  ClientWorker(const ClientWorker&) = delete;
  ClientWorker& operator=(const ClientWorker&) = delete;
  // Closes the queue, stops the loop, and joins the thread.
  ~ClientWorker();

  // Queues a request; aborts the process if the worker no longer receives.
  // Fails (kind Request, cause the IoError) once the loop's wait has failed.
  std::expected<void, FetchError> submit(Request request, ReplySlot::Sender reply);

  struct RequestQueue;  // the part the loop thread and the callers share

 private:
  ClientWorker() = default;
  static void* thread_main(void* arg);

  std::shared_ptr<RequestQueue> shared_;
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace sq::client
