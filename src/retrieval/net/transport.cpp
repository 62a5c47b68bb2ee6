/*
 * Turns the non-blocking primitives of a Transport into suspending operations through one shared
 * loop: try, wait on WouldBlock, try again. Stream and buffer are only referred to, so both must
 * outlive the awaited operation.
 */
#include "retrieval/net/transport.h"

namespace sq::net {

IoResult<std::size_t> Transport::try_writev(std::span<const ConstByteSpan> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) return try_write(b);
  }
  // Nothing to send: success without touching the stream.
  return std::size_t{0};
}

namespace {

template <class Op>
asio::awaitable<decltype(std::declval<Op>()())> retry(Transport& t, Op op) {
  for (;;) {
    auto r = op();
    if (r || !r.error().would_block()) co_return r;
    // Must follow the refused attempt directly, as wait_ready() goes by the operation that last
    // reported WouldBlock.
    auto w = co_await t.wait_ready();
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> async_read(Transport& t, ByteSpan buf) {
  co_return co_await retry(t, [&] { return t.try_read(buf); });
}

asio::awaitable<IoResult<std::size_t>> async_write(Transport& t, ConstByteSpan buf) {
  co_return co_await retry(t, [&] { return t.try_write(buf); });
}

asio::awaitable<IoResult<void>> async_write_all(Transport& t, ConstByteSpan buf) {
  while (!buf.empty()) {
    auto n = co_await async_write(t, buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Taking 0 bytes would leave `buf` unchanged and the loop endless.
    if (*n == 0)
      co_return std::unexpected(
          IoError::simple_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> async_flush(Transport& t) {
  co_return co_await retry(t, [&] { return t.try_flush(); });
}

asio::awaitable<IoResult<void>> async_shutdown(Transport& t) {
  co_return co_await retry(t, [&] { return t.try_shutdown(); });
}

}  // namespace sq::net
