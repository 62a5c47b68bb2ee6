/*
 * Plays the peer of a connection from a TransportScript shared with the test, which can extend it
 * during a run. Each try_ call first takes its number from ops and may fail by it, then acts on
 * the script. After a blocked read, wait_ready() sleeps on a timer until add() or a write that
 * makes reads visible cancels it.
 */
#include "retrieval/http1/memory_transport.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace sq::http1::testing {

void TransportScript::add(Event e) {
  reads.push_back(std::move(e));
  // Wakes sleepers even while release_at_written still hides the event; a read tried then answers
  // EAGAIN.
  for (auto* t : waiters) t->cancel();
}

// The count advances whether or not the call fails, so fail_at = 2 fails the third operation alone
// and -1 matches none.
bool MemoryTransport::fails_now() { return s_->ops++ == s_->fail_at; }

net::IoResult<std::size_t> MemoryTransport::try_read(net::ByteSpan buf) {
  read_blocked_ = true;
  if (fails_now()) return std::unexpected(net::IoError::os(s_->fail_errno));
  if (!s_->visible()) return std::unexpected(net::IoError::os(EAGAIN));
  auto& e = s_->reads.front();
  switch (e.kind) {
    case TransportScript::Event::Kind::Block:
      s_->reads.pop_front();
      return std::unexpected(net::IoError::os(EAGAIN));
    case TransportScript::Event::Kind::Eof:
      ++s_->reads_done;
      return std::size_t{0};  // stays: every later read sees the end too
    case TransportScript::Event::Kind::Error: {
      int code = e.error;
      s_->reads.pop_front();
      return std::unexpected(net::IoError::os(code));
    }
    case TransportScript::Event::Kind::Data: {
      std::size_t n = std::min(buf.size(), e.data.size());
      std::memcpy(buf.data(), e.data.data(), n);
      // A short buffer leaves the rest at the front: 10 bytes read into 4 leave 6 for later reads.
      e.data.erase(0, n);
      if (e.data.empty()) s_->reads.pop_front();
      ++s_->reads_done;
      return n;
    }
  }
  return std::size_t{0};
}

net::IoResult<std::size_t> MemoryTransport::try_write(net::ConstByteSpan buf) {
  read_blocked_ = false;
  // A write failed by its operation number short-circuits here and is not counted in writes.
  if (fails_now() || s_->writes++ == s_->fail_write_at) {
    return std::unexpected(net::IoError::os(s_->fail_errno));
  }
  if (s_->write_blocks > 0) {
    --s_->write_blocks;
    return std::unexpected(net::IoError::os(EAGAIN));
  }
  s_->offered.push_back(buf.size());
  std::size_t n = std::min(buf.size(), s_->write_limit);
  s_->written.append(reinterpret_cast<const char*>(buf.data()), n);
  // These bytes may have brought written up to release_at_written, so a waiting reader has to look
  // again.
  if (s_->visible()) {
    for (auto* t : s_->waiters) t->cancel();
  }
  return n;
}

net::IoResult<void> MemoryTransport::try_flush() {
  read_blocked_ = false;
  if (fails_now() || s_->flushes++ == s_->fail_flush_at) {
    return std::unexpected(net::IoError::os(s_->fail_errno));
  }
  if (s_->flush_blocks > 0) {
    --s_->flush_blocks;
    return std::unexpected(net::IoError::os(EAGAIN));
  }
  return {};
}

net::IoResult<void> MemoryTransport::try_shutdown() {
  if (fails_now()) return std::unexpected(net::IoError::os(s_->fail_errno));
  s_->shut_down = true;
  return {};
}

asio::awaitable<net::IoResult<void>> MemoryTransport::wait_ready() {
  if (s_->wait_fails && s_->written.size() >= s_->release_at_written) {
    co_return std::unexpected(net::IoError::os(EBADF));
  }
  // A blocked write or flush may be retried at once (its WouldBlock answers are
  // counted); a read once something is scripted.
  if (!read_blocked_ || s_->visible()) co_return net::IoResult<void>{};
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  s_->waiters.push_back(&timer);
  std::error_code ec;
  // Cancelling is the wake-up signal and completes the wait with an error; ec takes it so that
  // nothing is thrown.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The timer lives in this coroutine's frame, so its pointer must leave the list before the frame
  // ends.
  std::erase(s_->waiters, &timer);
  co_return net::IoResult<void>{};
}

}  // namespace sq::http1::testing
