// The in-memory Transport that the tests of every layer stand on: a fault it
// fails to inject, or a read it delivers wrongly, would leave those tests
// passing for the wrong reason.

#include "retrieval/net/testing/memory_transport.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <thread>

#include "base/debug_writer.h"

namespace sq::net::testing {
namespace {

// Puts the read bytes in quotes, so that the end of stream shows as '' and cannot be mistaken for
// a block or an error.
std::string outcome(const IoResult<std::size_t>& r, const std::array<std::byte, 16>& buf) {
  if (!r) return r.error().would_block() ? "block" : debug_string(r.error());
  return "'" + std::string(reinterpret_cast<const char*>(buf.data()), *r) + "'";
}

std::string read_once(MemoryTransport& t) {
  std::array<std::byte, 16> buf{};
  // outcome takes buf by reference, so it sees the bytes whichever argument is evaluated first.
  return outcome(t.try_read(buf), buf);
}

ConstByteSpan bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// The byte count, or nothing for a failure.
std::optional<std::size_t> taken(const IoResult<std::size_t>& r) {
  return r ? std::optional(*r) : std::nullopt;
}

// The member order matters: t_ is built from io_ and script_, and is destroyed before them.
class NetMemoryTransportTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<TransportScript> script_ = std::make_shared<TransportScript>();
  MemoryTransport t_{io_.get_executor(), script_};
};

TEST_F(NetMemoryTransportTest, ReadsComeInTheScriptedPiecesCutToTheLimit) {
  script_->push("hello");
  script_->push_block();
  script_->push("world");
  script_->push_error(ECONNRESET);
  script_->push_eof();
  script_->read_limit = 3;
  std::vector<std::string> seen;
  // The 16-byte buffer never limits these reads, read_limit does: "hello" comes as 3 and 2 bytes.
  // Two reads more than the data, block and error need show that the end of stream repeats.
  for (int i = 0; i < 8; ++i) seen.push_back(read_once(t_));
  EXPECT_EQ(seen, (std::vector<std::string>{"'hel'", "'lo'", "block", "'wor'", "'ld'",
                                            debug_string(IoError::os(ECONNRESET)), "''", "''"}));
  // Four pieces of data and two reads of the end make 6; the block and the error are not counted.
  EXPECT_EQ(script_->reads_done, 6);
}

TEST_F(NetMemoryTransportTest, ReadsStayHiddenUntilEnoughIsWritten) {
  script_->push("answer");
  // The answer needs 4 written bytes: after "GET" there are 3 and it stays hidden, after " /"
  // there are 5 and it can be read.
  script_->release_at_written = 4;
  EXPECT_EQ(read_once(t_), "block");
  ASSERT_EQ(taken(t_.try_write(bytes("GET"))), std::optional<std::size_t>(3));
  EXPECT_EQ(read_once(t_), "block");
  ASSERT_EQ(taken(t_.try_write(bytes(" /"))), std::optional<std::size_t>(2));
  EXPECT_EQ(read_once(t_), "'answer'");
  EXPECT_EQ(script_->written, "GET /");
}

TEST_F(NetMemoryTransportTest, WritesAreCutAndBlockedAsScripted) {
  script_->write_limit = 2;
  script_->write_blocks = 1;
  EXPECT_FALSE(t_.try_write(bytes("abc")));
  EXPECT_EQ(taken(t_.try_write(bytes("abc"))), std::optional<std::size_t>(2));
  EXPECT_EQ(taken(t_.try_write(bytes("c"))), std::optional<std::size_t>(1));
  EXPECT_EQ(script_->written, "abc");
  // Three calls leave two entries, since the blocked one returns before its size is recorded. The
  // first entry is the 3 bytes offered, not the 2 taken.
  EXPECT_EQ(script_->offered, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(script_->would_blocks, 1);
}

// Each fault hits exactly the operation it names, with the error it is given.
TEST(NetMemoryTransportFaultTest, NthOperationFails) {
  struct Case {
    const char* name;
    void (*arrange)(TransportScript&);
    std::string want;  // r/w/f: ok, x: failed, per operation in turn
  };
  // The operations run in the order r, w, r, w, f, numbered from 0 overall and within their kind.
  // So fail_at = 2 and fail_read_at = 1 both hit the second read, and fail_write_at = 1 hits the
  // fourth operation.
  const Case cases[] = {
      {"any_operation", [](TransportScript& s) { s.fail_at = 2; }, "rwxwf"},
      {"second_read", [](TransportScript& s) { s.fail_read_at = 1; }, "rwxwf"},
      {"first_write", [](TransportScript& s) { s.fail_write_at = 0; }, "rxrwf"},
      {"second_write", [](TransportScript& s) { s.fail_write_at = 1; }, "rwrxf"},
      {"first_flush", [](TransportScript& s) { s.fail_flush_at = 0; }, "rwrwx"},
      {"none", [](TransportScript&) {}, "rwrwf"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto s = std::make_shared<TransportScript>();
    s->push("xyxy");
    // One byte per read leaves data for the second read, so an x there can only come from the
    // injected fault.
    s->read_limit = 1;
    // An error that is not in the Os form shows that fail_with is used in place of fail_errno.
    s->fail_with = [] { return IoError::simple_message(IoErrorKind::TimedOut, "scripted"); };
    c.arrange(*s);
    MemoryTransport t(io.get_executor(), s);
    std::array<std::byte, 16> buf{};
    std::string seen;
    std::string failure;
    auto note = [&](bool ok, char op, const IoError* e) {
      seen += ok ? op : 'x';
      // The text is copied here because e points into a result that lives only in the caller's
      // branch.
      if (e) failure = debug_string(*e);
    };
    for (char op : std::string_view("rwrwf")) {
      if (op == 'r') {
        auto r = t.try_read(buf);
        note(r.has_value(), op, r ? nullptr : &r.error());
      } else if (op == 'w') {
        auto r = t.try_write(bytes("q"));
        note(r.has_value(), op, r ? nullptr : &r.error());
      } else {
        auto r = t.try_flush();
        note(r.has_value(), op, r ? nullptr : &r.error());
      }
    }
    EXPECT_EQ(seen, c.want) << c.name;
    if (c.want.find('x') != std::string::npos) {
      EXPECT_EQ(failure, "Error { kind: TimedOut, message: \"scripted\" }") << c.name;
    }
  }
}

TEST_F(NetMemoryTransportTest, StutterBlocksEveryOperationOnceAndTheRetryNeedsNoWait) {
  script_->push("ab");
  script_->stutter = true;
  EXPECT_EQ(read_once(t_), "block");
  // The stuttered read allows one immediate retry, so this wait returns without sleeping on the
  // eventfd.
  bool waited = false;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { waited = (co_await t_.wait_ready()).has_value(); },
      asio::detached);
  io_.run();
  EXPECT_TRUE(waited);
  EXPECT_EQ(read_once(t_), "'ab'");
  EXPECT_FALSE(t_.try_write(bytes("x")));
  EXPECT_TRUE(t_.try_write(bytes("x")));
  EXPECT_FALSE(t_.try_flush());
  EXPECT_TRUE(t_.try_flush());
  // One each for the read, the write and the flush: every kind of operation has its own toggle,
  // and each second try went through.
  EXPECT_EQ(script_->would_blocks, 3);
}

TEST_F(NetMemoryTransportTest, NthWaitFails) {
  // Waits count from 0, so the second of three fails. The third succeeds again, as the fault does
  // not stick.
  script_->fail_wait_at = 1;
  script_->fail_errno = EIO;
  std::vector<std::string> seen;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          (void)t_.try_write(bytes("x"));  // a blocked write may be retried at once
          auto r = co_await t_.wait_ready();
          seen.push_back(r ? "ok" : debug_string(r.error()));
        }
      },
      asio::detached);
  io_.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", debug_string(IoError::os(EIO)), "ok"}));
}

// A read that waits is woken by what is pushed later, on the loop or by a
// peer in another thread; the peer reads what was written and ends the stream.
TEST_F(NetMemoryTransportTest, PeerInAnotherThread) {
  std::string peer_got;
  // The thread holds its own reference to the script. peer_got is shared without a lock, so the
  // test looks at it only after the join.
  std::thread peer([&, s = script_] {
    char buf[64];
    // The four bytes may arrive in several pieces. A result of 0 stops the loop, so a lost write
    // fails the test instead of hanging this thread.
    while (peer_got.size() < 4) {
      std::size_t n = s->peer_read(buf, sizeof buf);
      if (n == 0) break;
      peer_got.append(buf, n);
    }
    s->peer_write("pong");
    // The end is queued behind "pong", so the reader gets the data first.
    s->peer_close();
  });
  std::string got;
  // Stays empty if the read loop ends with an error, which tells a failure from a proper end of
  // stream, recorded as 0.
  std::optional<std::size_t> last;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        (void)co_await async_write_all(t_, bytes("ping"));
        std::array<std::byte, 16> buf{};
        for (;;) {
          auto n = co_await async_read(t_, buf);
          if (!n || *n == 0) {
            if (n) last = *n;
            co_return;
          }
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      },
      asio::detached);
  io_.run();
  peer.join();
  EXPECT_EQ(peer_got, "ping");
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(last, std::optional<std::size_t>(0));
  // The peer has gone: writes fail as on a socket.
  auto w = t_.try_write(bytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().raw_os_error(), std::optional<int>(EPIPE));
}

TEST(NetMemoryTransportLifetimeTest, ReleaseAndShutdownReachThePeer) {
  asio::io_context io;
  auto s = std::make_shared<TransportScript>();
  auto t = std::make_unique<MemoryTransport>(io.get_executor(), s);
  ASSERT_TRUE(t->try_write(bytes("x")));
  ASSERT_TRUE(t->try_shutdown());
  char buf[4];
  // The byte written before the shutdown is still delivered; only the next read reports 0.
  EXPECT_EQ(s->peer_read(buf, sizeof buf), 1u);
  EXPECT_EQ(s->peer_read(buf, sizeof buf), 0u);  // shut down: no waiting
  EXPECT_TRUE(s->shut_down);
  EXPECT_FALSE(s->released());
  // The script outlives the transport through s, so the peer's side can still ask whether the
  // transport is gone.
  t.reset();
  EXPECT_TRUE(s->released());
}

}  // namespace
}  // namespace sq::net::testing
