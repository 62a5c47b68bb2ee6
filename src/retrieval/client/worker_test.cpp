// The worker over in-memory connections: start-up (with its failure), the
// queue, a requester giving up, and the stop that drops what is still running.

#include "retrieval/client/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/abort.h"
#include "base/debug_writer.h"
#include "retrieval/client/execute.h"
#include "retrieval/client/testing/memory_connector.h"
#include "retrieval/net/event_loop.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::client {
namespace {

using namespace std::chrono_literals;
using net::testing::TransportScript;
using testing::MemoryConnector;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";

// What the worker's services were built with, for the test thread to look at
// once a reply has come (or the worker is gone).
struct Built {
  std::shared_ptr<MemoryConnector> connector;
  std::vector<std::shared_ptr<TransportScript>> scripts;
  std::string thread_name;
};

// AsyncClient over a MemoryConnector; `plan` arranges its connections on the
// worker thread.
ClientWorker::AsyncClientFactory memory_services(
    std::shared_ptr<Built> built, std::function<void(MemoryConnector&, Built&)> plan) {
  return [built, plan](
             asio::any_io_executor ex) -> std::expected<std::shared_ptr<AsyncClient>, FetchError> {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    built->thread_name = name;
    built->connector = std::make_shared<MemoryConnector>(ex);
    plan(*built->connector, *built);
    auto s = std::make_shared<AsyncClient>();
    s->executor = ex;
    s->connector = built->connector;
    s->pool = std::make_shared<ConnectionPool>(ex, built->connector, s->post_from_outside);
    s->default_headers.push_back({"accept", "*/*"});
    return s;
  };
}

// A connection that answers its first request with `answer`.
std::shared_ptr<TransportScript> answering(MemoryConnector& c, std::string_view answer) {
  auto s = c.serve();
  s->release_at_written = 1;
  s->push(std::string(answer));
  return s;
}

Request get(std::string_view url) { return Request{"GET", *url::Url::parse(url), {}}; }

std::string wait_for(ReplySlot::Receiver& rx, std::chrono::milliseconds limit = 10s) {
  auto r =
      wait_with_limit<ReplySlot::PollResult>([&](const Waker& w) { return rx.poll(w); }, limit);
  if (!r) return "timed out";
  if (std::holds_alternative<ReplySlot::Closed>(*r)) return "closed";
  auto& reply = std::get<Reply>(*r);
  if (!reply) return debug_string(reply.error());
  return std::to_string(reply->head.status) + " " + reply->url.href();
}

TEST(ClientWorkerTest, ServesQueuedRequestsOnItsOwnThread) {
  auto built = std::make_shared<Built>();
  auto worker = ClientWorker::start(memory_services(built, [](MemoryConnector& c, Built& b) {
    b.scripts.push_back(answering(c, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"));
    b.scripts.push_back(answering(c, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"));
  }));
  ASSERT_TRUE(worker) << debug_string(worker.error());
  EXPECT_EQ(built->thread_name, kWorkerThreadName);
  // Both queued before either is served.
  auto [tx1, rx1] = ReplySlot::make();
  auto [tx2, rx2] = ReplySlot::make();
  ASSERT_TRUE((*worker)->submit(get("https://a.test/one"), std::move(tx1)));
  ASSERT_TRUE((*worker)->submit(get("https://b.test/two"), std::move(tx2)));
  EXPECT_EQ(wait_for(rx1), "200 https://a.test/one");
  EXPECT_EQ(wait_for(rx2), "404 https://b.test/two");
  worker->reset();
  // In the order they were queued.
  EXPECT_EQ(built->connector->targets,
            (std::vector<std::string>{"https://a.test/one", "https://b.test/two"}));
  EXPECT_EQ(built->scripts[0]->written, "GET /one HTTP/1.1\r\naccept: */*\r\nhost: a.test\r\n\r\n");
}

std::size_t settled_thread_count(std::size_t expected) {
  // A joined thread may linger in /proc for a moment after pthread_join returns.
  std::size_t now = net::testing::count_threads();
  for (int i = 0; i < 200 && now > expected; ++i) {
    std::this_thread::sleep_for(10ms);
    now = net::testing::count_threads();
  }
  return now;
}

TEST(ClientWorkerTest, FailedStartIsReturnedAndTheThreadEnds) {
  auto failing =
      [](asio::any_io_executor) -> std::expected<std::shared_ptr<AsyncClient>, FetchError> {
    return std::unexpected(
        FetchError(FetchErrorKind::builder(), message_failure("no trust store")));
  };
  // Runtimes (a sanitizer's, say) may start a helper thread of their own on
  // the first thread start: counted once one has happened.
  (void)ClientWorker::start(failing);
  std::size_t threads = net::testing::count_threads();
  for (std::size_t before = 0; before != threads;) {
    before = threads;
    std::this_thread::sleep_for(50ms);
    threads = net::testing::count_threads();
  }
  auto worker = ClientWorker::start(failing);
  ASSERT_FALSE(worker);
  EXPECT_EQ(debug_string(worker.error()),
            "FetchError { kind: Builder, source: \"no trust store\" }");
  EXPECT_EQ(settled_thread_count(threads), threads);
}

// A requester that gives up has its request's task cancelled at once: the
// connection it was waiting on closes while the worker goes on.
// An exception that escapes a task on the loop ends the worker (reported on
// its thread): a request is then refused or its reply slot closes; it is
// never left waiting.
TEST(ClientWorkerTest, ExceptionOutOfTheLoopEndsTheWorker) {
  auto built = std::make_shared<Built>();
  // The request's connection never answers; a task on the loop throws a
  // moment later (whether the request is queued by then or not).
  auto services = memory_services(built, [](MemoryConnector& c, Built&) { (void)c.serve(); });
  auto worker = ClientWorker::start([services](asio::any_io_executor ex)
                                        -> std::expected<std::shared_ptr<AsyncClient>, FetchError> {
    asio::co_spawn(
        ex,
        [ex]() -> asio::awaitable<void> {
          asio::steady_timer later(ex, 50ms);
          co_await later.async_wait(asio::use_awaitable);
          throw std::runtime_error("escaped from a task");
        },
        net::rethrow_escaped);
    return services(ex);
  });
  ASSERT_TRUE(worker);
  auto [tx, rx] = ReplySlot::make();
  bool refused = false;
  try {
    auto queued = (*worker)->submit(get("https://a.test/"), std::move(tx));
    EXPECT_TRUE(queued);
  } catch (const RuntimeAbort&) {
    refused = true;
  }
  if (!refused) {
    EXPECT_EQ(wait_for(rx), "closed");
  }
}

TEST(ClientWorkerTest, AbandonedRequestIsDroppedWithItsConnection) {
  auto built = std::make_shared<Built>();
  auto worker = ClientWorker::start(memory_services(built, [](MemoryConnector& c, Built& b) {
    b.scripts.push_back(c.serve());  // never answers
    b.scripts.push_back(answering(c, kOk));
  }));
  ASSERT_TRUE(worker) << debug_string(worker.error());
  {
    auto [tx, rx] = ReplySlot::make();
    ASSERT_TRUE((*worker)->submit(get("https://a.test/silent"), std::move(tx)));
    EXPECT_EQ(wait_for(rx, 200ms), "timed out");
  }
  // Served after the abandoned one; by then that one's connection is gone.
  auto [tx, rx] = ReplySlot::make();
  ASSERT_TRUE((*worker)->submit(get("https://b.test/"), std::move(tx)));
  EXPECT_EQ(wait_for(rx), "200 https://b.test/");
  bool released = false;
  for (int i = 0; i < 200 && !(released = built->scripts[0]->released()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released);
  worker->reset();
}

// Releasing the worker stops the loop: a request still running is dropped
// (its requester sees the reply slot closed) and its connection closes.
TEST(ClientWorkerTest, StopDropsRunningRequests) {
  auto built = std::make_shared<Built>();
  auto worker = ClientWorker::start(memory_services(built, [](MemoryConnector& c, Built& b) {
    b.scripts.push_back(c.serve());  // never answers
  }));
  ASSERT_TRUE(worker) << debug_string(worker.error());
  auto [tx, rx] = ReplySlot::make();
  ASSERT_TRUE((*worker)->submit(get("https://a.test/"), std::move(tx)));
  // Until the request is on its connection.
  for (int i = 0; i < 200 && !built->scripts[0]->released() &&
                  [&] {
                    std::lock_guard lock(built->scripts[0]->mutex);
                    return built->scripts[0]->written.empty();
                  }();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  worker->reset();  // joins the worker thread
  EXPECT_EQ(wait_for(rx, 1s), "closed");
  EXPECT_TRUE(built->scripts[0]->destroyed);
  EXPECT_FALSE(built->scripts[0]->written.empty());
}

}  // namespace
}  // namespace sq::client
