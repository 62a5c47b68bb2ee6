#include "retrieval/net/wake_flag.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sq::net {
namespace {

using namespace std::chrono_literals;

// A limit far longer than any test runs: a wait that reaches it was not woken.
constexpr auto kNever = std::chrono::hours(1);

const char* name_of(WakeOutcome o) {
  switch (o) {
    case WakeOutcome::Woken:
      return "Woken";
    case WakeOutcome::TimedOut:
      return "TimedOut";
    case WakeOutcome::Cancelled:
      return "Cancelled";
  }
  return "?";
}

// Runs the loop for at most `limit`; the outcome, or "still waiting".
std::string outcome_within(asio::io_context& io, asio::awaitable<WakeOutcome> a,
                           std::chrono::milliseconds limit = 5s) {
  std::optional<WakeOutcome> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr, WakeOutcome o) { out = o; });
  io.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < end) io.run_one_until(end);
  return out ? name_of(*out) : "still waiting";
}

TEST(WakeFlagTest, SetBeforeTheWaitIsKept) {
  asio::io_context io;
  WakeFlag flag;
  flag.set();
  EXPECT_EQ(outcome_within(io, flag.wait_for(kNever)), "Woken");
  // The wait took the wake-up: the next one sleeps until its deadline.
  EXPECT_EQ(outcome_within(io, flag.wait_for(20ms)), "TimedOut");
}

TEST(WakeFlagTest, SeveralSetsBeforeAWaitAreOneWakeUp) {
  asio::io_context io;
  WakeFlag flag;
  flag.set();
  flag.set();
  EXPECT_EQ(outcome_within(io, flag.wait()), "Woken");
  EXPECT_EQ(outcome_within(io, flag.wait_for(20ms)), "TimedOut");
}

// The shape that lost wake-ups: a task spawned before the wait finishes
// inline, inside co_spawn, and signals before anyone waits.
TEST(WakeFlagTest, TaskThatFinishesInsideCoSpawnWakesTheLaterWait) {
  asio::io_context io;
  auto waiter = [&]() -> asio::awaitable<WakeOutcome> {
    WakeFlag flag;
    bool ran = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          ran = true;
          flag.set();
          co_return;
        },
        asio::detached);
    EXPECT_TRUE(ran) << "the spawned task was expected to run inline";
    co_return co_await flag.wait_for(kNever);
  };
  EXPECT_EQ(outcome_within(io, waiter()), "Woken");
}

TEST(WakeFlagTest, SetDuringTheWaitWakesEveryWaiter) {
  asio::io_context io;
  WakeFlag flag;
  std::vector<std::optional<WakeOutcome>> outcomes(3);
  for (auto& o : outcomes) {
    asio::co_spawn(io, flag.wait_for(kNever), [&o](std::exception_ptr, WakeOutcome r) { o = r; });
  }
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](std::error_code) { flag.set(); });
  io.run_for(5s);
  for (auto& o : outcomes) {
    ASSERT_TRUE(o.has_value());
    EXPECT_STREQ(name_of(*o), "Woken");
  }
  // Waiters were there, so nothing is kept for later.
  EXPECT_EQ(outcome_within(io, flag.wait_for(20ms)), "TimedOut");
}

TEST(WakeFlagTest, DeadlinePasses) {
  asio::io_context io;
  WakeFlag flag;
  EXPECT_EQ(outcome_within(io, flag.wait_for(10ms)), "TimedOut");
  EXPECT_EQ(outcome_within(io, flag.wait_until(WakeFlag::Clock::now() - 1s)), "TimedOut");
}

using namespace asio::experimental::awaitable_operators;

TEST(WakeFlagTest, CancelledWaitEndsAtOnce) {
  asio::io_context io;
  WakeFlag flag;
  // The other branch of || finishes first, and the wait is cancelled.
  auto race = [&]() -> asio::awaitable<WakeOutcome> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (flag.wait() || t.async_wait(asio::use_awaitable));
    if (const auto* woke = std::get_if<WakeOutcome>(&r)) co_return *woke;
    co_return WakeOutcome::Cancelled;  // the timer won
  };
  EXPECT_EQ(outcome_within(io, race()), "Cancelled");
  // A cancelled wait leaves nothing behind: a later set() is kept for the next wait.
  flag.set();
  EXPECT_EQ(outcome_within(io, flag.wait_for(kNever)), "Woken");
}

TEST(WakeFlagTest, FlagDestroyedWhileAWaitIsPending) {
  asio::io_context io;
  auto flag = std::make_unique<WakeFlag>();
  std::optional<WakeOutcome> out;
  asio::co_spawn(io, flag->wait_for(30ms), [&](std::exception_ptr, WakeOutcome o) { out = o; });
  io.run_for(5ms);
  flag.reset();
  io.run_for(5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_STREQ(name_of(*out), "TimedOut");
}

}  // namespace
}  // namespace sq::net
