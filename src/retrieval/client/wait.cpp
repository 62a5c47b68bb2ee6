/*
 * A flag under a mutex carries wake-ups between threads; the wait predicates ignore spurious ones,
 * and several unparks before a park merge into one.
 */
#include "retrieval/client/wait.h"

namespace sq::client {

void Parker::park() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return token_; });
  token_ = false;
}

void Parker::park_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return token_; });
  token_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard lock(mu_);
    token_ = true;
  }
  cv_.notify_one();
}

}  // namespace sq::client
