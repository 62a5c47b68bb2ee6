#include "retrieval/net/wake_flag.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace sq::net {

// Shared with every pending wait, so a wait can unregister itself even after
// the flag is gone.
struct WakeFlag::State {
  struct Waiter {
    asio::steady_timer* timer;
    bool woken;
  };
  bool pending = false;
  std::vector<Waiter*> waiters;
};

WakeFlag::WakeFlag() : state_(std::make_shared<State>()) {}

void WakeFlag::set() {
  if (state_->waiters.empty()) {
    state_->pending = true;
    return;
  }
  for (auto* w : state_->waiters) {
    w->woken = true;
    w->timer->cancel();
  }
}

asio::awaitable<WakeOutcome> WakeFlag::wait() {
  co_return co_await wait_until(Clock::time_point::max());
}

asio::awaitable<WakeOutcome> WakeFlag::wait_for(Clock::duration limit) {
  auto now = Clock::now();
  // Saturate instead of overflowing into the past.
  auto deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  co_return co_await wait_until(deadline);
}

asio::awaitable<WakeOutcome> WakeFlag::wait_until(Clock::time_point deadline) {
  std::shared_ptr<State> state = state_;
  if (state->pending) {
    state->pending = false;
    co_return WakeOutcome::Woken;
  }
  // Awaiting anything once cancelled would throw instead of returning.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return WakeOutcome::Cancelled;

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  State::Waiter self{&timer, false};
  state->waiters.push_back(&self);
  struct Registration {
    State& state;
    State::Waiter* self;
    // Also when the loop drops this wait while it is suspended.
    ~Registration() { std::erase(state.waiters, self); }
  } registration{*state, &self};
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (self.woken) co_return WakeOutcome::Woken;
  if (!ec) co_return WakeOutcome::TimedOut;
  co_return WakeOutcome::Cancelled;
}

}  // namespace sq::net
