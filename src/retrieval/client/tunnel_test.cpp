/*
 * Checks the CONNECT exchange at three levels: the reader alone, the request bytes alone, and
 * open_tunnel over a scripted in-memory proxy. Reader tests cut an answer into pieces, feed them
 * in order and compare outcomes as text, so status and failure reason are checked together. The
 * split tests show that a verdict depends on the bytes gathered so far, apart from the minimum
 * length of the first read. The coroutine tests run an io_context to its end and then inspect what
 * the script recorded.
 */
#include "retrieval/client/tunnel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/debug_writer.h"
#include "retrieval/net/testing/memory_transport.h"

namespace sq::client {
namespace {

using Status = TunnelAnswerReader::Status;

// The expected half of a comparison; failure stays empty unless the status is Failed.
struct Expect {
  Status status;
  std::string_view failure = {};
};

// A view over the caller's characters, not a copy, so it must be used while they live. A literal's
// terminating NUL is left out, because string_view stops before it.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Text makes one EXPECT_EQ cover both fields and print readably. The failure text is shown only
// for Failed, so a stray text on another status would go unnoticed.
std::string describe(const TunnelAnswerReader::Outcome& o) {
  switch (o.status) {
    case Status::NeedMore:
      return "NeedMore";
    case Status::Established:
      return "Established";
    case Status::Failed:
      return "Failed: " + std::string(o.failure);
  }
  // Reached only by a value outside the enum.
  return "?";
}
// Goes through the other overload so that both sides of a comparison are worded the same way.
std::string describe(const Expect& e) {
  return describe(TunnelAnswerReader::Outcome{e.status, e.failure});
}

// Feeds `answer` as consecutive reads cut at `cuts`, stopping at the first
// outcome that is not NeedMore.
TunnelAnswerReader::Outcome feed_pieces(std::string_view answer, std::vector<std::size_t> cuts) {
  TunnelAnswerReader reader;
  // Cuts are ascending end offsets, and the answer's own end closes the last piece. For 20 bytes,
  // cuts {12, 15} give the reads [0,12), [12,15) and [15,20).
  cuts.push_back(answer.size());
  std::size_t at = 0;
  TunnelAnswerReader::Outcome last{Status::NeedMore, {}};
  for (std::size_t cut : cuts) {
    // Two equal cuts, or an empty answer, would give an empty piece here, which the reader takes
    // as the end of the stream.
    last = reader.feed(bytes(answer.substr(at, cut - at)));
    if (last.status != Status::NeedMore) return last;
    at = cut;
  }
  return last;
}

// `whole` is the outcome once all bytes are in; the split test expects it too when the first piece
// is long enough.
struct AnswerCase {
  const char* name;
  std::string_view answer;
  Expect whole;
};

// Answers whose outcome does not depend on where reads fall, once the first
// read has brought at least 12 bytes (every candidate blank line is the last).
const AnswerCase kAnswers[] = {
    {"established_http11", "HTTP/1.1 200 Connection established\r\n\r\n", {Status::Established}},
    {"established_http10", "HTTP/1.0 200 OK\r\n\r\n", {Status::Established}},
    {"established_with_fields",
     "HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 p\r\n\r\n",
     {Status::Established}},
    {"established_bare_status", "HTTP/1.1 200\r\n\r\n", {Status::Established}},
    // Only the beginning of the status line is looked at.
    {"status_prefix_only", "HTTP/1.1 2000 odd\r\n\r\n", {Status::Established}},
    {"status_line_without_blank_line", "HTTP/1.1 200 OK\r\n", {Status::NeedMore}},
    {"exactly_twelve_bytes", "HTTP/1.1 200", {Status::NeedMore}},
    {"lf_only_blank_line", "HTTP/1.1 200 OK\n\n", {Status::NeedMore}},
    {"auth_required",
     "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
     {Status::Failed, kTunnelAuthRequired}},
    {"auth_required_http10_is_plain_failure",
     "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
     {Status::Failed, kTunnelUnsuccessful}},
    {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", {Status::Failed, kTunnelUnsuccessful}},
    {"bad_gateway",
     "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n",
     {Status::Failed, kTunnelUnsuccessful}},
    {"lower_case_version", "http/1.1 200 OK\r\n\r\n", {Status::Failed, kTunnelUnsuccessful}},
    {"http2_version", "HTTP/2 200 OK\r\n\r\n", {Status::Failed, kTunnelUnsuccessful}},
    {"eleven_bytes", "HTTP/1.1 20", {Status::Failed, kTunnelUnsuccessful}},
    {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", {Status::Failed, kTunnelUnsuccessful}},
};

TEST(RoutingTunnelReaderTest, WholeAnswerInOneRead) {
  for (const auto& c : kAnswers) {
    EXPECT_EQ(describe(feed_pieces(c.answer, {})), describe(c.whole)) << c.name;
  }
}

// k starts at 1 and stays below the size, so neither piece is empty and no split is mistaken for
// an end of stream.
TEST(RoutingTunnelReaderTest, AnswerSplitAtEveryOffset) {
  for (const auto& c : kAnswers) {
    for (std::size_t k = 1; k < c.answer.size(); ++k) {
      // A first read of fewer than 12 bytes can never be judged a tunnel.
      Expect want = k < TunnelAnswerReader::kMinAnswer ? Expect{Status::Failed, kTunnelUnsuccessful}
                                                       : c.whole;
      // For the 16-byte "HTTP/1.1 200" plus blank line, k = 5 fails on the first piece, while k =
      // 14 gives NeedMore and then Established.
      EXPECT_EQ(describe(feed_pieces(c.answer, {k})), describe(want))
          << c.name << " split at " << k;
    }
  }
}

TEST(RoutingTunnelReaderTest, AnswerInThreePiecesAtEveryOffsetPair) {
  const std::string_view answer = "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n";
  // The first piece holds at least the 12 bytes of "HTTP/1.1 200", so the length check passes and
  // each pair of cuts must reach the blank line.
  for (std::size_t i = TunnelAnswerReader::kMinAnswer; i < answer.size(); ++i) {
    // Starting at i + 1 keeps the middle piece from being empty.
    for (std::size_t j = i + 1; j < answer.size(); ++j) {
      EXPECT_EQ(describe(feed_pieces(answer, {i, j})), "Established") << i << "," << j;
    }
  }
}

TEST(RoutingTunnelReaderTest, EndOfStreamFailsAtAnyPoint) {
  const std::string_view answer = "HTTP/1.1 200 OK\r\nVia: p\r\n";
  // No bytes at all is reported as an end of stream, not as a short answer, because on_read()
  // tests n before the length.
  EXPECT_EQ(describe(TunnelAnswerReader().feed({})), "Failed: unexpected eof while tunneling");
  // k runs up to the full size, since even the whole text lacks the blank line and must still be
  // waiting.
  for (std::size_t k = TunnelAnswerReader::kMinAnswer; k <= answer.size(); ++k) {
    TunnelAnswerReader reader;
    ASSERT_EQ(reader.feed(bytes(answer.substr(0, k))).status, Status::NeedMore) << k;
    // A valid 200 status line already in the buffer does not soften the end of the stream.
    EXPECT_EQ(describe(reader.on_read(0)), "Failed: unexpected eof while tunneling") << k;
  }
}

TEST(RoutingTunnelReaderTest, BytesAfterTheBlankLineKeepItReading) {
  TunnelAnswerReader reader;
  // The proxy's head and the first tunnel bytes in one read: not complete yet.
  EXPECT_EQ(describe(reader.feed(bytes("HTTP/1.1 200 OK\r\n\r\nxyz"))), "NeedMore");
  // The check looks at the end of the whole buffer: after 22 bytes ending in "xyz", these four
  // complete it, although the first blank line came earlier.
  EXPECT_EQ(describe(reader.feed(bytes("\r\n\r\n"))), "Established");

  // The same start, but the stream closes instead, so the blank line in the middle never counts.
  TunnelAnswerReader closed;
  EXPECT_EQ(describe(closed.feed(bytes("HTTP/1.1 200 OK\r\n\r\nxyz"))), "NeedMore");
  EXPECT_EQ(describe(closed.on_read(0)), "Failed: unexpected eof while tunneling");
}

TEST(RoutingTunnelReaderTest, BufferLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // Builds exactly `total` bytes. For 8192 with tail "b": 17 of head, 7 of "x-pad: ", 8165 of 'a',
  // 2 of CR LF and 1 of tail. `total` must be at least 26 plus the tail's size, or the unsigned
  // subtraction wraps. A tail of CR LF joins the one before it to form the blank line.
  auto filler = [&](std::size_t total, std::string_view tail) {
    std::string s = head;
    s += "x-pad: ";
    s.append(total - s.size() - tail.size() - 2, 'a');
    s += "\r\n";
    s += tail;
    return s;
  };
  struct Case {
    const char* name;
    std::string answer;
    // Bytes offered per read; the last read takes what is left.
    std::size_t piece;
    std::string want;
  };
  const Case cases[] = {
      {"full_buffer_without_blank_line", filler(8192, "b"), 8192,
       "Failed: proxy headers too long for tunnel"},
      {"full_buffer_in_small_reads", filler(8192, "b"), 100,
       "Failed: proxy headers too long for tunnel"},
      {"blank_line_ends_exactly_at_the_limit", filler(8192, "\r\n"), 8192, "Established"},
      {"blank_line_at_the_limit_in_small_reads", filler(8192, "\r\n"), 1000, "Established"},
      // A read never takes more than the buffer holds; the rest stays unread.
      {"more_than_the_buffer", filler(9000, "\r\n"), 9000,
       "Failed: proxy headers too long for tunnel"},
      {"one_byte_short_of_the_limit", filler(8191, "b"), 8191, "NeedMore"},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> cuts;
    // Stops short of the size because feed_pieces() adds the final cut. With 8192 bytes and a
    // piece of 100 the cuts are 100 to 8100, leaving a last read of 92; with a piece of 8192 there
    // are none.
    for (std::size_t at = c.piece; at < c.answer.size(); at += c.piece) cuts.push_back(at);
    EXPECT_EQ(describe(feed_pieces(c.answer, cuts)), c.want) << c.name;
  }
}

// Compares whole requests byte for byte, so field order, line ends and the repeated authority are
// all pinned. The host and the credentials are expected exactly as passed in.
TEST(RoutingTunnelRequestTest, ConnectBytes) {
  struct Case {
    const char* name;
    std::string_view host;
    std::uint16_t port;
    std::optional<std::string> credentials;
    std::string_view want;
  };
  const Case cases[] = {
      {"no_credentials", "api.example.test", 443, std::nullopt,
       "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n\r\n"},
      {"credentials", "api.example.test", 8443, "Basic dXNlcjpwYXNz",
       "CONNECT api.example.test:8443 HTTP/1.1\r\nHost: api.example.test:8443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"ipv6_host_keeps_brackets", "[::1]", 443, std::nullopt,
       "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
      {"ipv4_host", "192.0.2.7", 1, std::nullopt,
       "CONNECT 192.0.2.7:1 HTTP/1.1\r\nHost: 192.0.2.7:1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_request(c.host, c.port, c.credentials), c.want) << c.name;
  }
}

// The proxy: each scripted piece is one read and the stream ends after the
// last; every read, write and flush first answers WouldBlock so that the waits
// are exercised, and writes take at most 10 bytes so that partial writes are.
struct Proxy {
  // Member initializers have run before this body, so `script` already exists and the transport
  // already holds it.
  explicit Proxy(const std::vector<std::string>& reads) {
    for (const auto& piece : reads) script->push(piece);
    script->push_eof();
    script->stutter = true;
    script->write_limit = 10;
  }
  // Declared first because members are built in this order and `transport` needs both `script` and
  // `io`. Destruction runs in reverse, so the transport goes before its io_context.
  std::shared_ptr<net::testing::TransportScript> script =
      std::make_shared<net::testing::TransportScript>();
  asio::io_context io;
  net::testing::MemoryTransport transport{io.get_executor(), script};
};

std::string run_tunnel(Proxy& p, std::optional<std::string> credentials) {
  // Stays in place if the run ends without the coroutine storing an outcome, so a stalled tunnel
  // shows up as a mismatch.
  std::string result = "not finished";
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await open_tunnel(p.transport, "api.example.test", 443, credentials);
        result = r ? "ok" : debug_string(*r.error());
      },
      asio::detached);
  // Runs until no work is left, which keeps the locals captured by reference alive for as long as
  // the coroutine uses them.
  p.io.run();
  return result;
}

TEST(RoutingOpenTunnelTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    // -1 means no failure, here and in the next field.
    int fail_read_at;   // fails with ConnectionReset
    int fail_write_at;  // fails with BrokenPipe
    // Message failures are rendered in quotes, so they cannot be confused with the bare "ok".
    std::string want;
  };
  const Case cases[] = {
      {"established", {"HTTP/1.1 200 Connection established\r\n\r\n"}, -1, -1, "ok"},
      {"established_in_pieces",
       {"HTTP/1.1 200 Conn", "ection established\r\n", "\r\n"},
       -1,
       -1,
       "ok"},
      {"short_first_read", {"HTTP/1.1 ", "200 OK\r\n\r\n"}, -1, -1, "\"unsuccessful tunnel\""},
      {"auth_required",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       -1,
       -1,
       "\"proxy authentication required\""},
      {"refused", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, -1, -1, "\"unsuccessful tunnel\""},
      {"closed_at_once", {}, -1, -1, "\"unexpected eof while tunneling\""},
      {"closed_mid_head", {"HTTP/1.1 200 OK\r\n"}, -1, -1, "\"unexpected eof while tunneling\""},
      {"read_fails", {"HTTP/1.1 200 OK\r\n"}, 1, -1, debug_string(IoError::os(104))},
      {"write_fails", {}, -1, 2, debug_string(IoError::os(32))},
  };
  for (const auto& c : cases) {
    Proxy p(c.reads);
    p.script->fail_read_at = c.fail_read_at;
    p.script->fail_write_at = c.fail_write_at;
    // One errno serves both directions, so a case can set only one of the two failure points.
    // Cases without a failure get 32 as well, where it has no effect.
    p.script->fail_errno = c.fail_read_at >= 0 ? 104 : 32;
    EXPECT_EQ(run_tunnel(p, std::nullopt), c.want) << c.name;
    // A failed write ends open_tunnel before the flush, with the request only partly sent, so
    // these checks would not hold.
    if (c.fail_write_at < 0) {
      EXPECT_EQ(p.script->written,
                "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n\r\n")
          << c.name;
      // One flush, made after the whole request and before the first read, however the answer
      // turns out.
      EXPECT_EQ(p.script->flushes, 1) << c.name;
    }
  }
}

TEST(RoutingOpenTunnelTest, SendsCredentialsAndLeavesTunnelBytesUnread) {
  // Two pieces mean two reads: the first ends at the blank line, so open_tunnel returns without
  // asking for the second.
  Proxy p({"HTTP/1.1 200 OK\r\n\r\n", "tunnel bytes"});
  EXPECT_EQ(run_tunnel(p, "Basic dXNlcjpwYXNz"), "ok");
  EXPECT_EQ(p.script->written,
            "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // The answer ended at its blank line; what follows belongs to the tunnel.
  std::array<std::byte, 64> buf;
  (void)p.transport.try_read(buf);  // the WouldBlock first
  // Gets the second scripted piece whole, which shows that the tunnel's first bytes were left in
  // the transport.
  auto n = p.transport.try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), "tunnel bytes");
}

}  // namespace
}  // namespace sq::client
