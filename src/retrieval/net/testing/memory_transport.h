#pragma once
// MemoryTransport: the in-memory Transport that the tests of every layer use
// in place of a socket. Its peer is a TransportScript, shared with the test:
//
// - Reads come from a script of events (data, a WouldBlock, end of stream, an
//   error), delivered in the pieces they were pushed in and cut to
//   `read_limit`. An empty script reads as WouldBlock until more is pushed.
// - Writes are recorded in `written`, may be cut short (`write_limit`) or
//   answer WouldBlock, and every operation can fail by its number: the Nth
//   operation of any kind, or the Nth read, write, flush or wait, with the
//   error `fail_with` makes (the Os form of `fail_errno` by default).
// - With `stutter` every read, write and flush first answers WouldBlock, as a
//   socket that is never ready on the first try.
//
// The transport lives on the event loop's thread. The script is scripted from
// that thread directly, or from a peer running in a thread of its own through
// the peer_* calls (a server under test, say), which lock.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/net/socket.h"
#include "retrieval/net/transport.h"

namespace sq::net::testing {

struct TransportScript {
  struct Event {
    enum class Kind { Data, Block, Eof, Error } kind;
    std::string data;
    int error = 0;
  };

  void push(std::string data) { add({Event::Kind::Data, std::move(data)}); }
  void push_block() { add({Event::Kind::Block, {}}); }
  void push_eof() { add({Event::Kind::Eof, {}}); }
  void push_error(int errno_code) { add({Event::Kind::Error, {}, errno_code}); }
  void add(Event e);

  // For a peer in another thread. peer_read waits up to `limit` for bytes the
  // transport wrote and returns at most `size` of them; 0 once the transport
  // has shut down or is gone, or when nothing came in time. peer_close ends
  // the stream the transport reads; its later writes fail with EPIPE.
  void peer_write(std::string_view data) { push(std::string(data)); }
  std::size_t peer_read(char* out, std::size_t size,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  void peer_close();
  // The transport has been destroyed (locks, for a peer in another thread).
  bool released();

  std::deque<Event> reads;
  std::string written;
  std::vector<std::size_t> offered;     // size of every buffer offered to try_write
  std::vector<std::uint64_t> promised;  // every expect_incoming() value, in order
  std::vector<bool> batched;            // every read_in_batches() value, in order
  std::size_t read_limit = SIZE_MAX;    // bytes given per try_read at most
  std::size_t write_limit = SIZE_MAX;   // bytes taken per try_write at most
  bool stutter = false;                 // every read, write and flush blocks once first
  int write_blocks = 0;                 // the next try_write calls answering WouldBlock
  int flush_blocks = 0;
  int fail_at = -1;        // the operation (counting every try_* call from 0) that fails
  int fail_read_at = -1;   // the try_read (counting reads that did not stutter, from 0)
  int fail_write_at = -1;  // the try_write (counting writes from 0) that fails
  int fail_flush_at = -1;
  int fail_wait_at = -1;  // the wait_ready call (from 0) that fails
  int fail_errno = 0;
  std::function<IoError()> fail_with;  // the failure, when not the Os form of fail_errno
  // Scripted reads stay hidden (WouldBlock) until this many bytes have been
  // written, as a peer answers only once the request has arrived.
  std::size_t release_at_written = 0;
  bool wait_fails = false;  // once the reads are released
  int ops = 0;
  int read_calls = 0;  // try_read calls that did not stutter
  int reads_done = 0;  // try_read calls that returned bytes or the end
  int writes = 0;
  int flushes = 0;
  int waits = 0;
  int would_blocks = 0;  // WouldBlock answers of every kind
  bool visible() const { return !reads.empty() && written.size() >= release_at_written; }
  bool shut_down = false;
  bool destroyed = false;
  bool peer_closed = false;

  // Guards the script against a peer thread; the transport takes it in every call.
  std::mutex mutex;

 private:
  friend class MemoryTransport;
  void wake();  // with `mutex` held
  std::condition_variable peer_cv_;
  std::size_t peer_read_at_ = 0;
  int wake_fd_ = -1;  // the transport's wake-up descriptor while it lives
};

class MemoryTransport final : public Transport {
 public:
  MemoryTransport(asio::any_io_executor ex, std::shared_ptr<TransportScript> s);
  ~MemoryTransport() override;

  IoResult<std::size_t> try_read(ByteSpan buf) override;
  IoResult<std::size_t> try_write(ConstByteSpan buf) override;
  IoResult<void> try_flush() override;
  IoResult<void> try_shutdown() override;
  asio::awaitable<IoResult<void>> wait_ready() override;
  void expect_incoming(std::uint64_t bytes) override;
  void read_in_batches(bool on) override;

 private:
  enum Op { Read, Write, Flush };
  IoError failure() const;
  IoError would_block(bool retry_at_once);
  bool fails_now();
  bool stutters(Op op);
  std::shared_ptr<TransportScript> s_;
  // An eventfd the script signals when something changed for a waiting read.
  Socket wake_;
  FdWatch watch_;
  bool read_blocked_ = false;  // the last operation was a read
  bool retry_now_ = false;     // the last WouldBlock may be retried without waiting
  bool blocked_once_[3] = {};
};

}  // namespace sq::net::testing
