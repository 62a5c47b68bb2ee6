#pragma once
// MemoryConnector: a Connector that hands out net's in-memory transports, for
// the tests of the connection pool, the request execution and the worker. Each
// connect takes the next planned connection, in order: a script that serves
// it, or a failure. A planned connection may be held back until release(), to
// see what the pool does while a connect is under way. A connect beyond the
// plan is under way until release() and then fails, as a connect that takes
// long: a connection that becomes idle meanwhile is taken instead. Loop
// thread only.

#include <asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/client/routed_connector.h"
#include "retrieval/net/testing/memory_transport.h"
#include "retrieval/net/wake_flag.h"

namespace sq::client::testing {

class MemoryConnector final : public Connector {
 public:
  explicit MemoryConnector(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The next connection is served by the returned script. `held` keeps its
  // connect waiting until release().
  std::shared_ptr<net::testing::TransportScript> serve(bool held = false);
  // The next connect fails with this text (a MessageFailure).
  void fail(std::string text);
  // Lets the held connects finish.
  void release();

  // The proxy of every route.
  std::optional<ProxyEndpoint> proxy;
  // The target of every connect, serialized, in order; " via " and the
  // proxy's authority follow when the route goes through one.
  std::vector<std::string> targets;

  std::expected<Route, net::ConnectError> route(const url::Url& target) const override;
  asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> connect(const url::Url& target,
                                                                        Route route) override;

 private:
  struct Plan {
    std::shared_ptr<net::testing::TransportScript> script;  // null: fails
    std::string failure;
    bool held = false;
  };
  asio::any_io_executor ex_;
  std::deque<Plan> plans_;
  bool released_ = false;
  net::WakeFlag release_;
};

}  // namespace sq::client::testing
