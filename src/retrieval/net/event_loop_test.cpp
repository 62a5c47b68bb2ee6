/*
 * Runs the loop on the thread that opened it and checks how work gets in and how run() comes back:
 * posts from other threads, a timer, a closed inbox, and an exception out of a coroutine. Where
 * run() is meant to return normally, a handler has to call stop(). The failed wake-up is tried in
 * a forked child, because a seccomp filter cannot be taken off again.
 */
#include "retrieval/net/event_loop.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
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
          // ++ran hands out each count once, so only the function that reaches 4 * 50 = 200 stops
          // the loop, and by then the other 199 have run.
          if (++ran == kThreads * kEach) loop.stop();
        }));
      }
    });
  }
  // Blocks in the loop's wait: only the eventfd wakes it.
  auto ran_loop = loop.run();
  // Joined before the next ASSERT, which may return from the test: destroying a joinable
  // std::thread ends the process.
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
  // poll() runs what is ready without waiting. A stopped context would run nothing and prove
  // nothing, hence the restart() first.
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
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen in
        // a plain function call.
        co_return;
      },
      rethrow_escaped);
  EXPECT_THROW((void)loop.run(), std::system_error);
}

// Makes every write(2) of exactly 8 bytes (an eventfd bump) fail with EIO in
// this process, from now on.
bool fail_eventfd_writes() {
  // A jump counts from the next instruction. A call other than write goes from index 1 over three
  // to the ALLOW at index 5; a write of 8 bytes falls through to the EIO at index 4; a write of 9
  // skips that one and is allowed.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // The kernel takes a filter from an unprivileged process only once no_new_privs is set, so the
  // order matters.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

// A hand-over whose wake-up cannot be written stays queued and runs at the
// loop's next sweep: it is late, never lost. Run in a child process, which
// the filter confines.
TEST(EventLoopTest, HandOverWhoseWakeUpFailsStillRuns) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit() or a signal, so it never goes on to the parent's
  // remaining tests. Its alarm is 2 * 1 + 5 = 7 seconds: a lost hand-over ends it by SIGALRM
  // instead of blocking waitpid().
  if (child == 0) {
    ::alarm(2 * static_cast<unsigned>(EventLoop::kInboxSweep.count() / 1000) + 5);
    auto opened = EventLoop::open();
    // The loop is opened first, because open() itself checks a wake-up through the eventfd and
    // would fail under the filter.
    if (!opened || !fail_eventfd_writes()) ::_exit(2);
    EventLoop& loop = **opened;
    // Started after the filter is in place, so the thread inherits it.
    std::thread poster([&] { (void)loop.post([&] { loop.stop(); }); });
    poster.join();
    ::_exit(loop.run() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  // eof belongs to Asio's own misc category, so its number must not be read as an errno.
  const std::system_error other(asio::error::eof);
  EXPECT_EQ(io_error_of(other).kind(), IoErrorKind::Other);
}

}  // namespace
}  // namespace sq::net
