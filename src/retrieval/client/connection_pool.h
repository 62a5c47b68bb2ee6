#pragma once
// ConnectionPool: the worker's connections, keyed by (scheme, authority). An
// idle, open connection is reused; otherwise a new one is opened, and if an
// idle one for the key becomes free meanwhile, that one is used and the new
// one joins the pool once open. A connection of the key whose body has just
// been dropped (a redirect's) is waited for first: it becomes idle or closes
// within a turn or two of the loop, and when its body was all there it is
// reused rather than joined by a second connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/failure.h"
#include "retrieval/client/routed_connector.h"
#include "retrieval/http1/connection_driver.h"
#include "retrieval/net/post_from_outside.h"
#include "retrieval/net/wake_flag.h"
#include "retrieval/url/url.h"

namespace sq::client {

struct PooledConnection {
  std::shared_ptr<http1::ConnectionDriver> driver;
  bool reused = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr std::chrono::seconds kIdleLimit{90};

  // `from_outside` is the loop's way in from other threads, handed to every
  // connection for its body's consumer.
  ConnectionPool(asio::any_io_executor ex, std::shared_ptr<Connector> connector,
                 net::PostFromOutside from_outside);

  // The failure is the connector's (a ConnectError, TlsError or tunnel text).
  // A newly opened connection is not read before its first request (see
  // ConnectionDriver::start_for_request): the caller sends one on it at once.
  // A new connection follows `route`, the route of `url`.
  asio::awaitable<std::expected<PooledConnection, FailurePtr>> acquire(const url::Url& url,
                                                                       Route route);

  // After a response head on `driver`: the connection becomes idle in the pool
  // once its body has been read to the end, and leaves the pool when it
  // closes. When the driver already has the whole body (or there is none),
  // that happens within this call, so the next acquire can take it.
  void watch(const url::Url& url, const std::shared_ptr<http1::ConnectionDriver>& driver);

  // Closes every connection the pool holds.
  void clear();

  static std::string key_of(const url::Url& url);

 private:
  struct Entry {
    std::shared_ptr<http1::ConnectionDriver> driver;
    std::chrono::steady_clock::time_point idle_since;
    bool in_use;
  };
  struct PendingConnect;

  std::optional<PooledConnection> take_idle(const std::string& key);
  // A connection of the key is in use but about to settle (see
  // ConnectionDriver::settling).
  bool settling(const std::string& key) const;
  Entry& add(const std::string& key, std::shared_ptr<http1::ConnectionDriver> driver, bool in_use);
  void forget_waiter(const std::string& key, const std::shared_ptr<net::WakeFlag>& wake);
  void settled(const std::string& key, const std::shared_ptr<http1::ConnectionDriver>& driver,
               bool ready);

  asio::any_io_executor ex_;
  std::shared_ptr<Connector> connector_;
  net::PostFromOutside from_outside_;
  std::map<std::string, std::list<Entry>> entries_;
  // Acquirers opening a connection for a key, woken when one of that key
  // settles (they may take it instead).
  std::multimap<std::string, std::weak_ptr<net::WakeFlag>> waiting_;
};

}  // namespace sq::client
