/*
 * Checks absolute_form() against a table, and drives route() and connect() over real loopback
 * sockets. The fixture's connect() runs one routed connection on its own io_context and folds the
 * outcome into a string, while a peer on another thread records the bytes that reach it. A test
 * thus compares both ends: first the string, then the peer's record. A Peer's thread writes that
 * record without a lock, so finish() has to join the thread before head(), rest() or
 * server_report() is read.
 */
#include "retrieval/client/routed_connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "base/debug_writer.h"
#include "retrieval/net/blocking_pool.h"
#include "retrieval/tls/testing/tls_test_support.h"
#include "retrieval/url/testing/parse_url.h"

namespace sq::client {
namespace {

using url::testing::parse_url;

TEST(RoutingAbsoluteFormTest, Table) {
  struct Case {
    const char* name;
    std::string_view url;
    std::string_view want;
  };
  // Each row passes through parse_url first, so the table covers parsing and serialization
  // together: ":80" is gone from the result while ":8080" stays, and a bare "?" survives although
  // its query is empty.
  const Case cases[] = {
      {"path_and_query", "http://a.test/p/q?x=1", "http://a.test/p/q?x=1"},
      {"root", "http://a.test", "http://a.test/"},
      {"explicit_port", "http://a.test:8080/p", "http://a.test:8080/p"},
      {"default_port_dropped", "http://a.test:80/p", "http://a.test/p"},
      {"empty_query_kept", "http://a.test/p?", "http://a.test/p?"},
      {"fragment_dropped", "http://a.test/p?q#frag", "http://a.test/p?q"},
      {"credentials_dropped", "http://u:pw@a.test/p", "http://a.test/p"},
      {"ipv6", "http://[::1]:81/x", "http://[::1]:81/x"},
      {"ipv4", "http://192.0.2.1/x", "http://192.0.2.1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_form(parse_url(c.url)), c.want) << c.name;
}

// Aborts instead of returning, since the code after a failed call would go on with an unusable
// socket or port. It reports errno, so it has to follow directly after the system call it checks.
void check(bool ok, const char* what) {
  if (!ok) {
    ADD_FAILURE() << what << ": " << std::strerror(errno);
    std::abort();
  }
}

// A blocking peer on 127.0.0.1 in its own thread, standing in for a proxy or
// an origin: it accepts one connection, optionally reads a head up to its
// blank line and answers it, then either records everything else the client
// sends until it closes, or hands the connection to a TLS test server.
class Peer {
 public:
  // The defaults give a peer that reads no head, sends nothing and records until the client
  // closes. The steps run in the order of the fields, except that close_after_reply is tested
  // before tls and wins over it.
  struct Options {
    bool read_head = false;
    std::string reply;
    std::optional<tls::testing::Identity> tls;  // serve TLS (ping/pong) after the reply
    bool close_after_reply = false;
  };

  explicit Peer(Options options) : options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port at bind();
    // getsockname() then reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    check(::listen(listen_fd_, 4) == 0, "listen");
    socklen_t len = sizeof a;
    check(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, because the kernel queues the connection until run() accepts it.
    thread_ = std::thread([this] { run(); });
  }
  // Covers a test that did not call finish() itself: destroying a std::thread that is still
  // joinable would terminate the process.
  ~Peer() { finish(); }

  std::uint16_t port() const { return port_; }

  // Waits for the peer to end; what it saw.
  void finish() {
    // The join comes first because run() creates server_ and fills head_ and rest_ on its own
    // thread.
    if (thread_.joinable()) thread_.join();
    if (server_) server_report_ = server_->finish();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // finish() runs again from the destructor; the -1 keeps it from closing a descriptor number
    // that may belong to another socket by then.
    listen_fd_ = -1;
  }
  const std::string& head() const { return head_; }
  const std::string& rest() const { return rest_; }
  const tls::testing::ServerReport& server_report() const { return server_report_; }

 private:
  void run() {
    // Ten seconds limit the accept and each recv, so a client that never connects or stalls ends
    // this thread instead of blocking the join in finish(). The accepted socket gets the same
    // limit set separately.
    timeval tv{10, 0};
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // Reads one byte at a time so that nothing beyond the blank line is taken: what follows, such
    // as the client's TLS handshake, has to stay in the socket for the test server. A close or a
    // timeout also ends the loop and leaves head_ incomplete.
    while (options_.read_head && !head_.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) {
      head_ += c;
    }
    if (!options_.reply.empty()) {
      (void)::send(fd, options_.reply.data(), options_.reply.size(), MSG_NOSIGNAL);
    }
    if (options_.close_after_reply) {
      ::close(fd);
      return;
    }
    if (options_.tls) {
      // Moving the identity out of the options is fine because run() executes once per Peer.
      server_ = std::make_unique<tls::testing::TestServer>(
          std::move(*options_.tls), tls::testing::Script::PongThenCloseNotify);
      server_->serve_socket(fd);
      return;
    }
    char buf[512];
    // Ends on the client's close (0) as well as on an error or timeout (-1); whatever arrived
    // until then stays in rest_.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) rest_.append(buf, std::size_t(n));
    ::close(fd);
  }

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // The members below it that run() writes are destroyed before the thread object, so the
  // destructor has to join before member destruction begins.
  std::thread thread_;
  std::string head_, rest_;
  std::unique_ptr<tls::testing::TestServer> server_;
  tls::testing::ServerReport server_report_;
};

// Takes a port that was free a moment ago and closes the socket without ever listening, so a
// connect to it is normally refused at once rather than timing out.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  socklen_t len = sizeof a;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  ::close(fd);
  return ntohs(a.sin_port);
}

// The name goes into the subject alternative name as well, since that is where host name
// verification looks. Asking for "other.test" gives a certificate from the same test CA that does
// not fit the host under test.
tls::testing::Identity identity_for(const std::string& name) {
  tls::testing::CertSpec wanted;
  wanted.common_name = name;
  wanted.subject_alt_names = "DNS:" + name;
  return tls::testing::TestPki::instance().issue(wanted);
}

// A proxy at 127.0.0.1:port, TLS with it for an https one.
ProxyEndpoint loopback_proxy(bool tls, std::uint16_t port,
                             std::optional<std::string> credentials = {}) {
  // The proxy is given as an address, so an https proxy needs a certificate for IP 127.0.0.1. The
  // empty last field matters: a value there makes connect() fail before it opens anything.
  return ProxyEndpoint{{net::Ipv4Address{{127, 0, 0, 1}}, port, tls},
                       "127.0.0.1:" + std::to_string(port),
                       std::move(credentials),
                       std::nullopt};
}

ProxyEndpoint http_proxy(std::uint16_t port, std::optional<std::string> credentials = {}) {
  return loopback_proxy(false, port, std::move(credentials));
}

class RoutingConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test CA must be in place before the first context build.
    (void)tls::testing::TestPki::instance();
  }

  // Connects to `target` and, on success, writes "ping" and reads up to 4
  // bytes back when `exchange` is set, else writes "hello". Returns
  // "proxied=<flag> got=<bytes>" (the flag: the route sends the absolute-form
  // target to a proxy) or the failure's debug rendering.
  std::string connect(std::string_view target, EnvProxyTable table,
                      std::optional<ProxyExclusions> exclusions = {}, bool exchange = false) {
    auto context = tls::TlsContext::build();
    EXPECT_TRUE(context);
    if (!context) return "no context";
    const url::Url url = parse_url(target);
    asio::io_context io;
    // Stays in place when the time limit below ends the run first, so a hang shows up as a failed
    // comparison.
    std::string result = "not finished";
    // The captures by reference hold because run_for() blocks this function for as long as the
    // coroutine runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          net::BlockingPool pool;
          net::HostConnector hosts(io.get_executor(), pool);
          // Lives in the coroutine until the end of the exchange: the route's proxy pointer refers
          // to an entry of this connector's table.
          RoutedConnector connector(io.get_executor(), hosts, *context,
                                    std::make_shared<const EnvProxyTable>(std::move(table)),
                                    std::move(exclusions));
          auto route = connector.route(url);
          // A placeholder, since the variable needs a value before either branch below assigns the
          // real one.
          std::expected<net::TransportPtr, FailurePtr> conn =
              std::unexpected(make_failure(MessageFailure("no route")));
          if (!route) {
            conn = std::unexpected(make_failure(std::move(route.error())));
          } else {
            conn = co_await connector.connect(url, *route);
          }
          if (!conn) {
            result = debug_string(*conn.error());
          } else {
            std::string_view out = exchange ? "ping" : "hello";
            auto w = co_await net::async_write_all(**conn, std::as_bytes(std::span(out)));
            std::string got;
            // Without an exchange nothing is read, because a recording peer sends no answer to
            // wait for; got stays empty then.
            if (w && exchange) {
              std::array<std::byte, 4> buf;
              // A read may return less than asked, say "po" and then "ng". End of stream or an
              // error leaves got short, which the caller's comparison reveals.
              while (got.size() < 4) {
                auto n = co_await net::async_read(**conn, buf);
                if (!n || *n == 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), *n);
              }
            }
            // The flag is false for an https target even behind a proxy, because absolute_form()
            // requires a plain target; a tunnel therefore reports proxied=0.
            result = std::string("proxied=") + (route->absolute_form() ? "1" : "0") + " got=" + got;
          }
          pool.shutdown();
        },
        asio::detached);
    // Returns as soon as the coroutine is done. The limit exceeds the peer's ten seconds, so a
    // silent peer gives up and closes first.
    io.run_for(std::chrono::seconds(20));
    return result;
  }
};

TEST_F(RoutingConnectorTest, DirectWithoutProxy) {
  Peer origin({});
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  EXPECT_EQ(connect(url, EnvProxyTable()), "proxied=0 got=");
  // The client's transport is gone once connect() has returned, so the peer sees end of stream and
  // the join is quick.
  origin.finish();
  EXPECT_EQ(origin.rest(), "hello");
}

TEST_F(RoutingConnectorTest, HttpTargetThroughProxyIsMarkedProxied) {
  Peer proxy({});
  // The target's name is never looked up: only the proxy is connected to.
  EXPECT_EQ(connect("http://origin.invalid/x", EnvProxyTable(http_proxy(proxy.port()), {})),
            "proxied=1 got=");
  proxy.finish();
  EXPECT_EQ(proxy.rest(), "hello");
}

TEST_F(RoutingConnectorTest, ExcludedHostGoesDirect) {
  Peer origin({});
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  EXPECT_EQ(connect(url, EnvProxyTable(http_proxy(closed_port()), {}),
                    ProxyExclusions::parse("127.0.0.0/8")),
            "proxied=0 got=");
  origin.finish();
  EXPECT_EQ(origin.rest(), "hello");
}

TEST_F(RoutingConnectorTest, UnreachableProxyIsAConnectFailure) {
  const std::string got =
      connect("https://api.example.test/", EnvProxyTable({}, http_proxy(closed_port())));
  // The failure is that of the TCP connection to the proxy, which connect() returns before any
  // CONNECT is written.
  EXPECT_TRUE(got.starts_with("ConnectError(\"tcp connect error\"")) << got;
}

TEST_F(RoutingConnectorTest, UnprocessableProxyFailsWithoutConnecting) {
  Peer origin({});
  // Its target stays at the default, as connect() looks at the reason before it would use the
  // address.
  ProxyEndpoint unprocessable;
  unprocessable.unprocessable = kProxyHostNeedsIcu;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  const std::string https_url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/";
  const std::string want = std::string("\"") + kProxyHostNeedsIcu + "\"";
  EXPECT_EQ(connect(url, EnvProxyTable(unprocessable, {})), want);
  EXPECT_EQ(connect(https_url, EnvProxyTable({}, unprocessable)), want);
  // Exclusions still apply first, as they do for any proxy.
  EXPECT_EQ(connect(url, EnvProxyTable(unprocessable, {}), ProxyExclusions::parse("127.0.0.1")),
            "proxied=0 got=");
  origin.finish();
  // The peer serves a single connection, the first it accepts. Had one of the two failing calls
  // opened one, that would have been recorded in place of this "hello".
  EXPECT_EQ(origin.rest(), "hello");
}

TEST_F(RoutingConnectorTest, RefusedTunnel) {
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    std::string want;
  };
  // A 407 has a message of its own, while the 403 gets the general one. The last row shows that a
  // 200 status line does not suffice: the answer must reach its blank line.
  const Case cases[] = {
      {"auth_required", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "\"proxy authentication required\""},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, "\"unsuccessful tunnel\""},
      {"closed", "", true, "\"unexpected eof while tunneling\""},
      {"closed_mid_answer", "HTTP/1.1 200 OK\r\n", true, "\"unexpected eof while tunneling\""},
  };
  for (const auto& c : cases) {
    // Each row needs a new peer, since one accepts just one connection. It reads the request
    // before it replies or closes, so the head can be checked in the closing rows too.
    Peer proxy(
        {.read_head = true, .reply = c.reply, .tls = std::nullopt, .close_after_reply = c.close});
    EXPECT_EQ(connect("https://api.example.test:8443/",
                      EnvProxyTable({}, http_proxy(proxy.port(), "Basic dTpw"))),
              c.want)
        << c.name;
    proxy.finish();
    EXPECT_EQ(proxy.head(),
              "CONNECT api.example.test:8443 HTTP/1.1\r\nHost: api.example.test:8443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n")
        << c.name;
  }
}

TEST_F(RoutingConnectorTest, TlsWithTheTargetInsideTheTunnel) {
  Peer proxy({.read_head = true,
              .reply = "HTTP/1.1 200 Connection established\r\n\r\n",
              .tls = identity_for("api.example.test"),
              .close_after_reply = false});
  EXPECT_EQ(
      connect("https://api.example.test/", EnvProxyTable({}, http_proxy(proxy.port())), {}, true),
      "proxied=0 got=pong");
  proxy.finish();
  // The port is written out in both places although the URL has none: 443 comes from the https
  // scheme.
  EXPECT_EQ(proxy.head(),
            "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n\r\n");
  EXPECT_TRUE(proxy.server_report().handshake_done);
  // The handshake inside the tunnel names the target, not the proxy that carries it.
  EXPECT_EQ(proxy.server_report().server_name, "api.example.test");
  EXPECT_EQ(proxy.server_report().received, "ping");
}

TEST_F(RoutingConnectorTest, TargetCertificateIsCheckedThroughTheTunnel) {
  // The tunnel itself succeeds and the issuer is the trusted test CA, so the name mismatch is what
  // has to stop the handshake.
  Peer proxy({.read_head = true,
              .reply = "HTTP/1.1 200 Connection established\r\n\r\n",
              .tls = identity_for("other.test"),
              .close_after_reply = false});
  const std::string got =
      connect("https://api.example.test/", EnvProxyTable({}, http_proxy(proxy.port())), {}, true);
  proxy.finish();
  EXPECT_TRUE(got.starts_with("Ssl(")) << got;
  // connect() returns the handshake failure before the fixture writes its "ping".
  EXPECT_FALSE(proxy.server_report().received == "ping");
}

TEST_F(RoutingConnectorTest, HttpsProxyCarriesTheTunnelInsideItsOwnTls) {
  // An echoing TLS peer as the proxy: the CONNECT request must arrive inside
  // the TLS session, which was verified against the proxy's address. The echo
  // is no 200 answer, so the tunnel then fails.
  tls::testing::CertSpec wanted;
  wanted.common_name = "proxy";
  wanted.subject_alt_names = "IP:127.0.0.1";
  tls::testing::TestServer proxy(tls::testing::TestPki::instance().issue(wanted),
                                 tls::testing::Script::Echo);
  const std::uint16_t port = proxy.listen(AF_INET);
  const ProxyEndpoint endpoint = loopback_proxy(true, port, "Basic dTpw");
  EXPECT_EQ(connect("https://api.example.test/", EnvProxyTable({}, endpoint)),
            "\"unsuccessful tunnel\"");
  const auto& report = proxy.finish();
  EXPECT_TRUE(report.handshake_done);
  EXPECT_EQ(report.server_name, std::nullopt);  // an address gets no server name
  // The request is all that arrived: after the failed tunnel no handshake with the target was
  // begun.
  EXPECT_EQ(report.received,
            "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST_F(RoutingConnectorTest, HttpsProxyCertificateIsChecked) {
  tls::testing::TestServer proxy(identity_for("other.test"), tls::testing::Script::HandshakeOnly);
  const std::uint16_t port = proxy.listen(AF_INET);
  const ProxyEndpoint endpoint = loopback_proxy(true, port);
  // A plain http target needs neither a tunnel nor TLS of its own, so a TLS failure here can come
  // only from the proxy, whose certificate does not cover 127.0.0.1.
  const std::string got = connect("http://origin.test/", EnvProxyTable(endpoint, {}));
  proxy.finish();
  EXPECT_TRUE(got.starts_with("Ssl(")) << got;
}

TEST_F(RoutingConnectorTest, HttpTargetThroughHttpsProxyIsProxied) {
  tls::testing::CertSpec wanted;
  wanted.common_name = "proxy";
  wanted.subject_alt_names = "IP:127.0.0.1";
  tls::testing::TestServer proxy(tls::testing::TestPki::instance().issue(wanted),
                                 tls::testing::Script::PongThenCloseNotify);
  const std::uint16_t port = proxy.listen(AF_INET);
  const ProxyEndpoint endpoint = loopback_proxy(true, port);
  EXPECT_EQ(connect("http://origin.test/", EnvProxyTable(endpoint, {}), {}, true),
            "proxied=1 got=pong");
  // Exactly "ping" and no CONNECT before it: for a plain target the TLS session with the proxy is
  // itself the finished transport.
  EXPECT_EQ(proxy.finish().received, "ping");
}

}  // namespace
}  // namespace sq::client
