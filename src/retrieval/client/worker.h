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

namespace asio {
class io_context;
}

namespace sq::client {

// The worker thread's name, as threads lists and abort reports show it.
inline constexpr const char* kWorkerThreadName = "spotquote-rt";
// Environment variable that raises the worker thread's stack size (bytes).
inline constexpr const char* kMinStackVariable = "SPOTQUOTE_MIN_STACK";

struct Services;

class ClientWorker {
 public:
  // What the loop owns, built on the worker thread once the loop exists.
  using ServicesFactory =
      std::function<std::expected<std::shared_ptr<Services>, FetchError>(asio::any_io_executor)>;

  // Starts the thread and waits (without limit) for the loop to report ready.
  // The services are Services::build's unless a test brings its own.
  static std::expected<std::shared_ptr<ClientWorker>, FetchError> start(ServicesFactory build = {});

  ClientWorker(const ClientWorker&) = delete;
  ClientWorker& operator=(const ClientWorker&) = delete;
  // Closes the queue, stops the loop, and joins the thread.
  ~ClientWorker();

  // Queues a request; aborts the process if the worker no longer receives.
  void submit(Request request, ReplySlot::Sender reply);

  struct Shared;  // the part the loop thread and the callers share

 private:
  ClientWorker() = default;
  static void* thread_main(void* arg);

  std::shared_ptr<Shared> shared_;
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace sq::client
