/*
 * Plays a Transport's peer from memory: the try_* calls take events from the shared script or
 * record into it, each under the script's mutex. A call that cannot go on answers WouldBlock and
 * leaves in read_blocked_ and retry_now_ what wait_ready needs to choose between returning at once
 * and sleeping on the eventfd. That eventfd is signalled by whatever may make a read possible: a
 * pushed event, the peer's close, or a write once enough bytes are out to release the reads. In
 * the other direction peer_read takes bytes from `written`, sleeping on a condition variable until
 * some come.
 */
#include "retrieval/net/testing/memory_transport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sq::net::testing {

void TransportScript::add(Event e) {
  std::lock_guard lock(mutex);
  reads.push_back(std::move(e));
  wake();
}

// Needs the mutex: the destructor sets wake_fd_ to -1 under it before the descriptor closes, so
// the write here cannot hit a closed or reused descriptor. With no transport attached, events
// simply stay queued.
void TransportScript::wake() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // The counter cannot overflow from a test: one wake-up is as good as many.
    }
  }
}

std::size_t TransportScript::peer_read(char* out, std::size_t size,
                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  peer_cv_.wait_for(lock, limit,
                    [&] { return written.size() > peer_read_at_ || shut_down || destroyed; });
  // Bytes written before a shutdown are still handed out first. With 10 bytes written, 6 already
  // read and a size of 3, n is min(3, 4) = 3.
  std::size_t n = std::min(size, written.size() - peer_read_at_);
  std::memcpy(out, written.data() + peer_read_at_, n);
  peer_read_at_ += n;
  return n;
}

void TransportScript::peer_close() {
  std::lock_guard lock(mutex);
  reads.push_back({Event::Kind::Eof, {}});
  peer_closed = true;
  wake();
}

bool TransportScript::released() {
  std::lock_guard lock(mutex);
  return destroyed;
}

MemoryTransport::MemoryTransport(asio::any_io_executor ex, std::shared_ptr<TransportScript> s)
    : s_(std::move(s)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), watch_(ex, wake_.fd()) {
  std::lock_guard lock(s_->mutex);
  s_->wake_fd_ = wake_.fd();
}

MemoryTransport::~MemoryTransport() {
  std::lock_guard lock(s_->mutex);
  s_->destroyed = true;
  s_->wake_fd_ = -1;
  s_->peer_cv_.notify_all();
}

IoError MemoryTransport::failure() const {
  return s_->fail_with ? s_->fail_with() : IoError::os(s_->fail_errno);
}

IoError MemoryTransport::would_block(bool retry_at_once) {
  ++s_->would_blocks;
  retry_now_ = retry_at_once;
  return IoError::os(EAGAIN);
}

// The count starts at 0, so fail_at = 2 fails the third operation and -1 matches none. Reads,
// writes and flushes check stutters first, so a stuttered call takes no number.
bool MemoryTransport::fails_now() { return s_->ops++ == s_->fail_at; }

bool MemoryTransport::stutters(Op op) {
  if (!s_->stutter) return false;
  blocked_once_[op] = !blocked_once_[op];
  return blocked_once_[op];
}

IoResult<std::size_t> MemoryTransport::try_read(ByteSpan buf) {
  std::lock_guard lock(s_->mutex);
  read_blocked_ = true;
  if (stutters(Read)) return std::unexpected(would_block(true));
  if (fails_now() || s_->read_calls++ == s_->fail_read_at) return std::unexpected(failure());
  if (!s_->visible()) return std::unexpected(would_block(false));
  auto& e = s_->reads.front();
  switch (e.kind) {
    case TransportScript::Event::Kind::Block:
      s_->reads.pop_front();
      return std::unexpected(would_block(false));
    case TransportScript::Event::Kind::Eof:
      ++s_->reads_done;
      return std::size_t{0};  // stays: every later read sees the end too
    case TransportScript::Event::Kind::Error: {
      // Copied out first, because pop_front destroys the event that e refers to.
      int code = e.error;
      s_->reads.pop_front();
      return std::unexpected(IoError::os(code));
    }
    case TransportScript::Event::Kind::Data: {
      std::size_t n = std::min({buf.size(), e.data.size(), s_->read_limit});
      std::memcpy(buf.data(), e.data.data(), n);
      // The rest stays at the front for the next read, so one read never joins bytes of two
      // events.
      e.data.erase(0, n);
      if (e.data.empty()) s_->reads.pop_front();
      ++s_->reads_done;
      return n;
    }
  }
  return std::size_t{0};
}

IoResult<std::size_t> MemoryTransport::try_write(ConstByteSpan buf) {
  std::lock_guard lock(s_->mutex);
  read_blocked_ = false;
  if (stutters(Write)) return std::unexpected(would_block(true));
  if (fails_now() || s_->writes++ == s_->fail_write_at) return std::unexpected(failure());
  if (s_->write_blocks > 0) {
    --s_->write_blocks;
    return std::unexpected(would_block(true));
  }
  if (s_->peer_closed) return std::unexpected(IoError::os(EPIPE));
  s_->offered.push_back(buf.size());
  std::size_t n = std::min(buf.size(), s_->write_limit);
  s_->written.append(reinterpret_cast<const char*>(buf.data()), n);
  // This write may be the one that reaches release_at_written, and a read that blocked earlier may
  // be waiting for the signal.
  if (s_->visible()) s_->wake();
  s_->peer_cv_.notify_all();
  return n;
}

IoResult<void> MemoryTransport::try_flush() {
  std::lock_guard lock(s_->mutex);
  read_blocked_ = false;
  if (stutters(Flush)) return std::unexpected(would_block(true));
  if (fails_now() || s_->flushes++ == s_->fail_flush_at) return std::unexpected(failure());
  if (s_->flush_blocks > 0) {
    --s_->flush_blocks;
    return std::unexpected(would_block(true));
  }
  return {};
}

IoResult<void> MemoryTransport::try_shutdown() {
  std::lock_guard lock(s_->mutex);
  if (fails_now()) return std::unexpected(failure());
  s_->shut_down = true;
  s_->peer_cv_.notify_all();
  return {};
}

void MemoryTransport::expect_incoming(std::uint64_t bytes) {
  std::lock_guard lock(s_->mutex);
  s_->promised.push_back(bytes);
}

void MemoryTransport::read_in_batches(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->batched.push_back(on);
}

asio::awaitable<IoResult<void>> MemoryTransport::wait_ready() {
  {
    std::lock_guard lock(s_->mutex);
    if (s_->waits++ == s_->fail_wait_at) co_return std::unexpected(failure());
    if (s_->wait_fails && s_->written.size() >= s_->release_at_written) {
      co_return std::unexpected(IoError::os(EBADF));
    }
    // Signals from before are taken now; the ones after the check below wake the wait.
    std::uint64_t count = 0;
    if (::read(wake_.fd(), &count, sizeof count) < 0) {
      // Nothing was signalled.
    }
    // A blocked write or flush, or a scripted WouldBlock, may be retried at
    // once (the WouldBlock answers are counted); a read once something is
    // scripted.
    if (retry_now_ || !read_blocked_ || s_->visible()) {
      retry_now_ = false;
      co_return IoResult<void>{};
    }
  }
  // The lock is released by now; held across the suspension, it would keep the peer from pushing
  // the awaited event. A push in between leaves the eventfd counter nonzero, so its signal is not
  // lost.
  co_return co_await watch_.wait(Readiness::Readable);
}

}  // namespace sq::net::testing
