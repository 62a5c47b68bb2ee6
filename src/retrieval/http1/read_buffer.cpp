#include "retrieval/http1/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace sq::http1 {
namespace {
// Below this, the tail of storage shared with a slice is not worth a read.
constexpr std::size_t kMinSharedTail = 2048;
}  // namespace

ReadBuffer::~ReadBuffer() {
  if (block_) detail::ByteBlock::release(block_);
}

Bytes ReadBuffer::split(std::size_t n) {
  detail::ByteBlock::retain(block_);
  Bytes out(block_, block_->data() + begin_, n);
  begin_ += n;
  return out;
}

void ReadBuffer::move_to(std::size_t capacity) {
  auto* fresh = detail::ByteBlock::allocate(capacity);
  std::size_t n = size();
  if (n) std::memcpy(fresh->data(), block_->data() + begin_, n);
  if (block_) detail::ByteBlock::release(block_);
  block_ = fresh;
  begin_ = 0;
  end_ = n;
}

std::span<std::byte> ReadBuffer::prepare(std::size_t want) {
  want = std::max<std::size_t>(want, 1);
  if (!block_) {
    block_ = detail::ByteBlock::allocate(std::max(kInitialCapacity, want));
    begin_ = end_ = 0;
  } else if (detail::ByteBlock::unique(block_)) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (block_->capacity - end_ < want) {
      std::size_t n = size();
      if (block_->capacity - n >= want) {
        std::memmove(block_->data(), block_->data() + begin_, n);
        begin_ = 0;
        end_ = n;
      } else {
        move_to(std::max(block_->capacity * 2, n + want));
      }
    }
  } else {
    std::size_t tail = block_->capacity - end_;
    if (tail < want && tail < kMinSharedTail) {
      move_to(std::max(kInitialCapacity, size() + want));
    }
  }
  std::size_t room = std::min(want, block_->capacity - end_);
  return {block_->data() + end_, room};
}

}  // namespace sq::http1
