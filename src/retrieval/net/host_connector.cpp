#include "retrieval/net/host_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
// The deferred completion token left asio::experimental in Asio 1.24; the old
// name stays only as a deprecated alias, which ASIO_NO_DEPRECATED hides.
#if ASIO_VERSION >= 102400
#include <asio/deferred.hpp>
#else
#include <asio/experimental/deferred.hpp>
#endif
#include <cerrno>
#include <cstring>
#include <exception>

#include "retrieval/net/wake_flag.h"

namespace sq::net {
namespace {

// True once the coroutine's caller has asked it to stop. Checked after every
// resumption so that an abandoned branch returns (and closes its socket) at once
// instead of starting another wait that nobody will cancel.
#define SQ_CANCELLED() \
  ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)

ConnectError interrupted() {
  return ConnectError(std::string(kTcpConnectError), IoError::simple(IoErrorKind::Interrupted));
}

ConnectError connect_failure(IoError cause) {
  return ConnectError(std::string(kTcpConnectError), std::move(cause));
}

// socket, nonblocking, connect, wait for writability, pending error; address by
// address until one connects.
asio::awaitable<ConnectResult> attempt_sequence(AddressList addresses) {
  if (addresses.empty()) {
    co_return std::unexpected(connect_failure(
        IoError::custom(IoErrorKind::NotConnected, std::string("Network unreachable"))));
  }
  std::optional<ConnectError> last;
  for (const auto& address : addresses) {
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) {
      co_return std::unexpected(ConnectError(std::string(kTcpOpenError), IoError::last_os_error()));
    }
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) < 0)) {
      auto cause = IoError::last_os_error();
      socket.reset();
      co_return std::unexpected(
          ConnectError(std::string(kTcpSetNonblockingError), std::move(cause)));
    }
    if (::connect(socket.fd(), address.data(), address.size()) != 0 && errno != EINPROGRESS) {
      last = connect_failure(IoError::last_os_error());
      continue;
    }
    auto ready = co_await wait_fd(socket.fd(), Readiness::Writable);
    if (SQ_CANCELLED()) co_return std::unexpected(interrupted());
    if (!ready) {
      last = connect_failure(std::move(ready.error()));
      continue;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      last = connect_failure(IoError::last_os_error());
      continue;
    }
    if (pending != 0) {
      last = connect_failure(IoError::os(pending));
      continue;
    }
    co_return std::move(socket);
  }
  co_return std::unexpected(std::move(*last));
}

// Shared by the two branches of the race; it lives in the frame that awaits
// both of them.
struct Race {
  // Set when the preferred family has given up. A flag, not a cancelled timer:
  // the preferred family may give up inline, before the fallback branch has
  // even started to wait.
  WakeFlag preferred_failed;
  std::chrono::milliseconds delay;
};

asio::awaitable<ConnectResult> preferred_branch(Race& race, AddressList addresses) {
  auto r = co_await attempt_sequence(std::move(addresses));
  if (!r) race.preferred_failed.set();
  co_return r;
}

asio::awaitable<ConnectResult> fallback_branch(Race& race, AddressList addresses) {
  // Cancelled: the preferred family connected, or the whole connect was abandoned.
  // Otherwise the delay ran out or the preferred family gave up early.
  WakeOutcome woke = co_await race.preferred_failed.wait_for(race.delay);
  if (woke == WakeOutcome::Cancelled || SQ_CANCELLED()) co_return std::unexpected(interrupted());
  co_return co_await attempt_sequence(std::move(addresses));
}

void set_no_delay(const Socket& socket) {
  int one = 1;
  // A socket without it still works, only slower for small writes.
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::optional<SocketAddress> address_of(const Host& host, std::uint16_t port) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&host)) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, v4->bytes.data(), v4->bytes.size());
    return SocketAddress::from_v4(a);
  }
  if (const auto* v6 = std::get_if<Ipv6Address>(&host)) {
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, v6->bytes.data(), v6->bytes.size());
    return SocketAddress::from_v6(a);
  }
  return std::nullopt;
}

HostConnector::HostConnector(asio::any_io_executor ex, BlockingPool& pool,
                             std::chrono::milliseconds fallback_delay)
    : executor_(std::move(ex)), resolver_(pool), fallback_delay_(fallback_delay) {}

asio::awaitable<ConnectResult> HostConnector::connect(const ConnectTarget& target) {
  const std::uint16_t port = target.port;
  AddressList addresses;
  if (auto address = address_of(target.host, port)) {
    addresses.push_back(*address);
  } else {
    const std::string name = std::get<DomainName>(target.host).name;
    auto found = co_await resolver_.resolve(name);
    if (!found) {
      co_return std::unexpected(ConnectError(std::string(kDnsError), std::move(found.error())));
    }
    if (SQ_CANCELLED()) co_return std::unexpected(interrupted());
    addresses = std::move(*found);
    for (auto& a : addresses) a.set_port(port);
  }
  co_return co_await connect_addresses(std::move(addresses));
}

asio::awaitable<ConnectResult> HostConnector::connect_addresses(AddressList addresses) {
  AddressList preferred, fallback;
  if (!addresses.empty()) {
    int family = addresses.front().family();
    for (auto& a : addresses) (a.family() == family ? preferred : fallback).push_back(a);
  }
  if (fallback.empty()) {
    auto r = co_await attempt_sequence(std::move(preferred));
    if (r) set_no_delay(*r);
    co_return r;
  }

#if ASIO_VERSION >= 102400
  constexpr auto deferred = asio::deferred;
#else
  constexpr auto deferred = asio::experimental::deferred;
#endif
  Race race{WakeFlag(), fallback_delay_};
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor_, preferred_branch(race, std::move(preferred)), deferred),
          asio::co_spawn(executor_, fallback_branch(race, std::move(fallback)), deferred))
          .async_wait(
              // The first connected socket ends the race; a failure lets the other run on.
              [](const std::exception_ptr& e, const ConnectResult& r) {
                return !e && r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
              },
              asio::use_awaitable);
  std::exception_ptr errors[] = {e0, e1};
  ConnectResult* results[] = {&r0, &r1};
  // The first finisher if it connected, else whoever finished last.
  std::size_t pick = (!errors[order[0]] && *results[order[0]]) ? order[0] : order[1];
  if (errors[pick]) std::rethrow_exception(errors[pick]);
  ConnectResult r = std::move(*results[pick]);
  if (r) set_no_delay(*r);
  co_return r;
}

}  // namespace sq::net
