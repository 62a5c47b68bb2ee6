#include "retrieval/client/fetch_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/debug_writer.h"
#include "base/testing/case_name.h"
#include "retrieval/net/testing/net_test_support.h"
#include "retrieval/tls/testing/tls_test_support.h"

namespace sq::client {
namespace {

using namespace std::chrono_literals;
using net::testing::count_entries;
using tls::testing::TestPki;

// A listening IPv4 socket on 127.0.0.1 with a port of the kernel's choosing.
// The peers below shut it down to end their accept loop.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One answer of the scripted peer: pieces written with pauses between them,
// then what happens to the connection.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};
enum class After { Keep, CloseNotify, Hang };
struct Answer {
  std::vector<Piece> pieces;
  After after = After::Keep;
  // When set, written again and again after the pieces until the client goes
  // away; each write is preceded by `key_updates` TLS KeyUpdate messages.
  std::string flood = {};
  int key_updates = 0;
};

// A blocking HTTPS peer on 127.0.0.1, serving one list of answers per
// connection, in order, and recording every request head it read.
class HttpsPeer {
 public:
  // With `tls` false the peer speaks plain HTTP (URLs from base() stay https;
  // use http_base()).
  explicit HttpsPeer(std::vector<std::vector<Answer>> connections, bool tls = true)
      : connections_(std::move(connections)), tls_(tls) {
    auto id = TestPki::instance().issue({"127.0.0.1", "IP:127.0.0.1"});
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpsPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // For each request, the connection (counted from 1) that carried it.
  std::vector<int> connections_used() {
    std::lock_guard lock(mu_);
    return connection_of_;
  }
  int accepted() const { return accepted_; }
  // How many hanging answers saw the client close the connection.
  int hangs_ended() const { return hangs_ended_; }
  // How many flood answers saw the client close the connection.
  int floods_ended() const { return floods_ended_; }

 private:
  void run() {
    for (auto& answers : connections_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      // A peer whose client stopped reading gives up instead of blocking for good.
      timeval send_limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      if (!tls_) {
        serve(Conn{nullptr, fd}, answers);
        ::close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(Conn{ssl, fd}, answers);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  // One accepted connection, TLS (ssl set) or plain.
  struct Conn {
    SSL* ssl;
    int fd;
    bool read_byte(char& c) const {
      return ssl ? SSL_read(ssl, &c, 1) == 1 : ::recv(fd, &c, 1, 0) == 1;
    }
    bool write(std::string_view data) const {
      if (ssl) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
      while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  void serve(Conn conn, const std::vector<Answer>& answers) {
    SSL* ssl = conn.ssl;
    for (const auto& answer : answers) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!conn.read_byte(c)) return;
        head += c;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
        connection_of_.push_back(accepted_);
      }
      for (const auto& p : answer.pieces) {
        if (!p.bytes.empty()) conn.write(p.bytes);
        std::this_thread::sleep_for(p.pause_after);
      }
      if (!answer.flood.empty()) {
        flood(conn, answer);
        return;
      }
      if (answer.after == After::CloseNotify) {
        if (ssl) SSL_shutdown(ssl);
        return;
      }
      if (answer.after == After::Hang) {
        while (!stop_ && conn.read_byte(c)) {
        }
        if (!stop_) ++hangs_ended_;
        return;
      }
    }
  }

  // Writes in large pieces, so that the peer stays ahead of the client.
  void flood(Conn conn, const Answer& answer) {
    BIO* records = nullptr;
    if (conn.ssl != nullptr) {
      // TLS records are made in memory (the SSL object owns the BIO) and
      // sent in batches.
      records = BIO_new(BIO_s_mem());
      SSL_set0_wbio(conn.ssl, records);
    }
    std::string batch;
    while (records == nullptr && batch.size() < (1u << 20)) batch += answer.flood;
    const Conn raw{nullptr, conn.fd};
    while (!stop_) {
      if (records != nullptr) {
        (void)BIO_reset(records);
        for (long size = 0; size < 65536;) {
          for (int k = 0; k < answer.key_updates; ++k) {
            SSL_key_update(conn.ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(conn.ssl);
          }
          SSL_write(conn.ssl, answer.flood.data(), static_cast<int>(answer.flood.size()));
          size = BIO_ctrl_pending(records);
        }
        char* data = nullptr;
        long n = BIO_get_mem_data(records, &data);
        batch.assign(data, static_cast<std::size_t>(n));
      }
      if (!raw.write(batch)) break;
    }
    if (!stop_) ++floods_ended_;
  }

  std::vector<std::vector<Answer>> connections_;
  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> connection_of_;
  std::atomic<int> accepted_{0};
  std::atomic<int> hangs_ended_{0};
  std::atomic<int> floods_ended_{0};
  std::atomic<bool> stop_{false};
};

std::string price_body(std::string_view amount) {
  return R"({"data":{"base":"BTC","currency":"USD","amount":")" + std::string(amount) + "\"}}";
}

std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

class FetchClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the program: a write to a connection the other side has closed is
    // an error, not the end of the process (the peer writes with plain write()).
    std::signal(SIGPIPE, SIG_IGN);
    TestPki::instance();
  }
};

TEST_F(FetchClientTest, FetchesAndDecodesThePriceDocument) {
  std::string body = price_body("68123.455");
  HttpsPeer peer({{{{{ok_response(body)}}, After::Keep}}});
  auto client = FetchClient::open();
  ASSERT_TRUE(client) << debug_string(client.error());
  auto response = client->fetch(peer.base() + "/v2/prices/spot?currency=USD");
  ASSERT_TRUE(response) << debug_string(response.error());
  {
    FetchClient gone = std::move(*client);
  }  // the response keeps the worker alive
  auto doc = std::move(*response).read_document();
  ASSERT_TRUE(doc) << debug_string(doc.error());
  EXPECT_EQ(doc->data.amount, "68123.455");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            "GET /v2/prices/spot?currency=USD HTTP/1.1\r\naccept: */*\r\nhost: "
            "127.0.0.1:" +
                std::to_string(peer.port()) + "\r\n\r\n");
}

TEST_F(FetchClientTest, RedirectIsFollowedOnTheSameConnectionWithReferer) {
  std::string body = price_body("1.5");
  HttpsPeer peer({{{{{"HTTP/1.1 301 Moved\r\nlocation: /final?x=1\r\ncontent-length: 0\r\n\r\n"}}},
                   {{{ok_response(body)}}}}});
  auto client = FetchClient::open();
  ASSERT_TRUE(client);
  auto response = client->fetch(peer.base() + "/start#frag");
  ASSERT_TRUE(response) << debug_string(response.error());
  auto doc = std::move(*response).read_document();
  ASSERT_TRUE(doc) << debug_string(doc.error());
  EXPECT_EQ(doc->data.amount, "1.5");
  EXPECT_EQ(peer.accepted(), 1);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string host = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(requests[1], "GET /final?x=1 HTTP/1.1\r\naccept: */*\r\nreferer: https://" + host +
                             "/start\r\nhost: " + host + "\r\n\r\n");
}

TEST_F(FetchClientTest, BodyInSeveralPiecesIsCollected) {
  std::string body = price_body("42.25");
  std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  auto chunk = [](std::string_view s) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return std::string(size) + std::string(s) + "\r\n";
  };
  HttpsPeer peer({{{{{head, 20ms},
                     {chunk(body.substr(0, 10)), 20ms},
                     {chunk(body.substr(10, 7)), 20ms},
                     {chunk(body.substr(17)) + "0\r\n\r\n"}},
                    After::CloseNotify}}});
  auto client = FetchClient::open();
  ASSERT_TRUE(client);
  auto response = client->fetch(peer.base() + "/");
  ASSERT_TRUE(response) << debug_string(response.error());
  auto doc = std::move(*response).read_document();
  ASSERT_TRUE(doc) << debug_string(doc.error());
  EXPECT_EQ(doc->data.amount, "42.25");
}

TEST_F(FetchClientTest, ConnectionFreedWhileAnotherOpensIsTakenAndTheNewOneIsPooled) {
  // The peer serves its connections one after another, so the second
  // connection's handshake waits until the first connection is done: the
  // second request can only be answered on the first connection.
  std::string body = price_body("3");
  std::string head =
      "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  HttpsPeer peer(
      {{{{{head + body.substr(0, 5), 400ms}, {body.substr(5)}}}, {{{ok_response(body)}}}}, {}});
  auto client = FetchClient::open();
  ASSERT_TRUE(client);
  auto first = client->fetch(peer.base() + "/a");
  ASSERT_TRUE(first) << debug_string(first.error());
  // The first body is still arriving: its connection is busy.
  std::optional<std::expected<ExchangeResponse, FetchError>> second;
  std::thread other([&] { second.emplace(client->fetch(peer.base() + "/b")); });
  auto first_doc = std::move(*first).read_document();
  other.join();
  ASSERT_TRUE(first_doc) << debug_string(first_doc.error());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(*second) << debug_string(second->error());
  auto second_doc = std::move(**second).read_document();
  ASSERT_TRUE(second_doc) << debug_string(second_doc.error());
  EXPECT_EQ(second_doc->data.amount, "3");
  EXPECT_EQ(peer.connections_used(), (std::vector<int>{1, 1}));
}

TEST_F(FetchClientTest, TimedOutRequestIsDroppedAtOnceWithItsConnection) {
  HttpsPeer peer({{{{}, After::Hang}}});
  ClientSettings settings;
  settings.time_limit = 200ms;
  auto client = FetchClient::open(settings);
  ASSERT_TRUE(client);
  auto response = client->fetch(peer.base() + "/");
  ASSERT_FALSE(response);
  // The client is still open, yet the abandoned request's connection closes.
  for (int i = 0; i < 200 && peer.hangs_ended() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer.hangs_ended(), 1);
}

// Failures as the caller sees them, rendered.
struct FailureCase {
  const char* name;
  std::vector<Answer> answers;
  std::string url_suffix;
  std::string expected_source;  // the rendering after "source: "
  bool at_fetch;                // fails in fetch (with the URL), else in the body stage
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FetchFailureTest : public FetchClientTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FetchFailureTest, RendersTheChain) {
  const auto& c = GetParam();
  HttpsPeer peer({c.answers});
  ClientSettings settings;
  settings.time_limit = 400ms;
  auto client = FetchClient::open(settings);
  ASSERT_TRUE(client);
  auto response = client->fetch(peer.base() + c.url_suffix);
  std::string rendering;
  if (c.at_fetch) {
    ASSERT_FALSE(response);
    rendering = debug_string(response.error());
    ASSERT_TRUE(response.error().url().has_value());
    EXPECT_EQ(response.error().url()->href(), peer.base() + c.url_suffix);
    EXPECT_EQ(rendering.rfind("FetchError { kind: Request, url: Url { scheme: \"https\"", 0), 0u)
        << rendering;
  } else {
    ASSERT_TRUE(response) << debug_string(response.error());
    auto doc = std::move(*response).read_document();
    ASSERT_FALSE(doc);
    rendering = debug_string(doc.error());
    EXPECT_FALSE(doc.error().url().has_value());
  }
  std::string tail = "source: " + c.expected_source + " }";
  ASSERT_GE(rendering.size(), tail.size());
  EXPECT_EQ(rendering.substr(rendering.size() - tail.size()), tail) << rendering;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFailureTest,
    ::testing::Values(
        FailureCase{"HeadNeverComes", {{{}, After::Hang}}, "/", "TimedOut", true},
        FailureCase{"PeerClosesBeforeTheHead",
                    {{{}, After::CloseNotify}},
                    "/",
                    "ExchangeError(IncompleteMessage)",
                    true},
        FailureCase{"MalformedStatusLine",
                    {{{{"HTTP/2 200 OK\r\n\r\n"}}, After::CloseNotify}},
                    "/",
                    "ExchangeError(Parse(Version))",
                    true},
        FailureCase{"BodyTrickles",
                    {{{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{", 300ms},
                       {"\"", 300ms},
                       {"d", 300ms}},
                      After::Hang}},
                    "/",
                    "TimedOut",
                    false},
        FailureCase{
            "BodyCutShort",
            {{{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"data\""}}, After::CloseNotify}},
            "/",
            "ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })",
            false},
        FailureCase{"NotFoundIsDecodedLikeAnyOther",
                    {{{{"HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\n{}"}}}},
                    "/",
                    "Error(\"missing field `data`\", line: 1, column: 2)",
                    false},
        FailureCase{"EmptyBody",
                    {{{{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"}}}},
                    "/",
                    "Error(\"EOF while parsing a value\", line: 1, column: 0)",
                    false}),
    sq::testing::CaseName());

// A TLS peer that ends every connection right after its handshake, before
// any request could be answered, the way a server that requires a client
// certificate (TLS 1.3 sends the refusal after the client's handshake is
// complete), or one that closes or resets at once, does.
enum class EndAfterHandshake { Alert, Close, Reset };

class EndingPeer {
 public:
  EndingPeer(EndAfterHandshake end, int version) : end_(end) {
    auto id = TestPki::instance().issue({"127.0.0.1", "IP:127.0.0.1"});
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    if (end == EndAfterHandshake::Alert) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~EndingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // For Alert the handshake fails here, having sent the alert.
      bool done = SSL_accept(ssl) == 1;
      if (done && end_ == EndAfterHandshake::Reset) {
        linger abort_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      }
      if (done && end_ == EndAfterHandshake::Close) {
        // A FIN, and no reset after it: what the client sends is read and
        // dropped until it closes too.
        ::shutdown(fd, SHUT_WR);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  }

  EndAfterHandshake end_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// However the failure and the request meet in time, the same one record comes
// back, and it carries the failure: the request's own ExchangeError(Io, ...).
TEST_F(FetchClientTest, ConnectionEndedRightAfterTheHandshakeGivesOneRecord) {
  // OpenSSL's text for a reason, as the linked library has it.
  auto reason = [](int code) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, code));
    return std::string("reason: \"") + (text ? text : "?") + "\"";
  };
  struct Row {
    const char* name;
    EndAfterHandshake end;
    int version;
    std::string expected_part;  // what the record's cause must show
  };
  const Row rows[] = {
      {"tls13_alert", EndAfterHandshake::Alert, TLS1_3_VERSION,
       reason(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)},
      {"tls12_close", EndAfterHandshake::Close, TLS1_2_VERSION,
       reason(SSL_R_UNEXPECTED_EOF_WHILE_READING)},
      {"tls13_close", EndAfterHandshake::Close, TLS1_3_VERSION,
       reason(SSL_R_UNEXPECTED_EOF_WHILE_READING)},
      {"tls12_reset", EndAfterHandshake::Reset, TLS1_2_VERSION,
       net::testing::os_rendering(ECONNRESET, "ConnectionReset")},
      {"tls13_reset", EndAfterHandshake::Reset, TLS1_3_VERSION,
       net::testing::os_rendering(ECONNRESET, "ConnectionReset")},
  };
  constexpr int kRuns = 50;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EndingPeer peer(row.end, row.version);
    std::map<std::string, int> seen;
    for (int i = 0; i < kRuns; ++i) {
      auto client = FetchClient::open({});
      ASSERT_TRUE(client);
      auto response = client->fetch(peer.base() + "/");
      ++seen[response ? "a response" : debug_string(response.error())];
    }
    ASSERT_EQ(seen.size(), 1u) << [&] {
      std::string all;
      for (const auto& [line, n] : seen) all += std::to_string(n) + " x " + line + "\n";
      return all;
    }();
    const std::string& line = seen.begin()->first;
    EXPECT_NE(line.find("source: ExchangeError(Io, "), std::string::npos) << line;
    EXPECT_NE(line.find(row.expected_part), std::string::npos) << line;
  }
}

std::string chunked_head() { return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"; }

// The largest body collected; one byte more fails the body stage.
constexpr std::size_t kBodyLimit = 67108864;
const std::string kBodyTooLarge =
    "FetchError { kind: Body, source: ExchangeError(Body, Custom { kind: InvalidData, error: "
    "\"response body larger than 67108864 bytes\" }) }";

TEST_F(FetchClientTest, BodyOverTheLimitFailsWithoutReadingOn) {
  std::string block(65536, 'x');
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
  struct Row {
    const char* name;
    Answer answer;
  };
  const Row rows[] = {
      // Nothing of the body is sent: the announced length alone decides.
      {"announced_length",
       {{{"HTTP/1.1 200 OK\r\ncontent-length: 67108865\r\n\r\n"}}, After::Hang}},
      {"chunked_body_grows_past", {{{chunked_head()}}, After::Keep, size_line + block + "\r\n"}},
      {"close_delimited_body_grows_past", {{{"HTTP/1.1 200 OK\r\n\r\n"}}, After::Keep, block}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpsPeer peer({{row.answer}});
    ClientSettings settings;
    settings.time_limit = 20s;
    auto client = FetchClient::open(settings);
    ASSERT_TRUE(client);
    auto response = client->fetch(peer.base() + "/");
    ASSERT_TRUE(response) << debug_string(response.error());
    auto doc = std::move(*response).read_document();
    ASSERT_FALSE(doc);
    EXPECT_EQ(debug_string(doc.error()), kBodyTooLarge);
    // The client, still open, has given up the connection rather than read on.
    if (!row.answer.flood.empty()) {
      // Generous: a loaded sanitizer build may take seconds to get there.
      for (int i = 0; i < 3000 && peer.floods_ended() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(peer.floods_ended(), 1);
    }
  }
}

TEST_F(FetchClientTest, BodyOfExactlyTheLimitIsDecoded) {
  std::string prefix = R"({"data":{"amount":"12.5"},"pad":")";
  std::string body = prefix + std::string(kBodyLimit - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), kBodyLimit);
  HttpsPeer peer({{{{{"HTTP/1.1 200 OK\r\ncontent-length: 67108864\r\n\r\n"}, {body}}}}});
  ClientSettings settings;
  settings.time_limit = 60s;
  auto client = FetchClient::open(settings);
  ASSERT_TRUE(client);
  auto response = client->fetch(peer.base() + "/");
  ASSERT_TRUE(response) << debug_string(response.error());
  body = {};
  auto doc = std::move(*response).read_document();
  ASSERT_TRUE(doc) << debug_string(doc.error());
  EXPECT_EQ(doc->data.amount, "12.5");
}

// A peer that never stops sending must not hold the client past its time
// limit: the worker leaves its reads often enough for the deadline, the
// cancellation and the stop to take effect.
TEST_F(FetchClientTest, FloodsEndWithinTheTimeLimit) {
  // Heads full of short fields: costly to parse, so the peer stays ahead.
  std::string continue_head = "HTTP/1.1 100 Continue\r\n";
  for (int i = 0; i < 100; ++i) continue_head += "a: b\r\n";
  continue_head += "\r\n";
  std::string continues;
  while (continues.size() < 65536) continues += continue_head;
  std::string trailers;
  while (trailers.size() < 65536) trailers += "x-trailer: " + std::string(50, 'v') + "\r\n";
  struct Row {
    const char* name;
    Answer answer;
    bool tls;
    bool at_fetch;  // the head never completes; else the body never ends
  };
  const Row rows[] = {
      {"informational_heads", {{}, After::Keep, continues}, true, true},
      {"trailer_lines", {{{chunked_head() + "0\r\n"}}, After::Keep, trailers}, true, false},
      // Little application data, mostly records OpenSSL handles by itself.
      {"tls_key_updates",
       {{{chunked_head() + "0\r\n"}}, After::Keep, "x-t: v\r\n", 16},
       true,
       false},
  };
  constexpr auto kLimit = 300ms;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpsPeer peer({{row.answer}}, row.tls);
    ClientSettings settings;
    settings.time_limit = kLimit;
    auto client = FetchClient::open(settings);
    ASSERT_TRUE(client);
    auto started = std::chrono::steady_clock::now();
    std::string rendering;
    auto response = client->fetch((row.tls ? peer.base() : peer.http_base()) + "/");
    if (row.at_fetch) {
      ASSERT_FALSE(response);
      rendering = debug_string(response.error());
      {
        FetchClient gone = std::move(*client);
      }  // stops and joins the worker
    } else {
      ASSERT_TRUE(response) << debug_string(response.error());
      {
        FetchClient gone = std::move(*client);
      }
      started = std::chrono::steady_clock::now();
      auto doc = std::move(*response).read_document();  // releases the worker
      ASSERT_FALSE(doc);
      rendering = debug_string(doc.error());
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(rendering.ends_with("source: TimedOut }")) << rendering;
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed, 1500ms) << std::chrono::duration<double>(elapsed).count() << " s";
  }
}

TEST_F(FetchClientTest, UrlFailuresAreBuilderErrors) {
  auto client = FetchClient::open();
  ASSERT_TRUE(client);
  struct Row {
    std::string url;
    std::string prefix;
    std::string tail;
  };
  const Row rows[] = {
      {"not a url", "FetchError { kind: Builder, source: ", "RelativeUrlWithoutBase }"},
      {"mailto:someone@example.test", "FetchError { kind: Builder, url: Url { scheme: \"mailto\"",
       "source: BadScheme }"},
      {"ftp://127.0.0.1:1/x", "FetchError { kind: Builder, url: Url { scheme: \"ftp\"",
       "source: BadScheme }"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto response = client->fetch(r.url);
    ASSERT_FALSE(response);
    std::string text = debug_string(response.error());
    EXPECT_EQ(text.rfind(r.prefix, 0), 0u) << text;
    ASSERT_GE(text.size(), r.tail.size());
    EXPECT_EQ(text.substr(text.size() - r.tail.size()), r.tail) << text;
  }
}

TEST_F(FetchClientTest, ConnectFailureCarriesTheConnectorsRecord) {
  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto client = FetchClient::open();
  ASSERT_TRUE(client);
  auto response = client->fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  ASSERT_FALSE(response);
  std::string text = debug_string(response.error());
  EXPECT_NE(text.find(", port: Some(" + std::to_string(ntohs(a.sin_port)) + ")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("source: ExchangeError(Connect, ConnectError(\"tcp connect error\", Os { "
                      "code: 111, kind: ConnectionRefused"),
            std::string::npos)
      << text;
}

// Connects that fail inside socket() or connect() themselves, before anything
// waits, end the fetch at once with that failure. The time limit is long, so a
// lost wake-up shows as TimedOut. Each row runs in a private network namespace
// (a forked child), where socket() may be denied one address family.
TEST_F(FetchClientTest, ConnectFailingAtOnceIsReportedAtOnce) {
  struct Row {
    const char* name;
    int denied_family;  // 0: none
    std::string url;
    bool via_redirect;  // a local peer redirects to `url`
    std::string source;
  };
  const std::string unreachable = "ExchangeError(Connect, ConnectError(\"tcp connect error\", " +
                                  net::testing::os_rendering(101, "NetworkUnreachable") + "))";
  const Row rows[] = {
      // Multicast addresses: connect() refuses them at once with ENETUNREACH.
      {"ConnectFails", 0, "https://224.0.0.1/x", false, unreachable},
      {"ConnectFailsIpv6", 0, "http://[ff0e::1]/x", false, unreachable},
      {"RedirectToAConnectThatFails", 0, "https://224.0.0.1/x", true, unreachable},
      {"SocketFails", AF_INET6, "https://[::1]:1/x", false,
       "ExchangeError(Connect, ConnectError(\"tcp open error\", " +
           net::testing::os_rendering(EAFNOSUPPORT, "Uncategorized") + "))"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string skip;
    auto rendering = net::testing::in_private_netns(
        [&r]() -> std::string {
          if (r.denied_family != 0 && !net::testing::deny_socket_family(r.denied_family)) {
            return "cannot install the socket filter";
          }
          std::optional<HttpsPeer> peer;
          std::string url = r.url;
          if (r.via_redirect) {
            peer.emplace(std::vector<std::vector<Answer>>{
                {{{{"HTTP/1.1 302 Found\r\nlocation: " + r.url + "\r\ncontent-length: 0\r\n\r\n"}},
                  After::Hang}}});
            url = peer->base() + "/";
          }
          ClientSettings settings;
          settings.time_limit = 10s;
          auto client = FetchClient::open(settings);
          if (!client) return "open failed: " + debug_string(client.error());
          auto response = client->fetch(url);
          if (response) return std::string("fetched");
          return debug_string(response.error());
        },
        skip);
    if (!rendering) GTEST_SKIP() << skip;
    std::string tail = "source: " + r.source + " }";
    ASSERT_GE(rendering->size(), tail.size()) << *rendering;
    EXPECT_EQ(rendering->substr(rendering->size() - tail.size()), tail) << *rendering;
  }
}

// A joined thread may linger in /proc for a moment after pthread_join returns.
std::size_t settled_count(const char* dir, std::size_t expected) {
  std::size_t n = count_entries(dir);
  for (int i = 0; i < 200 && n > expected; ++i) {
    std::this_thread::sleep_for(10ms);
    n = count_entries(dir);
  }
  return n;
}

TEST_F(FetchClientTest, ReleasingTheLastShareLeavesNoThreadOrDescriptor) {
  std::string body = price_body("7");
  // Warm up the process-wide once-only state (OpenSSL, probe, proxy table).
  {
    auto warm = FetchClient::open();
  }
  // Runtimes may start helper threads of their own on the first thread start.
  std::size_t threads = count_entries("/proc/self/task");
  for (std::size_t before = 0; before != threads;) {
    before = threads;
    std::this_thread::sleep_for(50ms);
    threads = count_entries("/proc/self/task");
  }
  std::size_t fds = count_entries("/proc/self/fd");
  {
    HttpsPeer peer({{{{{ok_response(body)}}, After::Keep}}});
    auto client = FetchClient::open();
    ASSERT_TRUE(client);
    auto response = client->fetch(peer.base() + "/");
    ASSERT_TRUE(response);
    {
      FetchClient gone = std::move(*client);
    }
    // The response keeps the worker.
    EXPECT_GE(count_entries("/proc/self/task"), threads + 1);
    auto doc = std::move(*response).read_document();
    ASSERT_TRUE(doc);
  }
  EXPECT_EQ(settled_count("/proc/self/fd", fds), fds);
  EXPECT_EQ(settled_count("/proc/self/task", threads), threads);
}

}  // namespace
}  // namespace sq::client
