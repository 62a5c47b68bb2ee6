#include "retrieval/client/body_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace sq::client {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Saturates instead of wrapping: a size that cannot be rounded cannot be
// mapped or allocated either, and must fail as such rather than come back small.
std::size_t round_up_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return (n + page - 1) / page * page;
}

}  // namespace

BodyBuffer::~BodyBuffer() { release(); }

void BodyBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

void BodyBuffer::reserve(std::size_t total) {
  if (total > capacity_) grow_to(total);
}

void BodyBuffer::append(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    const std::size_t needed = size_ + bytes.size();
    grow_to(std::max(needed, std::min(capacity_ + capacity_ / 2, limit_)));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void BodyBuffer::grow_to(std::size_t capacity) {
  capacity = round_up_to_pages(capacity);
  // Where the bytes asked for are large, huge pages from the start; else only
  // past the first 2 MiB, so that a small body holds small pages.
  std::size_t huge_from = capacity >= kHugePage ? 0 : kHugePage;
  if (data_ == nullptr && limit_ != SIZE_MAX) {
    // The address space for the whole limit at once: it costs nothing until
    // written, and the buffer then never moves (no remap, whose new place
    // need not suit huge pages).
    capacity = std::max(capacity, round_up_to_pages(limit_));
  }
  if (data_ == nullptr || mapped_) {
    void* p = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
      // A large body is backed by huge pages where the system allows it: one
      // page fault per 2 MiB instead of one per 4 KiB page written.
      if (data_ != nullptr) huge_from = 0;
      if (capacity > huge_from) {
        (void)::madvise(static_cast<std::byte*>(p) + huge_from, capacity - huge_from,
                        MADV_HUGEPAGE);
      }
      data_ = static_cast<std::byte*>(p);
      capacity_ = capacity;
      mapped_ = true;
      return;
    }
    // A failed remap leaves the old mapping as it was.
  }
  auto* fresh = static_cast<std::byte*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  release();
  data_ = fresh;
  capacity_ = capacity;
  mapped_ = false;
}

}  // namespace sq::client
