/*
 * Exercises one HTTP/1.1 client connection from request to reuse or close, with a scripted
 * in-memory transport as the peer. A test scripts what the transport will read, starts a request
 * as a coroutine, runs the event loop until it is quiet, and then checks the answer, the body, the
 * bytes written and whether the connection is ready or closed. The script object is shared between
 * test and transport, so it can be changed mid-exchange and read after the transport has gone.
 * Most scripted responses are hidden until the request has been written, because an idle
 * connection is reading too and would take early bytes as unexpected. The last tests leave the
 * fixture to destroy the loop under a live connection and to consume a body from a second thread.
 */
#include "retrieval/http1/connection_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/failure.h"
#include "retrieval/net/testing/memory_transport.h"
#include "retrieval/net/testing/net_test_support.h"
#include "retrieval/net/wake_flag.h"

namespace sq::http1 {
namespace {

using net::testing::MemoryTransport;
using net::testing::TransportScript;
using Outcome = std::expected<Response, ExchangeError>;

// The smallest request the tests send. The 27 bytes "GET / HTTP/1.1\r\nhost: h\r\n\r\n" in the
// write checks come from it, so a header added here would change those expectations.
RequestHead get(std::string target = "/") {
  RequestHead h;
  h.method = "GET";
  h.target = std::move(target);
  h.headers.push_back(HeaderField{"host", "h"});
  return h;
}

// Flattens an outcome to one string so that tables can compare successes and failures alike. A
// success shows only its status code; the body has to be checked separately.
std::string describe(const Outcome& o) {
  if (!o) return debug_string(o.error());
  return "status " + std::to_string(o->head.status);
}

// For a consumer running on the loop itself: the next chunk, End or Failed,
// suspending until one is available. The waker is called on the loop here.
asio::awaitable<BodyPoll> next_body_event(BodyStream& body) {
  // Shared with the waker, which holds its own reference, so a waker kept by the stream stays
  // valid even if this coroutine has already ended. One flag serves every round of the loop.
  auto available = std::make_shared<net::WakeFlag>();
  for (;;) {
    // The waker is registered by the same call that reports Pending, so polling has to come before
    // the wait.
    BodyPoll p = body.poll([available] { available->set(); });
    if (!std::holds_alternative<BodyPending>(p)) co_return p;
    net::WakeOutcome woke = co_await available->wait();
    // A cancelled wait ends the loop with the same failure a lost connection gives, so the caller
    // has no third kind of ending to handle.
    if (woke == net::WakeOutcome::Cancelled)
      co_return BodyFailed{ExchangeError::body_connection_error()};
  }
}

// Holds one loop, one script and one driver, all used on the test's own thread. Nothing progresses
// until drive() runs the loop, which lets a test place peer events exactly before or after a
// request.
class Http1DriverTest : public ::testing::Test {
 protected:
  // Also called again by table tests, for a fresh connection per row.
  void SetUp() override {
    // A new script replaces the old one instead of being cleared, because the previous row's
    // transport was given the old object and its task may still have to wind down on the same
    // loop.
    script_ = std::make_shared<TransportScript>();
    // Assigning here releases the previous row's driver. The loop is not run, so a test can still
    // script the peer before the new connection's task takes its first turn.
    driver_ = ConnectionDriver::start(
        io_.get_executor(), std::make_unique<MemoryTransport>(io_.get_executor(), script_),
        net::PostFromOutside::unguarded(io_.get_executor()));
  }

  // Runs the loop until nothing is left to do right now.
  void drive() { net::testing::run_until_quiet(io_); }

  // Shared by the test and the spawned coroutine. An empty outcome after drive() means that
  // send_request has not answered.
  struct Call {
    std::optional<Outcome> outcome;
  };

  // Starts send_request on the loop; the outcome appears once the loop has run.
  std::shared_ptr<Call> send(RequestHead head = get()) {
    // Held by shared_ptr so the coroutine can store its result even if the test has let its own
    // reference go.
    auto call = std::make_shared<Call>();
    // The lambda captures a copy of the driver handle, so the connection stays held until
    // send_request has answered, even if the test resets driver_. It is mutable so that the head
    // can be moved out of the capture.
    asio::co_spawn(
        io_,
        [d = driver_, call, head = std::move(head)]() mutable -> asio::awaitable<void> {
          call->outcome = co_await d->send_request(std::move(head));
        },
        asio::detached);
    return call;
  }

  // One whole exchange: `arrange` scripts the peer, whose reads show only once
  // the request has been written; then the request is sent.
  Outcome exchange_with(const std::function<void(TransportScript&)>& arrange,
                        RequestHead head = get()) {
    // Sets the threshold relative to what earlier exchanges wrote: 1 on a fresh connection, 28
    // after one 27-byte request. It must come before arrange and before the loop runs, or the idle
    // read could meet the response or an end of stream ahead of the request.
    script_->release_at_written = script_->written.size() + 1;
    arrange(*script_);
    auto call = send(std::move(head));
    drive();
    // An unanswered request becomes a recognisable failure text, so the test fails with a message
    // instead of reading an empty optional.
    if (!call->outcome) return std::unexpected(ExchangeError::canceled("test: no answer"));
    return std::move(*call->outcome);
  }

  // Convenience form for a peer that answers with one block of bytes.
  Outcome exchange(std::string response, RequestHead head = get()) {
    return exchange_with(
        [&](TransportScript& s) {
          // An empty response adds nothing to the script. Tests pass "" when they have already
          // pushed their own sequence of pieces, blocks and errors.
          if (!response.empty()) s.push(response);
        },
        std::move(head));
  }

  // Polls the body on this thread, driving the loop while it is pending:
  // "<data> End" or "<data> <failure rendering>".
  std::string collect(BodyStream& body) {
    // Data comes first, then a space, then the ending, so an empty body gives " End" and a body
    // cut after "ab" gives "ab ExchangeError(...)".
    std::string data;
    // The bound turns a body that never ends into the text " (hangs)", which fails the comparison
    // instead of blocking the whole run.
    for (int i = 0; i < 10000; ++i) {
      // The waker can be empty because this thread runs the loop itself and simply polls again
      // afterwards.
      BodyPoll p = body.poll([] {});
      if (auto* c = std::get_if<BodyChunk>(&p)) {
        data += c->bytes.view();
      } else if (std::holds_alternative<BodyEnd>(p)) {
        return data + " End";
      } else if (auto* f = std::get_if<BodyFailed>(&p)) {
        return data + " " + debug_string(f->error);
      } else {
        // The loop runs only when nothing is available, so chunks already delivered are taken
        // without giving the connection another turn.
        drive();
      }
    }
    return data + " (hangs)";
  }

  // Declared first and therefore destroyed last: the driver handle and the script reference go
  // before the loop and the tasks it still owns.
  asio::io_context io_;
  std::shared_ptr<TransportScript> script_ = std::make_shared<TransportScript>();
  std::shared_ptr<ConnectionDriver> driver_;
};

// Two exchanges on one connection, the first framed by length and the second by chunks, to show
// that nothing of the first leaks into the second.
TEST_F(Http1DriverTest, LengthBodyThenReuse) {
  Outcome r = exchange("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello");
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->head.status, 200);
  ASSERT_EQ(r->head.headers.size(), 2u);
  // The peer sent "Content-Length"; header names come out in lower case.
  EXPECT_EQ(r->head.headers[0].name, "content-length");
  EXPECT_EQ(r->head.headers[1].value, "b");
  // The hint counts bytes not yet handed to the consumer. It is 5 here although all five have
  // arrived, and falls to 0 once they are taken.
  EXPECT_EQ(r->body.remaining_hint(), std::optional<std::uint64_t>(5));
  // The whole body came with the head: its end is read, the connection is free
  // even before the chunk is taken.
  EXPECT_TRUE(driver_->ready());
  EXPECT_EQ(collect(r->body), "hello End");
  EXPECT_EQ(r->body.remaining_hint(), std::optional<std::uint64_t>(0));
  drive();
  EXPECT_TRUE(driver_->ready());
  EXPECT_EQ(script_->written, "GET / HTTP/1.1\r\nhost: h\r\n\r\n");

  Outcome again = exchange(
      "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", get("/second"));
  ASSERT_TRUE(again) << describe(again);
  // A chunked body does not announce its total, so there is no hint at all, which differs from a
  // hint of 0.
  EXPECT_EQ(again->body.remaining_hint(), std::nullopt);
  EXPECT_EQ(collect(again->body), "abc End");
  drive();
  EXPECT_TRUE(driver_->ready());
  // The written text accumulates over the connection's life; both requests in one string prove
  // that the second used the same connection.
  EXPECT_EQ(script_->written,
            "GET / HTTP/1.1\r\nhost: h\r\n\r\nGET /second HTTP/1.1\r\nhost: h\r\n\r\n");
}

// Forces the head out through short writes and blocked attempts, and checks that it is still one
// continuous buffer.
TEST_F(Http1DriverTest, HeadIsOneBufferWrittenOnceAndFlushed) {
  script_->write_limit = 7;
  script_->write_blocks = 1;
  script_->flush_blocks = 2;
  RequestHead h = get();
  h.headers.push_back(HeaderField{"accept", "*/*"});
  // This field must not reach the wire: the request carries no body, so announcing a chunked one
  // would leave the peer waiting for it. The expected text below lacks it.
  h.headers.push_back(HeaderField{"transfer-encoding", "chunked"});
  Outcome r = exchange("HTTP/1.1 204 No Content\r\n\r\n", h);
  ASSERT_TRUE(r) << describe(r);
  const std::string expected = "GET / HTTP/1.1\r\nhost: h\r\naccept: */*\r\n\r\n";
  EXPECT_EQ(script_->written, expected);
  // Every write is offered what the previous ones left of the one buffer.
  std::vector<std::size_t> offers;
  // With 7 bytes accepted at a time, the 40-byte head is offered as 40, 33, 26, 19, 12 and 5. A
  // head sent field by field would show small first offers instead.
  for (std::size_t left = expected.size(); left > 0; left -= std::min<std::size_t>(left, 7)) {
    offers.push_back(left);
  }
  EXPECT_EQ(script_->offered, offers);
  // A 204 has no body by definition, so the stream is empty from the start, with a known remainder
  // of 0 and an immediate End.
  EXPECT_TRUE(r->body.is_empty());
  EXPECT_EQ(r->body.remaining_hint(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(collect(r->body), " End");
  drive();
  EXPECT_TRUE(driver_->ready());
}

TEST_F(Http1DriverTest, ResponseInPiecesWithWouldBlockBetween) {
  // Packs the awkward parts into one response: an informational head to skip, a coding list ending
  // in chunked, a chunk extension and a trailer. Only "hello" and " world" may come out.
  const std::string response =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\ntrailer: x\r\n\r\n";
  // A step of 1 puts a boundary between all bytes, including each CR and LF; the larger steps move
  // the cuts so that tokens and line ends split in other places.
  for (std::size_t step : {1u, 2u, 5u, 13u}) {
    SetUp();
    for (std::size_t i = 0; i < response.size(); i += step) {
      script_->push(response.substr(i, step));
      // After each piece the reader finds nothing more and has to wait, so the parser must resume
      // from a partial line or chunk instead of seeing it whole.
      script_->push_block();
    }
    Outcome r = exchange("");
    ASSERT_TRUE(r) << describe(r) << " step " << step;
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(collect(r->body), "hello world End") << "step " << step;
    drive();
    EXPECT_TRUE(driver_->ready()) << "step " << step;
  }
}

// Checks back-pressure by counting the script entries left unread: the connection reads ahead by
// no more than the one chunk waiting for the consumer.
TEST_F(Http1DriverTest, AtMostOneUndeliveredChunk) {
  script_->push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  script_->push("6\r\nsecond\r\n");
  script_->push("5\r\nthird\r\n0\r\n\r\n");
  // Set by hand because send() is called directly here; exchange_with would otherwise do it. It
  // keeps the three pieces hidden from the idle read.
  script_->release_at_written = 1;
  auto call = send();
  drive();
  ASSERT_TRUE(call->outcome && *call->outcome);
  BodyStream& body = (*call->outcome)->body;
  // The first chunk waits in the slot: nothing more is read.
  EXPECT_EQ(script_->reads.size(), 2u);
  EXPECT_FALSE(driver_->ready());

  // Takes a single event without running the loop, so each later drive() shows exactly what
  // freeing the slot allowed the connection to read.
  auto take = [&]() -> std::string {
    BodyPoll p = body.poll([] {});
    if (auto* c = std::get_if<BodyChunk>(&p)) return std::string(c->bytes.view());
    return std::holds_alternative<BodyEnd>(p) ? "<end>" : "<other>";
  };
  EXPECT_EQ(take(), "first");
  drive();
  // Taking "first" freed the slot, which allowed one more read and no further: "second" now waits
  // and the last piece is still unread.
  EXPECT_EQ(script_->reads.size(), 1u);
  EXPECT_EQ(take(), "second");
  drive();
  EXPECT_EQ(script_->reads.size(), 0u);
  // The body's end was read with the last chunk: the connection is free again
  // although that chunk has not been taken yet.
  EXPECT_TRUE(driver_->ready());
  EXPECT_EQ(take(), "third");
  EXPECT_EQ(take(), "<end>");
  // End repeats on later polls, so a consumer that polls once too often gets no failure.
  EXPECT_EQ(take(), "<end>");
}

// Both responses have heads of equal length and six-byte bodies. If the read buffer were reused
// while the first chunk is held, "ghijkl" would land where "abcdef" was, and the final check would
// show it.
TEST_F(Http1DriverTest, ChunksShareTheReadBufferWithoutCopies) {
  script_->push("HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabcdef");
  Outcome r = exchange("");
  ASSERT_TRUE(r) << describe(r);
  BodyPoll p = r->body.poll([] {});
  auto* c = std::get_if<BodyChunk>(&p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bytes.view(), "abcdef");
  Bytes keep = c->bytes;
  // The next head is read while the old chunk is still held: it must not be
  // overwritten.
  drive();
  Outcome next = exchange("HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nghijkl");
  ASSERT_TRUE(next) << describe(next);
  EXPECT_EQ(collect(next->body), "ghijkl End");
  EXPECT_EQ(keep.view(), "abcdef");
}

// A large body is read in pieces of up to 256 KiB, not one per 16 KiB, and
// the chunks of a chunked body that one read brought are one piece; its
// bytes come out whole and in order whether the consumer keeps every chunk
// (the read buffer may not write over them) or lets each go at once (the
// buffer reuses its storage).
TEST_F(Http1DriverTest, LargeBodyInLargeReads) {
  constexpr std::size_t kBody = 700000;
  std::string body(kBody, '\0');
  // The i / 251 term shifts the 26-letter cycle every 251 bytes. Without it the text would repeat
  // every 26 bytes, and a block lost or moved by a multiple of 26 could go unnoticed. At i = 251
  // the letter is 'q', where the plain cycle would give 'p'.
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  // Frames the body in chunks of the given size with the length in hexadecimal. For 300000 the
  // size lines are 493e0, 493e0 and 186a0, the last chunk being the 100000 bytes left over.
  auto chunked = [&](std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < kBody; at += size) {
      std::size_t n = std::min(size, kBody - at);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      out += line;
      out.append(body, at, n);
      out += "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::string head;
    std::string wire;         // after the head
    std::size_t piece;        // pushed in pieces of this size
    // An upper bound, not an exact count: 700000 bytes need at least three pieces of 256 KiB, and
    // the margin allows for smaller first reads and uneven arrivals.
    std::size_t most_chunks;  // at most this many chunks for the body
  };
  const std::string length_head = "HTTP/1.1 200 OK\r\ncontent-length: 700000\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // The odd size 262147 is 256 KiB plus 3, so each full piece leaves a small tail after a largest
  // read. The 1000-byte chunks would give 700 pieces if each chunk were delivered by itself; the
  // limit of 6 shows that they are joined.
  const Row rows[] = {
      {"length_at_once", length_head, body, kBody, 5},
      {"length_in_100000s", length_head, body, 100000, 14},
      {"length_in_odd_pieces", length_head, body, 262147, 7},
      {"chunked_300000s_at_once", chunked_head, chunked(300000), SIZE_MAX, 8},
      {"chunked_32768s_in_100000s", chunked_head, chunked(32768), 100000, 12},
      {"chunked_1000s_at_once", chunked_head, chunked(1000), SIZE_MAX, 6},
  };
  for (const Row& row : rows) {
    // Keeping chunks and dropping them lead the read buffer down different paths, since storage
    // still held by a chunk cannot be reused. The bytes must be the same either way.
    for (bool keep : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (keep ? " kept" : " let go"));
      SetUp();
      script_->push(row.head);
      // A piece of SIZE_MAX pushes everything in one go: substr clamps the length, and the index
      // goes from 0 to SIZE_MAX, which ends the loop without wrapping.
      for (std::size_t at = 0; at < row.wire.size(); at += row.piece) {
        script_->push(row.wire.substr(at, row.piece));
      }
      Outcome r = exchange("");
      ASSERT_TRUE(r) << describe(r);
      std::vector<Bytes> kept;
      std::string data;
      std::size_t chunks = 0;
      std::size_t largest = 0;
      bool ended = false;
      for (int i = 0; i < 100000 && !ended; ++i) {
        BodyPoll p = r->body.poll([] {});
        if (auto* c = std::get_if<BodyChunk>(&p)) {
          ++chunks;
          largest = std::max(largest, c->bytes.size());
          if (keep) {
            kept.push_back(c->bytes);
          } else {
            data += c->bytes.view();
          }
        } else if (std::holds_alternative<BodyPending>(p)) {
          drive();
        } else {
          ASSERT_TRUE(std::holds_alternative<BodyEnd>(p));
          ended = true;
        }
      }
      ASSERT_TRUE(ended);
      // Kept chunks are joined only after the body's end, so any byte overwritten by a later read
      // would appear here.
      for (const Bytes& b : kept) data += b.view();
      EXPECT_EQ(data.size(), kBody);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two 700000-byte strings.
      EXPECT_TRUE(data == body);
      EXPECT_LE(chunks, row.most_chunks);
      EXPECT_LE(largest, 256u * 1024);
      drive();
      EXPECT_TRUE(driver_->ready());
    }
  }
}

// Before each read of a body the transport hears how many bytes must still
// come (the rest of a body of announced length, or of the chunk being read),
// and after the body that the promise is withdrawn.
TEST_F(Http1DriverTest, PromisesWhatTheBodyStillOwes) {
  const std::string piece(100000, 'p');
  struct Row {
    const char* name;
    std::vector<std::string> wire;  // after the head, pushed piece by piece
    std::vector<std::uint64_t> promised;
  };
  // Each list has one entry per body read plus a final 0. In the chunked row the leading 0 is the
  // read for the size line, 493e0 then promises 300000, and the next 0 is the read for the chunk's
  // closing line. A body that came with the head needs no read, so only the final 0 remains.
  const Row rows[] = {
      {"length",
       {"HTTP/1.1 200 OK\r\ncontent-length: 300000\r\n\r\n", piece, piece, piece},
       {300000, 200000, 100000, 0}},
      {"length_with_the_head", {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"}, {0}},
      {"chunked",
       {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", "493e0\r\n", piece, piece, piece,
        "\r\n0\r\n\r\n"},
       {0, 300000, 200000, 100000, 0, 0}},
      {"close_delimited",
       {"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", std::string(1000, 'a'),
        std::string(1000, 'b')},
       {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    for (const std::string& w : row.wire) script_->push(w);
    // Only this row needs the peer's close, as it is the sole end marker of a body with neither a
    // length nor chunks. Its end-of-stream read accounts for the third 0.
    if (std::string_view(row.name) == "close_delimited") script_->push_eof();
    Outcome r = exchange("");
    ASSERT_TRUE(r) << describe(r);
    std::string body = collect(r->body);
    // On failure only the last 80 bytes are shown, enough to see how the body ended.
    EXPECT_TRUE(body.ends_with(" End"))
        << body.substr(body.size() - std::min<std::size_t>(body.size(), 80));
    drive();
    EXPECT_EQ(script_->promised, row.promised);
  }
}

// A chunked body promises nothing; once it has proven large its reads go in
// batches, and after the body they no longer do.
TEST_F(Http1DriverTest, LargeChunkedBodyIsReadInBatches) {
  const std::string piece(300000, 'c');
  auto chunked = [&](int chunks) {
    std::string out = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    // 493e0 is 300000 in hexadecimal, the size of the piece.
    for (int i = 0; i < chunks; ++i) out += "493e0\r\n" + piece + "\r\n";
    return out + "0\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::string response;
    std::vector<bool> batched;
  };
  // Batching is switched on somewhere between 900000 and 1500000 bytes of a chunked body. The rows
  // that never reach it still record one false, the reset made after each body. A body of
  // announced length stays unbatched at any size shown, as it gives a promise instead.
  const Row rows[] = {
      {"chunked, 1.5 MB", chunked(5), {true, false}},
      {"chunked, 0.9 MB", chunked(3), {false}},
      {"length, 1.5 MB",
       "HTTP/1.1 200 OK\r\ncontent-length: 1500000\r\n\r\n" + std::string(1500000, 'l'),
       {false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const std::string& wire = row.response;
    for (std::size_t at = 0; at < wire.size(); at += 100000) script_->push(wire.substr(at, 100000));
    Outcome r = exchange("");
    ASSERT_TRUE(r) << describe(r);
    std::string body = collect(r->body);
    EXPECT_TRUE(body.ends_with(" End"));
    drive();
    EXPECT_EQ(script_->batched, row.batched);
  }
}

// One way for an exchange to fail. The outcome text is compared with describe(), the body text
// with collect(), so a body failure lists the data delivered before it.
struct FailureRow {
  const char* name;
  std::function<void(TransportScript&)> script;
  const char* outcome;  // of send_request
  const char* body;     // of the body when the head came through, else ""
};

TEST_F(Http1DriverTest, FailureTable) {
  // Rows before "body_cut_short" fail inside send_request and never produce a body. From there on
  // the head is good, the request succeeds with status 200, and the failure is delivered through
  // the body instead.
  const FailureRow rows[] = {
      {"peer_closes_after_request", [](TransportScript& s) { s.push_eof(); },
       "ExchangeError(IncompleteMessage)", ""},
      {"peer_closes_mid_head",
       [](TransportScript& s) {
         // The stream ends inside a header name. Part of a head gives the same IncompleteMessage
         // as no answer at all.
         s.push("HTTP/1.1 200 OK\r\nconte");
         s.push_eof();
       },
       "ExchangeError(IncompleteMessage)", ""},
      {"head_read_fails", [](TransportScript& s) { s.push_error(ECONNRESET); },
       "ExchangeError(Io, Os { code: 104, kind: ConnectionReset, message: \"Connection reset by "
       "peer\" })",
       ""},
      {"head_wait_fails",
       [](TransportScript& s) {
         // The first read finds nothing, and then waiting for more fails. The error of the wait
         // itself is reported, under the same Io kind as a failed read.
         s.push_block();
         s.wait_fails = true;
       },
       "ExchangeError(Io, Os { code: 9, kind: Uncategorized, message: \"Bad file descriptor\" })",
       ""},
      {"write_fails",
       [](TransportScript& s) {
         // The very first write fails. With nothing from the peer to report, the failure keeps the
         // write's own error.
         s.fail_write_at = 0;
         s.fail_errno = EPIPE;
       },
       "ExchangeError(BodyWrite, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })", ""},
      {"flush_fails",
       [](TransportScript& s) {
         s.fail_flush_at = 0;
         s.fail_errno = EPIPE;
       },
       "ExchangeError(BodyWrite, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })", ""},
      {"bad_version", [](TransportScript& s) { s.push("HTTP/2 200\r\n\r\n"); },
       "ExchangeError(Parse(Version))", ""},
      {"bad_status", [](TransportScript& s) { s.push("HTTP/1.1 20x OK\r\n\r\n"); },
       "ExchangeError(Parse(Status))", ""},
      {"bad_header", [](TransportScript& s) { s.push("HTTP/1.1 200 OK\r\na : b\r\n\r\n"); },
       "ExchangeError(Parse(Header(Token)))", ""},
      {"content_length_conflict",
       [](TransportScript& s) {
         // Two different lengths make the body's end ambiguous, so the head is refused before any
         // of "hello" is handed out.
         s.push("HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello");
       },
       "ExchangeError(Parse(Header(ContentLengthInvalid)))", ""},
      {"content_length_too_large",
       [](TransportScript& s) {
         // The value is 2^64 - 2. It would fit an unsigned 64-bit integer but is still refused, so
         // fitting the type is not the limit.
         s.push("HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551614\r\n\r\n");
       },
       "ExchangeError(Parse(TooLarge))", ""},
      {"transfer_encoding_in_http10",
       [](TransportScript& s) { s.push("HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"); },
       "ExchangeError(Parse(Header(TransferEncodingUnexpected)))", ""},
      {"too_many_fields",
       [](TransportScript& s) {
         // 101 fields of six bytes each make a small head, so it is the number of fields that is
         // refused here, not the size.
         std::string h = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 101; ++i) h += "f: v\r\n";
         s.push(h + "\r\n");
       },
       "ExchangeError(Parse(TooLarge))", ""},
      {"head_outgrows_bound",
       [](TransportScript& s) {
         // A single header value grows to 480000 bytes without a line end. The head has to be
         // refused on its size, because no parse error would ever stop it.
         s.push("HTTP/1.1 200 OK\r\nbig: ");
         for (int i = 0; i < 60; ++i) {
           s.push(std::string(8000, 'a'));
           s.push_block();
         }
       },
       "ExchangeError(Parse(TooLarge))", ""},
      {"body_cut_short",
       [](TransportScript& s) {
         // Four of the ten promised bytes arrive. They are delivered first, and only then does the
         // failure tell the consumer that the body is short.
         s.push("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabcd");
         s.push_eof();
       },
       "status 200",
       "abcd ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })"},
      {"body_read_fails",
       [](TransportScript& s) {
         s.push("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab");
         s.push_error(ECONNRESET);
       },
       "status 200",
       "ab ExchangeError(Body, Os { code: 104, kind: ConnectionReset, message: \"Connection reset "
       "by "
       "peer\" })"},
      {"chunk_size_missing",
       [](TransportScript& s) {
         s.push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n\r\n");
       },
       "status 200",
       " ExchangeError(Body, Custom { kind: InvalidInput, error: \"Invalid chunk size line: "
       "missing "
       "size digit\" })"},
      {"chunk_size_missing_after_data_in_the_same_read",
       [](TransportScript& s) {
         // Two good chunks and a bad size line arrive in one read. The data before the fault must
         // not be lost: "abc" comes out joined, and the failure follows it.
         s.push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n\r\n");
       },
       "status 200",
       "abc ExchangeError(Body, Custom { kind: InvalidInput, error: \"Invalid chunk size line: "
       "missing size digit\" })"},
      {"chunk_overflow",
       [](TransportScript& s) {
         // Chunk sizes are hexadecimal, so a 1 followed by sixteen zeros is 2^64, one more than 64
         // bits can hold. It has to be caught as overflow and not wrap to 0, which would read as
         // the end of the body.
         s.push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10000000000000000\r\n");
       },
       "status 200",
       " ExchangeError(Body, Custom { kind: InvalidData, error: \"invalid chunk size: overflow\" "
       "})"},
      {"chunked_eof_in_size_line",
       [](TransportScript& s) {
         // The peer closes where the next size line is due. The text differs from the following
         // row, where it closes inside a chunk's data, so the two cases can be told apart.
         s.push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n");
         s.push_eof();
       },
       "status 200",
       "ab ExchangeError(Body, Custom { kind: UnexpectedEof, error: \"unexpected EOF during chunk "
       "size line\" })"},
      {"chunked_eof_in_data",
       [](TransportScript& s) {
         s.push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n9\r\nab");
         s.push_eof();
       },
       "status 200",
       "ab ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })"},
      {"body_wait_fails",
       [](TransportScript& s) {
         s.push("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab");
         s.push_block();
         s.wait_fails = true;
       },
       "status 200",
       "ab ExchangeError(Body, Os { code: 9, kind: Uncategorized, message: \"Bad file descriptor\" "
       "})"},
  };
  for (const auto& row : rows) {
    SetUp();
    Outcome r = exchange_with(row.script);
    EXPECT_EQ(describe(r), row.outcome) << row.name;
    // Rows that failed in send_request have no body to poll; their body column stays "".
    if (r) {
      EXPECT_EQ(collect(r->body), row.body) << row.name;
    }
    // The failure reaches the caller before the task has necessarily finished closing, so the loop
    // gets another run before the final state is checked.
    drive();
    EXPECT_TRUE(driver_->closed()) << row.name;
    EXPECT_FALSE(driver_->ready()) << row.name;
    // The transport goes as soon as the failed exchange is over, although the fixture still holds
    // the driver handle.
    EXPECT_TRUE(script_->destroyed) << row.name;
  }
}

TEST_F(Http1DriverTest, CloseDelimitedBodyEndsWithThePeer) {
  script_->push("HTTP/1.1 200 OK\r\n\r\n");
  script_->push(std::string(20000, 'x'));
  script_->push_eof();
  Outcome r = exchange("");
  ASSERT_TRUE(r) << describe(r);
  std::size_t chunks = 0, total = 0;
  for (;;) {
    BodyPoll p = r->body.poll([] {});
    if (auto* c = std::get_if<BodyChunk>(&p)) {
      ++chunks;
      total += c->bytes.size();
      // Close-delimited data comes in pieces of at most 8 KiB, unlike the large reads of the other
      // framings. Two such pieces hold only 16384 of the 20000 bytes, hence the minimum of three
      // below.
      EXPECT_LE(c->bytes.size(), 8192u);
    } else if (std::holds_alternative<BodyPending>(p)) {
      drive();
    } else {
      EXPECT_TRUE(std::holds_alternative<BodyEnd>(p));
      break;
    }
  }
  EXPECT_EQ(total, 20000u);
  EXPECT_GE(chunks, 3u);
  drive();
  EXPECT_TRUE(driver_->closed());
}

TEST_F(Http1DriverTest, KeepAliveAnswers) {
  struct Row {
    const char* name;
    std::string response;
    bool reusable;
  };
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open. A 101
  // hands the connection to another protocol, and bytes beyond the announced body belong to no
  // request, so neither can be reused.
  const Row rows[] = {
      {"http11", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nx", true},
      {"http11_close", "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 1\r\n\r\nx", false},
      {"http10", "HTTP/1.0 200 OK\r\ncontent-length: 1\r\n\r\nx", false},
      {"http10_keep_alive",
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 1\r\n\r\nx", true},
      {"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\n\r\n", false},
      {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"bytes_after_the_body", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nxHTTP/1.1", false},
  };
  for (const auto& row : rows) {
    SetUp();
    Outcome r = exchange(row.response);
    ASSERT_TRUE(r) << describe(r) << " " << row.name;
    collect(r->body);
    drive();
    EXPECT_EQ(driver_->ready(), row.reusable) << row.name;
    EXPECT_EQ(driver_->closed(), !row.reusable) << row.name;
    // A connection that is not reused has also been shut down on the transport, and one that is
    // kept has not.
    EXPECT_EQ(script_->shut_down, !row.reusable) << row.name;
  }
}

TEST_F(Http1DriverTest, Http10PeerGetsHttp10RequestsWithKeepAlive) {
  Outcome r = exchange("HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(r) << describe(r);
  drive();
  ASSERT_TRUE(driver_->ready());
  RequestHead h = get("/b");
  // The caller's "close" does not survive: the expected text has "keep-alive" in its place, which
  // an HTTP/1.0 peer needs to hold the connection open.
  h.headers.push_back(HeaderField{"connection", "close"});
  Outcome second = exchange("HTTP/1.0 204 No Content\r\nconnection: keep-alive\r\n\r\n", h);
  ASSERT_TRUE(second) << describe(second);
  EXPECT_EQ(script_->written,
            "GET / HTTP/1.1\r\nhost: h\r\n\r\n"
            "GET /b HTTP/1.0\r\nhost: h\r\nconnection: keep-alive\r\n\r\n");
}

// One HTTP/1.0 response fixes the version for the rest of the connection. The second answer claims
// HTTP/1.1, yet the third request still goes out as HTTP/1.0.
TEST_F(Http1DriverTest, Http10PeerStaysHttp10AfterAnHttp11Response) {
  Outcome r = exchange("HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(r) << describe(r);
  drive();
  Outcome second = exchange("HTTP/1.1 204 No Content\r\n\r\n", get("/b"));
  ASSERT_TRUE(second) << describe(second);
  drive();
  ASSERT_TRUE(driver_->ready());
  Outcome third = exchange("HTTP/1.1 204 No Content\r\n\r\n", get("/c"));
  ASSERT_TRUE(third) << describe(third);
  EXPECT_EQ(script_->written,
            "GET / HTTP/1.1\r\nhost: h\r\n\r\n"
            "GET /b HTTP/1.0\r\nhost: h\r\nconnection: keep-alive\r\n\r\n"
            "GET /c HTTP/1.0\r\nhost: h\r\nconnection: keep-alive\r\n\r\n");
}

TEST_F(Http1DriverTest, HeadRequestHasNoBody) {
  RequestHead h = get();
  h.method = "HEAD";
  // The length describes the body a GET would have had. Waiting for those 1000 bytes would block
  // the connection for ever, so it must be ready straight after the head.
  Outcome r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n", h);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_TRUE(r->body.is_empty());
  drive();
  EXPECT_TRUE(driver_->ready());
}

TEST_F(Http1DriverTest, IdleConnection) {
  struct Row {
    const char* name;
    std::function<void(TransportScript&)> then;
  };
  const Row rows[] = {
      {"bytes_arrive", [](TransportScript& s) { s.push("HTTP/1.1 200 OK\r\n\r\n"); }},
      {"one_byte_arrives", [](TransportScript& s) { s.push("\r"); }},
      {"peer_closes", [](TransportScript& s) { s.push_eof(); }},
      {"read_fails", [](TransportScript& s) { s.push_error(ECONNRESET); }},
  };
  for (const auto& row : rows) {
    SetUp();
    // A complete first exchange, so that the connection under test is a reused idle one and not a
    // fresh one.
    Outcome r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(r) << describe(r);
    drive();
    ASSERT_TRUE(driver_->ready()) << row.name;
    // The threshold set by the first exchange has long been passed, so the idle read sees the
    // event at once. The loop then runs before the next request, and the connection is already
    // closed when that request comes.
    row.then(*script_);
    drive();
    EXPECT_TRUE(driver_->closed()) << row.name;
    // Whatever ended the connection, a later caller gets the same text. The cause is passed on
    // only to a request that was already queued, as the next test shows.
    EXPECT_EQ(describe(exchange("")), "ExchangeError(Canceled, \"connection was not ready\")")
        << row.name;
    EXPECT_EQ(script_->written, "GET / HTTP/1.1\r\nhost: h\r\n\r\n") << row.name;
  }
}

TEST_F(Http1DriverTest, QueuedRequestCanceledByTheConnection) {
  struct Row {
    const char* name;
    std::function<void(TransportScript&)> before;
    const char* outcome;
  };
  // The same kinds of event as for an idle connection, but here they race a queued request. A
  // quiet close has no failure to pass on, so the request gets a text; the other two nest the
  // connection's own failure as the cause.
  const Row rows[] = {
      {"peer_closed", [](TransportScript& s) { s.push_eof(); },
       "ExchangeError(Canceled, \"connection closed\")"},
      {"bytes_arrived", [](TransportScript& s) { s.push("junk"); },
       "ExchangeError(Canceled, ExchangeError(UnexpectedMessage))"},
      {"read_failed", [](TransportScript& s) { s.push_error(ECONNRESET); },
       "ExchangeError(Canceled, ExchangeError(Io, Os { code: 104, kind: ConnectionReset, message: "
       "\"Connection reset by peer\" }))"},
  };
  for (const auto& row : rows) {
    SetUp();
    Outcome first = exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(first) << describe(first);
    drive();
    ASSERT_TRUE(driver_->ready());
    // The event lands together with the request, before the task takes it.
    row.before(*script_);
    // No loop run separates the event from the request. The task has not yet looked at the
    // transport, so the connection still counts as ready and the request is accepted before being
    // cancelled.
    auto call = send(get("/next"));
    drive();
    ASSERT_TRUE(call->outcome) << row.name;
    EXPECT_EQ(describe(*call->outcome), row.outcome) << row.name;
    // Only the first request was written, which is what makes the cancelled one fit to retry
    // elsewhere.
    EXPECT_EQ(script_->written, "GET / HTTP/1.1\r\nhost: h\r\n\r\n") << row.name;
    EXPECT_TRUE(driver_->closed()) << row.name;
  }
}

// A connection opened for a request reads nothing before that request is
// written: what the peer did right after the handshake, already there when the
// request comes, is the request's own failure, as if it had come later.
TEST_F(Http1DriverTest, NewConnectionForARequestIsNotReadBeforeIt) {
  struct Row {
    const char* name;
    std::function<void(TransportScript&)> peer;
    const char* outcome;
  };
  // Each event cancels or refuses a request on an idle connection. Here the same events become the
  // request's own result, and even an early 204 is accepted as its answer.
  const Row rows[] = {
      {"reset", [](TransportScript& s) { s.push_error(ECONNRESET); },
       "ExchangeError(Io, Os { code: 104, kind: ConnectionReset, message: \"Connection reset by "
       "peer\" })"},
      {"closed", [](TransportScript& s) { s.push_eof(); }, "ExchangeError(IncompleteMessage)"},
      {"answered early", [](TransportScript& s) { s.push("HTTP/1.1 204 No Content\r\n\r\n"); },
       "status 204"},
  };
  for (const auto& row : rows) {
    SetUp();
    // Replaces the connection made by SetUp before the loop has given that one a turn.
    driver_ = ConnectionDriver::start_for_request(
        io_.get_executor(), std::make_unique<MemoryTransport>(io_.get_executor(), script_),
        net::PostFromOutside::unguarded(io_.get_executor()));
    row.peer(*script_);
    drive();  // the peer's event is at hand before the request comes
    // Still ready, because the task is waiting for a request and has not looked at the transport.
    // A connection made with start() would have noticed the event by now.
    EXPECT_TRUE(driver_->ready()) << row.name;
    auto call = send();
    drive();
    ASSERT_TRUE(call->outcome) << row.name;
    EXPECT_EQ(describe(*call->outcome), row.outcome) << row.name;
    // The request is written in full in all three rows, so none of these outcomes is a
    // cancellation that would invite a retry.
    EXPECT_EQ(script_->written, "GET / HTTP/1.1\r\nhost: h\r\n\r\n") << row.name;
  }
}

TEST_F(Http1DriverTest, NewConnectionForARequestClosesWhenReleasedUnused) {
  driver_ = ConnectionDriver::start_for_request(
      io_.get_executor(), std::make_unique<MemoryTransport>(io_.get_executor(), script_),
      net::PostFromOutside::unguarded(io_.get_executor()));
  script_->push("junk");
  drive();
  // The junk has not closed the connection, since nothing reads before the first request.
  EXPECT_TRUE(driver_->ready());
  EXPECT_EQ(script_->reads.size(), 1u);  // not read
  driver_.reset();
  drive();
  EXPECT_TRUE(script_->destroyed);
}

// When the head cannot be written, a failure the peer has already sent (a
// reset, an alert) is what the read would have met: it is the exchange's.
TEST_F(Http1DriverTest, HeadNotWrittenReportsThePeersFailureFirst) {
  struct Row {
    const char* name;
    std::function<void(TransportScript&)> peer;
    const char* outcome;
  };
  // When the write fails, the driver looks at what can already be read. Only a read failure
  // replaces the write's error; finding nothing, or a plain end of stream, leaves the broken pipe
  // as the answer.
  const Row rows[] = {
      {"peer reset", [](TransportScript& s) { s.push_error(ECONNRESET); },
       "ExchangeError(Io, Os { code: 104, kind: ConnectionReset, message: \"Connection reset by "
       "peer\" })"},
      {"nothing to read", [](TransportScript&) {},
       "ExchangeError(BodyWrite, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })"},
      {"peer closed", [](TransportScript& s) { s.push_eof(); },
       "ExchangeError(BodyWrite, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })"},
  };
  for (const auto& row : rows) {
    SetUp();
    driver_ = ConnectionDriver::start_for_request(
        io_.get_executor(), std::make_unique<MemoryTransport>(io_.get_executor(), script_),
        net::PostFromOutside::unguarded(io_.get_executor()));
    script_->fail_write_at = 0;
    script_->fail_errno = EPIPE;
    row.peer(*script_);
    auto call = send();
    drive();
    ASSERT_TRUE(call->outcome) << row.name;
    EXPECT_EQ(describe(*call->outcome), row.outcome) << row.name;
    EXPECT_TRUE(driver_->closed()) << row.name;
  }
}

TEST_F(Http1DriverTest, NotReadyWhileABodyIsPending) {
  Outcome r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nab");
  ASSERT_TRUE(r) << describe(r);
  // Two of the four body bytes are still missing, so the request is refused on the spot and not
  // queued behind the body.
  auto refused = send(get("/other"));
  drive();
  ASSERT_TRUE(refused->outcome);
  EXPECT_EQ(describe(*refused->outcome), "ExchangeError(Canceled, \"connection was not ready\")");
  script_->push("cd");
  // The refused request has not disturbed the exchange in progress: the body still completes and
  // the connection becomes ready.
  EXPECT_EQ(collect(r->body), "abcd End");
  drive();
  EXPECT_TRUE(driver_->ready());
}

TEST_F(Http1DriverTest, DroppedBodyFinishedFromWhatIsAtHand) {
  script_->push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n");
  script_->push("3\r\ndef\r\n");
  script_->push("0\r\n\r\n");
  Outcome r = exchange("");
  ASSERT_TRUE(r) << describe(r);
  // Dropped while "abc" waits untaken and two more pieces are at hand. The driver reads the rest
  // off for itself, as the body's end must be found before the next head can be.
  r->body.reset();
  drive();
  EXPECT_TRUE(driver_->ready());
  EXPECT_TRUE(script_->reads.empty());
  // A second exchange proves that the read position is right: a leftover chunk byte would make
  // this head fail to parse.
  Outcome next = exchange("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  ASSERT_TRUE(next) << describe(next);
  EXPECT_EQ(collect(next->body), "ok End");
}

// The one attempt reads what has arrived, but not without bound: a rest of
// more than 1 MiB closes the connection instead (a flood ends there).
TEST_F(Http1DriverTest, DroppedBodyIsReadOffUpToABound) {
  struct Row {
    const char* name;
    std::size_t rest;  // at hand when the body is dropped
    bool reused;
  };
  // 1000 * 1024 is 1024000 bytes, just below the 1048576 of a mebibyte, while 3 MiB is clearly
  // past it.
  const Row rows[] = {
      {"a_page", 70000, true},
      {"just_under_a_mebibyte", 1000 * 1024, true},
      {"past_a_mebibyte", 3 * 1024 * 1024, false},
  };
  for (const auto& row : rows) {
    SetUp();
    // The announced length covers the rest plus the three bytes "abc" that come with the head, so
    // the body ends exactly with the last pushed byte.
    script_->push("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(row.rest + 3) +
                  "\r\n\r\nabc");
    Outcome r = exchange("");
    ASSERT_TRUE(r) << describe(r);
    // Pushed after the head was answered and before the body is dropped, with no loop run in
    // between, so the whole rest is at hand when the one attempt is made.
    script_->push(std::string(row.rest, 'x'));
    r->body.reset();
    drive();
    EXPECT_EQ(driver_->ready(), row.reused) << row.name;
    EXPECT_EQ(driver_->closed(), !row.reused) << row.name;
    // Past the bound the rest is left unread.
    EXPECT_EQ(script_->reads.empty(), row.reused) << row.name;
  }
}

TEST_F(Http1DriverTest, DroppedBodyWithTheRestMissingClosesTheConnection) {
  script_->push("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
  // Together with "abc" this makes six of the ten bytes. The last four never come, and the driver
  // closes instead of waiting for them.
  script_->push("def");
  Outcome r = exchange("");
  ASSERT_TRUE(r) << describe(r);
  {
    // Moves the response into a scope that ends at once, so the body is let go by its destructor
    // and not by an explicit reset().
    Response gone = std::move(*r);
  }
  drive();
  EXPECT_TRUE(driver_->closed());
  EXPECT_TRUE(script_->destroyed);
  EXPECT_TRUE(script_->reads.empty());  // what was at hand was still read
}

TEST_F(Http1DriverTest, SettleNotifications) {
  // Gets one entry per callback. As each registration fires once, the list also shows that no
  // earlier callback is called again.
  std::vector<std::string> seen;
  driver_->on_settled([&](bool ready) { seen.push_back(ready ? "ready" : "closed"); });
  drive();
  EXPECT_EQ(seen, std::vector<std::string>{"ready"});  // already ready: told at once

  // The head arrives without its two body bytes, which leaves the connection neither ready nor
  // closed when the next callback is registered.
  Outcome r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n");
  ASSERT_TRUE(r) << describe(r);
  driver_->on_settled([&](bool ready) { seen.push_back(ready ? "ready" : "closed"); });
  drive();
  // Still only the first entry: a pending body does not count as settled.
  EXPECT_EQ(seen.size(), 1u);
  script_->push("ok");
  EXPECT_EQ(collect(r->body), "ok End");
  drive();
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "ready"}));

  driver_->on_settled([&](bool ready) { seen.push_back(ready ? "ready" : "closed"); });
  drive();  // registered while ready: posted at once
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "ready", "ready"}));
  Outcome closing = exchange("HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 1\r\n\r\n");
  ASSERT_TRUE(closing);
  // Registered while the last exchange is open. That response asked for a close, so this callback
  // must report closed, not ready.
  driver_->on_settled([&](bool ready) { seen.push_back(ready ? "ready" : "closed"); });
  drive();
  script_->push("z");
  EXPECT_EQ(collect(closing->body), "z End");
  drive();
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "ready", "ready", "closed"}));
}

TEST_F(Http1DriverTest, ReleasingTheHandleClosesAnIdleConnection) {
  Outcome r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nab");
  ASSERT_TRUE(r) << describe(r);
  // The last handle: the copy held by send() went when its coroutine finished. One body byte is
  // still missing at this point.
  driver_.reset();
  drive();
  EXPECT_FALSE(script_->destroyed);  // the exchange in progress finishes first
  script_->push("c");
  // The stream works without the driver handle, since the connection's task is what feeds it.
  EXPECT_EQ(collect(r->body), "abc End");
  drive();
  EXPECT_TRUE(script_->destroyed);
}

TEST_F(Http1DriverTest, CancelledRequesterAbandonsTheExchange) {
  using asio::experimental::awaitable_operators::operator||;
  std::optional<std::size_t> which;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // No response is scripted, so the timer is certain to finish first.
        asio::steady_timer t(io_, std::chrono::milliseconds(5));
        // The || operator cancels the branch that loses, so the timer's end cancels send_request
        // in the middle of its wait for the head.
        auto v = co_await (driver_->send_request(get()) || t.async_wait(asio::use_awaitable));
        which = v.index();
      },
      asio::detached);
  // Runs for real time because the 5 ms timer has to expire.
  io_.run_for(std::chrono::milliseconds(200));
  // Index 1 is the timer's branch; 0 would mean that the request had finished.
  EXPECT_EQ(which, std::optional<std::size_t>(1));
  drive();
  EXPECT_TRUE(driver_->closed());
  EXPECT_TRUE(script_->destroyed);
}

TEST(Http1DriverTeardownTest, LoopTeardownFailsThePendingBody) {
  // Held by pointer so that the loop can be destroyed in the middle of the test while the driver
  // and the body live on.
  auto io = std::make_unique<asio::io_context>();
  auto script = std::make_shared<TransportScript>();
  auto driver = ConnectionDriver::start(
      io->get_executor(), std::make_unique<MemoryTransport>(io->get_executor(), script),
      net::PostFromOutside::unguarded(io->get_executor()));
  script->release_at_written = 1;
  script->push("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nxy");
  std::optional<Outcome> out;
  asio::co_spawn(
      *io, [&]() -> asio::awaitable<void> { out = co_await driver->send_request(get()); },
      asio::detached);
  for (int i = 0; i < 20; ++i) {
    // An io_context that runs out of work counts as stopped, and poll() then does nothing until
    // restart() is called.
    io->restart();
    io->poll();
  }
  ASSERT_TRUE(out && *out);
  BodyStream body = std::move((*out)->body);
  out.reset();
  // Takes "xy" first, so that the next poll finds nothing and registers a waker. Teardown must
  // then wake a consumer that is really waiting.
  BodyPoll p = body.poll([] {});
  ASSERT_TRUE(std::holds_alternative<BodyChunk>(p));
  bool woken = false;
  ASSERT_TRUE(std::holds_alternative<BodyPending>(body.poll([&] { woken = true; })));

  // Destroying the loop destroys the task, and with it the Transport; the
  // consumer is woken and learns that the body is lost.
  io.reset();
  EXPECT_TRUE(script->destroyed);
  EXPECT_TRUE(woken);
  BodyPoll after = body.poll([] {});
  ASSERT_TRUE(std::holds_alternative<BodyFailed>(after));
  EXPECT_EQ(debug_string(std::get<BodyFailed>(after).error),
            "ExchangeError(Body, \"connection error\")");
  // The failure is given once; after it the stream simply reports End.
  EXPECT_TRUE(std::holds_alternative<BodyEnd>(body.poll([] {})));
  // The handle and the stream may outlive the loop.
  EXPECT_TRUE(driver->closed());
  driver.reset();
  body.reset();
}

// The task was spawned but never got a turn. Its transport has to be released all the same, and
// the handle has to read closed, although no code of the task ran to mark it so.
TEST(Http1DriverTeardownTest, LoopDestroyedBeforeTheTaskRan) {
  auto io = std::make_unique<asio::io_context>();
  auto script = std::make_shared<TransportScript>();
  auto driver = ConnectionDriver::start(
      io->get_executor(), std::make_unique<MemoryTransport>(io->get_executor(), script),
      net::PostFromOutside::unguarded(io->get_executor()));
  io.reset();
  EXPECT_TRUE(script->destroyed);
  EXPECT_TRUE(driver->closed());
  EXPECT_FALSE(driver->ready());
}

TEST_F(Http1DriverTest, ConsumedOnTheLoopItself) {
  script_->push("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    // The numbers 10 to 29 all have two digits, matching the fixed chunk size of 2, and their
    // order in the result shows any lost or swapped chunk.
    script_->push("2\r\n" + std::to_string(10 + i) + "\r\n");
    script_->push_block();
  }
  script_->push("0\r\n\r\n");
  script_->release_at_written = 1;
  std::string data, terminal;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // The request and the reading of its body share one coroutine on the loop, so each wait
        // for a chunk must give the connection's task a turn. Blocking here would stall both.
        auto r = co_await driver_->send_request(get());
        if (!r) {
          terminal = debug_string(r.error());
          co_return;
        }
        for (;;) {
          BodyPoll p = co_await next_body_event(r->body);
          if (auto* c = std::get_if<BodyChunk>(&p)) {
            data += c->bytes.view();
          } else {
            terminal = std::holds_alternative<BodyEnd>(p) ? "End" : "Failed";
            co_return;
          }
        }
      },
      asio::detached);
  drive();
  EXPECT_EQ(terminal, "End");
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::to_string(10 + i);
  EXPECT_EQ(data, expected);
  EXPECT_TRUE(driver_->ready());
}

// The body consumed on another thread while the loop runs on its own, as the
// client does it. Meant for the thread sanitizer as much as for the result.
TEST(Http1DriverThreadsTest, ConsumerOnAnotherThread) {
  asio::io_context io;
  // Keeps io.run() from returning whenever nothing is queued; it is released at the end so that
  // the thread can finish.
  auto work = asio::make_work_guard(io);
  auto script = std::make_shared<TransportScript>();
  auto driver = ConnectionDriver::start(
      io.get_executor(), std::make_unique<MemoryTransport>(io.get_executor(), script),
      net::PostFromOutside::unguarded(io.get_executor()));
  std::string expected;
  std::string wire = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // Piece sizes grow from 100 to 2193 bytes, so chunk borders fall at changing places within the
  // 1000-byte reads.
  for (int i = 0; i < 300; ++i) {
    std::string piece(static_cast<std::size_t>(100 + i * 7), static_cast<char>('a' + i % 26));
    expected += piece;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    wire += size + piece + "\r\n";
  }
  wire += "0\r\n\r\n";

  // Guards outcome and woken, which the loop thread sets and the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  std::thread loop([&] { io.run(); });
  // The script belongs to the loop thread once the loop is running, so it is filled from a posted
  // handler. The threshold, the pieces and the request are set up in one turn, and the idle read
  // cannot see a half-built script.
  asio::post(io, [&] {
    script->release_at_written = 1;
    // Trickle the response in small pieces, each followed by a WouldBlock.
    for (std::size_t i = 0; i < wire.size(); i += 1000) {
      script->push(wire.substr(i, 1000));
      script->push_block();
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await driver->send_request(get());
          // Taken only after the co_await has finished, so the lock is not held while the
          // coroutine is suspended.
          std::lock_guard lock(m);
          outcome = std::move(r);
          cv.notify_all();
        },
        asio::detached);
  });

  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
  }
  ASSERT_TRUE(*outcome) << describe(*outcome);
  BodyStream body = std::move((*outcome)->body);
  std::string data;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool woken = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // This waker may run on the loop thread, so it sets the flag under the mutex before notifying.
    BodyPoll p = body.poll([&] {
      std::lock_guard lock(m);
      woken = true;
      cv.notify_all();
    });
    if (auto* c = std::get_if<BodyChunk>(&p)) {
      data += c->bytes.view();
    } else if (std::holds_alternative<BodyEnd>(p)) {
      ended = true;
    } else if (std::holds_alternative<BodyFailed>(p)) {
      ADD_FAILURE() << debug_string(std::get<BodyFailed>(p).error);
      break;
    } else {
      std::unique_lock lock(m);
      // If the wake came between the poll and this wait, the flag is already set and the wait
      // returns at once, so no wake is lost. The shared deadline limits the whole body, not each
      // wait.
      cv.wait_until(lock, deadline, [&] { return woken; });
      woken = false;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(data.size(), expected.size());
  EXPECT_TRUE(data == expected);

  std::promise<bool> ready;
  // ready() belongs to the loop thread, so the question is posted there and the answer comes back
  // through the future.
  asio::post(io, [&] { ready.set_value(driver->ready()); });
  EXPECT_TRUE(ready.get_future().get());
  // The handle is released on the loop thread too; the idle connection then closes, and with the
  // guard gone run() can return.
  asio::post(io, [&] { driver.reset(); });
  work.reset();
  // Joining first makes the loop thread's last writes to the script visible to the check that
  // follows.
  loop.join();
  EXPECT_TRUE(script->destroyed);
}

}  // namespace
}  // namespace sq::http1
