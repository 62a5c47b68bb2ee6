#pragma once
// BodyBuffer: the one contiguous buffer a response body is collected into.
//
// Its storage is an anonymous mapping: pages are backed only once written, and
// growing remaps the pages already written instead of copying them. Collecting
// n bytes therefore holds about n bytes of memory however often the buffer grew
// (no moment with the old and the new storage both alive), and reserving room
// for an announced length costs nothing until the bytes arrive. With a limit,
// the first growth maps the address space for all of it, so the buffer never
// moves; a large body is backed by huge pages where the system allows. Should the
// system refuse a mapping, the ordinary allocator takes over (with a copy), and
// an exhausted memory ends the process as any failed allocation does.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sq::client {

class BodyBuffer {
 public:
  // `limit`: the most the buffer will ever be asked to hold. Growth stops
  // there, so the buffer never asks for more room than that.
  explicit BodyBuffer(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  // Room for at least `total` bytes in all.
  void reserve(std::size_t total);
  // Grows by at least half the capacity when full, so appends stay amortised,
  // but not past the limit (unless the bytes themselves go past it).
  void append(std::span<const std::byte> bytes);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void grow_to(std::size_t capacity);
  void release();

  std::size_t limit_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // else from operator new
};

}  // namespace sq::client
