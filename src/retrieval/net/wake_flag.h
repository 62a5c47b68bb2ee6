#pragma once
// WakeFlag: how one task on the event loop tells another one, waiting on the
// same loop, that what it waits for may have happened (a connect ended, a
// connection became free, the fallback family may start now).
//
// The promise: a wake-up is never lost. set() while nobody waits is kept, and
// the next wait returns at once; set() while tasks wait resumes every one of
// them. The waking side need not know whether the waiter has begun to wait:
// a task started with co_spawn runs inline up to its first suspension, so it
// often finishes, and wakes, before the code that spawned it reaches its wait.
//
// A wait that returns Woken takes the wake-up with it: the next wait suspends
// until the next set(). A wake-up means "look again", so a waiter checks its
// condition after every wait (and before the first one).
//
// A waiter that loops checks its own cancellation state after each wait too:
// once cancelled, awaiting anything (this wait included) throws instead.
//
// Take the outcome into a variable before testing it: GCC 12 mishandles a
// co_await inside a comparison in an if condition (the coroutine spins).
//
// Loop thread only; nothing is locked. A wait ends with Cancelled when the
// awaiting coroutine is cancelled while it waits, unless a wake-up came as well
// (that counts as Woken). The flag may be destroyed while waits are
// pending, and so may the loop: such waits end only at their deadline or when
// cancelled, or are dropped with the loop.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace sq::net {

enum class WakeOutcome : std::uint8_t {
  Woken,      // set() was called before or during the wait
  TimedOut,   // the deadline passed first
  Cancelled,  // the awaiting coroutine was cancelled first
};

class WakeFlag {
 public:
  using Clock = std::chrono::steady_clock;

  WakeFlag();
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  // Wakes every waiter, or the next wait when nobody waits now.
  void set();

  // Until set() (now or earlier) or cancellation; never TimedOut.
  asio::awaitable<WakeOutcome> wait();
  // As wait(), or TimedOut once `limit` has passed.
  asio::awaitable<WakeOutcome> wait_for(Clock::duration limit);
  asio::awaitable<WakeOutcome> wait_until(Clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sq::net
