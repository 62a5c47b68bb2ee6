#include "retrieval/net/event_loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/debug_writer.h"

namespace sq::net {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, WorkFromOtherThreadsRunsOnTheLoopUntilItStops) {
  auto opened = EventLoop::open();
  ASSERT_TRUE(opened) << debug_string(opened.error());
  EventLoop& loop = **opened;
  const auto loop_thread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> ran{0};
  std::atomic<bool> off_loop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(loop.post([&] {
          if (std::this_thread::get_id() != loop_thread) off_loop = true;
          if (++ran == kThreads * kEach) loop.stop();
        }));
      }
    });
  }
  // Blocks in the loop's wait: only the eventfd wakes it.
  auto ran_loop = loop.run();
  for (auto& t : posters) t.join();
  ASSERT_TRUE(ran_loop) << debug_string(ran_loop.error());
  EXPECT_EQ(ran.load(), kThreads * kEach);
  EXPECT_FALSE(off_loop.load());
}

TEST(EventLoopTest, TimersAndTasksRunOnTheOpenedLoop) {
  auto opened = EventLoop::open();
  ASSERT_TRUE(opened);
  EventLoop& loop = **opened;
  bool fired = false;
  asio::steady_timer timer(loop.context());
  timer.expires_after(1ms);
  timer.async_wait([&](std::error_code ec) {
    fired = !ec;
    loop.stop();
  });
  ASSERT_TRUE(loop.run());
  EXPECT_TRUE(fired);
}

TEST(EventLoopTest, ClosedLoopTakesNothingMore) {
  auto opened = EventLoop::open();
  ASSERT_TRUE(opened);
  EventLoop& loop = **opened;
  bool ran = false;
  ASSERT_TRUE(loop.post([&] { ran = true; }));
  loop.close();
  EXPECT_FALSE(loop.post([&] { ran = true; }));
  // What was queued before the close is dropped with it.
  loop.context().restart();
  loop.context().poll();
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, ExceptionOutOfATaskLeavesTheRun) {
  auto opened = EventLoop::open();
  ASSERT_TRUE(opened);
  EventLoop& loop = **opened;
  asio::co_spawn(
      loop.context(),
      []() -> asio::awaitable<void> {
        throw std::system_error(EMFILE, std::system_category(), "descriptor");
        co_return;
      },
      rethrow_escaped);
  EXPECT_THROW((void)loop.run(), std::system_error);
}

TEST(EventLoopTest, SystemErrorsAsIoErrors) {
  struct Case {
    const char* name;
    std::system_error error;
    const char* want;
  };
  const Case cases[] = {
      {"asio's system category", std::system_error(asio::error::no_descriptors),
       "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }"},
      {"std's system category", std::system_error(ENOSPC, std::system_category()),
       "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }"},
      {"generic category",
       std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)),
       "Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(io_error_of(c.error)), c.want) << c.name;
  }
  const std::system_error other(asio::error::eof);
  EXPECT_EQ(io_error_of(other).kind(), IoErrorKind::Other);
}

}  // namespace
}  // namespace sq::net
