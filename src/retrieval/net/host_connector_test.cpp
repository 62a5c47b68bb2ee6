/*
 * Checks the host-to-address conversion in a table, then makes real connects on loopback and
 * compares each outcome as text. Listeners that accept, ports that refuse, full listeners that
 * stay silent and multicast addresses that fail at once steer the attempts and the race between
 * the two families; elapsed time shows when the fallback began, and descriptor counts show whether
 * losing or abandoned sockets were closed. Most tests share the fixture's loop, pool and
 * connector. Those that need a private network namespace build their own inside it and hand back a
 * string.
 */
#include "retrieval/net/host_connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_writer.h"
#include "retrieval/net/ip_literal.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::net {
namespace {

using namespace std::chrono_literals;
using testing::as_text;
using testing::count_open_fds;
using testing::Listener;
using testing::os_rendering;
using testing::run_to_end;

const Host loopback4 = Ipv4Address{{127, 0, 0, 1}};
const Host loopback6 = Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// The socket address of an IP address text, for the address lists below.
SocketAddress literal(const std::string& text, std::uint16_t port) {
  const std::optional<IpLiteral> ip = parse_ip_literal(text);
  EXPECT_TRUE(ip.has_value()) << text;
  // Neither branch builds a domain name, so address_of() has a value to dereference.
  if (ip->v6()) return *address_of(Ipv6Address{ip->bytes}, port);
  return *address_of(Ipv4Address{{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}}, port);
}

// Puts success and failure into one string, so a single comparison also shows which listener was
// reached; the peer is read from the connected descriptor.
std::string describe(const ConnectResult& r) {
  if (!r) return debug_string(r.error());
  return "connected to " + testing::peer_of(r->fd()).to_string();
}

class HostConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Let the loop create its reactor before anyone counts descriptors.
    asio::steady_timer warm(io_, 0ms);
    warm.async_wait([](std::error_code) {});
    // Returns when the expired timer's handler has run and no work is left. That leaves io_
    // stopped, so a test that calls run() on it directly has to restart() it first.
    io_.run();
  }

  // The target is taken by value because the connector's coroutine holds only a reference and
  // reads it once started; the parameter lives until run_to_end() returns.
  ConnectResult connect(ConnectTarget target) {
    return run_to_end(io_, connector_.connect(target));
  }
  ConnectResult connect_list(AddressList list) {
    return run_to_end(io_, connector_.connect_addresses(std::move(list)));
  }
  // Milliseconds that connect_list took.
  ConnectResult timed_connect_list(AddressList list, std::chrono::milliseconds& took) {
    auto start = std::chrono::steady_clock::now();
    auto r = connect_list(std::move(list));
    // The cast cuts to whole milliseconds: 300.7 ms becomes 300, which still meets a lower bound
    // of 300 ms.
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    return r;
  }

  bool have_ipv6() { return Listener(AF_INET6).ok(); }

  asio::io_context io_;
  BlockingPool pool_;
  // Declared last because its initializer uses io_ and pool_; it is also destroyed before them.
  HostConnector connector_{io_.get_executor(), pool_};
};

TEST(AddressOfTest, Table) {
  struct Case {
    const char* name;
    Host host;
    const char* expected;  // "" for a host that needs a lookup
  };
  const Case cases[] = {
      {"Loopback4", Ipv4Address{{127, 0, 0, 1}}, "127.0.0.1:8"},
      {"Private4", Ipv4Address{{10, 1, 2, 3}}, "10.1.2.3:8"},
      {"Loopback6", Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, "[::1]:8"},
      {"Documentation6", Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
       "[2001:db8::5]:8"},
      {"Mapped6", Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
       "[::ffff:1.2.3.4]:8"},
      {"Domain", DomainName{"localhost"}, ""},
      {"DomainLikeAnAddress", DomainName{"127.0.0.1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = address_of(c.host, 8);
    EXPECT_EQ(a ? a->to_string() : "", c.expected);
  }
}

TEST_F(HostConnectorTest, RefusedConnection) {
  auto port = testing::unused_port(AF_INET);
  auto r = connect({loopback4, port});
  EXPECT_EQ(describe(r),
            "ConnectError(\"tcp connect error\", " + os_rendering(111, "ConnectionRefused") + ")");
  EXPECT_EQ(pool_.thread_count(), 0u) << "an address literal needs no lookup";
}

TEST_F(HostConnectorTest, Ipv6LiteralConnectsWithoutLookup) {
  Listener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto r = connect({loopback6, listener.port()});
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(describe(r), "connected to [::1]:" + std::to_string(listener.port()));
  EXPECT_EQ(pool_.thread_count(), 0u) << "an address literal needs no lookup";

  // With a single family the race is skipped, so TCP_NODELAY must come from the early return in
  // connect_addresses(). O_NONBLOCK is a status flag and FD_CLOEXEC a descriptor flag, hence the
  // two different fcntl() queries.
  int fd = r->fd();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  EXPECT_TRUE(listener.accept().valid());
}

TEST_F(HostConnectorTest, NameFromTheHostsFileUsesOneFamily) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  // The port comes from the target: connect() writes it into the addresses the lookup returned.
  auto r = connect({DomainName{"localhost"}, listener.port()});
  EXPECT_EQ(describe(r), "connected to 127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(pool_.thread_count(), 1u) << "the lookup runs on a pool thread";
}

TEST_F(HostConnectorTest, UnresolvableNameIsADnsError) {
  std::string skip;
  auto outcome = testing::in_private_netns(
      [] {
        asio::io_context io;
        BlockingPool pool;
        HostConnector connector(io.get_executor(), pool);
        const ConnectTarget unresolvable{DomainName{"spotquote-test.invalid"}, 443, true};
        return describe(run_to_end(io, connector.connect(unresolvable)));
      },
      skip);
  if (!outcome) GTEST_SKIP() << skip;
  // Only the fixed start and the last four characters are compared, since the resolver's own
  // message in between depends on how the lookup failed.
  const std::string head =
      "ConnectError(\"dns error\", Custom { kind: Uncategorized, error: \"failed to lookup address "
      "information: ";
  EXPECT_EQ(outcome->substr(0, head.size()), head) << *outcome;
  EXPECT_EQ(outcome->substr(outcome->size() - 4), "\" })") << *outcome;
}

TEST_F(HostConnectorTest, EmptyAddressList) {
  // With no address both family lists stay empty, and the call reaches attempt_sequence() with
  // nothing to try. Its check for an empty list supplies this error; the loop would have left no
  // last error to return.
  EXPECT_EQ(describe(connect_list({})),
            "ConnectError(\"tcp connect error\", Custom { kind: NotConnected, error: \"Network "
            "unreachable\" })");
}

// 224.0.0.1 is multicast: connect() refuses it at once with ENETUNREACH.
TEST_F(HostConnectorTest, EveryAddressFailsReportsTheLastAttempt) {
  auto refused = testing::loopback(AF_INET, testing::unused_port(AF_INET));
  auto multicast = testing::v4_address("224.0.0.1", 80);
  struct Case {
    const char* name;
    AddressList list;
    std::string expected;
  };
  // Both lists hold one family, so the addresses are tried in turn and each failure replaces the
  // one before. Swapping the same two addresses swaps the answer between 101 and 111, which a
  // report of the first failure would get the other way round.
  const Case cases[] = {
      {"RefusedThenUnreachable",
       {refused, multicast},
       "ConnectError(\"tcp connect error\", " + os_rendering(101, "NetworkUnreachable") + ")"},
      {"UnreachableThenRefused",
       {multicast, refused},
       "ConnectError(\"tcp connect error\", " + os_rendering(111, "ConnectionRefused") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(connect_list(c.list)), c.expected);
  }
}

TEST_F(HostConnectorTest, LaterAddressConnectsAfterEarlierOnesFail) {
  Listener listener(AF_INET);
  auto refused = testing::loopback(AF_INET, testing::unused_port(AF_INET));
  auto r = connect_list({refused, testing::v4_address("224.0.0.1", 80), listener.address()});
  EXPECT_EQ(describe(r), "connected to " + listener.address().to_string());
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The test of the feature
// is nested because a preprocessor without __has_feature could not parse it in the same condition.
#define SQ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SQ_UNDER_ASAN 1
#endif
#endif
#ifndef SQ_UNDER_ASAN
#define SQ_UNDER_ASAN 0
#endif

// A failed socket() ends the sequence under its own text, "tcp open error", whereas a failed
// connect() moves on to the next address.
TEST_F(HostConnectorTest, SocketCreationFailureEndsTheSequence) {
#if SQ_UNDER_ASAN
  // The sanitizer runtimes open files of their own (type checks, reports);
  // with no descriptor left they fail themselves and report nonsense.
  GTEST_SKIP() << "needs a process without sanitizer runtimes: it runs out of descriptors";
#endif
  Listener listener(AF_INET);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // New descriptors take the lowest free number: below it, none is free.
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit tight = old;
  // The soft limit is one more than the highest number a new descriptor may get. If 0 to 6 are
  // taken and 7 is free, a limit of 7 makes the next socket() fail with EMFILE, while descriptors
  // already open keep working. The hard limit is untouched, so the old value can be put back.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The listener would accept, so a second attempt would connect.
  auto r = connect_list({listener.address(), listener.address()});
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(describe(r),
            "ConnectError(\"tcp open error\", " + os_rendering(EMFILE, "Uncategorized") + ")");
}

TEST_F(HostConnectorTest, FallbackFamilyStartsAfterTheDelayAndWins) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  Listener silent(AF_INET6, 0, /*full=*/true);  // never answers
  Listener v4(AF_INET);
  ASSERT_TRUE(silent.ok() && v4.ok());
  // Counted once both listeners are open. The one descriptor more at the end is the winner that r
  // still holds; the silent attempt is cancelled when the race ends, and its socket closes as that
  // coroutine returns.
  int before = count_open_fds();
  std::chrono::milliseconds took{};
  auto r = timed_connect_list({silent.address(), v4.address()}, took);
  EXPECT_EQ(describe(r), "connected to " + v4.address().to_string());
  EXPECT_GE(took, kFamilyFallbackDelay) << "the fallback family started early";
  EXPECT_EQ(count_open_fds(), before + 1) << "the losing attempt's socket is still open";
}

TEST_F(HostConnectorTest, PreferredFamilyFailingStartsTheFallbackAtOnce) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  Listener v4(AF_INET);
  auto refused6 = testing::loopback(AF_INET6, testing::unused_port(AF_INET6));
  std::chrono::milliseconds took{};
  auto r = timed_connect_list({refused6, v4.address()}, took);
  EXPECT_EQ(describe(r), "connected to " + v4.address().to_string());
  EXPECT_LT(took, kFamilyFallbackDelay) << "the fallback waited for the timer";

  // When the fallback fails too, its failure is the result.
  auto r2 = connect_list({refused6, testing::v4_address("224.0.0.1", 80)});
  // The preferred family's refusal (111) started the fallback, so the fallback finishes last and
  // its 101 is what the race returns.
  EXPECT_EQ(describe(r2),
            "ConnectError(\"tcp connect error\", " + os_rendering(101, "NetworkUnreachable") + ")");
}

// Attempts that fail inside socket() or connect() themselves, before any wait:
// the fallback family must start at once, not when the delay runs out. The
// connector here waits an hour before the fallback, so a lost wake-up shows as
// a connect still running when the loop is given up.
TEST_F(HostConnectorTest, PreferredFamilyFailingAtOnceStartsTheFallbackAtOnce) {
  struct Case {
    const char* name;
    int denied_family;              // socket() fails for it (as without kernel support); 0: none
    std::vector<std::string> list;  // literals (port 80), or "listener4" / "listener6"
    std::string expected;
  };
  const std::string unreachable =
      "ConnectError(\"tcp connect error\", " + os_rendering(101, "NetworkUnreachable") + ")";
  // The first address decides which family is preferred, and it gives up before the fallback
  // branch has begun to wait. In the last row IPv6 ends with "tcp open error" from socket(), yet
  // the expected text is the 101 of the IPv4 attempt that followed.
  const Case cases[] = {
      // Multicast: connect() refuses at once with ENETUNREACH.
      {"ConnectFails", 0, {"224.0.0.1", "224.0.0.2", "listener6"}, "connected to listener6"},
      {"SocketFails", AF_INET6, {"::1", "::1", "listener4"}, "connected to listener4"},
      {"FallbackFailsAtOnceToo", 0, {"224.0.0.1", "ff0e::1"}, unreachable},
      {"SocketFailsThenConnectFails", AF_INET6, {"::1", "224.0.0.1"}, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string skip;
    auto outcome = testing::in_private_netns(
        [&c]() -> std::string {
          // Both listeners are opened before the filter goes in, since the filter would refuse the
          // socket() call of the denied family's listener too.
          Listener v4(AF_INET), v6(AF_INET6);
          // Set-up trouble is returned as text, which matches no expected string and so fails the
          // comparison with its reason.
          if (!v4.ok() || !v6.ok()) return "no loopback listeners in the namespace";
          if (c.denied_family != 0 && !testing::deny_socket_family(c.denied_family)) {
            return "cannot install the socket filter";
          }
          AddressList list;
          for (const auto& a : c.list) {
            if (a == "listener4") {
              list.push_back(v4.address());
            } else if (a == "listener6") {
              list.push_back(v6.address());
            } else {
              list.push_back(literal(a, 80));
            }
          }
          asio::io_context io;
          BlockingPool pool;
          HostConnector connector(io.get_executor(), pool, std::chrono::hours(1));
          std::optional<ConnectResult> r;
          asio::co_spawn(io, connector.connect_addresses(std::move(list)),
                         [&](std::exception_ptr, ConnectResult v) { r.emplace(std::move(v)); });
          // The loop is stepped by hand so that a stuck connect can be given up after 10 seconds,
          // far short of the fallback's hour. r stays empty until the completion handler stores
          // the result.
          auto end = std::chrono::steady_clock::now() + 10s;
          while (!r && std::chrono::steady_clock::now() < end) io.run_one_until(end);
          if (!r) return "still connecting";
          std::string text = describe(*r);
          // Listener ports are known only at run time, so the peer is replaced by the fixed name
          // used in the table.
          if (*r && testing::peer_of((*r)->fd()) == v4.address()) text = "connected to listener4";
          if (*r && testing::peer_of((*r)->fd()) == v6.address()) text = "connected to listener6";
          return text;
        },
        skip);
    if (!outcome) GTEST_SKIP() << skip;
    EXPECT_EQ(*outcome, c.expected);
  }
}

TEST_F(HostConnectorTest, PreferredFamilySucceedingFirstNeverTriesTheFallback) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  Listener v6(AF_INET6);
  Listener v4(AF_INET);
  auto r = connect_list({v6.address(), v4.address()});
  EXPECT_EQ(describe(r), "connected to " + v6.address().to_string());
  // The loop no longer runs, but the kernel finishes a connect() already issued; the pause gives
  // such a connection time to reach the listener's queue.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(v4.has_pending()) << "the fallback family was tried";
}

TEST_F(HostConnectorTest, BothFamiliesFailingReportsTheOneThatEndedLast) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  // IPv6 hangs until its listener goes away, then is refused (111) on the SYN
  // retransmission; IPv4 fails at once when it starts after 300 ms (101).
  auto silent = std::make_unique<Listener>(AF_INET6, 0, true);
  ASSERT_TRUE(silent->ok());
  // It runs on the loop that connect_list() drives, so it fires in mid-connect. IPv4 starts and
  // fails at 300 ms, the listener goes away at 600 ms, and the repeated SYN, about a second after
  // the first, is refused. The first finisher failed, so the race waits for IPv6 and returns its
  // 111.
  asio::steady_timer closer(io_, 600ms);
  closer.async_wait([&](std::error_code) { silent.reset(); });
  auto r = connect_list({silent->address(), testing::v4_address("224.0.0.1", 80)});
  EXPECT_EQ(describe(r),
            "ConnectError(\"tcp connect error\", " + os_rendering(111, "ConnectionRefused") + ")");
}

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> abandon_after(HostConnector& connector, AddressList list,
                                    std::chrono::milliseconds delay, bool& abandoned) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // The operator cancels whichever side is still running and waits for it to end before giving a
  // result. Index 1 means the timer came first; a connect that failed is also a value and would
  // give index 0.
  auto r = co_await (connector.connect_addresses(std::move(list)) ||
                     timer.async_wait(asio::use_awaitable));
  abandoned = r.index() == 1;
}

TEST_F(HostConnectorTest, AbandonedConnectClosesItsSockets) {
  bool v6 = have_ipv6();
  Listener silent4(AF_INET, 0, true);
  std::unique_ptr<Listener> silent6;
  if (v6) silent6 = std::make_unique<Listener>(AF_INET6, 0, true);
  // The moment of giving up selects what is open. At 50 ms only the first family has a socket; at
  // 500 ms the 300 ms delay is over and both have one. The single-family case lists the silent
  // address twice, so that a cancelled attempt which wrongly moved on would wait again instead of
  // returning.
  struct Case {
    const char* name;
    AddressList list;
    std::chrono::milliseconds after;
  };
  std::vector<Case> cases = {
      {"OneFamily", {silent4.address(), silent4.address()}, 50ms},
  };
  if (v6) {
    cases.push_back({"PreferredOnly", {silent6->address(), silent4.address()}, 50ms});
    cases.push_back({"BothFamilies", {silent6->address(), silent4.address()}, 500ms});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = count_open_fds();
    bool abandoned = false;
    asio::co_spawn(io_, abandon_after(connector_, c.list, c.after, abandoned), asio::detached);
    io_.restart();
    // Returns only when no work is left, so both the connect and its timer have ended before the
    // descriptors are counted.
    io_.run();
    EXPECT_TRUE(abandoned);
    EXPECT_EQ(count_open_fds(), before);
  }
}

TEST_F(HostConnectorTest, DestroyingTheLoopMidConnectClosesItsSockets) {
  Listener silent4(AF_INET, 0, true);
  std::unique_ptr<Listener> silent6;
  AddressList list{silent4.address()};
  if (have_ipv6()) {
    silent6 = std::make_unique<Listener>(AF_INET6, 0, true);
    list = {silent6->address(), silent4.address()};
  }
  int before = count_open_fds();
  {
    // Leaving this block destroys the io_context with the connect still suspended. No branch is
    // resumed or told of a cancellation; the sockets close because the coroutine frames that own
    // them are destroyed.
    asio::io_context io;
    BlockingPool pool;
    HostConnector connector(io.get_executor(), pool);
    asio::co_spawn(io, connector.connect_addresses(list), asio::detached);
    // Longer than the 300 ms delay, so with IPv6 present both families are waiting when the loop
    // goes away.
    io.run_for(400ms);
    EXPECT_GT(count_open_fds(), before);
  }
  EXPECT_EQ(count_open_fds(), before);
}

}  // namespace
}  // namespace sq::net
