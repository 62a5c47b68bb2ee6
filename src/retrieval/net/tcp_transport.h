#pragma once
// TcpTransport: the plain-TCP Transport over a connected nonblocking socket.
//   read      recv(fd, buf, n, 0); 0 is the end of stream
//   write     send(fd, buf, n, MSG_NOSIGNAL)
//   writev    writev(fd, ...) (SIGPIPE must be ignored by the process)
//   flush     nothing
//   shutdown  shutdown(fd, SHUT_WR)
// EAGAIN is the Os form 11 (kind WouldBlock); wait_ready() waits for the
// direction of the operation that last answered it. Every other failure is the
// Os form. A reset (ECONNRESET) is kept: Linux reports it to the first call
// that meets it only (a later read would see an end of stream, a later write
// EPIPE), so every later write reports it again, and a later read, once it
// has read what arrived before the reset, reports it instead of an end of
// stream: both directions tell the same whichever noticed first. Destroying the transport takes the
// socket out of the loop and closes it.
//
// Reads are paced: after kReadBudgetBytes bytes or kReadBudgetCalls reads with
// no wait_ready() between them, try_read answers WouldBlock without reading,
// and the wait_ready() that follows resumes after one trip through the event
// loop. A peer that keeps the socket full thus cannot hold the loop: every
// reader (HTTP heads and bodies, TLS records, tunnels) gives way regularly to
// timers, cancellations and the loop's stop. lift_read_pacing() lets a
// bounded burst read on past the budget, to a larger one, until the next
// wait_ready().
//
// expect_incoming() sets the socket's receive low-water mark (SO_RCVLOWAT) to
// kLowWater while at least that much is promised, so that readiness comes once
// that many bytes are queued (or the peer closes, or fails) instead of at every
// segment; below that it is one byte again. read_in_batches() sets the same
// mark for each read wait without a promise, but gives it up after
// kBatchPatience and then waits for any byte. The read budget is as large, so
// that what one readiness brings is read in one turn.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "retrieval/net/socket.h"
#include "retrieval/net/transport.h"

namespace sq::net {

class TcpTransport final : public Transport {
 public:
  static constexpr std::size_t kReadBudgetBytes = 256 * 1024;
  static constexpr unsigned kReadBudgetCalls = 64;

  TcpTransport(asio::any_io_executor ex, Socket socket);
  ~TcpTransport() override;

  int fd() const { return socket_.fd(); }

  IoResult<std::size_t> try_read(ByteSpan buf) override;
  IoResult<std::size_t> try_write(ConstByteSpan buf) override;
  IoResult<std::size_t> try_writev(std::span<const ConstByteSpan> bufs) override;
  IoResult<void> try_flush() override;
  IoResult<void> try_shutdown() override;
  asio::awaitable<IoResult<void>> wait_ready() override;
  // The read budget becomes `bytes`, with as many more reads as that is
  // larger than kReadBudgetBytes.
  void lift_read_pacing(std::size_t bytes) override;
  // At kLowWater or more to come, readiness waits for kLowWater bytes
  // (SO_RCVLOWAT); otherwise for one.
  void expect_incoming(std::uint64_t bytes) override;
  // Without a promise, a read wait sets the mark to kLowWater and waits at
  // most kBatchPatience for it; then the mark is one byte again and the wait
  // goes on for any byte.
  void read_in_batches(bool on) override;
  static constexpr int kLowWater = 256 * 1024;
  static constexpr std::chrono::microseconds kBatchPatience{1000};

 private:
  // The failure of a read or write that answered -1: the Os form of errno,
  // which becomes sticky when it is a reset.
  IoError failed(int e);
  // The result of a send or writev that answered `n`: WouldBlock makes the
  // next wait_ready() wait for writability.
  IoResult<std::size_t> written(ssize_t n);
  // Sets SO_RCVLOWAT unless it already has that value; a failure leaves it.
  void set_low_water(int bytes);

  asio::any_io_executor executor_;
  Socket socket_;
  std::unique_ptr<FdWatch> watch_;  // made on the first wait; destroyed before socket_
  Readiness pending_ = Readiness::Readable;
  bool yield_pending_ = false;  // the last WouldBlock was the read budget's
  bool reset_ = false;          // a read or write met ECONNRESET
  int low_water_ = 1;           // the socket's SO_RCVLOWAT
  bool promised_ = false;       // expect_incoming() set the mark
  bool batches_ = false;        // read_in_batches(true)
  // The budget until the next wait; lift_read_pacing() raises it.
  std::size_t budget_bytes_ = kReadBudgetBytes;
  std::size_t budget_calls_ = kReadBudgetCalls;
  std::size_t bytes_since_wait_ = 0;
  unsigned reads_since_wait_ = 0;
};

}  // namespace sq::net
