// The pool's rules over in-memory connections: which acquire reuses which
// connection, what a failed connect leaves, and the acquirers that wait while
// a connect is under way.

#include "retrieval/client/connection_pool.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/debug_writer.h"
#include "retrieval/client/testing/memory_connector.h"
#include "retrieval/net/testing/net_test_support.h"
#include "retrieval/url/testing/parse_url.h"

namespace sq::client {
namespace {

using net::testing::TransportScript;
using testing::MemoryConnector;
using Acquired = std::expected<PooledConnection, FailurePtr>;

constexpr std::string_view kNoBody = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";

using url::testing::parse_url;

std::string describe(const std::optional<Acquired>& a) {
  if (!a) return "waiting";
  if (!*a) return debug_string(*a->error());
  return (*a)->reused ? "reused" : "new";
}

class ClientPoolTest : public ::testing::Test {
 protected:
  // Runs the loop until nothing is left to do right now.
  void drive() { net::testing::run_until_quiet(io_); }

  struct Acquire {
    std::optional<Acquired> result;
    asio::cancellation_signal cancel;
  };

  // Starts an acquire on the loop; its result appears once the loop has run.
  std::shared_ptr<Acquire> acquire(std::string_view url) {
    auto a = std::make_shared<Acquire>();
    asio::co_spawn(
        io_,
        [pool = pool_, connector = connector_, a, u = parse_url(url)]() -> asio::awaitable<void> {
          auto route = connector->route(u);
          EXPECT_TRUE(route);
          if (route) a->result = co_await pool->acquire(u, *route);
        },
        asio::bind_cancellation_slot(a->cancel.slot(), asio::detached));
    drive();
    return a;
  }

  struct Exchange {
    std::optional<std::expected<http1::Response, http1::ExchangeError>> response;
  };

  // One GET on an acquired connection, handed back to the pool with watch()
  // once its head is in, as the request execution does. The peer answers
  // with `answer` once the request has arrived. The response (with its body)
  // is kept by the caller.
  std::shared_ptr<Exchange> exchange(const Acquire& a, std::string_view url,
                                     const std::shared_ptr<TransportScript>& script,
                                     std::string_view answer = kNoBody) {
    auto ex = std::make_shared<Exchange>();
    EXPECT_TRUE(a.result && *a.result) << describe(a.result);
    if (!a.result || !*a.result) return ex;
    script->release_at_written = script->written.size() + 1;
    script->push(std::string(answer));
    asio::co_spawn(
        io_,
        [pool = pool_, ex, driver = (*a.result)->driver,
         u = parse_url(url)]() -> asio::awaitable<void> {
          http1::RequestHead head{"GET", std::string(u.path_and_query()), {{"host", "h"}}};
          ex->response = co_await driver->send_request(std::move(head));
          if (*ex->response) pool->watch(u, driver);
        },
        asio::detached);
    drive();
    EXPECT_TRUE(ex->response && *ex->response);
    return ex;
  }

  asio::io_context io_;
  std::shared_ptr<MemoryConnector> connector_ =
      std::make_shared<MemoryConnector>(io_.get_executor());
  std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>(
      io_.get_executor(), connector_, net::PostFromOutside::unguarded(io_.get_executor()));
};

// A body dropped before its end (a redirect's) whose rest has arrived: the
// next acquire waits the turn or two the driver takes to read it off and
// reuses the connection, instead of opening another one beside it. A rest
// still to come closes the connection and a new one is opened.
TEST_F(ClientPoolTest, DroppedBodyAtHandLeavesTheConnectionToTheNextAcquire) {
  struct Case {
    const char* name;
    std::string rest;  // of a 70000-byte body, 1000 bytes of which came with the head
    const char* second;
    std::size_t connects;
  };
  const Case cases[] = {
      {"rest_at_hand", std::string(69000, 'r'), "reused", 1},
      {"rest_missing", std::string(100, 'r'), "new", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connector_ = std::make_shared<MemoryConnector>(io_.get_executor());
    pool_ = std::make_shared<ConnectionPool>(io_.get_executor(), connector_,
                                             net::PostFromOutside::unguarded(io_.get_executor()));
    auto script = connector_->serve();
    connector_->serve();
    auto first = acquire("https://a.test/");
    auto ex = exchange(*first, "https://a.test/", script,
                       "HTTP/1.1 302 Found\r\nlocation: /b\r\ncontent-length: 70000\r\n\r\n" +
                           std::string(1000, 'b'));
    ASSERT_TRUE(ex->response && *ex->response);
    script->push(c.rest);
    // Dropped on the loop, right before the next acquire, as the redirect
    // step does.
    auto second = std::make_shared<Acquire>();
    asio::co_spawn(
        io_,
        [pool = pool_, connector = connector_, second, ex]() -> asio::awaitable<void> {
          ex->response.reset();
          const url::Url next = parse_url("https://a.test/b");
          const Route route = *connector->route(next);
          second->result = co_await pool->acquire(next, route);
        },
        asio::detached);
    drive();
    EXPECT_EQ(describe(second->result), c.second);
    EXPECT_EQ(connector_->targets.size(), c.connects);
  }
}

// Connections are shared by scheme, host and port.
TEST_F(ClientPoolTest, KeyDecidesWhatIsReused) {
  struct Case {
    const char* name;
    std::string_view first, second;
    bool reused;
  };
  const Case cases[] = {
      {"other_path_and_query", "https://a.test/x", "https://a.test/y?q=1", true},
      {"default_port_written_out", "https://a.test/", "https://a.test:443/", true},
      {"host_case", "https://A.test/", "https://a.test/", true},
      {"credentials_and_fragment", "https://a.test/", "https://u:p@a.test/#f", true},
      {"other_port", "https://a.test/", "https://a.test:8443/", false},
      {"other_host", "https://a.test/", "https://b.test/", false},
      {"other_scheme", "http://a.test/", "https://a.test/", false},
      {"ipv4_literal_is_not_the_name", "https://127.0.0.1/", "https://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connector_ = std::make_shared<MemoryConnector>(io_.get_executor());
    pool_ = std::make_shared<ConnectionPool>(io_.get_executor(), connector_,
                                             net::PostFromOutside::unguarded(io_.get_executor()));
    auto script = connector_->serve();
    connector_->serve();
    auto first = acquire(c.first);
    EXPECT_EQ(describe(first->result), "new");
    auto done = exchange(*first, c.first, script);
    auto second = acquire(c.second);
    EXPECT_EQ(describe(second->result), c.reused ? "reused" : "new");
    EXPECT_EQ(connector_->targets.size(), c.reused ? 1u : 2u);
  }
}

// What state the first connection is left in decides whether the next
// acquire for the same origin gets it back.
TEST_F(ClientPoolTest, OnlyAnIdleOpenConnectionIsReused) {
  struct Case {
    const char* name;
    std::string_view answer;
    bool peer_closes_afterwards;
    bool reused;
  };
  const Case cases[] = {
      {"empty_body", kNoBody, false, true},
      {"body_read_at_once", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false, true},
      {"connection_close", "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n\r\n",
       false, false},
      // In use until its body has been read.
      {"body_still_coming", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nab", false, false},
      {"peer_closed_while_idle", kNoBody, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connector_ = std::make_shared<MemoryConnector>(io_.get_executor());
    pool_ = std::make_shared<ConnectionPool>(io_.get_executor(), connector_,
                                             net::PostFromOutside::unguarded(io_.get_executor()));
    auto script = connector_->serve();
    connector_->serve();
    auto first = acquire("https://a.test/");
    auto done = exchange(*first, "https://a.test/", script, c.answer);
    if (done->response && *done->response) {
      // A body that is there is taken (and the connection settles).
      http1::BodyStream& body = (*done->response)->body;
      while (std::holds_alternative<http1::BodyChunk>(body.poll([] {}))) {
      }
    }
    drive();
    if (c.peer_closes_afterwards) {
      script->push_eof();
      drive();
    }
    auto second = acquire("https://a.test/");
    EXPECT_EQ(describe(second->result), c.reused ? "reused" : "new");
    EXPECT_EQ(connector_->targets.size(), c.reused ? 1u : 2u);
  }
}

TEST_F(ClientPoolTest, FailedConnectIsReportedAndLeavesNothing) {
  connector_->fail("connection refused");
  connector_->serve();
  auto first = acquire("https://a.test/");
  EXPECT_EQ(describe(first->result), "\"connection refused\"");
  // Nothing was pooled: the next acquire connects again.
  auto second = acquire("https://a.test/");
  EXPECT_EQ(describe(second->result), "new");
  EXPECT_EQ(connector_->targets, (std::vector<std::string>{"https://a.test/", "https://a.test/"}));
}

// The route that the acquirer hands over is the one a new connection takes;
// a connection opened through a proxy is reused like any other.
TEST_F(ClientPoolTest, NewConnectionsFollowTheGivenRoute) {
  ProxyEndpoint proxy;
  proxy.target = {net::DomainName{"proxy.test"}, 3128, false};
  proxy.authority = "proxy.test:3128";
  connector_->proxy = proxy;
  auto script = connector_->serve();
  auto first = acquire("http://a.test/");
  EXPECT_EQ(describe(first->result), "new");
  auto done = exchange(*first, "http://a.test/", script);
  EXPECT_EQ(describe(acquire("http://a.test/")->result), "reused");
  EXPECT_EQ(connector_->targets, (std::vector<std::string>{"http://a.test/ via proxy.test:3128"}));
}

// An acquirer whose connect is under way takes a connection of its origin
// that becomes idle meanwhile; the new connection joins the pool once open.
TEST_F(ClientPoolTest, ConnectionFreedDuringAConnectIsTakenAndTheNewOneIsPooled) {
  auto script = connector_->serve();
  connector_->serve(/*held=*/true);
  auto first = acquire("https://a.test/");
  ASSERT_EQ(describe(first->result), "new");
  auto second = acquire("https://a.test/");
  EXPECT_EQ(describe(second->result), "waiting");

  auto done = exchange(*first, "https://a.test/", script);
  ASSERT_EQ(describe(second->result), "reused");
  EXPECT_EQ((*second->result)->driver, (*first->result)->driver);

  connector_->release();
  drive();
  auto third = acquire("https://a.test/");
  ASSERT_EQ(describe(third->result), "reused");
  EXPECT_NE((*third->result)->driver, (*first->result)->driver);
  EXPECT_EQ(connector_->targets.size(), 2u);
}

// A connection of another origin settling does not end the wait.
TEST_F(ClientPoolTest, WaiterIsNotHandedAnotherOriginsConnection) {
  auto script = connector_->serve();
  connector_->serve(/*held=*/true);
  auto first = acquire("https://a.test/");
  auto second = acquire("https://b.test/");
  auto done = exchange(*first, "https://a.test/", script);
  EXPECT_EQ(describe(second->result), "waiting");
  connector_->release();
  drive();
  EXPECT_EQ(describe(second->result), "new");
}

TEST_F(ClientPoolTest, CancelledWaiterIsAbandonedAndItsConnectionPooled) {
  connector_->serve(/*held=*/true);
  auto waiter = acquire("https://a.test/");
  ASSERT_EQ(describe(waiter->result), "waiting");
  waiter->cancel.emit(asio::cancellation_type::terminal);
  drive();
  EXPECT_EQ(describe(waiter->result), "\"connection attempt abandoned\"");

  connector_->release();
  drive();
  EXPECT_EQ(describe(acquire("https://a.test/")->result), "reused");
  EXPECT_EQ(connector_->targets.size(), 1u);
}

TEST_F(ClientPoolTest, ClearClosesPooledConnections) {
  auto script = connector_->serve();
  connector_->serve();
  auto first = acquire("https://a.test/");
  auto done = exchange(*first, "https://a.test/", script);
  first.reset();
  done.reset();
  pool_->clear();
  drive();
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(describe(acquire("https://a.test/")->result), "new");
  EXPECT_EQ(connector_->targets.size(), 2u);
}

}  // namespace
}  // namespace sq::client
