#pragma once
// Stack-overflow reporting. A SIGSEGV or SIGBUS whose address lies in the
// faulting thread's guard range (base/thread_stack_guard.h; for the main
// thread, the page just below its stack) is reported as a stack overflow of
// that thread, by name, and ends the process by SIGABRT. The handlers run on
// the faulting thread's alternate signal stack, since the overflowed stack has
// no room left.

#include <cstdint>

namespace sq::app {

// Must run on the main thread. Installs the handler for each of SIGSEGV and
// SIGBUS whose disposition is still the default, and then the main thread's
// alternate stack.
void install_stack_overflow_handler();

// The main thread's guard range: the page below the lowest address its stack
// may grow to (the stack limit below the end of its mapping, no lower than the
// mapping below it). The handler reads it from /proc/self/maps when a fault on
// the main thread asks, not at start-up, where the read would cost every run.
// Async-signal-safe; empty (first == end) when it cannot be told.
struct MainStackGuard {
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
};
MainStackGuard main_thread_stack_guard();

// Disables and unmaps the main thread's alternate signal stack, if any.
void release_signal_stack();

}  // namespace sq::app
