// The connector over real loopback TCP: the HostConnector's socket, then TLS
// for https targets.

#include "retrieval/tls/secure_connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/debug_writer.h"
#include "base/testing/case_name.h"
#include "retrieval/net/blocking_pool.h"
#include "retrieval/net/connect_error.h"
#include "retrieval/net/tcp_transport.h"
#include "retrieval/net/testing/net_test_support.h"
#include "retrieval/tls/secure_stream.h"
#include "retrieval/tls/testing/tls_test_support.h"

namespace sq::tls {
namespace {

using namespace sq::tls::testing;

net::ConstByteSpan bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// What one client run produced, carried out of the coroutine so that tests can check it after the
// loop has ended. A failed connect sets only the two failure fields; a successful one leaves them
// empty.
struct Outcome {
  std::optional<std::string> failure;  // debug rendering
  // Kept beside the text so that tests can check the concrete error type with dynamic_cast.
  FailurePtr failure_record;
  bool secure = false;  // the transport was a SecureStream
  bool plain = false;   // the transport was a TcpTransport
  std::string reply;
};

// Connects, then sends "ping" and reads the answer.
Outcome connect_and_ping(net::ConnectTarget target) {
  // Declared outside the coroutine because the HostConnector in it refers to the pool, which is
  // shut down only after run_loop returns.
  net::BlockingPool pool;
  auto out = run_loop<Outcome>([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome o;
    net::HostConnector hosts(ex, pool);
    SecureConnector connector(ex, hosts, client_context());
    auto t = co_await connector.connect(target);
    if (!t) {
      // Rendered before the next line moves the error out, as rendering dereferences it.
      o.failure = debug_string(*t.error());
      o.failure_record = std::move(t.error());
      co_return o;
    }
    o.secure = dynamic_cast<SecureStream*>(t->get()) != nullptr;
    o.plain = dynamic_cast<net::TcpTransport*>(t->get()) != nullptr;
    // EXPECT rather than ASSERT: a fatal assertion uses a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE((co_await net::async_write_all(**t, bytes("ping"))).has_value());
    char buf[8];
    // The answer may arrive in pieces, such as 1 byte and then 3, so reading goes on until the
    // four bytes of "pong" are there. An error or end of stream stops early, and the short reply
    // then fails the caller's comparison.
    while (o.reply.size() < 4) {
      auto n = co_await net::async_read(**t, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 8));
      if (!n || *n == 0) break;
      o.reply.append(buf, *n);
    }
    co_return o;
  });
  pool.shutdown();
  EXPECT_TRUE(out.has_value()) << "the client did not finish";
  return out ? std::move(*out) : Outcome{};
}

// Binds to ::1 with the port left at zero, so the system picks a free one and a busy port cannot
// make the address look unavailable.
bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

const net::Host kLoopback4 = net::Ipv4Address{{127, 0, 0, 1}};
const net::Host kLoopback6 = net::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

struct HttpsCase {
  const char* name;
  CertSpec cert;
  int family;
  net::Host host;
  // The server name the server should see; nullopt when the host is an address, since only a
  // DomainName is sent as SNI.
  std::optional<std::string> sni;
};

void PrintTo(const HttpsCase& c, std::ostream* os) { *os << c.name; }

class TlsConnectorHttpsTest : public ::testing::TestWithParam<HttpsCase> {};

TEST_P(TlsConnectorHttpsTest, HandshakeThenData) {
  const HttpsCase& c = GetParam();
  if (c.family == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  TestServer server(TestPki::instance().issue(c.cert), Script::PongThenCloseNotify);
  std::uint16_t port = server.listen(c.family);
  Outcome o = connect_and_ping({c.host, port, true});
  // Collected before the first ASSERT, which may leave the test early.
  const ServerReport& report = server.finish();
  ASSERT_EQ(o.failure, std::nullopt);
  EXPECT_TRUE(o.secure);
  EXPECT_TRUE(report.handshake_done);
  EXPECT_EQ(report.server_name, c.sni);
  EXPECT_EQ(report.received, "ping");
  EXPECT_EQ(o.reply, "pong");
}

// Each certificate carries the kind of name its target is checked against: an IP entry for the two
// literals, a DNS entry for localhost.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConnectorHttpsTest,
    ::testing::Values(
        HttpsCase{"Ipv4Literal", {"v4", "IP:127.0.0.1"}, AF_INET, kLoopback4, std::nullopt},
        HttpsCase{"Ipv6Literal", {"v6", "IP:::1"}, AF_INET6, kLoopback6, std::nullopt},
        HttpsCase{"NameSendsServerName",
                  {"local", "DNS:localhost"},
                  AF_INET,
                  net::DomainName{"localhost"},
                  "localhost"}),
    sq::testing::CaseName());

// Only a target marked for TLS gets it.
TEST(TlsConnectorTest, PlainTargetsGetThePlainSocket) {
  TestServer server(TestPki::instance().issue({"v4", "IP:127.0.0.1"}), Script::PlainPong);
  std::uint16_t port = server.listen(AF_INET);
  Outcome o = connect_and_ping({kLoopback4, port, false});
  const ServerReport& report = server.finish();
  ASSERT_EQ(o.failure, std::nullopt);
  EXPECT_TRUE(o.plain);
  EXPECT_FALSE(o.secure);
  EXPECT_EQ(report.received, "ping");
  EXPECT_EQ(o.reply, "pong");
}

TEST(TlsConnectorTest, ConnectErrorPassesUnchanged) {
  // A port nothing listens on: bind one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname then tells which one it chose.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);

  // Marked for TLS on purpose: the TCP failure must come back before a handshake is tried.
  Outcome o = connect_and_ping({kLoopback4, ntohs(a.sin_port), true});
  ASSERT_TRUE(o.failure.has_value());
  EXPECT_NE(dynamic_cast<const net::ConnectError*>(o.failure_record.get()), nullptr);
  std::string want =
      "ConnectError(\"tcp connect error\", Os { code: 111, kind: ConnectionRefused, "
      "message: ";
  // The message text comes from the system, so only the code, 111 (ECONNREFUSED on Linux), is
  // fixed here.
  append_quoted(want, os_error_message(111));
  want += " })";
  EXPECT_EQ(o.failure, want);
}

TEST(TlsConnectorTest, HandshakeFailureIsTlsError) {
  TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}),
                    Script::HandshakeOnly);
  std::uint16_t port = server.listen(AF_INET);
  Outcome o = connect_and_ping({kLoopback4, port, true});
  const ServerReport& report = server.finish();
  ASSERT_TRUE(o.failure.has_value());
  auto* tls = dynamic_cast<const TlsError*>(o.failure_record.get());
  ASSERT_NE(tls, nullptr) << *o.failure;
  ASSERT_NE(tls->ssl_failure(), nullptr);
  EXPECT_EQ(tls->ssl_failure()->verify_result.code(), X509_V_ERR_IP_ADDRESS_MISMATCH);
  // Only the start and the end of the text are compared; the OpenSSL error stack between them is
  // left open.
  EXPECT_TRUE(
      o.failure->starts_with("Ssl(Error { code: ErrorCode(1), cause: Some(Ssl(ErrorStack(["))
      << *o.failure;
  EXPECT_TRUE(o.failure->ends_with("X509VerifyResult { code: 64, error: \"" +
                                   std::string(X509_verify_cert_error_string(64)) + "\" })"))
      << *o.failure;
  EXPECT_EQ(report.server_name, std::nullopt);
}

TEST(TlsConnectorTest, AbandonedConnectLeavesNoDescriptor) {
  using namespace asio::experimental::awaitable_operators;
  // Called once before counting, so that anything a first call might leave open is already part of
  // the baseline.
  client_context();
  int before = net::testing::count_open_fds();
  {
    TestServer server(TestPki::instance().issue({"v4", "IP:127.0.0.1"}), Script::Silent);
    std::uint16_t port = server.listen(AF_INET);
    net::BlockingPool pool;
    auto timed_out = run_loop<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      net::HostConnector hosts(ex, pool);
      SecureConnector connector(ex, hosts, client_context());
      asio::steady_timer timer(ex, std::chrono::milliseconds(100));
      // Named: GCC 12 mishandles temporaries that live across a co_await.
      const net::ConnectTarget target{kLoopback4, port, true};
      // The operator cancels the loser and waits for it to end, so the abandoned connect has
      // unwound before r is available.
      auto r = co_await (connector.connect(target) || timer.async_wait(asio::use_awaitable));
      // The timer yields void, which the variant holds as monostate. A connect that finished
      // first, even with an error, would hold its expected instead and give false.
      co_return std::holds_alternative<std::monostate>(r);  // the timer won
    });
    pool.shutdown();
    // Tells three results apart: true when the timer won, false when connect finished first, and
    // nullopt when the loop gave no result.
    EXPECT_EQ(timed_out, std::optional<bool>(true));
    server.finish();
  }
  // Counted after the inner scope has closed, so that the server and the pool are destroyed and a
  // difference points to a descriptor that outlived them.
  EXPECT_EQ(net::testing::count_open_fds(), before);
}

}  // namespace
}  // namespace sq::tls
