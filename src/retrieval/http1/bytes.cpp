/*
 * Allocates, frees and fills the shared blocks behind Bytes, with header and data in one
 * allocation.
 */
#include "retrieval/http1/bytes.h"

#include <cstring>
#include <new>

namespace sq::http1 {
namespace detail {

ByteBlock* ByteBlock::allocate(std::size_t capacity) {
  void* mem = ::operator new(sizeof(ByteBlock) + capacity);
  // The count starts at 1 for the caller, and the Bytes built in copy_of takes over that
  // reference.
  auto* b = ::new (mem) ByteBlock{{1}, capacity};
  return b;
}

void ByteBlock::release(ByteBlock* b) {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~ByteBlock();
    ::operator delete(b);
  }
}

}  // namespace detail

Bytes Bytes::copy_of(std::span<const std::byte> src) {
  // Empty input needs no block.
  if (src.empty()) return Bytes();
  auto* b = detail::ByteBlock::allocate(src.size());
  std::memcpy(b->data(), src.data(), src.size());
  return Bytes(b, b->data(), src.size());
}

Bytes Bytes::copy_of(std::string_view src) {
  return copy_of(std::as_bytes(std::span<const char>(src.data(), src.size())));
}

}  // namespace sq::http1
