#pragma once
// EventLoop: the single-threaded asio::io_context of the client's worker,
// whole before anyone relies on it, and the one way into it from other threads.
//
// open() builds the io_context and its reactor at once (Asio would build the
// reactor lazily, at the first timer or socket, where its failure could only
// be thrown into some task), registers the eventfd that other threads wake the
// loop through, and checks that a timer fires and that a wake-up through the
// eventfd reaches the loop. Any failure there is the IoError that open()
// returns; nothing is left running.
//
// post() is how another thread hands the loop work: the function is queued
// under a lock and the eventfd is bumped. A write interrupted by a signal is
// repeated; a saturated counter already means "woken". Should a write fail
// otherwise, the function stays queued and the loop's regular look at the
// queue (kInboxSweep) runs it, so no hand-over is ever lost.
//
// run() returns when the loop is stopped (stop(), on the loop), or with the
// failure of the loop's wait: an epoll_wait that fails (other than by a
// signal) ends the run instead of spinning.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "base/io_error.h"

namespace asio {
class io_context;
}

namespace sq::net {

class EventLoop {
 public:
  // How often the loop looks at what other threads handed in even without a
  // wake-up (only a failed eventfd write makes that matter).
  static constexpr std::chrono::milliseconds kInboxSweep{1000};

  // On the thread that will run the loop.
  static std::expected<std::unique_ptr<EventLoop>, IoError> open();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();

  // From any thread: runs `fn` on the loop. False once the loop has closed
  // its way in (after run() returned); `fn` is then dropped at once.
  bool post(std::function<void()> fn);

  // On the loop thread: runs until stop(), or until the wait fails.
  std::expected<void, IoError> run();
  // On the loop thread.
  void stop();
  // After run(): takes nothing more; what is still queued is dropped.
  void close();

  struct State;

 private:
  explicit EventLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The completion of a task started with co_spawn whose failures are values:
// an exception that still escapes it (Asio throws std::system_error where it
// cannot build an operation) leaves the loop's run and is reported by the
// worker, instead of being dropped as asio::detached would.
inline constexpr auto rethrow_escaped = [](std::exception_ptr thrown) {
  if (thrown) std::rethrow_exception(thrown);
};

// The IoError that a std::system_error from Asio stands for: the Os form for
// an operating-system error number, else a Custom one with its text.
IoError io_error_of(const std::system_error& e);

}  // namespace sq::net
