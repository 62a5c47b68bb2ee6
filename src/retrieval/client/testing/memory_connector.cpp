/*
 * Plays back a queue of planned connections: serve() and fail() append to it, and each connect()
 * takes the front entry, waits for release() if that entry is held, then returns a transport or a
 * failure.
 */
#include "retrieval/client/testing/memory_connector.h"

#include "retrieval/client/url_target.h"

namespace sq::client::testing {

std::shared_ptr<net::testing::TransportScript> MemoryConnector::serve(bool held) {
  auto script = std::make_shared<net::testing::TransportScript>();
  plans_.push_back(Plan{script, {}, held});
  return script;
}

void MemoryConnector::fail(std::string text) {
  plans_.push_back(Plan{nullptr, std::move(text), false});
}

void MemoryConnector::release() {
  // Set before waiting connects are woken, because their loop tests it again; later held connects
  // do not wait.
  released_ = true;
  release_.set();
}

std::expected<Route, net::ConnectError> MemoryConnector::route(const url::Url& target) const {
  auto direct = url_target(target);
  if (!direct) return std::unexpected(std::move(direct.error()));
  // Points into this object, so the proxy must stay unchanged while the route is in use.
  return Route{std::move(*direct), proxy ? &*proxy : nullptr};
}

asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> MemoryConnector::connect(
    const url::Url& target, Route route) {
  targets.push_back(route.proxy ? target.href() + " via " + route.proxy->authority : target.href());
  // Used when the queue is empty: held, and without a script, so it fails after release().
  Plan plan{nullptr, "no connection planned", true};
  if (!plans_.empty()) {
    plan = std::move(plans_.front());
    plans_.pop_front();
  }
  while (plan.held && !released_) {
    net::WakeOutcome woke = co_await release_.wait();
    if (woke == net::WakeOutcome::Cancelled) {
      co_return std::unexpected(message_failure("held connect cancelled"));
    }
  }
  if (!plan.script) co_return std::unexpected(message_failure(std::move(plan.failure)));
  co_return std::make_unique<net::testing::MemoryTransport>(ex_, plan.script);
}

}  // namespace sq::client::testing
