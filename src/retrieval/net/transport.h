#pragma once
// Transport: a connected byte stream (plain TCP, a TLS session, or TLS inside a
// tunnel). The primitives never block: an IoError of kind WouldBlock means "not
// ready", and wait_ready() suspends until the operation that last reported
// WouldBlock can make progress. Releasing a Transport is destroying it.
//
// The async_* helpers below build the usual suspending operations on top.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/io_error.h"

namespace sq::net {

using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;

template <class T>
using IoResult = std::expected<T, IoError>;

class Transport {
 public:
  virtual ~Transport() = default;

  // 0 bytes read means the peer closed its side (end of stream).
  virtual IoResult<std::size_t> try_read(ByteSpan buf) = 0;
  // May take fewer bytes than offered.
  virtual IoResult<std::size_t> try_write(ConstByteSpan buf) = 0;
  // Several buffers at once; the default writes the first non-empty one.
  virtual IoResult<std::size_t> try_writev(std::span<const ConstByteSpan> bufs);
  virtual IoResult<void> try_flush() = 0;
  virtual IoResult<void> try_shutdown() = 0;

  // Suspends until the operation that last answered WouldBlock may be retried.
  // Fails only when the stream can no longer be waited on. Cancellable.
  virtual asio::awaitable<IoResult<void>> wait_ready() = 0;

  // Until the next wait_ready(), reads give way to the loop (see TcpTransport)
  // only after `bytes` bytes, not the usual budget: for a burst that must end
  // within the current turn of the loop, such as reading off a dropped body
  // from what has arrived. The bound counts what the stream itself reads, so
  // records a TLS layer consumes without yielding data count too.
  virtual void lift_read_pacing(std::size_t bytes) { (void)bytes; }

  // A promise from the reader: at least `bytes` more bytes will arrive before
  // the stream ends (the rest of a body of announced length). A wait may then
  // sleep until a good part of them is at hand, instead of waking for every
  // segment. 0 withdraws it: waits wake for the first byte again.
  virtual void expect_incoming(std::uint64_t bytes) { (void)bytes; }

  // For a long stream that promises nothing (a chunked body that has proven
  // large): a wait may sleep until a good part has arrived, but only briefly;
  // then it wakes for any byte, so a stream that pauses or ends is read as
  // soon as after a plain wait, give or take that delay. Off by default.
  virtual void read_in_batches(bool on) { (void)on; }
};

using TransportPtr = std::unique_ptr<Transport>;

asio::awaitable<IoResult<std::size_t>> async_read(Transport& t, ByteSpan buf);
asio::awaitable<IoResult<std::size_t>> async_write(Transport& t, ConstByteSpan buf);
// Writes every byte (repeating for what a partial write left).
asio::awaitable<IoResult<void>> async_write_all(Transport& t, ConstByteSpan buf);
asio::awaitable<IoResult<void>> async_flush(Transport& t);
asio::awaitable<IoResult<void>> async_shutdown(Transport& t);

}  // namespace sq::net
