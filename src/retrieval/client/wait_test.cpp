/*
 * Exercises the polling wait and the one-shot channel it is used with: limits, wake-ups from
 * another thread, and either end going away. Counting polls is what tells parking from spinning.
 */
#include "retrieval/client/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "retrieval/client/oneshot.h"

namespace sq::client {
namespace {

using namespace std::chrono_literals;

// A zero limit is already due when checked, but the poll comes first and its value wins.
TEST(WaitWithLimitTest, PollsOnceEvenWithAZeroLimit) {
  int polls = 0;
  auto r = wait_with_limit<int>(
      [&](const Waker&) -> std::optional<int> {
        ++polls;
        return 7;
      },
      0ns);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(polls, 1);
}

TEST(WaitWithLimitTest, TimesOutWithoutSpinning) {
  int polls = 0;
  // This poll ignores its waker, so only the deadline can end the park.
  auto r = wait_with_limit<int>(
      [&](const Waker&) -> std::optional<int> {
        ++polls;
        return std::nullopt;
      },
      50ms);
  EXPECT_FALSE(r);
  // One poll, one park until the deadline, one poll after it at most.
  EXPECT_LE(polls, 2);
}

TEST(WaitWithLimitTest, WokenByAnotherThreadAndEachWakeCostsOnePoll) {
  auto [tx, rx] = OneShot<int>::make();
  std::atomic<int> polls = 0;
  std::thread sender([&tx] {
    // Gives the first poll time to find nothing and leave its waker before the value arrives; the
    // count of two below depends on that.
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  auto r = wait_with_limit<OneShot<int>::PollResult>(
      [&](const Waker& w) {
        ++polls;
        return rx.poll(w);
      },
      std::nullopt);
  sender.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<int>(*r));
  EXPECT_EQ(std::get<int>(*r), 42);
  EXPECT_EQ(polls.load(), 2);
}

TEST(OneShotTest, SenderDroppedWithoutValueReportsClosed) {
  auto [tx, rx] = OneShot<int>::make();
  {
    // Takes over the sender and destroys it at the end of the block, before the poll.
    auto gone = std::move(tx);
  }
  auto r = rx.poll([] {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index(), 1u);
}

TEST(OneShotTest, ReceiverGoneIsSeenBySender) {
  auto [tx, rx] = OneShot<int>::make();
  bool told = false;
  // Registered while the receiver still exists, so its destruction below must trigger the call.
  tx.on_receiver_gone([&] { told = true; });
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace sq::client
