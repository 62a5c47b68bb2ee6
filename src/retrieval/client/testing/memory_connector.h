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

  // The next connection is served by the returned script. `proxied` marks it
  // as leading to a plain-HTTP proxy; `held` keeps its connect waiting until
  // release().
  std::shared_ptr<net::testing::TransportScript> serve(bool proxied = false, bool held = false);
  // The next connect fails with this text (a MessageFailure).
  void fail(std::string text);
  // Lets the held connects finish.
  void release();

  // What proxy_for answers for every target.
  std::optional<ProxyEndpoint> proxy;
  // The target of every connect, serialized, in order.
  std::vector<std::string> targets;

  const ProxyEndpoint* proxy_for(const url::Url&) const override {
    return proxy ? &*proxy : nullptr;
  }
  asio::awaitable<std::expected<RoutedConnection, FailurePtr>> connect(
      const url::Url& target) override;

 private:
  struct Plan {
    std::shared_ptr<net::testing::TransportScript> script;  // null: fails
    std::string failure;
    bool proxied = false;
    bool held = false;
  };
  asio::any_io_executor ex_;
  std::deque<Plan> plans_;
  bool released_ = false;
  net::WakeFlag release_;
};

}  // namespace sq::client::testing
