#include "app/stack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/abort.h"
#include "base/thread_stack_guard.h"

namespace sq::app {
namespace {

SignalStackMapping g_signal_stack;  // the main thread's, while installed

void write_raw(const char* text) { write_all_ignoring_errors(STDERR_FILENO, text); }

// Only async-signal-safe calls in here. Runs on whichever thread faulted, on
// that thread's alternate signal stack.
void on_fault(int signum, siginfo_t* info, void*) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (in_current_thread_stack_guard(address)) {
    write_raw("\nthread '");
    write_raw(current_thread_name());
    write_raw("' has overflowed its stack\n");
    write_raw("fatal runtime error: stack overflow\n");
    std::abort();
  }
  // Not an overflow: with the default disposition back, the faulting
  // instruction repeats and the signal ends the process as it would have.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signum, &dfl, nullptr);
}

// The page just below the main thread's stack, rounded up to a page boundary.
void record_main_guard_range() {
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
  set_current_thread_stack_guard(low - page, low);
}

bool install_if_default(int signum) {
  struct sigaction current{};
  if (::sigaction(signum, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction handler{};
  handler.sa_sigaction = on_fault;
  handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&handler.sa_mask);
  return ::sigaction(signum, &handler, nullptr) == 0;
}

}  // namespace

void install_stack_overflow_handler() {
  record_main_guard_range();
  bool installed = install_if_default(SIGSEGV);
  installed = install_if_default(SIGBUS) || installed;
  // Only our handlers need it; a stack someone else set up stays theirs.
  if (installed) g_signal_stack = install_alternate_signal_stack();
}

void release_signal_stack() { remove_alternate_signal_stack(g_signal_stack); }

}  // namespace sq::app
