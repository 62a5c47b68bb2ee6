#include "retrieval/net/tcp_transport.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace sq::net {

using asio::experimental::awaitable_operators::operator||;

TcpTransport::TcpTransport(asio::any_io_executor ex, Socket socket)
    : executor_(std::move(ex)), socket_(std::move(socket)) {}

TcpTransport::~TcpTransport() {
  watch_.reset();  // out of the loop first, then closed by socket_
}

IoError TcpTransport::failed(int e) {
  if (e == ECONNRESET) reset_ = true;
  return IoError::os(e);
}

IoResult<std::size_t> TcpTransport::try_read(ByteSpan buf) {
  if (bytes_since_wait_ >= budget_bytes_ || reads_since_wait_ >= budget_calls_) {
    yield_pending_ = true;
    return std::unexpected(IoError::os(EAGAIN));
  }
  ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), 0);
  if (n < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pending_ = Readiness::Readable;
      yield_pending_ = false;
    }
    return std::unexpected(failed(e));
  }
  // Bytes that came before the reset are still read; its end is the reset.
  if (n == 0 && reset_) return std::unexpected(IoError::os(ECONNRESET));
  ++reads_since_wait_;
  bytes_since_wait_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

void TcpTransport::lift_read_pacing(std::size_t bytes) {
  budget_bytes_ = std::max(bytes, kReadBudgetBytes);
  budget_calls_ = kReadBudgetCalls * (budget_bytes_ / kReadBudgetBytes);
}

void TcpTransport::set_low_water(int bytes) {
  if (bytes == low_water_) return;
  if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
    low_water_ = bytes;
  }
}

void TcpTransport::expect_incoming(std::uint64_t bytes) {
  promised_ = bytes >= static_cast<std::uint64_t>(kLowWater);
  // A batch wait sets its own mark when it starts.
  set_low_water(promised_ || batches_ ? kLowWater : 1);
}

void TcpTransport::read_in_batches(bool on) {
  batches_ = on;
  if (!on && !promised_) set_low_water(1);
}

IoResult<std::size_t> TcpTransport::try_write(ConstByteSpan buf) {
  if (reset_) return std::unexpected(IoError::os(ECONNRESET));
  return written(::send(socket_.fd(), buf.data(), buf.size(), MSG_NOSIGNAL));
}

IoResult<std::size_t> TcpTransport::try_writev(std::span<const ConstByteSpan> bufs) {
  if (reset_) return std::unexpected(IoError::os(ECONNRESET));
  iovec iov[IOV_MAX];
  std::size_t count = std::min<std::size_t>(bufs.size(), IOV_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<std::byte*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  return written(::writev(socket_.fd(), iov, static_cast<int>(count)));
}

IoResult<std::size_t> TcpTransport::written(ssize_t n) {
  if (n < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pending_ = Readiness::Writable;
      yield_pending_ = false;
    }
    return std::unexpected(failed(e));
  }
  return static_cast<std::size_t>(n);
}

IoResult<void> TcpTransport::try_flush() { return {}; }

IoResult<void> TcpTransport::try_shutdown() {
  if (::shutdown(socket_.fd(), SHUT_WR) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

asio::awaitable<IoResult<void>> TcpTransport::wait_ready() {
  bytes_since_wait_ = 0;
  reads_since_wait_ = 0;
  budget_bytes_ = kReadBudgetBytes;
  budget_calls_ = kReadBudgetCalls;
  if (yield_pending_) {
    // More may well be waiting: no readiness edge would announce it, so resume
    // once the loop has run what else is due.
    yield_pending_ = false;
    co_await asio::post(executor_, asio::use_awaitable);
    co_return IoResult<void>{};
  }
  if (!watch_) watch_ = std::make_unique<FdWatch>(executor_, socket_.fd());
  if (batches_ && !promised_ && pending_ == Readiness::Readable) {
    set_low_water(kLowWater);
    asio::steady_timer patience(executor_, kBatchPatience);
    asio::error_code ec;
    auto first = co_await (watch_->wait(pending_) ||
                           patience.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    // The patience ran out, or the whole wait was cancelled (which may end
    // the timer first as well as the watch).
    if (ec || (co_await asio::this_coro::cancellation_state).cancelled() !=
                  asio::cancellation_type::none) {
      co_return std::unexpected(IoError::simple(IoErrorKind::Interrupted));
    }
    // No batch in time: whatever has come, or the next byte, will do.
    set_low_water(1);
  }
  co_return co_await watch_->wait(pending_);
}

}  // namespace sq::net
