#pragma once
// How the calling thread waits for the worker: it polls the pending work, and
// between polls it parks until the worker wakes it or the deadline passes.
// The work is always polled at least once; a wake-up without progress costs
// one more poll, never a spin.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sq::client {

using Waker = std::function<void()>;

// A one-thread park/unpark token. unpark() before park() makes park() return
// at once (the token is remembered), so no wake-up is ever lost.
class Parker {
 public:
  void park();
  // Returns when unparked or at `deadline` (monotonic clock).
  void park_until(std::chrono::steady_clock::time_point deadline);
  void unpark();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// `poll(waker)` returns the result once the work has finished, else nullopt
// after arranging for `waker` to be called when it may have progressed.
template <class T, class Poll>
std::optional<T> wait_with_limit(Poll&& poll, std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  auto parker = std::make_shared<Parker>();
  Waker waker = [parker] { parker->unpark(); };
  for (;;) {
    if (std::optional<T> r = poll(waker)) return r;
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      parker->park_until(*deadline);
    } else {
      parker->park();
    }
  }
}

}  // namespace sq::client
