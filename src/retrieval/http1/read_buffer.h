#pragma once
// ReadBuffer: the input buffer of one connection. Bytes are read into its free
// tail, examined in place, and either consumed or handed out as Bytes slices
// that share the storage. Storage still shared with a slice is never written
// again: the buffer moves to other storage instead, the block it last left
// while shared if every slice of that one has gone since, else a fresh one. A
// consumer that lets each slice go before the next is read thus keeps two
// blocks in turn.

#include <cstddef>
#include <span>

#include "retrieval/http1/bytes.h"

namespace sq::http1 {

class ReadBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  // The bytes received and not yet consumed.
  std::span<const std::byte> data() const {
    return {block_ ? block_->data() + begin_ : nullptr, end_ - begin_};
  }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // The same bytes, writable: no slice shares them yet, so a reader may
  // rearrange them in place before it consumes or splits them.
  std::span<std::byte> unconsumed() {
    return {block_ ? block_->data() + begin_ : nullptr, end_ - begin_};
  }

  void consume(std::size_t n) { begin_ += n; }
  // Hands out the first `n` unconsumed bytes without copying them.
  Bytes split(std::size_t n);

  // Writable space for the next read: `want` bytes, or fewer (at least a
  // quarter of them or 2 KiB) when reusing shared storage's tail saves a move.
  std::span<std::byte> prepare(std::size_t want);
  void commit(std::size_t n) { end_ += n; }

  std::size_t capacity() const { return block_ ? block_->capacity : 0; }

 private:
  void move_to(std::size_t capacity);

  detail::ByteBlock* block_ = nullptr;
  detail::ByteBlock* spare_ = nullptr;  // left while shared; reused once unique
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace sq::http1
