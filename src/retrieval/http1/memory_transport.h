#pragma once
// MemoryTransport: an in-memory Transport for driver tests. Reads come from a
// script of events (data, a WouldBlock, end of stream, an error); an empty
// script reads as WouldBlock until more is pushed. Writes are recorded, may be
// cut short or answer WouldBlock, and any operation can be made to fail by its
// number. Used on the event loop's thread only.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/net/transport.h"

namespace sq::http1::testing {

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

  std::deque<Event> reads;
  std::string written;
  std::vector<std::size_t> offered;    // size of every buffer offered to try_write
  std::size_t write_limit = SIZE_MAX;  // bytes taken per try_write at most
  int write_blocks = 0;                // the next try_write calls answering WouldBlock
  int flush_blocks = 0;
  int fail_at = -1;        // the operation (counting every try_* call from 0) that fails
  int fail_write_at = -1;  // the try_write (counting writes from 0) that fails
  int fail_flush_at = -1;
  int fail_errno = 0;
  // Scripted reads stay hidden (WouldBlock) until this many bytes have been
  // written, as a peer answers only once the request has arrived.
  std::size_t release_at_written = 0;
  bool wait_fails = false;  // once the reads are released
  int ops = 0;
  int reads_done = 0;  // try_read calls that returned bytes or the end
  int writes = 0;
  int flushes = 0;
  bool visible() const { return !reads.empty() && written.size() >= release_at_written; }
  bool shut_down = false;
  bool destroyed = false;
  std::vector<asio::steady_timer*> waiters;
};

class MemoryTransport final : public net::Transport {
 public:
  MemoryTransport(asio::any_io_executor ex, std::shared_ptr<TransportScript> s)
      : ex_(std::move(ex)), s_(std::move(s)) {}
  ~MemoryTransport() override { s_->destroyed = true; }

  net::IoResult<std::size_t> try_read(net::ByteSpan buf) override;
  net::IoResult<std::size_t> try_write(net::ConstByteSpan buf) override;
  net::IoResult<void> try_flush() override;
  net::IoResult<void> try_shutdown() override;
  asio::awaitable<net::IoResult<void>> wait_ready() override;

 private:
  bool fails_now();
  asio::any_io_executor ex_;
  std::shared_ptr<TransportScript> s_;
  bool read_blocked_ = false;  // the last operation was a read
};

}  // namespace sq::http1::testing
