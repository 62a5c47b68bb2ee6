#include "base/thread_stack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/abort.h"

namespace sq {
namespace {

// Each thread's own range; a thread that recorded none has first == end.
constinit thread_local std::uintptr_t t_guard_first = 0;
constinit thread_local std::uintptr_t t_guard_end = 0;

[[noreturn]] void fatal(const char* message) {
  write_all_ignoring_errors(STDERR_FILENO, message);
  std::abort();
}

}  // namespace

void set_current_thread_stack_guard(std::uintptr_t first, std::uintptr_t end) noexcept {
  t_guard_first = first;
  t_guard_end = end;
}

bool in_current_thread_stack_guard(std::uintptr_t address) noexcept {
  return address >= t_guard_first && address < t_guard_end;
}

SignalStackMapping install_alternate_signal_stack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return {};
  long page_size = ::sysconf(_SC_PAGESIZE);
  long min_size = ::sysconf(_SC_SIGSTKSZ);
  if (page_size <= 0) return {};
  auto page = static_cast<std::size_t>(page_size);
  std::size_t size =
      std::max<std::size_t>(min_size > 0 ? static_cast<std::size_t>(min_size) : 0, SIGSTKSZ);
  size = (size + page - 1) / page * page;
  std::size_t mapping = size + page;
  void* base = ::mmap(nullptr, mapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) fatal("fatal runtime error: failed to allocate an alternative stack\n");
  if (::mprotect(base, page, PROT_NONE) != 0) {
    fatal("fatal runtime error: failed to set up alternative stack guard page\n");
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, mapping);
    return {};
  }
  return {base, mapping};
}

void remove_alternate_signal_stack(SignalStackMapping& mapping) noexcept {
  if (mapping.base == nullptr) return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  disable.ss_size = MINSIGSTKSZ;  // ignored with SS_DISABLE, but must be valid
  ::sigaltstack(&disable, nullptr);
  ::munmap(mapping.base, mapping.size);
  mapping = {};
}

ThreadStackGuard::ThreadStackGuard() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* stack_low = nullptr;
    std::size_t stack_size = 0;
    std::size_t guard_size = 0;
    // The thread library puts the guard area right below the usable stack.
    if (::pthread_attr_getstack(&attr, &stack_low, &stack_size) == 0 &&
        ::pthread_attr_getguardsize(&attr, &guard_size) == 0 && guard_size > 0) {
      auto low = reinterpret_cast<std::uintptr_t>(stack_low);
      if (low >= guard_size) set_current_thread_stack_guard(low - guard_size, low);
    }
    ::pthread_attr_destroy(&attr);
  }
  signal_stack_ = install_alternate_signal_stack();
}

ThreadStackGuard::~ThreadStackGuard() {
  remove_alternate_signal_stack(signal_stack_);
  set_current_thread_stack_guard(0, 0);
}

}  // namespace sq
