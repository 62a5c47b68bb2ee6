// The program's global allocation functions. A failed allocation is a fatal
// runtime error: "memory allocation of N bytes failed" and SIGABRT. The standard
// new-handler hook does not learn the size, hence the replacement. The nothrow
// forms keep their contract and return null, since their callers have a plan
// for that.
//
// Linked into the executables as an object library, so the definitions always
// replace the library's.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SQ_ALLOCATOR_OWNED_BY_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SQ_ALLOCATOR_OWNED_BY_RUNTIME 1
#endif

// The thread sanitizer's runtime defines the allocation functions itself and
// cannot share them; its builds keep the runtime's.
#ifndef SQ_ALLOCATOR_OWNED_BY_RUNTIME

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/allocation_failure.h"

namespace {

void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  for (;;) {
    if (void* p = try_allocate(size, alignment)) return p;
    // A program that installs a new-handler gets its chance to free memory.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) sq::report_allocation_failure(size);
    handler();
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t al) {
  return allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return allocate(size, static_cast<std::size_t>(al));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // SQ_ALLOCATOR_OWNED_BY_RUNTIME
