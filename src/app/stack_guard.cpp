#include "app/stack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/abort.h"

namespace sq::app {
namespace {

// Written before the handlers are installed, only read by them afterwards.
std::uintptr_t g_guard_first = 0;
std::uintptr_t g_guard_end = 0;

void* g_signal_stack = nullptr;  // the mapping, guard page included
std::size_t g_signal_stack_mapping = 0;

void write_raw(const char* text) { write_all_ignoring_errors(STDERR_FILENO, text); }

// Only async-signal-safe calls in here.
void on_fault(int signum, siginfo_t* info, void*) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  bool main_thread = ::gettid() == ::getpid();
  if (main_thread && address >= g_guard_first && address < g_guard_end) {
    write_raw("\nthread '");
    write_raw(current_thread_name());
    write_raw("' has overflowed its stack\n");
    write_raw("fatal runtime error: stack overflow\n");
    std::abort();
  }
  // Not an overflow: with the default disposition back, the faulting
  // instruction repeats and the signal ends the process as it would have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signum, &dfl, nullptr);
}

void find_guard_range() {
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  auto page = static_cast<std::uintptr_t>(page_size);
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* stack_low = nullptr;
  std::size_t stack_size = 0;
  int rc = ::pthread_attr_getstack(&attr, &stack_low, &stack_size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return;
  auto low = reinterpret_cast<std::uintptr_t>(stack_low);
  low = (low + page - 1) / page * page;
  if (low < page) return;
  g_guard_first = low - page;
  g_guard_end = low;
}

bool install_if_default(int signum) {
  struct sigaction current {};
  if (::sigaction(signum, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction handler {};
  handler.sa_sigaction = on_fault;
  handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&handler.sa_mask);
  return ::sigaction(signum, &handler, nullptr) == 0;
}

void allocate_signal_stack() {
  long page_size = ::sysconf(_SC_PAGESIZE);
  long min_size = ::sysconf(_SC_SIGSTKSZ);
  if (page_size <= 0) return;
  auto page = static_cast<std::size_t>(page_size);
  std::size_t size =
      std::max<std::size_t>(min_size > 0 ? static_cast<std::size_t>(min_size) : 0, SIGSTKSZ);
  size = (size + page - 1) / page * page;
  std::size_t mapping = size + page;
  void* base = ::mmap(nullptr, mapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    write_raw("fatal runtime error: failed to allocate an alternative stack\n");
    std::abort();
  }
  // A guard page below the signal stack itself, so that a handler overflowing
  // it faults instead of writing over other memory.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    write_raw("fatal runtime error: failed to set up alternative stack guard page\n");
    std::abort();
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, mapping);
    return;
  }
  g_signal_stack = base;
  g_signal_stack_mapping = mapping;
}

}  // namespace

void install_stack_overflow_handler() {
  find_guard_range();
  bool installed = install_if_default(SIGSEGV);
  installed = install_if_default(SIGBUS) || installed;
  // Only our handlers need it; a stack someone else set up stays theirs.
  if (installed) allocate_signal_stack();
}

void release_signal_stack() {
  if (g_signal_stack == nullptr) return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  disable.ss_size = MINSIGSTKSZ;  // ignored with SS_DISABLE, but must be valid
  ::sigaltstack(&disable, nullptr);
  ::munmap(g_signal_stack, g_signal_stack_mapping);
  g_signal_stack = nullptr;
  g_signal_stack_mapping = 0;
}

std::optional<std::pair<std::uintptr_t, std::uintptr_t>> main_stack_guard() {
  if (g_guard_end == 0) return std::nullopt;
  return std::pair{g_guard_first, g_guard_end};
}

}  // namespace sq::app
