#include "retrieval/client/connection_pool.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "retrieval/net/event_loop.h"

namespace sq::client {

namespace {
using Clock = std::chrono::steady_clock;
}

// A connection being opened for an acquirer. If the acquirer takes an idle
// connection instead, the new one joins the pool once open.
struct ConnectionPool::PendingConnect {
  std::optional<std::expected<net::TransportPtr, FailurePtr>> result;
  // Set when the result is in, or when a connection of the key settles. The
  // connect may end inline, inside co_spawn, before the acquirer waits.
  net::WakeFlag wake;
  bool abandoned = false;
};

ConnectionPool::ConnectionPool(asio::any_io_executor ex, std::shared_ptr<Connector> connector,
                               net::PostFromOutside from_outside)
    : ex_(std::move(ex)),
      connector_(std::move(connector)),
      from_outside_(std::move(from_outside)) {}

std::string ConnectionPool::key_of(const url::Url& url) {
  std::string key(url.scheme());
  key += "://";
  key += url.host_and_port();
  return key;
}

std::optional<PooledConnection> ConnectionPool::take_idle(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto now = Clock::now();
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end();) {
    if (e->driver->closed() || (!e->in_use && now - e->idle_since > kIdleLimit)) {
      e = list.erase(e);
      continue;
    }
    if (!e->in_use && e->driver->ready()) {
      e->in_use = true;
      return PooledConnection{e->driver, true};
    }
    ++e;
  }
  return std::nullopt;
}

ConnectionPool::Entry& ConnectionPool::add(const std::string& key,
                                           std::shared_ptr<http1::ConnectionDriver> driver,
                                           bool in_use) {
  auto& list = entries_[key];
  list.push_back(Entry{std::move(driver), Clock::now(), in_use});
  return list.back();
}

void ConnectionPool::watch(const url::Url& url,
                           const std::shared_ptr<http1::ConnectionDriver>& driver) {
  std::string key = key_of(url);
  // A response whose body was complete with its head (none, `content-length:
  // 0`, or all of it in the same read) has left the connection ready already:
  // it is idle now, before the caller's next request (a redirect's) looks for
  // one, rather than when a posted callback runs after that request has
  // started opening another connection.
  if (driver->ready() || driver->closed()) {
    settled(key, driver, driver->ready());
    return;
  }
  std::weak_ptr<ConnectionPool> weak = weak_from_this();
  std::weak_ptr<http1::ConnectionDriver> weak_driver = driver;
  driver->on_settled([weak, weak_driver, key](bool ready) {
    auto self = weak.lock();
    auto d = weak_driver.lock();
    if (!self || !d) return;
    self->settled(key, d, ready);
  });
}

void ConnectionPool::settled(const std::string& key,
                             const std::shared_ptr<http1::ConnectionDriver>& driver, bool ready) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  for (auto e = it->second.begin(); e != it->second.end(); ++e) {
    if (e->driver != driver) continue;
    if (!ready) {
      it->second.erase(e);
      break;
    }
    e->in_use = false;
    e->idle_since = Clock::now();
    break;
  }
  // Someone opening a connection for this key may take this one instead;
  // one waiting for this connection to settle goes on either way.
  auto [lo, hi] = waiting_.equal_range(key);
  for (auto w = lo; w != hi;) {
    if (auto flag = w->second.lock()) {
      flag->set();
      ++w;
    } else {
      w = waiting_.erase(w);
    }
  }
}

asio::awaitable<std::expected<PooledConnection, FailurePtr>> ConnectionPool::acquire(
    const url::Url& url, Route route) {
  const std::string key = key_of(url);
  if (auto idle = take_idle(key)) co_return std::move(*idle);

  auto pending = std::make_shared<PendingConnect>();
  // Registered for the whole acquire: a connection that settles while the
  // acquirer is busy elsewhere still leaves its wake-up.
  std::shared_ptr<net::WakeFlag> wake(pending, &pending->wake);
  waiting_.emplace(key, wake);
  struct Registration {
    std::weak_ptr<ConnectionPool> pool;
    const std::string& key;
    const std::shared_ptr<net::WakeFlag>& wake;
    ~Registration() {
      if (auto p = pool.lock()) p->forget_waiter(key, wake);
    }
  } registration{weak_from_this(), key, wake};

  // A connection of this key whose body was just dropped (a redirect's) is
  // about to settle without waiting for the peer: take it rather than open
  // another one beside it.
  while (settling(key)) {
    net::WakeOutcome woke = co_await pending->wake.wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (woke == net::WakeOutcome::Cancelled || cs.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(message_failure("connection attempt abandoned"));
    }
    if (auto idle = take_idle(key)) co_return std::move(*idle);
  }

  std::weak_ptr<ConnectionPool> weak = weak_from_this();
  auto connector = connector_;
  auto ex = ex_;
  auto from_outside = from_outside_;
  asio::co_spawn(
      ex_,
      [weak, pending, connector, ex, from_outside, url, route, key]() -> asio::awaitable<void> {
        std::expected<net::TransportPtr, FailurePtr> r;
        try {
          r = co_await connector->connect(url, route);
        } catch (const std::system_error& e) {
          // Asio could not build an operation: the connect's failure.
          r = std::unexpected(make_failure(net::io_error_of(e)));
        }
        if (pending->abandoned) {
          // Taken over by an idle connection: the new one joins the pool.
          auto self = weak.lock();
          if (r && self) {
            self->add(key, http1::ConnectionDriver::start(ex, std::move(*r), from_outside), false);
          }
          co_return;
        }
        pending->result = std::move(r);
        pending->wake.set();
      },
      net::rethrow_escaped);

  for (;;) {
    if (pending->result) {
      auto r = std::move(*pending->result);
      if (!r) co_return std::unexpected(std::move(r.error()));
      // Handed to the acquirer, whose request goes out before the connection
      // is first read.
      auto driver = http1::ConnectionDriver::start_for_request(ex_, std::move(*r), from_outside_);
      add(key, driver, true);
      co_return PooledConnection{std::move(driver), false};
    }
    if (auto idle = take_idle(key)) {
      pending->abandoned = true;
      co_return std::move(*idle);
    }
    net::WakeOutcome woke = co_await pending->wake.wait();
    // Woken and cancelled in the same turn: stop here, since awaiting again in
    // a cancelled coroutine would throw.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (woke == net::WakeOutcome::Cancelled || cs.cancelled() != asio::cancellation_type::none) {
      pending->abandoned = true;
      co_return std::unexpected(message_failure("connection attempt abandoned"));
    }
  }
}

bool ConnectionPool::settling(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  return std::ranges::any_of(it->second,
                             [](const Entry& e) { return e.in_use && e.driver->settling(); });
}

void ConnectionPool::forget_waiter(const std::string& key,
                                   const std::shared_ptr<net::WakeFlag>& wake) {
  auto [lo, hi] = waiting_.equal_range(key);
  for (auto w = lo; w != hi; ++w) {
    if (w->second.lock() == wake) {
      waiting_.erase(w);
      return;
    }
  }
}

void ConnectionPool::clear() {
  entries_.clear();
  // Acquirers look again (and find nothing idle); they stay registered.
  for (auto& [key, w] : waiting_) {
    if (auto flag = w.lock()) flag->set();
  }
}

}  // namespace sq::client
