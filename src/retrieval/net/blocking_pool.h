#pragma once
// BlockingPool: threads for calls that block (name lookups), owned by the
// event loop's worker. Threads start on demand up to a limit and end after an
// idle time; shutdown() ends and joins all of them, waiting for a running job.
//
// run() is awaited on the event loop; the job runs on a pool thread and its
// result is posted back to the awaiting coroutine's executor. Awaiting it
// keeps the loop's work count up, so the loop does not run out of work while a
// job is out. A job that never ran because the pool shut down yields
// Kind(Interrupted); one that never ran because no thread could be started
// for it yields the IoError of the thread's creation. A cancelled await (terminal or partial)
// resumes at once with Kind(Interrupted); a job already running then finishes on its thread and its
// result is discarded.
//
// Completions are posted to the loop (through the route given to
// route_completions, else asio::post), so shut the pool down (or destroy it)
// before the io_context it posts to is destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "retrieval/net/transport.h"

namespace sq::net {

namespace pool_detail {

template <class T>
struct AsIoResult {
  using type = IoResult<T>;
};
template <class T>
struct AsIoResult<IoResult<T>> {
  using type = IoResult<T>;
};
// What run(fn) yields: fn's result if it already is an IoResult, else IoResult of it.
template <class F>
using RunResult = typename AsIoResult<std::invoke_result_t<F&>>::type;

}  // namespace pool_detail

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::milliseconds kIdleTimeout{10'000};

  struct Options {
    std::size_t max_threads = kMaxThreads;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Shuts down.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread. See the top of this file.
  template <class F>
  asio::awaitable<pool_detail::RunResult<F>> run(F fn);

  // How completions reach the loop from a pool thread: `post` hands a function
  // to the loop and answers false once the loop takes nothing more (then
  // asio::post is used, so the completion is dropped with the io_context).
  // Call it before the first run().
  using CompletionRoute = std::function<bool(std::function<void()>)>;
  void route_completions(CompletionRoute post) { route_ = std::move(post); }

  // Ends every thread and joins it; a running job is waited for, queued jobs
  // complete with Kind(Interrupted). Later run() calls complete the same way.
  // Idempotent. Call it from outside the pool.
  void shutdown();
  // The first half of shutdown(), which returns at once: queued jobs complete
  // with Kind(Interrupted), later run() calls too, and idle threads are told
  // to end. Called early, it lets them end while the caller does other work,
  // so that the joins of shutdown() need not wait.
  void request_stop();

  // Threads alive now (running a job or idle).
  std::size_t thread_count() const;
  // Threads waiting for work now.
  std::size_t idle_count() const;

 private:
  // Called once with null on a pool thread to run the job, or (on whichever
  // thread) with the reason why it will never run.
  using Job = std::move_only_function<void(IoError* refused)>;

  void submit(Job job);
  // Runs `first` (if any), then the queue's jobs until it ends.
  void worker_main(std::list<std::thread>::iterator self, Job first);
  void start_thread(std::list<std::thread>::iterator self, std::shared_ptr<Job> first);
  void reap_finished_locked(std::list<std::thread>& out);

  template <class R, class Handler>
  struct Call;

  const Options options_;
  CompletionRoute route_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable started_;  // starting_ fell to zero
  std::deque<Job> queue_;
  std::list<std::thread> threads_;                        // alive or not yet joined
  std::list<std::list<std::thread>::iterator> finished_;  // ended, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // threads submit() is starting outside the lock
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------

// The state of one awaited job. The handler is touched only on the loop thread
// (from posted completions), so the pool thread never races with it.
template <class R, class Handler>
struct BlockingPool::Call : std::enable_shared_from_this<Call<R, Handler>> {
  using WorkExecutor = decltype(asio::prefer(std::declval<asio::any_io_executor>(),
                                             asio::execution::outstanding_work.tracked));

  Call(asio::any_io_executor ex, Handler h)
      : executor(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  // On the loop thread: hands `r` to the coroutine unless it already had a result.
  static void finish(const std::shared_ptr<Call>& self, R r) {
    if (!self->handler) return;
    Handler h = std::move(*self->handler);
    self->handler.reset();
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(r));
  }

  // From any thread: queues finish(r) on the loop.
  static void post_finish(std::shared_ptr<Call> self, R r, const CompletionRoute& route) {
    auto ex = self->executor;
    // A move-only result travels in a shared box: the route takes std::function.
    auto box = std::make_shared<std::optional<R>>(std::move(r));
    auto fn = [self = std::move(self), box] { finish(self, std::move(**box)); };
    if (route && route(fn)) return;
    asio::post(ex, std::move(fn));
  }

  WorkExecutor executor;
  std::optional<Handler> handler;
};

template <class F>
asio::awaitable<pool_detail::RunResult<F>> BlockingPool::run(F fn) {
  using R = pool_detail::RunResult<F>;
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, ex, fn = std::move(fn)](auto handler) mutable {
    using H = decltype(handler);
    using C = Call<R, H>;
    auto call = std::make_shared<C>(ex, std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*call->handler);
    if (slot.is_connected()) {
      // On the loop thread already: no route needed.
      slot.assign([weak = std::weak_ptr<C>(call)](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
            asio::cancellation_type::none) {
          return;
        }
        // Not finish() directly: that would clear the slot whose handler is running.
        if (auto self = weak.lock())
          C::post_finish(std::move(self),
                         R(std::unexpected(IoError::simple(IoErrorKind::Interrupted))), {});
      });
    }
    submit([this, call = std::move(call), fn = std::move(fn)](IoError* refused) mutable {
      if (refused != nullptr) {
        C::post_finish(std::move(call), R(std::unexpected(std::move(*refused))), route_);
        return;
      }
      R r = R(fn());
      C::post_finish(std::move(call), std::move(r), route_);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace sq::net
