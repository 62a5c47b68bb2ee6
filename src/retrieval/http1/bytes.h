#pragma once
// Bytes: an immutable, reference-counted view of received bytes. Body chunks are
// slices of the connection's read buffer handed to the consumer without a copy;
// the storage is released when the last slice goes. Copying a Bytes shares the
// storage (atomic count), so slices may cross threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sq::http1 {

namespace detail {
// One allocation: this header followed by `capacity` bytes.
struct ByteBlock {
  std::atomic<std::uint32_t> refs;
  std::size_t capacity;
  std::byte* data() { return reinterpret_cast<std::byte*>(this + 1); }

  static ByteBlock* allocate(std::size_t capacity);
  static void retain(ByteBlock* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(ByteBlock* b);
  // True when no slice other than the caller's own reference is alive.
  static bool unique(const ByteBlock* b) { return b->refs.load(std::memory_order_acquire) == 1; }
};
}  // namespace detail

class Bytes {
 public:
  Bytes() = default;
  // A Bytes owning a fresh copy of `src`.
  static Bytes copy_of(std::span<const std::byte> src);
  static Bytes copy_of(std::string_view src);

  Bytes(const Bytes& o) : block_(o.block_), data_(o.data_), size_(o.size_) {
    if (block_) detail::ByteBlock::retain(block_);
  }
  Bytes(Bytes&& o) noexcept : block_(o.block_), data_(o.data_), size_(o.size_) {
    o.block_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Bytes& operator=(Bytes o) noexcept {
    swap(o);
    return *this;
  }
  ~Bytes() {
    if (block_) detail::ByteBlock::release(block_);
  }

  void swap(Bytes& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  friend class ReadBuffer;
  // Takes one reference of `block`.
  Bytes(detail::ByteBlock* block, const std::byte* data, std::size_t size)
      : block_(block), data_(data), size_(size) {}

  detail::ByteBlock* block_ = nullptr;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sq::http1
