#include "retrieval/client/worker.h"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/abort.h"
#include "base/environment.h"
#include "base/io_error.h"
#include "base/thread_placement.h"
#include "base/thread_stack_guard.h"
#include "retrieval/client/execute.h"
#include "retrieval/net/event_loop.h"

namespace sq::client {

namespace {
constexpr std::size_t kDefaultStack = 2 * 1024 * 1024;

using StartupSlot = OneShot<std::expected<void, FetchError>>;

std::size_t worker_stack_size() {
  std::optional<std::string> text = environment_value(kMinStackVariable);
  if (!text || text->empty()) return kDefaultStack;
  const char* v = text->c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0') return kDefaultStack;
  std::size_t size = static_cast<std::size_t>(n);
  if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  return size;
}

}  // namespace

struct ClientWorker::RequestQueue {
  std::mutex mu;
  std::deque<std::pair<Request, ReplySlot::Sender>> queue;
  bool closed = false;    // the sending end is gone
  bool receiving = true;  // the worker still takes requests
  net::EventLoop* loop = nullptr;
  std::function<void()> wake;  // posted to the loop to drain the queue
  // The loop's wait failed (errno): every request, queued or not yet made,
  // ends with this failure.
  std::optional<int> loop_failure;
};

namespace {

struct StartArgs {
  std::shared_ptr<ClientWorker::RequestQueue> shared;
  StartupSlot::Sender startup;
  CpuMask inherited;  // started on the caller's CPU, then widened to this
  ClientWorker::AsyncClientFactory build;
};

FetchError loop_failed(int code) {
  return FetchError(FetchErrorKind::request(), make_failure(IoError::os(code)));
}

void run_loop(const std::shared_ptr<ClientWorker::RequestQueue>& shared,
              StartupSlot::Sender startup, const ClientWorker::AsyncClientFactory& build) {
  // The loop is whole (reactor built, a wake-up seen to arrive) before
  // anything is built on it; its failure is the client's Builder failure.
  auto opened = net::EventLoop::open();
  if (!opened) {
    startup.send(std::unexpected(
        FetchError(FetchErrorKind::builder(), make_failure(std::move(opened.error())))));
    return;
  }
  std::unique_ptr<net::EventLoop> loop = std::move(*opened);
  // However this function ends (an exception out of the loop included), the
  // callers stop reaching the loop before it is destroyed, and a request still
  // queued gets its reply slot closed instead of waiting for ever.
  struct Detach {
    ClientWorker::RequestQueue& shared;
    ~Detach() {
      std::deque<std::pair<Request, ReplySlot::Sender>> dropped;
      std::lock_guard lock(shared.mu);
      shared.loop = nullptr;
      shared.wake = nullptr;
      shared.receiving = false;
      dropped.swap(shared.queue);
    }
  } detach{*shared};
  auto built = build ? build(loop->executor()) : AsyncClient::build(loop->executor());
  if (!built) {
    startup.send(std::unexpected(std::move(built.error())));
    return;
  }
  std::shared_ptr<AsyncClient> async_client = std::move(*built);
  std::weak_ptr<ClientWorker::RequestQueue> weak_shared = shared;
  async_client->post_from_outside = [weak_shared](std::function<void()> fn) {
    auto sh = weak_shared.lock();
    if (!sh) return false;
    std::lock_guard lock(sh->mu);
    if (sh->loop == nullptr) return false;
    return sh->loop->post(std::move(fn));
  };
  if (async_client->blocking)
    async_client->blocking->route_completions(async_client->post_from_outside);

  // The requests handed to tasks, to be answered if the loop itself fails.
  std::vector<std::weak_ptr<ReplySlot::Sender>> in_flight;
  auto drain = [shared, async_client, &loop, &in_flight] {
    std::deque<std::pair<Request, ReplySlot::Sender>> batch;
    bool stop = false;
    {
      std::lock_guard lock(shared->mu);
      batch.swap(shared->queue);
      stop = shared->closed;
    }
    std::erase_if(in_flight, [](const auto& w) { return w.expired(); });
    for (auto& [request, reply] : batch) {
      in_flight.push_back(spawn_request(async_client, std::move(request), std::move(reply)));
    }
    if (stop) loop->stop();
  };
  {
    std::lock_guard lock(shared->mu);
    shared->loop = loop.get();
    shared->wake = drain;
  }
  startup.send({});
  asio::post(loop->context(), drain);
  std::expected<void, IoError> ran = loop->run();
  // The lookup threads wake and end while the rest of the stop goes on, so
  // that joining them below seldom has to wait.
  async_client->begin_shutdown();

  std::deque<std::pair<Request, ReplySlot::Sender>> unanswered;
  {
    std::lock_guard lock(shared->mu);
    shared->loop = nullptr;
    shared->wake = nullptr;
    shared->receiving = false;
    if (!ran) shared->loop_failure = ran.error().raw_os_error().value_or(EIO);
    unanswered.swap(shared->queue);
  }
  loop->close();
  if (!ran) {
    // A loop that cannot wait can do nothing more: every request ends with
    // the failure of its wait.
    const int code = ran.error().raw_os_error().value_or(EIO);
    for (auto& weak : in_flight) {
      if (auto reply = weak.lock()) reply->send(std::unexpected(loop_failed(code)));
    }
    for (auto& [request, reply] : unanswered) reply.send(std::unexpected(loop_failed(code)));
  }
  unanswered.clear();
  // Idle connections go first, then the lookup threads are ended and joined
  // (a running lookup is waited for), then every task still on the loop is
  // dropped with its sockets.
  async_client->shutdown();
  async_client.reset();
  loop.reset();
}

}  // namespace

void* ClientWorker::thread_main(void* arg) {
  ThreadStackGuard stack_guard;
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  restore_cpu_mask(args->inherited);
  set_current_thread_name(kWorkerThreadName);
  try {
    run_loop(args->shared, std::move(args->startup), args->build);
  } catch (const RuntimeAbort&) {
    // Already reported where it happened; the caller aborts in turn.
  } catch (const std::exception& e) {
    // A failure that ends the worker abnormally is reported on this thread,
    // under its name, before the calling thread aborts.
    write_abort_report(e.what(), std::source_location::current());
  } catch (...) {
    write_abort_report("the client's worker failed", std::source_location::current());
  }
  {
    std::lock_guard lock(args->shared->mu);
    args->shared->receiving = false;
    args->shared->loop = nullptr;
  }
  return nullptr;
}

std::expected<std::shared_ptr<ClientWorker>, FetchError> ClientWorker::start(
    AsyncClientFactory build) {
  std::shared_ptr<ClientWorker> worker(new ClientWorker());
  worker->shared_ = std::make_shared<RequestQueue>();
  auto [startup_tx, startup_rx] = StartupSlot::make();

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, worker_stack_size());
  // The caller parks until the worker reports ready: the worker starts on the
  // caller's CPU and runs as soon as it does.
  CpuMask inherited = narrow_to_current_cpu();
  auto* args = new StartArgs{worker->shared_, std::move(startup_tx), inherited, std::move(build)};
  int rc = ::pthread_create(&worker->thread_, &attr, &ClientWorker::thread_main, args);
  restore_cpu_mask(inherited);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    return std::unexpected(FetchError(FetchErrorKind::builder(), make_failure(IoError::os(rc))));
  }
  worker->joinable_ = true;

  auto outcome = wait_with_limit<StartupSlot::PollResult>(
      [&](const Waker& w) { return startup_rx.poll(w); }, std::nullopt);
  auto& result = *outcome;
  if (std::holds_alternative<StartupSlot::Closed>(result)) runtime_abort(kWorkerLostMessage);
  auto& started = std::get<StartupSlot::Value>(result);
  if (!started) return std::unexpected(std::move(started.error()));
  return worker;
}

ClientWorker::~ClientWorker() {
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    if (shared_->loop) shared_->loop->post(shared_->wake);
  }
  if (joinable_) ::pthread_join(thread_, nullptr);
}

std::expected<void, FetchError> ClientWorker::submit(Request request, ReplySlot::Sender reply) {
  std::lock_guard lock(shared_->mu);
  if (shared_->loop_failure) return std::unexpected(loop_failed(*shared_->loop_failure));
  if (!shared_->receiving || shared_->loop == nullptr) runtime_abort(kWorkerFailedMessage);
  shared_->queue.emplace_back(std::move(request), std::move(reply));
  shared_->loop->post(shared_->wake);
  return {};
}

}  // namespace sq::client
