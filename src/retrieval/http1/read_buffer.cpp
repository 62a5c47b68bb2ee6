#include "retrieval/http1/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sq::http1 {
namespace {
// Below this, or a quarter of the read asked for, the tail of storage shared
// with a slice is not worth a read.
constexpr std::size_t kMinSharedTail = 2048;
}  // namespace

ReadBuffer::~ReadBuffer() {
  if (block_) detail::ByteBlock::release(block_);
  if (spare_) detail::ByteBlock::release(spare_);
}

Bytes ReadBuffer::split(std::size_t n) {
  detail::ByteBlock::retain(block_);
  Bytes out(block_, block_->data() + begin_, n);
  begin_ += n;
  return out;
}

void ReadBuffer::move_to(std::size_t capacity) {
  detail::ByteBlock* fresh = nullptr;
  if (spare_ && spare_->capacity >= capacity && detail::ByteBlock::unique(spare_)) {
    // Every slice of the spare block has been let go: it is written again
    // instead of a fresh block being allocated (and its pages touched anew).
    fresh = std::exchange(spare_, nullptr);
  } else {
    fresh = detail::ByteBlock::allocate(capacity);
  }
  std::size_t n = size();
  if (n) std::memcpy(fresh->data(), block_->data() + begin_, n);
  if (block_) {
    if (!detail::ByteBlock::unique(block_) && (!spare_ || block_->capacity >= spare_->capacity)) {
      // Still shared with slices: kept as the spare, for when they are gone.
      if (spare_) detail::ByteBlock::release(spare_);
      spare_ = block_;
    } else {
      detail::ByteBlock::release(block_);
    }
  }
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
    if (tail < want && tail < std::max(kMinSharedTail, want / 4)) {
      // Rounded up with room to spare, so that the block left behind (the
      // spare) fits the next such move whatever few bytes it carries over.
      const std::size_t capacity = (size() + want + kMinSharedTail + 4095) / 4096 * 4096;
      move_to(std::max(kInitialCapacity, capacity));
    }
  }
  std::size_t room = std::min(want, block_->capacity - end_);
  return {block_->data() + end_, room};
}

}  // namespace sq::http1
