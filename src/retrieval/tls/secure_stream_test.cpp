// Handshakes and record I/O against an OpenSSL server in a thread of the test,
// over the in-memory Transport.

#include "retrieval/tls/secure_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

#include "base/debug_writer.h"
#include "base/testing/case_name.h"
#include "retrieval/net/ip_literal.h"
#include "retrieval/net/testing/net_test_support.h"
#include "retrieval/tls/testing/tls_test_support.h"

namespace sq::tls {
namespace {

using namespace sq::tls::testing;

using net::testing::MemoryTransport;
using net::testing::TransportScript;

// What the client's stream does besides carrying the bytes.
struct StreamFaults {
  // Applies to reads and writes alike. Zero leaves both limits as TransportScript sets them.
  std::size_t max_chunk = 0;  // 0: no limit
  bool stutter = false;       // every call answers WouldBlock first
  // Fails the nth read (counted from 1) with this error; 0: never.
  int fail_read_at = 0;
  // Used together with fail_read_at: {0, false, 1, ECONNRESET} sets no chunk limit and no stutter,
  // and makes the first read fail with ECONNRESET.
  int fail_errno = 0;
};

// The stream between the client and the server of one test.
std::shared_ptr<TransportScript> stream(StreamFaults faults = {}) {
  auto s = std::make_shared<TransportScript>();
  if (faults.max_chunk != 0) s->read_limit = s->write_limit = faults.max_chunk;
  s->stutter = faults.stutter;
  // The script counts reads from zero, while StreamFaults counts from one. A 1 therefore becomes
  // index 0, the first read, and the default 0 becomes -1, which matches no read.
  s->fail_read_at = faults.fail_read_at - 1;
  s->fail_errno = faults.fail_errno;
  return s;
}

// Returns a view of the caller's characters without copying them, so the text must outlive every
// use of the span. The callers here pass string literals, which last for the whole program, so the
// span stays valid while a coroutine is suspended.
net::ConstByteSpan bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// What the client side saw of one connection.
struct ClientRun {
  // Set together with error_record when the handshake fails. While it is empty, the handshake
  // succeeded and the reply and final fields below carry the result.
  std::optional<std::string> handshake_error;  // debug rendering
  const TlsError* error = nullptr;
  std::optional<TlsError> error_record;
  std::string reply;
  // After a successful handshake exactly one of final_read and final_error is set. Zero means the
  // peer ended the stream with close_notify, while a failure means the stream broke off or could
  // not be read.
  std::optional<std::size_t> final_read;   // the read after the reply: 0 is the end
  std::optional<std::string> final_error;  // or its failure
  std::optional<IoError> final_error_record;
  // Copied from the script after the last read. It stays 0 when the handshake fails, because
  // ping_pong returns before it gets there.
  int would_blocks = 0;
};

// Both names live for the whole program, which meets the rule that handshake reads its host by
// reference when it is first awaited.
const net::Host kApiHost = net::DomainName{"api.example.test"};
const net::Host kProxyHost = net::DomainName{"proxy.example.test"};

// The host a test names: an IPv4 or IPv6 address text gives the address, any
// other text a domain name.
net::Host host_named(const std::string& text) {
  const std::optional<net::IpLiteral> ip = net::parse_ip_literal(text);
  if (!ip) return net::DomainName{text};
  if (ip->v6()) return net::Ipv6Address{ip->bytes};
  return net::Ipv4Address{{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}};
}

// The client half of one exchange: handshake, write "ping", collect the four-byte reply, then read
// once more to learn how the stream ended. The host text and the script are taken by value because
// the coroutine frame then owns them across suspensions. A reference to a caller's temporary could
// dangle once the coroutine suspends.
asio::awaitable<ClientRun> ping_pong(asio::any_io_executor ex, std::string host_text,
                                     std::shared_ptr<TransportScript> script) {
  ClientRun run;
  const net::Host host = host_named(host_text);
  auto secure =
      co_await handshake(client_context(), host, std::make_unique<MemoryTransport>(ex, script));
  if (!secure) {
    // The text is rendered before the error is moved into error_record, because a moved-from error
    // can no longer be relied on to print its contents.
    run.handshake_error = debug_string(secure.error());
    run.error_record.emplace(std::move(secure.error()));
    co_return run;
  }
  SecureStream& s = **secure;
  auto w = co_await net::async_write_all(s, bytes("ping"));
  EXPECT_TRUE(w.has_value());
  char buf[64];
  // A read may return fewer bytes than asked for, so "pong" can arrive in several pieces when the
  // stream is cut into small chunks. The loop gathers at least four bytes and leaves early on an
  // end or a failure, so a server that stops short shows up as a short reply and not as an endless
  // loop.
  while (run.reply.size() < 4) {
    auto n = co_await net::async_read(s, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 4));
    if (!n || *n == 0) break;
    run.reply.append(buf, *n);
  }
  // The server has nothing left to send after its reply, so this read shows how it closed: 0 after
  // close_notify, an error after an abrupt close.
  auto last = co_await net::async_read(s, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 64));
  if (last) {
    run.final_read = *last;
  } else {
    run.final_error = debug_string(last.error());
    run.final_error_record.emplace(std::move(last.error()));
  }
  run.would_blocks = script->would_blocks;
  co_return run;
}

struct Connection {
  ClientRun client;
  ServerReport server;
};

// Runs one client against one server thread over a shared in-memory stream. The server starts on
// the stream before the client's loop runs, since the client needs answers to get through its
// handshake. The server's report is collected only after the loop has ended. The optional inner
// identity is for a server that runs a second session inside the first.
Connection connect_once(Identity id, Script script, const std::string& host,
                        StreamFaults faults = {}, std::optional<Identity> inner = std::nullopt) {
  auto wire = stream(faults);
  TestServer server(std::move(id), script, std::move(inner));
  server.serve_peer(wire);
  // The lambda is not a coroutine itself: it only calls ping_pong, which copies its arguments into
  // its own frame. The captured references are therefore used only during the call.
  auto run =
      run_loop<ClientRun>([&](asio::any_io_executor ex) { return ping_pong(ex, host, wire); });
  Connection c;
  EXPECT_TRUE(run.has_value()) << "the client did not finish";
  // If the loop ended without a result, the client part stays default-constructed, which looks
  // like a handshake without error. The expectation above has already failed the test by then.
  if (run) c.client = std::move(*run);
  c.server = server.finish();
  return c;
}

// ---------------------------------------------------------------------------
// Successful connections.

struct SuccessCase {
  // Becomes part of the test's name through CaseName, and PrintTo prints it too.
  const char* name;
  CertSpec cert;
  std::string host;
  // The server name the server must have received. An empty optional requires that none was sent,
  // as for the address rows.
  std::optional<std::string> sni;
  StreamFaults options;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in its messages. Without
// it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshakeSuccessTest : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(TlsHandshakeSuccessTest, DataBothWaysThenCloseNotify) {
  const SuccessCase& c = GetParam();
  Connection conn = connect_once(TestPki::instance().issue(c.cert), Script::PongThenCloseNotify,
                                 c.host, c.options);
  // A fatal check, because the fields compared below carry no meaning if the handshake failed.
  ASSERT_EQ(conn.client.handshake_error, std::nullopt);
  EXPECT_TRUE(conn.server.handshake_done);
  EXPECT_EQ(conn.server.server_name, c.sni);
  EXPECT_EQ(conn.server.received, "ping");
  EXPECT_EQ(conn.client.reply, "pong");
  // The server's close_notify is an end of stream.
  EXPECT_EQ(conn.client.final_error, std::nullopt);
  EXPECT_EQ(conn.client.final_read, std::optional<std::size_t>(0));
  if (c.options.stutter) {
    // With one byte per call and each call refused first, a handshake meets far more than ten
    // refusals. The bound is loose because handshake sizes vary. It shows that the run really went
    // through the not-ready paths.
    EXPECT_GT(conn.client.would_blocks, 10);
  }
}

// In field order: one byte per call, every call answered WouldBlock first, and no failing read.
// This makes OpenSSL stop and resume in the middle of records and handshake messages.
const StreamFaults kChoppy{1, true, 0, 0};

// The certificate texts are subject alternative names, so "IP:::1" is the prefix "IP:" followed by
// the address "::1". The wildcard row replaces one whole label, "api", and must be accepted,
// unlike the partial wildcard among the failures. The choppy rows repeat a name and an address
// case to show that chunking changes neither result.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeSuccessTest,
    ::testing::Values(
        SuccessCase{"ExactName",
                    {"api", "DNS:api.example.test"},
                    "api.example.test",
                    "api.example.test",
                    {}},
        SuccessCase{"ExactNameOneByteAtATimeNotReadyEveryOtherCall",
                    {"api", "DNS:api.example.test"},
                    "api.example.test",
                    "api.example.test",
                    kChoppy},
        SuccessCase{"WholeLabelWildcard",
                    {"wild", "DNS:*.example.test"},
                    "api.example.test",
                    "api.example.test",
                    {}},
        SuccessCase{"Ipv4Literal", {"v4", "IP:127.0.0.1"}, "127.0.0.1", std::nullopt, {}},
        SuccessCase{"Ipv6Literal", {"v6", "IP:::1"}, "::1", std::nullopt, {}},
        SuccessCase{"Ipv6LiteralChoppy", {"v6", "IP:::1"}, "::1", std::nullopt, kChoppy}),
    sq::testing::CaseName());

// ---------------------------------------------------------------------------
// Failed handshakes: the exact rendering, with OpenSSL's texts of the linked
// library. What the program decides is checked as it is: the call code, the
// kind of cause, the code of the entry that reports the failure, first in the
// queue, and each entry's rendering. Where an entry was raised (function,
// file, line) and which entries OpenSSL queues after the first (3.5 adds one
// for the alert it fails to send over a closed stream) are the linked
// library's: they are taken from the entries themselves, and the drain must
// have taken the whole queue.

std::string rendered_stack(const ErrorStack& stack) {
  // Joins the entries with commas: none gives ErrorStack([]), two give ErrorStack([a, b]). Each
  // entry is rendered by expected_entry from its own values, so the format is pinned while the
  // places in OpenSSL's source are not.
  std::string out = "ErrorStack([";
  bool first = true;
  for (const auto& e : stack.errors()) {
    if (!first) out += ", ";
    first = false;
    out += expected_entry(e.code(), e.function(), e.file(), e.line(), e.data());
  }
  return out + "])";
}

// Code 0, X509_V_OK, gives X509VerifyResult { code: 0, error: "ok" }. The text is asked of the
// linked library, so a change of wording there does not break the comparison.
std::string rendered_verify(long code) {
  return "X509VerifyResult { code: " + std::to_string(code) + ", error: \"" +
         X509_verify_cert_error_string(code) + "\" }";
}

// One failing handshake and the record it must leave. A row sets first for a cause from OpenSSL's
// queue or io_cause for one from the stream. If both were set, first would win, and with neither
// the expected cause is None.
struct FailureCase {
  const char* name;
  CertSpec cert;
  std::string host;
  Script script;
  StreamFaults options;
  int call_code;                        // SSL_get_error's code
  std::optional<unsigned long> first;   // the first entry's code when the cause is Ssl
  std::optional<std::string> io_cause;  // expected rendering when the cause is Io
  // The certificate verification result kept beside the error. It is X509_V_OK in the rows that
  // fail before a certificate has been checked, such as a reset on the first read.
  long verify;
};

class TlsHandshakeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TlsHandshakeFailureTest, RendersExactly) {
  const FailureCase& c = GetParam();
  Connection conn = connect_once(TestPki::instance().issue(c.cert), c.script, c.host, c.options);
  ASSERT_TRUE(conn.client.handshake_error.has_value()) << "the handshake succeeded";
  // Filled in the same branch as handshake_error, so the check above makes this dereference valid.
  // The pointers taken from it below point into conn and must not outlive it.
  const TlsError& e = *conn.client.error_record;
  const TlsError::Ssl* ssl = e.ssl_failure();
  ASSERT_NE(ssl, nullptr) << *conn.client.handshake_error;

  // Everything the failing call queued went into the record.
  EXPECT_EQ(ERR_peek_error(), 0u);
  std::string cause = "None";
  // Only the first entry's code is compared with the row, since later entries depend on the
  // library. The whole stack still goes into the expected text, so each entry's rendering is
  // checked.
  if (c.first) {
    const ErrorStack* stack = ssl->error.ssl_error();
    ASSERT_NE(stack, nullptr) << *conn.client.handshake_error;
    ASSERT_FALSE(stack->empty()) << *conn.client.handshake_error;
    EXPECT_EQ(stack->errors()[0].code(), *c.first) << *conn.client.handshake_error;
    cause = "Some(Ssl(" + rendered_stack(*stack) + "))";
  } else if (c.io_cause) {
    cause = "Some(Io(" + *c.io_cause + "))";
  }
  // For StreamNotConnected, where SSL_ERROR_WANT_READ is 2, this builds Ssl(Error { code:
  // ErrorCode(2), cause: Some(Io(Os { ... })) }, X509VerifyResult { code: 0, ... }).
  std::string want = "Ssl(Error { code: ErrorCode(" + std::to_string(c.call_code) +
                     "), cause: " + cause + " }, " + rendered_verify(c.verify) + ")";
  EXPECT_EQ(*conn.client.handshake_error, want);
}

// The middle argument is the function code. OpenSSL 3 keeps only library and reason in an error
// code, so 0 there lets the packed value be compared directly with a queued entry's code.
const unsigned long kVerifyFailed = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
const unsigned long kUnexpectedEof = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING);

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Builds the expected rendering of an operating system error. The kind is passed in as text
// because the mapping from errno to kind is part of what the test checks, while the message is
// looked up so that the expected text follows the platform.
std::string os_error(int code, const char* kind) {
  std::string out = "Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: ";
  append_quoted(out, os_error_message(code));
  return out + " }";
}

// The first six rows fail on the certificate: its name, its validity window, its issuer or its
// address. The later ones fail on the stream or the protocol before a certificate is judged. In
// DnsNameDoesNotCoverIpLiteral the certificate holds the right digits as a DNS name, but an
// address check compares only IP entries, so it must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeFailureTest,
    ::testing::Values(FailureCase{"WrongHost",
                                  {"api", "DNS:api.example.test"},
                                  "other.example.test",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_HOSTNAME_MISMATCH},
                      FailureCase{"PartialLabelWildcard",
                                  {"partial", "DNS:ap*.example.test"},
                                  "api.example.test",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_HOSTNAME_MISMATCH},
                      FailureCase{"Expired",
                                  {"old", "DNS:api.example.test", -30, -1},
                                  "api.example.test",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_CERT_HAS_EXPIRED},
                      FailureCase{"SelfSigned",
                                  {"self", "DNS:api.example.test", -1, 30, true},
                                  "api.example.test",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                      FailureCase{"WrongIpAddress",
                                  {"v4", "IP:127.0.0.2"},
                                  "127.0.0.1",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_IP_ADDRESS_MISMATCH},
                      FailureCase{"DnsNameDoesNotCoverIpLiteral",
                                  {"v4", "DNS:127.0.0.1"},
                                  "127.0.0.1",
                                  Script::HandshakeOnly,
                                  {},
                                  SSL_ERROR_SSL,
                                  kVerifyFailed,
                                  std::nullopt,
                                  X509_V_ERR_IP_ADDRESS_MISMATCH},
                      FailureCase{"PeerIsNotTls",
                                  {"api", "DNS:api.example.test"},
                                  "api.example.test",
                                  Script::NotTls,
                                  {},
                                  SSL_ERROR_SSL,
                                  ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER),
                                  std::nullopt,
                                  X509_V_OK},
                      FailureCase{"PeerClosesMidHandshake",
                                  {"api", "DNS:api.example.test"},
                                  "api.example.test",
                                  Script::CloseMidHandshake,
                                  {},
                                  SSL_ERROR_SSL,
                                  kUnexpectedEof,
                                  std::nullopt,
                                  X509_V_OK},
                      FailureCase{"StreamResetDuringHandshake",
                                  {"api", "DNS:api.example.test"},
                                  "api.example.test",
                                  Script::HandshakeOnly,
                                  {0, false, 1, ECONNRESET},
                                  SSL_ERROR_SYSCALL,
                                  std::nullopt,
                                  os_error(ECONNRESET, "ConnectionReset"),
                                  X509_V_OK},
                      // A stream that reports "not connected" asks OpenSSL to retry, but it
                      // never becomes ready: the handshake fails instead of waiting forever.
                      FailureCase{"StreamNotConnected",
                                  {"api", "DNS:api.example.test"},
                                  "api.example.test",
                                  Script::HandshakeOnly,
                                  {0, false, 1, ENOTCONN},
                                  SSL_ERROR_WANT_READ,
                                  std::nullopt,
                                  os_error(ENOTCONN, "NotConnected"),
                                  X509_V_OK}),
    sq::testing::CaseName());

// The partial-wildcard row above only means something if OpenSSL would
// otherwise accept the name.
TEST(TlsHostCheckTest, PartialWildcardMatchesWithoutTheFlag) {
  Identity id = TestPki::instance().issue({"partial", "DNS:ap*.example.test"});
  // X509_check_host returns 1 for a match and 0 for none, and a length of 0 makes it measure the
  // name itself. The same certificate matches here and fails below with the flag, so the flag
  // alone makes the difference.
  EXPECT_EQ(X509_check_host(id.cert.get(), "api.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(id.cert.get(), "api.example.test", 0,
                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr),
            0);
}

// ---------------------------------------------------------------------------
// Closing.

// Without close_notify the stream may have been cut short: the read fails
// (OpenSSL's "unexpected eof while reading", first in the queue) instead of
// ending the stream.
TEST(TlsCloseTest, PeerClosesWithoutCloseNotify) {
  Connection conn = connect_once(TestPki::instance().issue({"api", "DNS:api.example.test"}),
                                 Script::PongThenAbruptClose, "api.example.test");
  ASSERT_EQ(conn.client.handshake_error, std::nullopt);
  EXPECT_EQ(conn.client.reply, "pong");
  EXPECT_EQ(conn.client.final_read, std::nullopt);
  ASSERT_TRUE(conn.client.final_error_record.has_value());
  const IoError& e = *conn.client.final_error_record;
  EXPECT_EQ(e.kind(), IoErrorKind::Other);
  // The payload is the error carried by the Custom form. The cast gives null if another type is
  // carried, so it is checked before use. The pointer belongs to the record in conn.
  auto* call = dynamic_cast<const SslCallError*>(e.payload());
  ASSERT_NE(call, nullptr) << *conn.client.final_error;
  ASSERT_NE(call->ssl_error(), nullptr) << *conn.client.final_error;
  ASSERT_FALSE(call->ssl_error()->empty()) << *conn.client.final_error;
  EXPECT_EQ(call->ssl_error()->errors()[0].code(), kUnexpectedEof);
  // OpenSSL's error queue belongs to the thread and outlives the connection. An entry left behind
  // could be taken by a later call's SSL_get_error for a failure of that call.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(*conn.client.final_error,
            "Custom { kind: Other, error: Error { code: ErrorCode(1), cause: Some(Ssl(" +
                rendered_stack(*call->ssl_error()) + ")) } }");
}

// The client's shut-down sends close_notify; the peer answers with its own,
// which reads as the end of stream.
TEST(TlsCloseTest, ShutdownSendsCloseNotify) {
  auto wire = stream();
  TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}), Script::Echo);
  server.serve_peer(wire);
  struct Seen {
    std::string echoed;
    bool shut_down = false;
    std::optional<std::size_t> after;
  };
  // The captured wire lives in the lambda object and not in the coroutine's frame, so run_loop has
  // to keep the lambda until the coroutine has finished.
  auto seen = run_loop<Seen>([wire](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    auto s =
        co_await handshake(client_context(), kApiHost, std::make_unique<MemoryTransport>(ex, wire));
    if (!s) {
      // The ASSERT macros leave a function with a plain return, which a coroutine does not allow.
      // A failure is recorded and the coroutine returns what it has so far.
      ADD_FAILURE() << debug_string(s.error());
      co_return out;
    }
    EXPECT_TRUE((co_await net::async_write_all(**s, bytes("hello"))).has_value());
    char buf[16];
    // The echo of the five bytes may come back in parts, so reads are added up until all have
    // arrived or the stream ends.
    while (out.echoed.size() < 5) {
      auto n = co_await net::async_read(**s, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 16));
      if (!n || *n == 0) break;
      out.echoed.append(buf, *n);
    }
    // This closes only the client's sending side. The session can still be read, and the next read
    // picks up the server's answering close_notify and reports 0.
    out.shut_down = (co_await net::async_shutdown(**s)).has_value();
    auto n = co_await net::async_read(**s, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 16));
    if (n) out.after = *n;
    co_return out;
  });
  ASSERT_TRUE(seen.has_value());
  const ServerReport& report = server.finish();
  EXPECT_EQ(seen->echoed, "hello");
  EXPECT_TRUE(seen->shut_down);
  EXPECT_EQ(seen->after, std::optional<std::size_t>(0));
  EXPECT_EQ(report.received, "hello");
  EXPECT_TRUE(report.saw_close_notify);
}

// One read takes every record that has arrived, up to the buffer's size; the
// end or failure met after them is the next read's answer, with nothing lost.
TEST(TlsReadTest, OneReadTakesSeveralRecords) {
  // One way for the server to end after sending its reply in several records, and what the second
  // read must then return.
  struct Row {
    const char* name;
    Script script;
    bool clean_end;  // close_notify: the next read is the end, else the failure
  };
  const Row rows[] = {
      {"close_notify", Script::PongInRecordsThenCloseNotify, true},
      {"abrupt_close", Script::PongInRecordsThenAbruptClose, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own stream and server, because a closed stream cannot carry a second
    // handshake.
    auto wire = stream();
    TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}), row.script);
    server.serve_peer(wire);
    struct Seen {
      std::optional<std::string> first;
      // Only one of then and then_failure is filled, depending on whether the second read returned
      // a count or an error.
      std::optional<std::size_t> then;
      std::optional<IoError> then_failure;
    };
    auto seen = run_loop<Seen>([wire](asio::any_io_executor ex) -> asio::awaitable<Seen> {
      Seen out;
      auto s = co_await handshake(client_context(), kApiHost,
                                  std::make_unique<MemoryTransport>(ex, wire));
      if (!s) {
        ADD_FAILURE() << debug_string(s.error());
        co_return out;
      }
      EXPECT_TRUE((co_await net::async_write_all(**s, bytes("ping"))).has_value());
      // Everything the server sends, its close included, is there before the read.
      asio::steady_timer pause(ex);
      // Polls for at most 2000 rounds of 5 ms, about ten seconds, so a server that never closes
      // makes the later checks fail instead of hanging the test. Without the wait the read could
      // find only the first record there and stop at WouldBlock, and the test would depend on
      // timing.
      for (int i = 0; i < 2000; ++i) {
        {
          // The inner block ends the lock before the co_await below. Keeping it across the
          // suspension would shut the server's thread out of the stream it still has to write to
          // and close.
          std::lock_guard lock(wire->mutex);
          if (wire->peer_closed) break;
        }
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      char buf[64];
      // Calls try_read directly so that one call's result is seen, with no waiting or retrying
      // around it. The buffer has room for 64 bytes and "pong" fills four, so the read goes on
      // past the records and meets the close. Since bytes were already filled, it returns 4 and
      // the close is held back.
      auto n = (**s).try_read(net::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf));
      if (!n) {
        ADD_FAILURE() << debug_string(n.error());
        co_return out;
      }
      out.first.emplace(buf, *n);
      // Answers with what the first read held back: 0 for close_notify, the unexpected end for the
      // abrupt close. A SecureStream that dropped the held result could not report the failure
      // that followed the data.
      auto next = (**s).try_read(net::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf));
      if (next) {
        out.then = *next;
      } else {
        out.then_failure.emplace(std::move(next.error()));
      }
      co_return out;
    });
    ASSERT_TRUE(seen.has_value());
    server.finish();
    EXPECT_EQ(seen->first, std::optional<std::string>("pong"));
    if (row.clean_end) {
      EXPECT_EQ(seen->then, std::optional<std::size_t>(0));
    } else {
      ASSERT_TRUE(seen->then_failure.has_value());
      auto* call = dynamic_cast<const SslCallError*>(seen->then_failure->payload());
      ASSERT_NE(call, nullptr) << debug_string(*seen->then_failure);
      ASSERT_NE(call->ssl_error(), nullptr);
      ASSERT_FALSE(call->ssl_error()->empty());
      EXPECT_EQ(call->ssl_error()->errors()[0].code(), kUnexpectedEof);
    }
  }
}

// A promise of bytes to come reaches the stream below less what OpenSSL holds
// already: the decrypted bytes not yet read, and the record it may have
// begun to read.
TEST(TlsReadTest, PromiseLeavesOutWhatOpenSslHolds) {
  auto wire = stream();
  TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}),
                    Script::PongThenCloseNotify);
  server.serve_peer(wire);
  auto promised = run_loop<std::vector<std::uint64_t>>(
      [wire](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint64_t>> {
        auto s = co_await handshake(client_context(), kApiHost,
                                    std::make_unique<MemoryTransport>(ex, wire));
        if (!s) {
          ADD_FAILURE() << debug_string(s.error());
          co_return std::vector<std::uint64_t>{};
        }
        EXPECT_TRUE((co_await net::async_write_all(**s, bytes("ping"))).has_value());
        std::byte first[1];
        auto n = co_await net::async_read(**s, first);  // "p"; "ong" stay decrypted in OpenSSL
        EXPECT_TRUE(n && *n == 1);
        // Three decrypted bytes are still unread, and 18437 more are set aside for a record that
        // may be partly read. So 100000 becomes 81560, 18440 becomes exactly 0, and 18441 becomes
        // 1. The last promise, 0, is smaller than what is held and must stop at 0, since an
        // unsigned subtraction would wrap to a huge number.
        for (std::uint64_t bytes : {std::uint64_t{100000}, std::uint64_t{3 + 18437},
                                    std::uint64_t{3 + 18437 + 1}, std::uint64_t{0}}) {
          (**s).expect_incoming(bytes);
        }
        // The script is shared with the server's thread. The lock is held until the copy for the
        // result has been made.
        std::lock_guard lock(wire->mutex);
        co_return wire->promised;
      });
  server.finish();
  ASSERT_TRUE(promised.has_value());
  // One entry for each call, in order, so promises reduced to 0 must still be passed on to the
  // stream below.
  EXPECT_EQ(*promised, (std::vector<std::uint64_t>{100000 - 3 - 18437, 0, 1, 0}));
}

// ---------------------------------------------------------------------------
// TLS inside TLS, as through a proxy reached over https.

TEST(TlsTunnelTest, InnerSessionOverSecureStream) {
  // The faults apply to the lowest stream. In the choppy run the outer session's WouldBlock must
  // pass through the inner one as not ready, and both handshakes must resume from it.
  for (StreamFaults faults : {StreamFaults{}, kChoppy}) {
    SCOPED_TRACE(faults.stutter ? "choppy" : "plain");
    auto wire = stream(faults);
    TestServer server(TestPki::instance().issue({"proxy", "DNS:proxy.example.test"}),
                      Script::Tunnel, TestPki::instance().issue({"api", "DNS:api.example.test"}));
    server.serve_peer(wire);
    struct Seen {
      std::string reply;
      std::optional<std::size_t> after;
    };
    auto seen = run_loop<Seen>([wire](asio::any_io_executor ex) -> asio::awaitable<Seen> {
      Seen out;
      auto outer = co_await handshake(client_context(), kProxyHost,
                                      std::make_unique<MemoryTransport>(ex, wire));
      if (!outer) {
        ADD_FAILURE() << debug_string(outer.error());
        co_return out;
      }
      // Ownership of the outer session moves into the inner one, so from here on only inner is
      // used. Destroying inner frees both sessions and the in-memory stream beneath them. The name
      // checked is now the API host's and no longer the proxy's.
      auto inner = co_await handshake(client_context(), kApiHost, std::move(*outer));
      if (!inner) {
        ADD_FAILURE() << debug_string(inner.error());
        co_return out;
      }
      EXPECT_TRUE((co_await net::async_write_all(**inner, bytes("ping"))).has_value());
      char buf[16];
      while (out.reply.size() < 4) {
        auto n =
            co_await net::async_read(**inner, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 4));
        if (!n || *n == 0) break;
        out.reply.append(buf, *n);
      }
      auto n =
          co_await net::async_read(**inner, net::ByteSpan(reinterpret_cast<std::byte*>(buf), 16));
      if (n) out.after = *n;
      co_return out;
    });
    ASSERT_TRUE(seen.has_value());
    const ServerReport& report = server.finish();
    EXPECT_TRUE(report.handshake_done);
    // The report holds the name sent in the inner handshake, not the proxy name of the outer one,
    // which shows that the second session reached the server through the first.
    EXPECT_EQ(report.server_name, "api.example.test");
    EXPECT_EQ(report.received, "ping");
    EXPECT_EQ(seen->reply, "pong");
    EXPECT_EQ(seen->after, std::optional<std::size_t>(0));
  }
}

// ---------------------------------------------------------------------------
// Abandoning a handshake releases the stream (and with it the descriptor the
// in-memory stream waits on).

TEST(TlsAbandonTest, CancelledHandshakeLeavesNoDescriptor) {
  using namespace asio::experimental::awaitable_operators;
  // Counted before the stream and the server exist. The block below destroys both before the
  // second count, so a difference can come only from something that was left open.
  int before = net::testing::count_open_fds();
  {
    auto wire = stream();
    TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}), Script::Silent);
    server.serve_peer(wire);
    auto timed_out = run_loop<bool>([wire](asio::any_io_executor ex) -> asio::awaitable<bool> {
      asio::steady_timer timer(ex, std::chrono::milliseconds(50));
      // The operator starts both, takes the first to finish and cancels the other, then waits
      // until both have ended. The silent server leaves the handshake waiting, so the 50 ms timer
      // wins. The timer has no value and shows up in the result as std::monostate.
      auto r = co_await (
          handshake(client_context(), kApiHost, std::make_unique<MemoryTransport>(ex, wire)) ||
          timer.async_wait(asio::use_awaitable));
      co_return std::holds_alternative<std::monostate>(r);  // the timer won
    });
    EXPECT_EQ(timed_out, std::optional<bool>(true));
    server.finish();  // ends when the client's end has been released
    EXPECT_TRUE(wire->released());
  }
  EXPECT_EQ(net::testing::count_open_fds(), before);
}

// The same check with no cancellation: the io_context is destroyed while the handshake is
// suspended, so the coroutine's frame is destroyed without being resumed and has to release the
// stream that way.
TEST(TlsAbandonTest, DestroyedLoopLeavesNoDescriptor) {
  int before = net::testing::count_open_fds();
  {
    auto wire = stream();
    TestServer server(TestPki::instance().issue({"api", "DNS:api.example.test"}), Script::Silent);
    server.serve_peer(wire);
    {
      // The io_context has a scope of its own so that it is gone before server.finish(), which
      // ends only once the client's end is released.
      asio::io_context io;
      bool finished = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto s = co_await handshake(client_context(), kApiHost,
                                        std::make_unique<MemoryTransport>(io.get_executor(), wire));
            finished = true;
          },
          asio::detached);
      io.run_for(std::chrono::milliseconds(50));
      // Shows that the handshake was still waiting after 50 ms. If it had finished, destroying the
      // loop would no longer test an abandoned handshake.
      EXPECT_FALSE(finished);
    }
    server.finish();
    EXPECT_TRUE(wire->released());
  }
  EXPECT_EQ(net::testing::count_open_fds(), before);
}

}  // namespace
}  // namespace sq::tls
