#include "retrieval/net/tcp_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/debug_writer.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::os_rendering;
using testing::run_to_end;

ConstByteSpan bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string peer_read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Listener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Room for well over a read budget in one send of the peer's, set before
    // the connection so that the window it opens with allows it.
    int room = 1 << 20;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ASSERT_EQ(::connect(client.fd(), listener.address().data(), listener.address().size()), 0);
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    peer_ = listener.accept();
    ASSERT_TRUE(peer_.valid());
    transport_ = std::make_unique<TcpTransport>(io_.get_executor(), std::move(client));
  }

  void peer_send(std::string_view s) {
    ASSERT_EQ(::send(peer_.fd(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // Waits for readiness, but gives up after `within` (5 s: so that a wrong
  // direction shows as a failure).
  asio::awaitable<std::string> wait_ready_or_give_up(std::chrono::milliseconds within = 5s) {
    asio::steady_timer limit(co_await asio::this_coro::executor, within);
    auto r = co_await (transport_->wait_ready() || limit.async_wait(asio::use_awaitable));
    if (std::holds_alternative<std::monostate>(r)) co_return "gave up";  // the timer won
    auto& w = std::get<IoResult<void>>(r);
    co_return w ? "ready" : debug_string(w.error());
  }

  // The socket's receive low-water mark.
  int low_water() {
    int value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(transport_->fd(), SOL_SOCKET, SO_RCVLOWAT, &value, &size), 0);
    return value;
  }

  asio::io_context io_;
  Socket peer_;
  std::unique_ptr<TcpTransport> transport_;
};

asio::awaitable<std::string> read_to_end(Transport& t) {
  std::string out;
  std::byte buf[3];  // small, to make several reads
  for (;;) {
    auto n = co_await async_read(t, buf);
    if (!n) co_return "error " + debug_string(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST_F(TcpTransportTest, ReadsUntilTheEndOfStream) {
  asio::steady_timer later(io_, 20ms);
  later.async_wait([&](std::error_code) {
    peer_send("hello, ");
    peer_send("world");
    peer_.reset();
  });
  EXPECT_EQ(run_to_end(io_, read_to_end(*transport_)), "hello, world");
}

TEST_F(TcpTransportTest, NotReadyIsWouldBlockAndWaitReadyWaitsForData) {
  std::byte buf[16];
  auto r = transport_->try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().would_block());
  EXPECT_EQ(debug_string(r.error()), os_rendering(EAGAIN, "WouldBlock"));

  asio::steady_timer later(io_, 20ms);
  later.async_wait([&](std::error_code) { peer_send("late"); });
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
  auto n = transport_->try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "late");
}

// A peer that keeps the socket full must not keep the reader from the loop:
// past the budget try_read answers WouldBlock with bytes still waiting, and the
// wait that follows resumes at once (no readiness edge would come).
TEST_F(TcpTransportTest, ReadsGiveWayToTheLoopAfterTheBudget) {
  struct Row {
    const char* name;
    std::size_t read_size;
    std::size_t expected_total;  // read before the first WouldBlock
  };
  constexpr std::size_t kBytes = TcpTransport::kReadBudgetBytes;
  const Row rows[] = {
      {"bytes", 16384, kBytes},
      {"bytes_crossing", 10000, (kBytes / 10000 + 1) * 10000},
      {"reads", 7, 7 * TcpTransport::kReadBudgetCalls},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    int room = 1 << 20;  // so that the peer's one send fits
    ::setsockopt(transport_->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    peer_send(std::string(kBytes + 20000, 'p'));
    std::vector<std::byte> buf(row.read_size);
    auto read_until_would_block = [&] {
      std::size_t total = 0;
      for (;;) {
        auto n = transport_->try_read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().would_block()) << debug_string(n.error());
          return total;
        }
        if (*n == 0) return total;
        total += *n;
      }
    };
    EXPECT_EQ(read_until_would_block(), row.expected_total);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The rest is read after the trip through the loop.
    auto n = transport_->try_read(buf);
    ASSERT_TRUE(n) << debug_string(n.error());
    EXPECT_GT(*n, 0u);
  }
}

// A burst that must end in this turn reads on past the budget, up to what
// has arrived or the lifted budget; the next wait paces as before.
TEST_F(TcpTransportTest, LiftedPacingReadsWhatHasArrived) {
  int room = 1 << 20;
  ::setsockopt(transport_->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  const std::size_t sent = TcpTransport::kReadBudgetBytes + 20000;
  peer_send(std::string(sent, 'p'));
  ::usleep(20'000);
  std::vector<std::byte> buf(16384);
  auto read_until_would_block = [&] {
    std::size_t total = 0;
    for (;;) {
      auto n = transport_->try_read(buf);
      if (!n) return total;
      total += *n;
    }
  };
  transport_->lift_read_pacing(4 * TcpTransport::kReadBudgetBytes);
  EXPECT_EQ(read_until_would_block(), sent);
  peer_send(std::string(sent, 'q'));
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
  ::usleep(20'000);
  EXPECT_EQ(read_until_would_block(), TcpTransport::kReadBudgetBytes);
  // A lifted budget still ends the burst, with bytes still waiting.
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
  peer_send(std::string(3 * TcpTransport::kReadBudgetBytes, 'r'));
  ::usleep(20'000);
  transport_->lift_read_pacing(2 * TcpTransport::kReadBudgetBytes);
  EXPECT_EQ(read_until_would_block(), 2 * TcpTransport::kReadBudgetBytes);
}

// A promise of many bytes to come lets the wait sleep until a good part of
// them is at hand; withdrawing it wakes the wait for what is already there.
TEST_F(TcpTransportTest, PromisedBytesSetTheLowWaterMark) {
  // The kernel holds the mark to half the largest receive buffer.
  int most = TcpTransport::kLowWater;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_rmem", "r")) {
    long low = 0, initial = 0, high = 0;
    if (std::fscanf(f, "%ld %ld %ld", &low, &initial, &high) == 3) {
      most = static_cast<int>(std::min<long>(most, high / 2));
    }
    std::fclose(f);
  }
  constexpr auto kMark = static_cast<std::uint64_t>(TcpTransport::kLowWater);
  const struct {
    std::uint64_t promised;
    int mark;
  } rows[] = {
      {kMark, most},
      {kMark - 1, 1},
      {std::uint64_t{60} << 20, most},
      {std::uint64_t{1} << 40, most},
      {0, 1},
      {1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.promised);
    transport_->expect_incoming(row.promised);
    EXPECT_EQ(low_water(), row.mark);
  }

  // What has arrived is short of the mark: the wait does not end for it.
  std::byte buf[2000];
  transport_->expect_incoming(10u << 20);
  ASSERT_FALSE(transport_->try_read(buf));
  peer_send(std::string(1000, 'a'));
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up(200ms)), "gave up");
  // Withdrawn, the next wait ends for the same bytes.
  transport_->expect_incoming(0);
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
  auto n = transport_->try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
}

// Reading in batches, a wait asks for a quarter MiB but gives that up after a
// short patience: less than a batch is still read, and a wait on nothing
// still ends when it is cancelled.
TEST_F(TcpTransportTest, BatchWaitsEndForLessThanABatch) {
  transport_->read_in_batches(true);
  std::vector<std::byte> buf(TcpTransport::kLowWater + 1000);
  ASSERT_FALSE(transport_->try_read(buf));

  // Nothing comes: the wait goes on past its patience until it is given up.
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up(200ms)), "gave up");

  // Less than a batch: read all the same, after the patience at the latest.
  peer_send(std::string(1000, 'a'));
  EXPECT_EQ(run_to_end(io_, wait_ready_or_give_up()), "ready");
  auto n = transport_->try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);

  transport_->read_in_batches(false);
  EXPECT_EQ(low_water(), 1);
}

TEST_F(TcpTransportTest, FullSendBufferWaitsForWritability) {
  int small = 4096;
  ::setsockopt(transport_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  std::size_t sent = 0;
  bool blocked = false;
  for (int i = 0; i < 10000 && !blocked; ++i) {
    auto n = transport_->try_write(bytes(chunk));
    if (n) {
      sent += *n;
    } else {
      ASSERT_TRUE(n.error().would_block()) << debug_string(n.error());
      blocked = true;
    }
  }
  ASSERT_TRUE(blocked) << "the send buffer never filled";

  // The peer drains every few milliseconds until the wait ends.
  std::string received;
  bool waiting = true;
  asio::steady_timer tick(io_);
  std::function<void(std::error_code)> drain = [&](std::error_code) {
    received += peer_read_all(peer_.fd());
    if (!waiting) return;
    tick.expires_after(5ms);
    tick.async_wait(drain);
  };
  tick.expires_after(20ms);
  tick.async_wait(drain);
  auto wait = [&]() -> asio::awaitable<std::string> {
    auto r = co_await wait_ready_or_give_up();
    waiting = false;
    co_return r;
  };
  EXPECT_EQ(run_to_end(io_, wait()), "ready");
  auto n = transport_->try_write(bytes("tail"));
  EXPECT_TRUE(n) << debug_string(n.error());
  EXPECT_GT(received.size(), 0u);
  EXPECT_LE(received.size(), sent);
}

TEST_F(TcpTransportTest, WritesAllWithTheHelperWhileThePeerReadsSlowly) {
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  asio::steady_timer tick(io_);
  std::function<void(std::error_code)> drain = [&](std::error_code) {
    received += peer_read_all(peer_.fd());
    if (received.size() < payload.size()) {
      tick.expires_after(1ms);
      tick.async_wait(drain);
    }
  };
  tick.expires_after(1ms);
  tick.async_wait(drain);
  auto r = run_to_end(io_, async_write_all(*transport_, bytes(payload)));
  EXPECT_TRUE(r) << debug_string(r.error());
  EXPECT_EQ(received, payload);
}

TEST_F(TcpTransportTest, WritevSendsTheBuffersInOrder) {
  ConstByteSpan parts[] = {bytes("ab"), bytes(""), bytes("cde")};
  auto n = transport_->try_writev(parts);
  ASSERT_TRUE(n) << debug_string(n.error());
  EXPECT_EQ(*n, 5u);
  ::usleep(20'000);
  EXPECT_EQ(peer_read_all(peer_.fd()), "abcde");
}

TEST_F(TcpTransportTest, ShutdownEndsOnlyTheWritingSide) {
  ASSERT_TRUE(transport_->try_write(bytes("bye")));
  EXPECT_TRUE(transport_->try_flush());
  ASSERT_TRUE(transport_->try_shutdown());
  char buf[8];
  EXPECT_EQ(::recv(peer_.fd(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(::recv(peer_.fd(), buf, sizeof buf, 0), 0) << "the peer should see the end of stream";
  peer_send("still");
  peer_.reset();
  EXPECT_EQ(run_to_end(io_, read_to_end(*transport_)), "still");
  auto w = transport_->try_write(bytes("more"));
  ASSERT_FALSE(w);
  EXPECT_EQ(debug_string(w.error()), os_rendering(EPIPE, "BrokenPipe"));
}

// Linux reports a reset to the first call that meets it only (a later read
// sees an end of stream, a later write EPIPE): the transport keeps it, so
// that whichever direction notices first, both report the reset.
TEST_F(TcpTransportTest, ResetByThePeerIsTheOsFormInBothDirections) {
  const std::string reset = os_rendering(ECONNRESET, "ConnectionReset");
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read first" : "write first");
    SetUp();
    // What the peer sent before the reset is still read after a write met it.
    peer_send("last");
    linger abort_close{1, 0};
    ::setsockopt(peer_.fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    peer_.reset();
    ::usleep(20'000);
    std::byte buf[8];
    auto read = [&] {
      auto r = transport_->try_read(buf);
      return r ? "read " + std::to_string(*r) : debug_string(r.error());
    };
    // A write fails instead of raising SIGPIPE (which would end this test run).
    auto write = [&] {
      auto w = transport_->try_write(bytes("x"));
      return w ? "wrote " + std::to_string(*w) : debug_string(w.error());
    };
    auto writev = [&] {
      ConstByteSpan one[] = {bytes("y")};
      auto w = transport_->try_writev(one);
      return w ? "wrote " + std::to_string(*w) : debug_string(w.error());
    };
    if (read_first) {
      EXPECT_EQ(read(), "read 4");
      EXPECT_EQ(read(), reset);
    } else {
      EXPECT_EQ(write(), reset);
      EXPECT_EQ(read(), "read 4");
    }
    EXPECT_EQ(read(), reset);
    EXPECT_EQ(write(), reset);
    EXPECT_EQ(writev(), reset);
  }
}

TEST_F(TcpTransportTest, DestroyingTheTransportClosesItAndEndsAPendingWait) {
  int fd = transport_->fd();
  std::byte buf[4];
  ASSERT_FALSE(transport_->try_read(buf));  // WouldBlock: the wait is for reading
  std::optional<std::string> outcome;
  asio::co_spawn(
      io_,
      [this, &outcome]() -> asio::awaitable<void> {
        auto w = co_await transport_->wait_ready();
        outcome = w ? "ready" : debug_string(w.error());
      },
      asio::detached);
  io_.poll();
  EXPECT_FALSE(outcome.has_value());
  transport_.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  io_.restart();
  io_.run();
  EXPECT_EQ(outcome, "Kind(Interrupted)");
  // The peer sees the connection end.
  char c;
  EXPECT_EQ(::recv(peer_.fd(), &c, 1, 0), 0);
}

}  // namespace
}  // namespace sq::net
