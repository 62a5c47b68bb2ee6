/*
 * Drives a BlockingPool from the test's own thread, which also polls or runs the io_context that
 * the coroutines live on. start() spawns a coroutine that awaits one job, and its result lands in
 * an Outcome once the loop is driven again. A Gate holds jobs on their pool threads, so that a
 * test can look at the pool while a known number of them is busy. In each test the io_context is
 * declared before the pool and therefore outlives it, as completions need. Conditions set by pool
 * threads are waited for with a 10 s limit, so that a failure does not hang.
 */
#include "retrieval/net/blocking_pool.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/debug_writer.h"

namespace sq::net {
namespace {

using namespace std::chrono_literals;

// Holds jobs back until opened.
class Gate {
 public:
  // The caller is counted before it blocks, which is how wait_for_waiting() learns that a job is
  // really running on a pool thread. The count never goes down, and after open() a caller passes
  // straight through.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `n` jobs are held at the gate.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Polls the loop until `done` holds or 10 s have passed.
template <class Pred>
bool poll_until(asio::io_context& io, Pred done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A loop that has run out of work is left stopped, and poll() on it would return at once
    // without running handlers queued since.
    io.restart();
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Like poll_until() but without driving a loop, for conditions that the pool threads bring about
// by themselves, such as the thread counts.
bool wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string rendering(const IoResult<int>& r) {
  return r ? "value " + std::to_string(*r) : debug_string(r.error());
}

// `completions` counts calls of the completion handler, so a job that completed twice would show
// even if both results were equal.
struct Outcome {
  std::optional<IoResult<int>> result;
  int completions = 0;
};

// `fn` is a by-value parameter and so lives in the coroutine's frame until the job is handed over.
// The pool is only referenced and has to outlive the await.
template <class F>
asio::awaitable<IoResult<int>> await_job(BlockingPool& pool, F fn) {
  co_return co_await pool.run(std::move(fn));
}

// Starts an awaited job on `io` whose result lands in `out`.
template <class F>
void start(asio::io_context& io, BlockingPool& pool, F fn, Outcome& out,
           asio::cancellation_signal* cancel = nullptr) {
  // Holds `out` by reference, so the Outcome has to stay in place until the coroutine completes;
  // an exception is rethrown out of the poll() or run() that drives the loop.
  auto done = [&out](std::exception_ptr e, IoResult<int> r) {
    if (e) std::rethrow_exception(e);
    out.result.emplace(std::move(r));
    ++out.completions;
  };
  // Binding the slot to the completion handler lets emit() on the signal reach the pool.run()
  // awaited inside the coroutine.
  if (cancel != nullptr) {
    asio::co_spawn(io, await_job(pool, std::move(fn)),
                   asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    asio::co_spawn(io, await_job(pool, std::move(fn)), done);
  }
}

TEST(BlockingPoolTest, StartsThreadsOnDemandAndReusesIdleOnes) {
  asio::io_context io;
  BlockingPool pool;
  EXPECT_EQ(pool.thread_count(), 0u);
  Gate gate;
  Outcome out[3];
  for (int i = 0; i < 3; ++i) {
    start(
        io, pool,
        [&gate, i] {
          gate.pass();
          return 10 + i;
        },
        out[i]);
  }
  // co_spawn has only queued the coroutines; this poll runs each of them up to its submit, and no
  // job reaches the pool earlier.
  io.poll();
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  ASSERT_TRUE(poll_until(io, [&] { return out[0].result && out[1].result && out[2].result; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rendering(*out[i].result), "value " + std::to_string(10 + i));
  // A result is posted from within the job, so it can arrive before the thread counts as idle.
  // Without this wait the next job could find no idle thread and start a fourth.
  ASSERT_TRUE(wait_until([&] { return pool.idle_count() == 3; }));

  Outcome again;
  start(io, pool, [] { return 7; }, again);
  ASSERT_TRUE(poll_until(io, [&] { return again.result.has_value(); }));
  EXPECT_EQ(rendering(*again.result), "value 7");
  EXPECT_EQ(pool.thread_count(), 3u) << "an idle thread takes the job";
}

TEST(BlockingPoolTest, NeverExceedsItsThreadLimit) {
  asio::io_context io;
  BlockingPool pool(BlockingPool::Options{.max_threads = 2});
  Gate gate;
  std::vector<Outcome> out(5);
  for (int i = 0; i < 5; ++i)
    start(
        io, pool,
        [&gate, i] {
          gate.pass();
          return i;
        },
        out[i]);
  io.poll();
  ASSERT_TRUE(gate.wait_for_waiting(2));
  // Gives a third thread, if one were started, time to reach the gate. A slow machine can only
  // hide such a thread, not make the check fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.waiting(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  ASSERT_TRUE(poll_until(io, [&] {
    for (auto& o : out)
      if (!o.result) return false;
    return true;
  }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rendering(*out[i].result), "value " + std::to_string(i));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPoolTest, IdleThreadsEnd) {
  asio::io_context io;
  // 50 ms is far below the 10 s that wait_until() allows, so the thread has ample time to end.
  BlockingPool pool(BlockingPool::Options{.idle_timeout = 50ms});
  Outcome out;
  start(io, pool, [] { return 1; }, out);
  ASSERT_TRUE(poll_until(io, [&] { return out.result.has_value(); }));
  EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; }))
      << "the idle thread is still alive";
  // A new job after that starts a new thread.
  Outcome next;
  start(io, pool, [] { return 2; }, next);
  ASSERT_TRUE(poll_until(io, [&] { return next.result.has_value(); }));
  EXPECT_EQ(rendering(*next.result), "value 2");
}

TEST(BlockingPoolTest, IdleThreadsStayWithinTheirIdleTime) {
  asio::io_context io;
  BlockingPool pool;  // 10 s
  Outcome out;
  start(io, pool, [] { return 1; }, out);
  ASSERT_TRUE(poll_until(io, [&] { return out.result.has_value(); }));
  // 100 ms is a hundredth of the default idle time, so the thread must still be there.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, ResultArrivesOnTheLoopThread) {
  asio::io_context io;
  BlockingPool pool;
  std::thread::id job_thread, resumed_on;
  std::optional<IoResult<int>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await pool.run([&] {
          job_thread = std::this_thread::get_id();
          return 5;
        }));
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();  // returns only once the job is back: an awaited job keeps the loop busy
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rendering(*result), "value 5");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

// Completions take the route they are given while it answers true; once it
// answers false (the loop takes nothing more) they fall back to asio::post.
TEST(BlockingPoolTest, CompletionsTakeTheirRoute) {
  for (const bool route_open : {true, false}) {
    SCOPED_TRACE(route_open ? "route open" : "route closed");
    asio::io_context io;
    BlockingPool pool;
    // Atomic because the route is called on the pool thread that ran the job.
    std::atomic<int> routed{0};
    pool.route_completions([&](std::function<void()> fn) {
      // Counted before the answer, so the expected count is 1 in both rounds. When the route
      // refuses, post_finish() still has its own copy of the function, sharing the boxed result,
      // and posts that.
      ++routed;
      if (!route_open) return false;
      asio::post(io, std::move(fn));
      return true;
    });
    std::optional<IoResult<int>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await pool.run([] { return 7; })); },
        asio::detached);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(rendering(*result), "value 7");
    EXPECT_EQ(routed.load(), 1);
  }
}

TEST(BlockingPoolTest, PassesAnIoResultThrough) {
  asio::io_context io;
  BlockingPool pool;
  std::optional<IoResult<int>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The job already returns an IoResult, so RunResult keeps the type as it is instead of
        // nesting it, and the error comes out as the job made it.
        result.emplace(
            co_await pool.run([]() -> IoResult<int> { return std::unexpected(IoError::os(111)); }));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().raw_os_error(), 111);
}

TEST(BlockingPoolTest, ShutdownWaitsForARunningJobAndInterruptsQueuedOnes) {
  asio::io_context io;
  // With a single thread, the first job holds it at the gate and the second has to stay in the
  // queue.
  BlockingPool pool(BlockingPool::Options{.max_threads = 1});
  Gate gate;
  std::atomic<bool> first_finished{false}, second_ran{false};
  Outcome first, second;
  start(
      io, pool,
      [&] {
        gate.pass();
        first_finished = true;
        return 1;
      },
      first);
  start(
      io, pool,
      [&] {
        second_ran = true;
        return 2;
      },
      second);
  io.poll();
  ASSERT_TRUE(gate.wait_for_waiting(1));

  std::atomic<bool> returned{false};
  bool finished_at_return = false;
  // shutdown() blocks until the gate opens, and this thread is the one that opens it, so the call
  // needs a thread of its own. `finished_at_return` can be a plain bool because it is read only
  // after the join.
  std::thread stopper([&] {
    pool.shutdown();
    finished_at_return = first_finished;
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "shutdown returned while a job was running";
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(pool.thread_count(), 0u);

  // Both completions were posted before shutdown returned.
  io.restart();
  io.poll();
  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(rendering(*first.result), "value 1");
  EXPECT_EQ(rendering(*second.result), "Kind(Interrupted)");
  EXPECT_FALSE(second_ran);
}

// The first half of a shutdown returns at once, even with a job running:
// queued jobs are interrupted at once, an idle thread ends without being
// joined, and the running job's thread ends when the job is done.
TEST(BlockingPoolTest, RequestStopReturnsAtOnceAndLetsThreadsEnd) {
  asio::io_context io;
  BlockingPool pool(BlockingPool::Options{.max_threads = 2});
  Outcome idle_job;
  start(io, pool, [] { return 0; }, idle_job);
  ASSERT_TRUE(poll_until(io, [&] { return idle_job.result.has_value(); }));
  // Makes sure one idle thread exists, so that the stop below is preceded by both a reused thread
  // and a newly started one.
  ASSERT_TRUE(wait_until([&] { return pool.idle_count() == 1; }));

  Gate gate;
  Outcome running, second, queued, after;
  start(
      io, pool,
      [&] {
        gate.pass();
        return 1;
      },
      running);
  // Held until both threads are busy, so that the third job is queued.
  start(
      io, pool,
      [&] {
        gate.pass();
        return 2;
      },
      second);
  start(io, pool, [] { return 3; }, queued);
  // The earlier poll_until() may have left the loop stopped, and then the three new coroutines
  // would not start.
  io.restart();
  io.poll();
  ASSERT_TRUE(gate.wait_for_waiting(2));

  pool.request_stop();  // returns with two jobs held at the gate
  io.restart();
  io.poll();
  ASSERT_TRUE(queued.result.has_value());
  EXPECT_EQ(rendering(*queued.result), "Kind(Interrupted)");
  start(io, pool, [] { return 4; }, after);
  io.restart();
  io.poll();
  ASSERT_TRUE(after.result.has_value());
  EXPECT_EQ(rendering(*after.result), "Kind(Interrupted)");
  // Both threads are still inside their jobs, so the stop request has not lowered the count.
  EXPECT_EQ(pool.thread_count(), 2u);

  gate.open();
  EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; }))
      << "threads still alive after their jobs: " << pool.thread_count();
  pool.shutdown();
  // The two results were posted when the jobs ended but wait in the loop until it is polled here.
  ASSERT_TRUE(poll_until(io, [&] { return running.result && second.result; }));
  EXPECT_EQ(rendering(*running.result), "value 1");
  EXPECT_EQ(rendering(*second.result), "value 2");
}

TEST(BlockingPoolTest, RunAfterShutdownIsInterrupted) {
  asio::io_context io;
  BlockingPool pool;
  pool.shutdown();
  pool.shutdown();  // idempotent
  bool ran = false;
  Outcome out;
  start(
      io, pool,
      [&] {
        ran = true;
        return 1;
      },
      out);
  // Returns although no job runs: the refusal is itself posted as a completion, which ends the
  // coroutine and its outstanding work.
  io.run();
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(rendering(*out.result), "Kind(Interrupted)");
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolTest, CancelledAwaitResumesAtOnceAndDiscardsTheLateResult) {
  asio::io_context io;
  BlockingPool pool;
  Gate gate;
  std::atomic<bool> job_done{false};
  asio::cancellation_signal cancel;
  Outcome out;
  start(
      io, pool,
      [&] {
        gate.pass();
        job_done = true;
        return 9;
      },
      out, &cancel);
  io.poll();
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The slot's handler only posts the Interrupted result, so the coroutine resumes in the polling
  // below and not inside emit().
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(poll_until(io, [&] { return out.result.has_value(); }));
  EXPECT_FALSE(job_done) << "the await should not have waited for the job";
  EXPECT_EQ(rendering(*out.result), "Kind(Interrupted)");

  gate.open();
  ASSERT_TRUE(wait_until([&] { return job_done.load(); }));
  // Joining the thread guarantees that the late result 9 has been posted before the loop runs
  // again. finish() then finds the handler gone and drops it, so `completions` stays 1.
  pool.shutdown();
  io.restart();
  io.run();
  EXPECT_EQ(out.completions, 1);
  EXPECT_EQ(rendering(*out.result), "Kind(Interrupted)");
}

TEST(BlockingPoolTest, ManyShortJobsWithChurningThreads) {
  asio::io_context io;
  // With an idle time of 1 ms, threads expire while jobs still arrive, which exercises the overlap
  // of ending, starting and reusing threads.
  BlockingPool pool(BlockingPool::Options{.max_threads = 8, .idle_timeout = 1ms});
  constexpr int kJobs = 300;
  std::vector<Outcome> out(kJobs);
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) {
    start(
        io, pool,
        [&ran, i] {
          ++ran;
          if (i % 7 == 0) std::this_thread::sleep_for(2ms);
          return i;
        },
        out[i]);
    if (i % 50 == 0) {
      io.poll();
      std::this_thread::sleep_for(5ms);  // let some threads time out
    }
  }
  // A poll above may have stopped the loop by running it out of work; run() then finishes whatever
  // is left.
  io.restart();
  io.run();
  EXPECT_EQ(ran, kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(out[i].result.has_value()) << i;
    EXPECT_EQ(rendering(*out[i].result), "value " + std::to_string(i));
  }
  // Only the upper bound is fixed, as any number of the threads may have timed out by now.
  EXPECT_LE(pool.thread_count(), 8u);
}

}  // namespace
}  // namespace sq::net
