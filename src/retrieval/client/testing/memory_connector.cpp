#include "retrieval/client/testing/memory_connector.h"

namespace sq::client::testing {

std::shared_ptr<net::testing::TransportScript> MemoryConnector::serve(bool proxied, bool held) {
  auto script = std::make_shared<net::testing::TransportScript>();
  plans_.push_back(Plan{script, {}, proxied, held});
  return script;
}

void MemoryConnector::fail(std::string text) {
  plans_.push_back(Plan{nullptr, std::move(text), false, false});
}

void MemoryConnector::release() {
  released_ = true;
  release_.set();
}

asio::awaitable<std::expected<RoutedConnection, FailurePtr>> MemoryConnector::connect(
    const url::Url& target) {
  targets.push_back(target.href());
  Plan plan{nullptr, "no connection planned", false, true};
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
  co_return RoutedConnection{std::make_unique<net::testing::MemoryTransport>(ex_, plan.script),
                             plan.proxied};
}

}  // namespace sq::client::testing
